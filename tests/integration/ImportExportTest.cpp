// Books travel between two installations with their notes, driven through the
// automation channel: a folder of 200 books imported with progress, one read and
// annotated, exported, and dropped on the main window of a second installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using automation::Scalar;
using testsupport::Child;
using testsupport::DistCopy;
namespace fs = std::filesystem;

std::string Request(const std::string& name, const std::optional<std::string>& arg = std::nullopt,
                    const std::string& window = "main") {
  return automation::FlashCall(name, arg, window);
}

// ASSERT macros need a void function, so a missing ready line is only recorded and the child is
// returned all the same.
std::unique_ptr<Child> Start(const DistCopy& dist) {
  auto app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, dist.env());
  EXPECT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
  return app;
}

// The progress payload of an importResult / exportResult call line, unescaped once
// (the channel's JSON and the call's escaping leave &quot; around the values).
std::string StateOf(const std::string& line) {
  std::smatch m;
  // The three attributes must follow each other in this order. A line holding
  // state=&quot;book&quot; count=&quot;1&quot; total=&quot;200&quot; becomes "book 1/200".
  return std::regex_search(line, m,
                           std::regex("state=&quot;([a-z]+)&quot; count=&quot;(\\d+)&quot; "
                                      "total=&quot;(\\d+)&quot;"))
             ? m[1].str() + " " + m[2].str() + "/" + m[3].str()
             : "<no progress>";
}

// Waits for the job's end and gives every progress state seen on the way.
std::vector<std::string> Progress(Child& app, const std::string& callback) {
  // The last element is how the job ended: a done state, a cancelled state or "<timeout>". A call
  // without readable progress is kept as "<no progress>" and does not end the loop.
  std::vector<std::string> states;
  for (;;) {
    // The 120 seconds apply to each wait for the next call, not to the whole job.
    auto line =
        app.WaitFor([&](const std::string& l) { return automation::IsCall(l, callback); }, std::chrono::seconds(120));
    if (!line) {
      states.push_back("<timeout>");
      return states;
    }
    states.push_back(StateOf(*line));
    // Only the start of the text is compared, since the counts follow the word, as in "done
    // 200/200".
    if (states.back().rfind("done", 0) == 0 || states.back().rfind("cancelled", 0) == 0) return states;
  }
}

TEST(ImportExportAutomation, TwoHundredBooksAndANoteTravelToAnotherInstallation) {
  testsupport::TempDir work;
  const std::string source = (work / "source").string();
  const std::string sample = "books/90001/";
  DistCopy first;
  for (int i = 1; i <= 200; ++i) {
    // Ids run from 5001 to 5200. For i = 123 the folder and file are named 5123 and the title
    // becomes 第123册, the book followed through the rest of the test.
    const std::string id = std::to_string(5000 + i);
    fs::create_directories(source + "/" + id);
    fs::copy_file(first.dir() + sample + "90001.lxb", source + "/" + id + "/" + id + ".lxb");
    std::string info = testsupport::ReadFile(first.dir() + sample + "swfbook.xml");
    // Each description starts as the sample's and gets its own title in place of the first 春江札记.
    // The sample must contain that title, or replace throws.
    info.replace(info.find("春江札记"), std::string("春江札记").size(), "第" + std::to_string(i) + "册");
    testsupport::WriteFile(source + "/" + id + "/swfbook.xml", info);
  }

  auto app = Start(first);
  // The command names no folder. The program asks for one in a dialog, and the answer line
  // supplies the path.
  app->WriteLine(Request("importfolder"));
  ASSERT_TRUE(app->WaitForText(R"("ev":"dialog","kind":"folder","text":"请选择要导入图书的文件夹")"));
  app->WriteLine(R"({"cmd":"answer","value":")" + automation::JsonEscape(source) + "\"}");
  const auto states = Progress(*app, "importResult");
  // Guards the fixed indexes below; a job that timed out early would give fewer states.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states.front(), "find 0/0");
  EXPECT_EQ(states[1], "start 0/200");
  EXPECT_EQ(states[2], "book 1/200");
  EXPECT_EQ(states.back(), "done 200/200");
  // One find, one start, 200 book states and one done make 203.
  EXPECT_EQ(states.size(), 203u);  // every book reports itself
  // The book list is sent again before the job reports its end.
  EXPECT_TRUE(std::any_of(app->Lines().end() - 2, app->Lines().end(),
                          [](const std::string& l) { return automation::IsCall(l, "bookResult"); }));

  const std::string db = first.dir() + "Lexora.db";
  EXPECT_EQ(Scalar(db, "select count(*) from book where resid between 5001 and 5200"), "200");
  // The library's own id differs from the book's resid, and the requests below take the library
  // id, so it is looked up together with the stored path.
  const std::string id = Scalar(db, "select id from book where resid = 5123");
  const std::string path = Scalar(db, "select path from book where resid = 5123");
  EXPECT_EQ(Scalar(db, "select name from book where resid = 5123"), "第123册");

  app->WriteLine(Request("toRead", "<pxp id=\"" + id + "\" path=\"" + path + "\"/>"));
  ASSERT_TRUE(app->WaitForText(R"("window":"reader","op":"show")"));
  // The remark text is escaped for the XML attribute. It should be stored as 好句子 & "引文", which the
  // last query of the test checks in the second library.
  app->WriteLine(Request("saveRemark",
                         "<addmark><remark pageno=\"2\" markid=\"1\" markx=\"5\" marky=\"6\" text=\"好句子 &amp; "
                         "&quot;引文&quot;\"/></addmark>",
                         "reader"));
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return automation::IsCall(l, "saveRemarkOK", "reader"); }));
  app->WriteLine(Request("closeWindow", "<close pagenum=\"2\" scale=\"100\" isdouble=\"false\"/>", "reader"));
  // Waiting for the main window's hasReader makes sure the close was handled before the export is
  // asked for.
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return automation::IsCall(l, "hasReader"); }));

  const std::string exported = (work / "exported").string();
  fs::create_directories(exported);
  // The xml attribute holds a whole document escaped once more. Unescaped it reads <result><item
  // id="..." name="札记: 第123册"/></result>, with the library id in place of the dots.
  app->WriteLine(Request("toExport", "<pxp xml=\"&lt;result&gt;&lt;item id=&quot;" + id +
                                         "&quot; name=&quot;札记: 第123册&quot;/&gt;&lt;/result&gt;\"/>"));
  ASSERT_TRUE(app->WaitForText(R"("ev":"dialog","kind":"folder")"));
  app->WriteLine(R"({"cmd":"answer","value":")" + automation::JsonEscape(exported) + "\"}");
  EXPECT_EQ(Progress(*app, "exportResult").back(), "done 1/1");
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  // The exported folder takes its name from the request, with the colon turned into a hyphen,
  // while the files inside are named after the resid.
  EXPECT_TRUE(fs::exists(exported + "/札记- 第123册/5123.lxb"));
  EXPECT_TRUE(fs::exists(exported + "/札记- 第123册/5123.xml"));

  // The second installation takes the exported folder dropped on its main window.
  DistCopy second;
  // The first program has already exited, so its child can be replaced. The second one works on
  // its own database.
  app = Start(second);
  app->WriteLine(R"({"cmd":"drop","window":"main","paths":[")" + automation::JsonEscape(exported) + "\"]}");
  EXPECT_EQ(Progress(*app, "importResult").back(), "done 1/1");
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  const std::string db2 = second.dir() + "Lexora.db";
  // The title comes from the book's description, not from the name given to the export folder.
  EXPECT_EQ(Scalar(db2, "select name from book where resid = 5123"), "第123册");
  // The two libraries number their books separately, so the remark is found through the resid. The
  // expected text is the remark, then page 2, markid 1, markx 5 and marky 6.
  EXPECT_EQ(Scalar(db2,
                   "select text || ' ' || page || ' ' || markid || ' ' || markx || ' ' || marky from remark "
                   "where bookid = (select id from book where resid = 5123)"),
            "好句子 & \"引文\" 2 1 5 6");
}

// A book on a removable drive (a fake system named in conf/drives.cfg) imported from
// the devices page lands in the library as a chosen file would.
TEST(ImportExportAutomation, BookOnAStickImportsFromTheDevicesPage) {
  DistCopy dist;
  const std::string fake = dist.dir() + "fake/";
  testsupport::WriteFile(fake + "sys/block/sdb/removable", "1\n");
  // The device number 8:16 ties the parts together: the third field of the mountinfo line below
  // repeats it, and the fifth field there gives the folder where the stick is mounted.
  testsupport::WriteFile(fake + "sys/block/sdb/dev", "8:16\n");
  testsupport::WriteFile(fake + "sys/block/sdb/device/vendor", "Kingston\n");
  testsupport::WriteFile(fake + "sys/block/sdb/device/model", "DataTraveler\n");
  const std::string stick = fake + "media/stick";
  testsupport::WriteFile(stick + "/书/a.pdf", "%PDF-1.4 on the stick\n");
  testsupport::WriteFile(fake + "mountinfo", "40 22 8:16 / " + stick + " rw - vfat /dev/sdb rw\n");
  // The paths in the configuration are relative to the installation, while the mount point in
  // mountinfo is absolute. All of this has to be in place before Start, because the device list is
  // awaited without any request for it.
  testsupport::WriteFile(dist.dir() + "conf/drives.cfg", "[drives]\nsys = fake/sys\nmountinfo = fake/mountinfo\n");
  auto app = Start(dist);
  auto devices = app->WaitFor([](const std::string& l) { return automation::IsCall(l, "usbResult"); });
  ASSERT_TRUE(devices);
  const std::string listed = stick + "//书/a.pdf";  // as the device list names it
  ASSERT_NE(devices->find(listed), std::string::npos) << *devices;
  // The path goes back exactly as it was listed, double slash included.
  app->WriteLine(Request("usbImport", "<pxp path=\"" + listed + "\"/>"));
  EXPECT_EQ(Progress(*app, "importResult").back(), "done 1/1");
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  // The file offers no usable title or author, so the name comes from a.pdf without its extension
  // and the author is 未知.
  EXPECT_EQ(Scalar(dist.dir() + "Lexora.db", "select name || ' ' || author from book where type = 'pdf'"), "a 未知");
}

}  // namespace

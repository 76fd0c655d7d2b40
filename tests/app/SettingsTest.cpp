/*
 * Checks the path of the settings from the conf folder into app::Settings and back to disk, and
 * how commands and relative paths are turned into stored values. The SettingsFiles tests work on
 * real files in a sandbox: LoadSettings takes the folder and reads main.cfg and server.cfg from
 * it, while SaveSettings takes the one file to write. The plain Settings tests need no disk and
 * hand structs or argument documents straight to the functions. The character set chosen by a load
 * lives in bridge, outside the Settings object, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <array>

#include "app/IniFile.h"
#include "app/Settings.h"
#include "bridge/Bridge.h"
#include "support/Sandbox.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// conf() is the folder LoadSettings expects and cfg() the file in it that SaveSettings expects.
// programDir ends in a slash, and the default book folder is formed from it: /opt/q/app/ plus
// books/.
class SettingsFiles : public testsupport::SandboxTest {
 protected:
  std::string conf() const { return (sandbox / "conf").string(); }
  std::string cfg() const { return (sandbox / "conf" / "main.cfg").string(); }
  void WriteCfg(const std::string& text) { WriteFile(sandbox / "conf" / "main.cfg", text); }
  const std::string programDir = "/opt/q/app/";
};

TEST_F(SettingsFiles, FreshInstallationGetsDefaultsAndWritesTheWholeFile) {
  app::Settings s;
  s.colorid = 9;  // LoadSettings starts from the defaults, not from what it is given
  // False tells that there was no main.cfg to read, here not even its folder. The struct is filled
  // with the defaults all the same, so a caller can go on with it.
  EXPECT_FALSE(app::LoadSettings(s, conf(), programDir));
  EXPECT_EQ(s.colorid, 0);
  EXPECT_EQ(s.bookpath, "/opt/q/app/books/");
  EXPECT_EQ(s.maxcondown, 5);
  EXPECT_EQ(s.resume, 1);
  EXPECT_TRUE(s.autostart);
  EXPECT_TRUE(s.showflip);
  EXPECT_TRUE(s.shownexttips);
  EXPECT_EQ(s.UpdateMode(), 1);
  EXPECT_EQ(s.submiturl, "");

  // SaveSettings does not make the folder itself; UnwritableFileReportsFailure shows it failing
  // without one.
  std::filesystem::create_directories(sandbox / "conf");
  ASSERT_TRUE(app::SaveSettings(s, cfg()));
  // Sections and keys come out sorted, so the whole text can be compared. The full address
  // template is written although s.submiturl is still empty. This first save has no [reader]
  // section, while ReadsValuesOverTheDefaults saves one after reading one.
  EXPECT_EQ(ReadFile(cfg()),
            "[download]\nmaxcondown = 5\nresume = 1\n"
            "[main]\nautostart = 1\nbookpath = /opt/q/app/books/\n"
            "[safe]\nautologin = 0\nsavepwd = 0\nsaveuser = 0\nshowflip = 1\nshownexttips = 1\n"
            "[state]\nmenu = \n"
            "[submit]\nfrom = \noemid = \nproduct = \nsubmitok = 0\n"
            "submiturl = http://127.0.0.1:8180/common/setuplog.jsp?id=%s&prod=%s&from=%s\n"
            "[ui]\ncolorid = 0\nsetcolor = \nskinid = 0\n"
            "[update]\nprompt = 0\nupdate = 1\n");
  // From the next start on the template is in memory too.
  app::Settings again;
  EXPECT_TRUE(app::LoadSettings(again, conf(), programDir));
  EXPECT_EQ(again.submiturl, "http://127.0.0.1:8180/common/setuplog.jsp?id=%s&prod=%s&from=%s");
}

TEST_F(SettingsFiles, ReadsValuesOverTheDefaults) {
  // Good values are mixed with ones the loader has to bend: backslashes in a path, 2 and true for
  // flags that accept only 1, a letter for a number, a comment behind a value. [reader] leaves out
  // margins, so its default must show up beside two values that were read.
  WriteCfg(
      "[download]\nresume = 0\nmaxcondown = 2\n"
      "[main]\nbookpath = D:\\书\\lib\nautostart = 2\n"
      "[ui]\ncolorid = 3\nskinid = x\nsetcolor = 0xFF00 # chosen\n"
      "[safe]\nsaveuser = 1\nsavepwd = 1\nautologin = true\nshowflip = 0\n"
      "[update]\nupdate = 0\nprompt = 1\n"
      "[state]\nmenu = 计算机\n"
      "[reader]\ntextsize = 28\nlinespacing = 2\n"
      "[submit]\nsubmiturl = old\nfrom = web\nproduct = p1\noemid = o\nsubmitok = 1\n");
  WriteFile(sandbox / "conf" / "server.cfg", "[url]\nlogin = x\n[install]\nstathost = https://stats.example/\n");
  app::Settings s;
  ASSERT_TRUE(app::LoadSettings(s, conf(), programDir));
  EXPECT_EQ(s.resume, 0);
  EXPECT_EQ(s.maxcondown, 2);
  EXPECT_EQ(s.bookpath, "D:/书/lib/");
  EXPECT_FALSE(s.autostart);  // only 1 is true
  EXPECT_EQ(s.colorid, 3);
  EXPECT_EQ(s.skinid, 0);
  EXPECT_EQ(s.setcolor, "0xFF00");
  EXPECT_TRUE(s.saveuser);
  EXPECT_TRUE(s.savepwd);
  EXPECT_FALSE(s.autologin);
  EXPECT_FALSE(s.showflip);
  EXPECT_TRUE(s.shownexttips);
  EXPECT_EQ(s.UpdateMode(), 1);  // the file's update keys are ignored
  EXPECT_EQ(s.menu, "计算机");
  EXPECT_EQ(s.textSize, 28);
  EXPECT_EQ(s.lineSpacing, 2);
  EXPECT_EQ(s.margins, 1);
  // The field keeps the file's text, but the template is built from stathost in server.cfg, whose
  // closing slash is dropped before /common is added. The save below therefore replaces "old" with
  // the new address.
  EXPECT_EQ(s.submiturl, "old");
  EXPECT_EQ(s.submitok, 1);
  EXPECT_EQ(s.SubmitUrlTemplate(), "https://stats.example/common/setuplog.jsp?id=%s&prod=%s&from=%s");

  ASSERT_TRUE(app::SaveSettings(s, cfg()));
  app::CIniFile written;
  ASSERT_TRUE(written.Load(cfg()));
  std::string value;
  // The saved key settles that the file's update = 0 was ignored: by UpdateModeTable, update 0
  // with prompt 1 would give mode 1 as well.
  written.GetString("update", "update", value);
  EXPECT_EQ(value, "1");
  written.GetString("submit", "submiturl", value);
  EXPECT_EQ(value, "https://stats.example/common/setuplog.jsp?id=%s&prod=%s&from=%s");
  int size = 0, margins = 0;
  written.GetInt("reader", "textsize", size);
  written.GetInt("reader", "margins", margins);
  EXPECT_EQ(size, 28);
  EXPECT_EQ(margins, 1);
}

TEST_F(SettingsFiles, InstallationNamesTheCharacterSet) {
  // main.cfg written by an installation whose set is GBK: 书 is CA E9 there.
  WriteCfg("[main]\nbookpath = /b/\xCA\xE9\n");
  struct Case {
    const char* line;
    const char* set;
  };
  // As GBK comes first, the later cases also show that a load with an unknown or absent charset
  // returns to UTF-8 instead of keeping the set of the load before.
  static constexpr auto kCases = std::array{
      Case{"charset = gbk\n", "GBK"},
      Case{"charset = NO-SUCH-SET\n", "UTF-8"},
      Case{"", "UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    WriteFile(sandbox / "conf" / "server.cfg", std::string("[url]\nlogin = x\n[install]\n") + c.line);
    app::Settings s;
    ASSERT_TRUE(app::LoadSettings(s, conf(), programDir));
    EXPECT_EQ(bridge::AnsiCharset(), c.set);
    // bookpath still holds the installation's own bytes, CA E9, and becomes 书 only when converted,
    // by AnsiToUtf16 or while the payload is built.
    if (bridge::AnsiCharset() == "GBK") {
      EXPECT_EQ(bridge::AnsiToUtf16(s.bookpath), u"/b/书/");
      EXPECT_NE(app::BuildSettingsPayload(s, programDir).find("savePath=\"/b/书/\""), std::string::npos);
    }
  }
  // The set outlives the Settings objects, so it is put back for the tests that run later in this
  // process.
  bridge::SetAnsiCharset("UTF-8");
}

TEST_F(SettingsFiles, BadFilesLeaveTheDefaults) {
  struct Case {
    const char* label;
    const char* text;
  };
  static constexpr auto kCases = std::array{
      Case{"header without bracket", "[download\nmaxcondown = 1\n"},
      Case{"empty bookpath keeps the default folder", "[main]\nbookpath =\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteCfg(c.text);
    app::Settings s;
    (void)app::LoadSettings(s, conf(), programDir);
    EXPECT_EQ(s.maxcondown, 5);
    EXPECT_EQ(s.bookpath, "/opt/q/app/books/");
  }
}

TEST_F(SettingsFiles, UnwritableFileReportsFailure) {
  app::Settings s;
  EXPECT_FALSE(app::SaveSettings(s, (sandbox / "missing-dir" / "main.cfg").string()));
}

TEST(Settings, UpdateModeTable) {
  struct Case {
    bool autoUpdate, prompt;
    int mode;
  };
  // The prompt works differently on each side: with updates on it turns mode 1 into 2, with
  // updates off it turns mode 3 into 1.
  static constexpr auto kCases =
      std::array{Case{true, false, 1}, Case{true, true, 2}, Case{false, true, 1}, Case{false, false, 3}};
  for (const auto& c : kCases) {
    app::Settings s;
    s.autoUpdate = c.autoUpdate;
    s.updatePrompt = c.prompt;
    EXPECT_EQ(s.UpdateMode(), c.mode) << c.autoUpdate << c.prompt;
  }
}

TEST(Settings, PathRule) {
  struct Case {
    const char* value;
    const char* result;
  };
  // Each leading ../ takes one folder off /P/app/, and going up stops at the root, so four of them
  // give /x.y. Backslashes become slashes, but a double slash and the letter case stay, and no
  // closing slash is added.
  static constexpr auto kCases = std::array{
      Case{"../movies/main.swf", "/P/movies/main.swf"},
      Case{"..\\movies\\main.swf", "/P/movies/main.swf"},
      Case{"./books/", "/P/app/books/"},
      Case{".\\res\\Main.HTML", "/P/app/res/Main.HTML"},
      Case{"res/movies/main", "/P/app/res/movies/main"},
      Case{"res\\x", "/P/app/res/x"},
      Case{"a//b.c", "/P/app/a//b.c"},
      Case{"../../../../x.y", "/x.y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(app::ResolveProgramPath(c.value, "/P/app/"), c.result);
  }
}

TEST(Settings, PayloadForGetIniData) {
  app::Settings s;
  s.bookpath = "/P/books/";
  s.setcolor = "#fff";
  // menu is empty in a fresh Settings, and the payload then carries 书库首页 in its place.
  // defaultcover is the program folder plus res, without a closing slash.
  EXPECT_EQ(app::BuildSettingsPayload(s, "/P/"),
            "<init type=\"response\"><set savePath=\"/P/books/\" autostart=\"true\" colorid=\"0\" skinid=\"0\" "
            "setcolor=\"#fff\" saveUser=\"false\" savePwd=\"false\" autoLogin=\"false\" showflip=\"true\" "
            "updatetype=\"1\" menu=\"书库首页\" defaultcover=\"/P/res\" /></init>");
}

// Takes the settings by value, so one base can serve several commands unchanged. If the arguments
// do not parse, the test is marked failed and the settings come back as given.
app::Settings Apply(void (*apply)(app::Settings&, const bridge::ArgumentDocument&), const std::string& args,
                    app::Settings s = {}) {
  auto doc = bridge::ParseArgumentDocument(args);
  EXPECT_TRUE(doc.has_value()) << args;
  if (doc) apply(s, *doc);
  return s;
}

TEST(Settings, Commands) {
  app::Settings base;
  base.bookpath = "/old/";
  auto s = Apply(app::ApplyGeneralSet, R"(<pxp savePath="/home/u/书" autostart="true" showfilp="false"/>)", base);
  EXPECT_EQ(s.bookpath, "/home/u/书/");
  EXPECT_TRUE(s.autostart);
  EXPECT_FALSE(s.showflip);

  // autostart is true in base, so the false below comes from "TRUE" being read as not true, not
  // from the attribute being skipped.
  s = Apply(app::ApplyGeneralSet, R"(<pxp savePath="" autostart="TRUE" showfilp="true" showflip="false"/>)", base);
  EXPECT_EQ(s.bookpath, "/old/");  // an empty folder is refused
  EXPECT_FALSE(s.autostart);       // only exactly "true"
  EXPECT_TRUE(s.showflip);         // the attribute is spelled showfilp

  // Numbers are read from the front: leading blanks are skipped and reading stops at the first
  // other character, so "-2x" gives -2. Text such as setcolor keeps its blanks.
  s = Apply(app::ApplyUiSet, R"(<pxp colorid=" 4" skinid="-2x" setcolor=" red "/>)");
  EXPECT_EQ(s.colorid, 4);
  EXPECT_EQ(s.skinid, -2);
  EXPECT_EQ(s.setcolor, " red ");
  s = Apply(app::ApplyUiSet, "<pxp/>");
  EXPECT_EQ(s.colorid, 0);

  s = Apply(app::ApplyMenuInfo, R"(<pxp name="经济管理"/>)");
  EXPECT_EQ(s.menu, "经济管理");
}

}  // namespace

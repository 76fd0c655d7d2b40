// Document books end to end through the automation channel, with the real viewer
// plug-in of the installation: it opens the demo store's document book and plain
// PDFs with their titles and page counts, closing the viewer ends the document for
// the library, and a file the viewer cannot open gives one message and no viewer,
// also one that kills the viewer's document helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Automation.h"
#include "docviewer/MakePdf.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

std::string ToRead(const std::string& path) {
  return automation::FlashCall("toRead", "<pxp id=\"0\" path=\"" + path + "\"/>");
}

std::string Shown(const std::string& title, int pages) {
  return R"("window":"document","op":"show","title":")" + title + R"(","pages":)" + std::to_string(pages) + "}";
}

class DocumentAutomation : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> env = {}) {
    env.merge(dist.env());
    app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, env);
    ASSERT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
  }
  void Close() {
    app->WriteLine(R"({"cmd":"close","window":"document"})");
    ASSERT_TRUE(app->WaitForText(R"("window":"document","op":"destroy")"));
  }
  DistCopy dist;
  std::unique_ptr<Child> app;
};

TEST_F(DocumentAutomation, DemoBookAndPlainPdfOpenAndClose) {
  std::filesystem::create_directories(dist.dir() + "books/90002");
  std::filesystem::copy_file(LEXORA_BUILD_DIR "/samples/90002/90002.lxb", dist.dir() + "books/90002/90002.lxb");
  std::string plain = dist.dir() + "books/山居笔记.pdf";
  testsupport::WriteFile(plain, testpdf::Make(4));
  Start();

  app->WriteLine(ToRead(dist.dir() + "books/90002/90002.lxb"));
  ASSERT_TRUE(app->WaitForText(Shown("示例文档", 2)));
  Close();
  // The library saw the close: the same book opens again instead of being taken
  // for the one still open.
  app->WriteLine(ToRead(dist.dir() + "books/90002/90002.lxb"));
  ASSERT_TRUE(app->WaitForText(Shown("示例文档", 2)));

  // Another document takes the viewer's place.
  app->WriteLine(ToRead(plain));
  ASSERT_TRUE(app->WaitForText(R"("window":"document","op":"destroy")"));
  ASSERT_TRUE(app->WaitForText(Shown("山居笔记", 4)));
  Close();
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
}

TEST_F(DocumentAutomation, FilesTheViewerCannotOpenSaySoOnce) {
  const std::string good = testpdf::Make(3);
  std::string noise(3000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<std::pair<std::string, std::string>> bad = {{"empty.pdf", ""}, {"noise.pdf", noise}};
  for (int tenth = 1; tenth <= 9; ++tenth)
    bad.emplace_back("cut" + std::to_string(tenth) + ".pdf", good.substr(0, good.size() * tenth / 10));
  std::string encrypted = good;
  encrypted.replace(encrypted.find("trailer\n<<"), 10,
                    "trailer\n<< /Encrypt << /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + std::string(64, 'A') +
                        "> /U <" + std::string(64, 'A') + "> >> /ID [<01> <01>]");
  bad.emplace_back("locked.pdf", encrypted);
  for (const auto& [name, bytes] : bad) testsupport::WriteFile(dist.dir() + "books/" + name, bytes);
  Start();
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    app->WriteLine(ToRead(dist.dir() + "books/" + name));
    auto box = app->WaitForText(R"("ev":"dialog","kind":"message")");
    ASSERT_TRUE(box);
    EXPECT_NE(box->find("无法打开此文档"), std::string::npos) << *box;
    app->WriteLine(R"({"cmd":"answer","value":true})");
  }
  // Still working: a good document opens after all of them.
  testsupport::WriteFile(dist.dir() + "books/good.pdf", good);
  app->WriteLine(ToRead(dist.dir() + "books/good.pdf"));
  ASSERT_TRUE(app->WaitForText(Shown("good", 3)));
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  int boxes = 0;
  for (const auto& l : app->Lines()) {
    boxes += l.find(R"("ev":"dialog")") != std::string::npos;
    EXPECT_EQ(l.find(R"("window":"document","op":"show","title":"cut)"), std::string::npos) << l;
  }
  EXPECT_EQ(boxes, static_cast<int>(bad.size())) << "one message for each file";
}

TEST_F(DocumentAutomation, ADocumentThatKillsTheParserLeavesTheProgramRunning) {
  // The helper's test trigger: it dies as a parser fault would on a document with
  // this mark.
  const std::string mark = "%lexora-test-crash";
  testsupport::WriteFile(dist.dir() + "books/crash.pdf", testpdf::Make(3) + mark + "\n");
  testsupport::WriteFile(dist.dir() + "books/after.pdf", testpdf::Make(2));
  Start({{"LEXORA_RENDER_TEST_CRASH", "open:" + mark}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    app->WriteLine(ToRead(dist.dir() + "books/crash.pdf"));
    auto box = app->WaitForText(R"("ev":"dialog","kind":"message")");
    ASSERT_TRUE(box);
    EXPECT_NE(box->find("无法打开此文档"), std::string::npos) << *box;
    app->WriteLine(R"({"cmd":"answer","value":true})");
  }
  // The program still answers: another document opens, a store command gets its
  // result.
  app->WriteLine(ToRead(dist.dir() + "books/after.pdf"));
  ASSERT_TRUE(app->WaitForText(Shown("after", 2)));
  app->WriteLine(R"({"cmd":"copydata","tag":2,"data":"<cmd type=\"nothing\"/>"})");
  ASSERT_TRUE(app->WaitForText(R"("ev":"result")"));
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  for (const auto& l : app->Lines())
    EXPECT_EQ(l.find(R"("window":"document","op":"show","title":"crash")"), std::string::npos) << l;
}

}  // namespace

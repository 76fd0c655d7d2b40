// The store account and downloads end to end: the program against the demo store,
// driven over the automation channel.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

using automation::Scalar;

// Runs two child processes for each test: a demo store on a free port, and the program, whose
// copied configuration is pointed at that port before it starts. Logins are sent as movie requests
// and downloads as copydata messages with tag 2; the outcome is read from call lines, message
// boxes, the database and the files on disk. TearDown closes the program's input and expects exit
// code 0, so a test that ends the program itself must reset app afterwards.
std::string Quote(const std::string& text) { return automation::JsonEscape(text); }

// An empty pxp is sent as a request without any argument, not as one with an empty string.
std::string FlashCall(const std::string& name, const std::string& pxp) {
  return automation::FlashCall(name, pxp.empty() ? std::nullopt : std::optional<std::string>(pxp));
}

// Replaces every occurrence. The search starts again from the beginning each time, so the new text
// must not contain the old one, or the loop would not end.
void ReplaceInFile(const std::string& file, const std::string& from, const std::string& to) {
  std::string text = testsupport::ReadFile(file);
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  testsupport::WriteFile(file, text);
}

class StoreAutomation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = testsupport::BuildDir() / "bin" / "demo-store";
    if (!std::filesystem::exists(bin)) GTEST_SKIP() << "demo-store is not built";
    // Port 0 lets the system choose a free port; the real number is then taken from the first line
    // the store prints.
    store =
        std::make_unique<Child>(bin.string(), std::vector<std::string>{"--port", "0", "--data", dist.dir() + "store"},
                                std::map<std::string, std::string>{});
    auto banner = store->ReadLine();
    std::smatch m;
    ASSERT_TRUE(banner && std::regex_search(*banner, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << banner.value_or("");
    port = m[1];
    // The installation points at the store on its fixed port; this test's store has its own.
    ReplaceInFile(dist.dir() + "conf/server.cfg", "127.0.0.1:8180", "127.0.0.1:" + port);
    ReplaceInFile(dist.dir() + "conf/activex.cfg", "127.0.0.1:8180", "127.0.0.1:" + port);
    app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, dist.env());
    ASSERT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
  }
  void TearDown() override {
    // The pointer is null when SetUp skipped or failed before starting the program, and when a
    // test has already ended the program and reset it.
    if (app) {
      app->CloseInput();
      EXPECT_EQ(app->Wait(), 0);
    }
  }
  std::optional<std::string> NextCall(const std::string& callback) {
    return app->WaitFor([&](const std::string& l) { return automation::IsCall(l, callback); });
  }
  // Members are destroyed in reverse order: app first, then store, whose data folder lies inside
  // this copy, and the copy last.
  DistCopy dist;
  std::unique_ptr<Child> store;
  std::unique_ptr<Child> app;
  std::string port;
};

TEST_F(StoreAutomation, LoginAnswersWithTheStoresVerdict) {
  // The status goes from 0 before any login to 1 for the right password and 2 for a wrong one. All
  // three answers use the same callback, so each is awaited before the next request is sent.
  app->WriteLine(FlashCall("tologin", ""));
  auto state = NextCall("loginResult");
  ASSERT_TRUE(state);
  EXPECT_NE(state->find(R"(Status=\"0\")"), std::string::npos) << *state;
  app->WriteLine(FlashCall("login", R"(<pxp username="demo" password="demo123"/>)"));
  auto ok = NextCall("loginResult");
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->find(R"(<Login Status=\"1\" Username =\"demo\"/>)"), std::string::npos) << *ok;
  app->WriteLine(FlashCall("login", R"(<pxp username="demo" password="wrong"/>)"));
  auto bad = NextCall("loginResult");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find(R"(Status=\"2\")"), std::string::npos) << *bad;
}

TEST_F(StoreAutomation, AddbookDownloadsUnpacksAndRegistersTheBook) {
  const std::string url = "http://127.0.0.1:" + port + "/books/1203.zip";
  const std::string command =
      "<cmd type=\"addbook\"><arguments id=\"1203\" name=\"经济学的思维方式\" author=\"王晓川\" "
      "publisher=\"东篱出版社\" url=\"" +
      url + "\" isborrow=\"0\"/></cmd>";
  // The command is XML full of quotes and is placed inside a JSON string, so it has to be escaped
  // first.
  app->WriteLine(R"({"cmd":"copydata","tag":2,"data":")" + Quote(command) + "\"}");
  auto result = app->WaitForText(R"("ev":"result")");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"ev":"result","value":0})");
  // The result line above comes before the download is done, so the book is awaited separately and
  // for longer. Matching the title as well passes over lists that do not yet hold it.
  auto list = app->WaitFor(
      [](const std::string& l) {
        return l.find("bookResult") != std::string::npos && l.find("经济学的思维方式") != std::string::npos;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(list) << "the downloaded book appears in the book list";
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  // The program has already been awaited here; with the pointer empty, TearDown does not do it
  // again.
  app.reset();
  // Looked up by resid, which holds the store's number 1203 from the command.
  EXPECT_EQ(Scalar(dist.dir() + "Lexora.db", "select count() from book where resid = 1203;"), "1");
  EXPECT_TRUE(std::filesystem::exists(dist.dir() + "books/1203/1203.lxb"));
  EXPECT_FALSE(std::filesystem::exists(dist.dir() + "books/1203.zip")) << "the archive is deleted";
}

TEST_F(StoreAutomation, MissingArchiveShowsTheNotOnServerError) {
  const std::string command =
      "<cmd type=\"addbook\"><arguments id=\"1299\" name=\"服务器上暂缺的书\" author=\"测试\" "
      "publisher=\"演示书店\" url=\"http://127.0.0.1:" +
      port + "/books/1299.zip\" isborrow=\"0\"/></cmd>";
  app->WriteLine(R"({"cmd":"copydata","tag":2,"data":")" + Quote(command) + "\"}");
  auto box = app->WaitForText(R"("ev":"dialog","kind":"message")", std::chrono::seconds(30));
  ASSERT_TRUE(box);
  EXPECT_NE(box->find("<<服务器上暂缺的书>> 下载失败，该文件不存在，请稍后重试 : -10004"), std::string::npos) << *box;
  // Answers the box so that TearDown ends a program with nothing open; the next test leaves it
  // open on purpose.
  app->WriteLine(R"({"cmd":"answer","value":true})");
}

TEST_F(StoreAutomation, QuitWhileTheNotOnServerBoxIsOpenForgetsTheTask) {
  const std::string command =
      "<cmd type=\"addbook\"><arguments id=\"1299\" name=\"服务器上暂缺的书\" author=\"测试\" "
      "publisher=\"演示书店\" url=\"http://127.0.0.1:" +
      port + "/books/1299.zip\" isborrow=\"0\"/></cmd>";
  app->WriteLine(R"({"cmd":"copydata","tag":2,"data":")" + Quote(command) + "\"}");
  ASSERT_TRUE(app->WaitForText(R"("ev":"dialog","kind":"message")", std::chrono::seconds(30)));
  app->CloseInput();  // the program quits with the box still open
  EXPECT_EQ(app->Wait(), 0);
  app.reset();
  // The bare section header means that no task entry is left for the next start. The file is read
  // after the exit, when its content is final.
  EXPECT_EQ(testsupport::ReadFile(dist.dir() + "book.dat"), "[task]\n") << "the task does not come back";
}

}  // namespace

// The store feedback and the auxiliary windows end to end: the program against the
// demo store, driven over the automation channel. A score and a comment given in the
// reader reach the store's page of the book; the store's book page opens the search
// and trial-reading windows; a store out of reach answers a score of -404.00 at once;
// the quit report reaches the store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "Automation.h"
#include "net/Http.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

std::string Request(const std::string& name, const std::optional<std::string>& arg = std::nullopt,
                    const std::string& window = "main") {
  return automation::FlashCall(name, arg, window);
}

class FeedbackAutomation : public ::testing::Test {
 protected:
  void StartStore() {
    auto bin = testsupport::BuildDir() / "bin" / "demo-store";
    if (!std::filesystem::exists(bin)) GTEST_SKIP() << "demo-store is not built";
    store = std::make_unique<Child>(
        bin.string(),
        std::vector<std::string>{"--port", "0", "--data", dist.dir() + "store", "--log", dist.dir() + "store.log"},
        std::map<std::string, std::string>{});
    auto banner = store->ReadLine();
    std::smatch m;
    ASSERT_TRUE(banner && std::regex_search(*banner, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << banner.value_or("");
    port = m[1];
  }
  // The statistics host of the installation: the feedback and the reports go there.
  void PointStatisticsAt(const std::string& host) {
    std::string cfg = testsupport::ReadFile(dist.dir() + "conf/server.cfg");
    testsupport::WriteFile(dist.dir() + "conf/server.cfg", cfg + "\n[install]\nstathost = " + host + "\n");
  }
  void StartApp() {
    app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, dist.env());
    ASSERT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
  }
  // The id and the path are independent: feedback is filed under the id passed here, while the
  // same sample book is opened each time.
  void OpenReader(const std::string& id) {
    app->WriteLine(Request("toRead", "<pxp id=\"" + id + "\" path=\"books/90001/90001.lxb\"/>"));
    ASSERT_TRUE(app->WaitForText(R"("window":"reader","op":"show")"));
  }
  // Matches both window and callback, so a reply meant for another window is passed over.
  std::optional<std::string> NextCall(const std::string& window, const std::string& callback) {
    return app->WaitFor([&](const std::string& l) { return automation::IsCall(l, callback, window); });
  }
  // Asks the store directly, bypassing the program, so a test sees what the store really recorded.
  std::string StorePage(const std::string& target) {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + port + target;
    return net::Perform(request).body;
  }
  // app is null when the test was skipped before StartApp or has already ended the program itself.
  void TearDown() override {
    if (app) {
      app->CloseInput();
      EXPECT_EQ(app->Wait(), 0);
    }
  }
  // Members are destroyed in reverse order: the program goes before the store, and the
  // installation directory that both use goes last.
  DistCopy dist;
  std::unique_ptr<Child> store;
  std::unique_ptr<Child> app;
  std::string port;
};

TEST_F(FeedbackAutomation, ReaderScoreAndCommentShowOnTheStoresBookPage) {
  StartStore();
  // Without this the test would run on with an empty port after a skip or a failed start.
  if (HasFatalFailure() || IsSkipped()) return;
  PointStatisticsAt("http://127.0.0.1:" + port);
  StartApp();
  OpenReader("1203");

  app->WriteLine(Request("addScore", R"(<pxp score="8"/>)", "reader"));
  auto scored = NextCall("reader", "returnResult");
  ASSERT_TRUE(scored);
  EXPECT_NE(scored->find(R"(<result type=\"1\" ret=\"1\"/>)"), std::string::npos) << *scored;
  app->WriteLine(Request("addScore", R"(<pxp score="3"/>)", "reader"));
  // This reply has to be taken before the comment is sent: both answers use returnResult, and the
  // wait for the comment would otherwise pick up the score's.
  ASSERT_TRUE(NextCall("reader", "returnResult"));
  app->WriteLine(Request("addComment", R"(<pxp comment="译文流畅 &lt;推荐&gt;"/>)", "reader"));
  auto commented = NextCall("reader", "returnResult");
  ASSERT_TRUE(commented);
  EXPECT_NE(commented->find(R"(<result type=\"2\" ret=\"1\"/>)"), std::string::npos) << *commented;
  app->WriteLine(Request("scoreRequest", "<pxp/>", "reader"));
  auto score = NextCall("reader", "scoreResult");
  ASSERT_TRUE(score);
  // The average of the two scores, (8 + 3) / 2, with two decimals.
  EXPECT_NE(score->find(R"(<result bookid=\"1203\" score=\"5.50\"/>)"), std::string::npos) << *score;

  std::string page = StorePage("/book.html?id=1203");
  EXPECT_NE(page.find("<b id=\"score\">5.50</b>"), std::string::npos) << page;
  EXPECT_NE(page.find("译文流畅 &lt;推荐&gt;"), std::string::npos) << page;
}

TEST_F(FeedbackAutomation, StoreOutOfReachScoresMinus404AtOnce) {
  // A port nothing listens on.
  PointStatisticsAt("http://127.0.0.1:9");
  StartApp();
  OpenReader("1203");
  // The clock starts before the request is written, so the limit covers the whole round trip
  // through the program.
  auto start = std::chrono::steady_clock::now();
  app->WriteLine(Request("scoreRequest", "<pxp/>", "reader"));
  auto score = NextCall("reader", "scoreResult");
  ASSERT_TRUE(score);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_NE(score->find(R"(score=\"-404.00\")"), std::string::npos) << *score;
}

TEST_F(FeedbackAutomation, StoreCommandsOpenTheSearchAndTrialWindows) {
  StartStore();
  if (HasFatalFailure() || IsSkipped()) return;
  PointStatisticsAt("http://127.0.0.1:" + port);
  StartApp();
  const std::string base = "http://127.0.0.1:" + port;
  // The command is XML carried in a JSON string; JsonEscape protects its quotes, which would
  // otherwise end the data value early.
  app->WriteLine(R"({"cmd":"copydata","tag":2,"data":")" +
                 automation::JsonEscape("<cmd type=\"openshidu\"><arguments id=\"1203\" url=\"" + base +
                                        "/trial.html?id=1203\"/></cmd>") +
                 "\"}");
  ASSERT_TRUE(app->WaitForText(R"("window":"shidu","op":"show")"));
  ASSERT_TRUE(app->WaitForText(R"({"ev":"result","value":0})"));
  app->WriteLine(Request("getBookURL", std::nullopt, "shidu"));
  auto url = NextCall("shidu", "bookURLResult");
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("trial.html?id=1203"), std::string::npos) << *url;

  app->WriteLine(R"({"cmd":"copydata","tag":2,"data":")" +
                 automation::JsonEscape("<cmd type=\"opensearchwnd\"><arguments k=\"from\" v=\"client\" bid=\"1203\" "
                                        "host=\"" +
                                        base + "/search.html\" key=\"经济\"/></cmd>") +
                 "\"}");
  ASSERT_TRUE(app->WaitForText(R"("window":"search","op":"show")"));
  // The request names no book. The score lands on 1203, the bid given when the window was opened,
  // as the store page confirms below.
  app->WriteLine(Request("addScore", R"(<pxp score="10"/>)", "search"));
  auto scored = NextCall("search", "returnResult");
  ASSERT_TRUE(scored);
  EXPECT_NE(scored->find(R"(ret=\"1\")"), std::string::npos) << *scored;
  // closeWindow ends the search window through the main window.
  app->WriteLine(Request("closeWindow", std::nullopt, "search"));
  ASSERT_TRUE(app->WaitForText(R"("window":"search","op":"destroy")"));
  // The store's data lives in this test's own directory, so 10 is the only score and also the
  // average.
  EXPECT_NE(StorePage("/book.html?id=1203").find("<b id=\"score\">10.00</b>"), std::string::npos);

  // Quitting sends the quit report and takes the trial window down with the program.
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  // Resetting app keeps TearDown from closing and waiting a second time. The log is read only
  // after the program has exited, when the quit report has been sent, and while the store is still
  // running.
  app.reset();
  std::string log = testsupport::ReadFile(dist.dir() + "store.log");
  EXPECT_NE(log.find("GET /common/quitlog.jsp"), std::string::npos) << log;
}

}  // namespace

// The store account: the encodings and the answer, the login request against a small
// local store, the account the store pages report, and the saved account with its
// protected password.
#include <arpa/inet.h>
#include <civetweb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "library/LibraryDb.h"
#include "mainwnd/Account.h"
#include "platform/headless/HeadlessBackend.h"
#include "support/HttpsServer.h"
#include "support/Library.h"
#include "support/Sandbox.h"
#include "support/StopCivetweb.h"

namespace {

using mainwnd::FormEncode;
using mainwnd::LoginAnswer;
using mainwnd::LoginSucceeded;
using mainwnd::SplitLoginAddress;

TEST(AccountText, FormEncodeSplitAndAnswer) {
  EXPECT_EQ(FormEncode("a b"), "a+b");
  EXPECT_EQ(FormEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(FormEncode("x-y"), "x%2Dy");
  const std::tuple<const char*, const char*, const char*, const char*> addresses[] = {
      {"http://127.0.0.1:8180/login.jsp?from=client", "http", "127.0.0.1:8180", "/login.jsp?from=client"},
      {"https://store.example/login.jsp?from=client", "https", "store.example", "/login.jsp?from=client"},
      {"HTTPS://store.example:8443/l?x=1", "https", "store.example:8443", "/l?x=1"},
  };
  for (const auto& [url, scheme, host, path] : addresses) {
    auto address = SplitLoginAddress(url);
    ASSERT_TRUE(address) << url;
    EXPECT_EQ(address->scheme, scheme);
    EXPECT_EQ(address->host, host) << "an explicit port is kept";
    EXPECT_EQ(address->path, path);
  }
  for (const char* refused :
       {"http://hostonly", "https:///path", "ftp://store.example/login", "file:///etc/x", "store.example/login"}) {
    EXPECT_FALSE(SplitLoginAddress(refused)) << refused;
  }
  EXPECT_EQ(LoginAnswer("1", "读者"),
            R"(<LoginResult type="response"><Login Status="1" Username ="读者"/></LoginResult>)");
  // The answer travels as XML; a name with the markup characters stays one attribute.
  EXPECT_EQ(LoginAnswer("1", "a\"b<&'"),
            R"(<LoginResult type="response"><Login Status="1" Username ="a&quot;b&lt;&amp;&apos;"/></LoginResult>)");
}

TEST(AccountText, ErrorRuleOverBodyPieces) {
  EXPECT_EQ(LoginSucceeded("ok error=0 done"), std::optional<bool>(true));
  EXPECT_EQ(LoginSucceeded("error=0&error=3"), std::optional<bool>(false)) << "the last error= decides";
  EXPECT_EQ(LoginSucceeded("no marker"), std::nullopt);
  EXPECT_EQ(LoginSucceeded(""), std::nullopt);
  std::string twoPieces = std::string(4090, 'x') + "error=0" + std::string(100, 'y');
  EXPECT_EQ(LoginSucceeded(twoPieces), std::nullopt) << "the second 4095-byte piece lacks error=";
}

// The store's answer to a login query: error=0 for demo/secret, error=3 otherwise, no
// marker at all for the user "silent".
std::string LoginBody(const std::string& q) {
  return q.find("name=silent") != std::string::npos            ? "nothing here"
         : q.find("name=demo&pwd=secret") != std::string::npos ? "result:error=0"
                                                               : "result:error=3";
}

// A store answering the login request over http; it keeps the header names of the
// last request.
class TinyStore {
 public:
  TinyStore() {
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "2", nullptr};
    ctx_ = mg_start(nullptr, nullptr, options);
    mg_set_request_handler(ctx_, "/login.jsp", &TinyStore::Login, this);
    mg_server_port ports[1];
    mg_get_server_ports(ctx_, 1, ports);
    port_ = ports[0].port;
  }
  ~TinyStore() { testsupport::StopCivetweb(ctx_, port_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/login.jsp?from=client"; }
  std::set<std::string> HeaderNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return headerNames_;
  }

 private:
  static int Login(mg_connection* conn, void* self) {
    const mg_request_info* info = mg_get_request_info(conn);
    {
      auto* store = static_cast<TinyStore*>(self);
      std::lock_guard<std::mutex> lock(store->mutex_);
      store->headerNames_.clear();
      for (int i = 0; i < info->num_headers; ++i) store->headerNames_.insert(info->http_headers[i].name);
    }
    std::string body = LoginBody(info->query_string ? info->query_string : "");
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s", body.size(), body.c_str());
    return 200;
  }
  mg_context* ctx_ = nullptr;
  int port_ = 0;
  std::mutex mutex_;
  std::set<std::string> headerNames_;
};

class StoreAccountTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    testsupport::MakeLibraryFile(sandbox.str() + "/Lexora.db");
    ASSERT_EQ(db.Open(sandbox.str() + "/Lexora.db"), 0);
    window = backend.CreateHostWindow(platform::WindowSpec{}, &delegate);
  }

  std::unique_ptr<mainwnd::StoreAccount> MakeAccount(const std::string& loginUrl, const std::string& caFile = "") {
    mainwnd::StoreAccount::Host host;
    host.loop = &backend.Loop();
    host.mainWindow = window->Id();
    host.settings = &settings;
    host.library = &db;
    host.loginUrl = loginUrl;
    host.forLoginUrl = "http://127.0.0.1:1/autologin.html?from=client";
    host.settingsPath = sandbox.str() + "/main.cfg";
    host.secretKeyFile = sandbox.str() + "/secret.key";
    host.timeoutSeconds = 5;
    host.caFile = caFile;
    host.navigateLoginWindow = [this](const std::string& url) { pages.push_back(url); };
    host.deliverLoginResult = [this](const std::string& payload) { answers.push_back(payload); };
    host.sendSettings = [this] { ++settingsSent; };
    auto account = std::make_unique<mainwnd::StoreAccount>(std::move(host));
    delegate.account = account.get();
    return account;
  }

  // Runs the loop until the login worker's outcome has been handled.
  void WaitForLogin() {
    for (int i = 0; i < 1000 && !delegate.done; ++i) {
      backend.RunUntilIdle();
      if (!delegate.done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(delegate.done);
    delegate.done = false;
  }

  std::string SavedPassword() {
    std::string acc;
    std::string pwd;
    db.LoadUserInfo(acc, pwd);
    return pwd;
  }

  static download::StoreUserInfo UserInfo(const char* login, const char* acc, const char* pwd) {
    return download::StoreUserInfo{login, acc, pwd ? pwd : "", ""};
  }

  struct Delegate : platform::WindowDelegate {
    mainwnd::StoreAccount* account = nullptr;
    bool done = false;
    std::intptr_t OnMessage(platform::Message& m) override {
      if (m.id == mainwnd::MSG_LOGIN_DONE) {
        account->OnLoginDone(*dynamic_cast<mainwnd::LoginOutcome*>(m.payload.get()));
        done = true;
      }
      return 0;
    }
  } delegate;
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  std::unique_ptr<platform::Window> window;
  library::LibraryDb db;
  app::Settings settings;
  std::vector<std::string> pages;
  std::vector<std::string> answers;
  int settingsSent = 0;
};

TEST_F(StoreAccountTest, LoginAnswersOnlyOnceTheMovieAskedForTheState) {
  TinyStore store;
  auto account = MakeAccount(store.Url());
  account->Login("demo", "secret");
  WaitForLogin();
  EXPECT_TRUE(answers.empty()) << "no answer before the first tologin";
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], store.Url() + "&name=demo&pwd=secret&setcookie=false");
  EXPECT_EQ(store.HeaderNames(), (std::set<std::string>{"Host", "User-Agent", "Accept"}))
      << "no cache or other headers of our own";

  account->ReportLoginState();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.back(), LoginAnswer("0", ""));
  const std::pair<const char*, const char*> cases[] = {{"demo", "1"}, {"other", "2"}};
  for (const auto& [user, status] : cases) {
    account->Login(user, "secret");
    WaitForLogin();
    EXPECT_EQ(answers.back(), LoginAnswer(status, user)) << user;
  }
  size_t before = answers.size();
  account->Login("silent", "x");
  WaitForLogin();
  EXPECT_EQ(answers.size(), before) << "a body without error= answers nothing";
  account->Login("demo", "secret");
  EXPECT_FALSE(account->account().IsLoggedIn()) << "only the store pages sign the account in";
  WaitForLogin();
}

TEST_F(StoreAccountTest, HttpsLoginChecksTheStoresCertificate) {
  testsupport::HttpsServer store([](const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string body = LoginBody(line);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
  ASSERT_TRUE(store.Started()) << store.Error();
  const std::string url = store.Url("/login.jsp?from=client");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {store.CaFile(), {LoginAnswer("0", ""), LoginAnswer("1", "demo")}},
      {"", {LoginAnswer("0", "")}},  // the throwaway certificate is not trusted by the system
  };
  for (const auto& [caFile, expected] : cases) {
    SCOPED_TRACE(caFile);
    answers.clear();
    pages.clear();
    auto account = MakeAccount(url, caFile);
    account->ReportLoginState();
    account->Login("demo", "secret");
    WaitForLogin();
    EXPECT_EQ(answers, expected);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], url + "&name=demo&pwd=secret&setcookie=false") << "the page window signs in over https too";
  }
}

TEST_F(StoreAccountTest, DeadStoreGivesNoAnswerAndDoesNotBlock) {
  auto account = MakeAccount("http://127.0.0.1:1/login.jsp?x=1");
  account->ReportLoginState();
  answers.clear();
  account->Login("demo", "secret");
  WaitForLogin();
  EXPECT_TRUE(answers.empty());
}

TEST_F(StoreAccountTest, UserInfoSignsInSavesAndSwitchesSettings) {
  auto account = MakeAccount("http://127.0.0.1:1/login.jsp?x=1");
  ASSERT_TRUE(account->LoadAccount());
  account->ReportLoginState();
  account->OnUserInfo(UserInfo("2", "读者", "pw"));
  EXPECT_TRUE(settings.saveuser && settings.savepwd && settings.autologin);
  EXPECT_EQ(settingsSent, 1);
  EXPECT_EQ(answers.back(), LoginAnswer("1", "读者"));
  // login 2 switched savepwd on only after saving; the next report saves the password.
  account->OnUserInfo(UserInfo("1", "读者", "pw"));
  EXPECT_FALSE(settings.autologin);
  std::string stored = SavedPassword();
  EXPECT_NE(stored, "pw") << "never in clear";
  EXPECT_EQ(stored.rfind(platform::Secret::kMarker, 0), 0u) << stored;

  account->OnUserInfo(UserInfo("0", "读者", nullptr));
  EXPECT_FALSE(settings.saveuser || settings.savepwd || settings.autologin);
  EXPECT_EQ(answers.back(), LoginAnswer("0", "读者"));
  // A report without login or acc never gets here: the store hand-off answers -1.
}

TEST_F(StoreAccountTest, SavedNameWithoutPasswordAndLegacyClearPassword) {
  ASSERT_EQ(db.SaveUserInfo("老读者", "clear-pw"), 0);  // an earlier version stored it in clear
  auto account = MakeAccount("http://127.0.0.1:1/login.jsp?x=1");
  ASSERT_TRUE(account->LoadAccount());
  EXPECT_EQ(account->account().password, "clear-pw");
  account->ReportLoginState();
  EXPECT_EQ(answers.back(), LoginAnswer("0", "老读者")) << "saved but signed out";

  settings.saveuser = true;
  settings.savepwd = true;
  account->ApplyAccountSettings();
  EXPECT_EQ(SavedPassword().rfind(platform::Secret::kMarker, 0), 0u) << "protected at the next save";
  EXPECT_EQ(pages.back(), "http://127.0.0.1:1/autologin.html?from=client&autologin=0&uacc=" + FormEncode("老读者") +
                              "&upwd=clear%2Dpw")
      << "name and password are form-encoded like the login's";
  auto again = MakeAccount("http://127.0.0.1:1/login.jsp?x=1");
  ASSERT_TRUE(again->LoadAccount());
  EXPECT_EQ(again->account().password, "clear-pw");

  settings.savepwd = false;
  again->ApplyAccountSettings();
  EXPECT_EQ(SavedPassword(), "");
  const std::string name = "%E8%80%81%E8%AF%BB%E8%80%85";  // 老读者
  EXPECT_EQ(pages.back(), "http://127.0.0.1:1/autologin.html?from=client&autologin=0&uacc=" + name + "&upwd=");
  again->StartAutoLogin();
  EXPECT_EQ(pages.back(),
            "http://127.0.0.1:1/autologin.html?from=client&start=true&autologin=0&uacc=" + name + "&upwd=");

  db.SaveUserInfo("x", std::string(platform::Secret::kMarker) + "garbage");
  ASSERT_TRUE(again->LoadAccount());
  EXPECT_EQ(again->account().password, "") << "what cannot be unprotected reads as empty";
}

}  // namespace

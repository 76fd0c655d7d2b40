#include "mainwnd/Account.h"

#include <algorithm>

#include "app/RunLog.h"
#include "bridge/Bridge.h"
#include "library/LibraryDb.h"
#include "maintenance/CrashHandler.h"
#include "net/Http.h"
#include "platform/AsciiCase.h"
#include "platform/Thread.h"

namespace mainwnd {
namespace {

constexpr size_t kPiece = 4095;

// The request of the login: GET with the agent text and no other header of ours.
LoginOutcome RunLoginRequest(const std::string& url, const std::string& username, long timeoutSeconds,
                             const std::string& caFile) {
  LoginOutcome outcome;
  outcome.username = username;
  net::HttpRequest request;
  request.url = url;
  request.userAgent = "User-Agent";
  request.connectTimeoutSeconds = std::min(10L, timeoutSeconds);
  request.timeoutSeconds = timeoutSeconds;
  // The login answer is small; a store that sends more than this is not answering a login.
  request.maxBody = 1 << 20;
  request.caFile = caFile;
  const net::HttpResult result = net::Perform(request);
  if (!result.answered) {
    app::LogFormat("login request failed: %s\n", result.error.c_str());
    return outcome;
  }
  if (auto ok = LoginSucceeded(result.body)) {
    outcome.answered = true;
    outcome.success = *ok;
  }
  return outcome;
}

}  // namespace

std::optional<LoginAddress> SplitLoginAddress(const std::string& loginUrl) {
  // The host runs from the scheme to the first '/'. An explicit port stays part of the
  // host, so stores on other ports work.
  const auto mark = loginUrl.find("://");
  if (mark == std::string::npos) return std::nullopt;
  const std::string_view scheme = std::string_view(loginUrl).substr(0, mark);
  const char* known = platform::EqualsNoCase(scheme, "http")    ? "http"
                      : platform::EqualsNoCase(scheme, "https") ? "https"
                                                                : nullptr;
  if (!known) return std::nullopt;
  const std::string rest = loginUrl.substr(mark + 3);
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return LoginAddress{known, rest.substr(0, slash), rest.substr(slash)};
}

std::optional<bool> LoginSucceeded(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::optional<bool> result;
  for (size_t at = 0; at < body.size(); at += kPiece) {
    std::string_view piece = body.substr(at, kPiece);
    auto pos = piece.rfind("error=");
    if (pos == std::string_view::npos) return std::nullopt;
    result = bridge::DecimalToLong(piece.substr(pos + 6)) == 0;
  }
  return result;
}

std::string LoginAnswer(const char* status, const std::string& name) {
  return std::string("<LoginResult type=\"response\"><Login Status=\"") + status + "\" Username =\"" +
         bridge::EscapeXmlText(name) + "\"/></LoginResult>";
}

StoreAccount::StoreAccount(Host host) : host_(std::move(host)), secret_(host_.secretKeyFile) {}

StoreAccount::~StoreAccount() { JoinWorker(); }

void StoreAccount::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

bool StoreAccount::LoadAccount() {
  if (!host_.library) return false;
  std::string acc;
  std::string pwd;
  if (host_.library->LoadUserInfo(acc, pwd) != 0) return false;
  account_.name = acc;
  if (platform::Secret::IsProtected(pwd)) {
    // Protected by another user or on another machine: read as empty.
    account_.password = secret_.Unprotect(pwd).value_or(std::string());
  } else {
    account_.password = pwd;  // written in clear by an earlier version; protected at the next save
  }
  account_.loggedIn = false;
  return true;
}

void StoreAccount::SaveAccount() {
  if (!host_.library || !host_.settings) return;
  std::string pwd;
  if (host_.settings->savepwd && !account_.password.empty()) {
    auto protectedPwd = secret_.Protect(account_.password);
    // Without a key nothing is stored rather than the password in clear.
    pwd = protectedPwd.value_or(std::string());
  }
  if (host_.settings->savepwd) {
    (void)host_.library->SaveUserInfo(account_.name, pwd);
  } else if (host_.settings->saveuser) {
    (void)host_.library->SaveUserInfo(account_.name, "");
  }
}

void StoreAccount::Login(const std::string& username, const std::string& password) {
  auto address = SplitLoginAddress(host_.loginUrl);
  if (!address || !host_.settings) return;
  std::string path = address->path + "&name=" + FormEncode(username) + "&pwd=" + FormEncode(password) +
                     "&setcookie=" + (host_.settings->autologin ? "true" : "false");
  std::string url = address->scheme + "://" + address->host + path;
  if (host_.navigateLoginWindow) host_.navigateLoginWindow(url);
  // One request at a time: a second login waits for the first to end.
  JoinWorker();
  auto* loop = host_.loop;
  auto window = host_.mainWindow;
  long timeout = host_.timeoutSeconds;
  std::string caFile = host_.caFile;
  worker_ = platform::StartThread("lx-login", [loop, window, url, username, timeout, caFile] {
    auto outcome = std::make_unique<LoginOutcome>(RunLoginRequest(url, username, timeout, caFile));
    platform::Message msg;
    msg.id = MSG_LOGIN_DONE;
    msg.payload = std::move(outcome);
    if (loop) loop->Post(window, std::move(msg));
  });
}

void StoreAccount::OnLoginDone(const LoginOutcome& outcome) {
  JoinWorker();
  if (!outcome.answered || !loginReady_ || !host_.deliverLoginResult) return;
  host_.deliverLoginResult(LoginAnswer(outcome.success ? "1" : "2", outcome.username));
}

void StoreAccount::SendLoginState() {
  if (!loginReady_ || !host_.deliverLoginResult) return;
  host_.deliverLoginResult(LoginAnswer(account_.IsLoggedIn() ? "1" : "0", account_.name));
}

void StoreAccount::ReportLoginState() {
  loginReady_ = true;
  SendLoginState();
}

void StoreAccount::OnUserInfo(const download::StoreUserInfo& info) {
  // The store hand-off has written the run-log line for this report already.
  account_.loggedIn = info.login != "0";
  account_.name = info.acc;
  account_.password = info.pwd;
  if (account_.IsLoggedIn()) SaveAccount();
  // A crash report names the account that was signed in.
  maintenance::SetCrashUser(account_.IsLoggedIn() ? account_.name : std::string());
  if (host_.settings) {
    auto& s = *host_.settings;
    switch (bridge::DecimalToLong(info.login)) {
      case 2:
        s.saveuser = s.savepwd = s.autologin = true;
        break;
      case 1:
        s.autologin = false;
        break;
      case 0:
        s.saveuser = s.savepwd = s.autologin = false;
        break;
      default:
        break;
    }
    app::SaveSettings(s, host_.settingsPath);
  }
  if (host_.sendSettings) host_.sendSettings();
  SendLoginState();
}

std::string StoreAccount::StartPageParameters() const {
  const auto* s = host_.settings;
  if (!s) return {};
  // Encoded like the login request, so a name or password holding '&', '#', '+' or a
  // blank reaches the store as it is.
  return std::string("&autologin=") + (s->autologin ? "1" : "0") +
         "&uacc=" + (s->saveuser ? FormEncode(account_.name) : "") +
         "&upwd=" + (s->savepwd ? FormEncode(account_.password) : "");
}

std::string StoreAccount::AutoLoginPage(bool atStart) const {
  return host_.forLoginUrl + (atStart ? "&start=true" : "") + StartPageParameters();
}

void StoreAccount::ApplyAccountSettings() {
  SaveAccount();
  if (host_.navigateLoginWindow) host_.navigateLoginWindow(AutoLoginPage(false));
  if (host_.settings) app::SaveSettings(*host_.settings, host_.settingsPath);
}

void StoreAccount::StartAutoLogin() {
  if (host_.navigateLoginWindow) host_.navigateLoginWindow(AutoLoginPage(true));
}

}  // namespace mainwnd

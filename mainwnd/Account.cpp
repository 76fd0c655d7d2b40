#include "mainwnd/Account.h"

#include <curl/curl.h>
#include <tinyxml.h>

#include "app/RunLog.h"
#include "bridge/Bridge.h"
#include "library/LibraryDb.h"

namespace mainwnd {
namespace {

// The login answer is small; a store that sends more than this is not answering a login.
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kPiece = 4095;

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;  // abort the transfer
  body->append(data, n);
  return n;
}

// The request of the login: GET, never from a cache, nothing else.
LoginOutcome RunLoginRequest(const std::string& url, const std::string& username, long timeoutSeconds) {
  LoginOutcome outcome;
  outcome.username = username;
  CURL* curl = curl_easy_init();
  if (!curl) return outcome;
  std::string body;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "User-Agent");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min(10L, timeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    app::LogFormat("login request failed: %s\n", curl_easy_strerror(rc));
    return outcome;
  }
  if (auto ok = LoginSucceeded(body)) {
    outcome.answered = true;
    outcome.success = *ok;
  }
  return outcome;
}

}  // namespace

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<LoginAddress> SplitLoginAddress(const std::string& loginUrl) {
  // The scheme's seven characters are dropped; the host runs to the first '/'. An
  // explicit port stays part of the host, so stores on other ports work.
  if (loginUrl.size() <= 7) return std::nullopt;
  std::string rest = loginUrl.substr(7);
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return LoginAddress{rest.substr(0, slash), rest.substr(slash)};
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
  std::string url = "http://" + address->host + path;
  if (host_.navigateLoginWindow) host_.navigateLoginWindow(url);
  // One request at a time: a second login waits for the first to end.
  JoinWorker();
  auto* loop = host_.loop;
  auto window = host_.mainWindow;
  long timeout = host_.timeoutSeconds;
  worker_ = std::thread([loop, window, url, username, timeout] {
    pthread_setname_np(pthread_self(), "store-login");
    auto outcome = std::make_unique<LoginOutcome>(RunLoginRequest(url, username, timeout));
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

void StoreAccount::OnUserInfo(const TiXmlElement& element) {
  const char* login = element.Attribute("login");
  const char* acc = element.Attribute("acc");
  if (!login || !acc) return;
  app::LogFormat("from activex:set userinfo:%s\n", acc);
  const char* pwd = element.Attribute("pwd");
  account_.loggedIn = std::string(login) != "0";
  account_.name = acc;
  account_.password = pwd ? pwd : "";
  if (account_.IsLoggedIn()) SaveAccount();
  if (host_.settings) {
    auto& s = *host_.settings;
    switch (bridge::DecimalToLong(login)) {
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
  return std::string("&autologin=") + (s->autologin ? "1" : "0") + "&uacc=" + (s->saveuser ? account_.name : "") +
         "&upwd=" + (s->savepwd ? account_.password : "");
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

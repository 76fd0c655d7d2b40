// The store account: the login request, the answers to the main movie, the account
// the store pages report back, the saved account (its password protected with the
// per-user secret store) and the automatic-login page.
//
// Threads: everything runs on the user-interface thread except the login request,
// which runs on a worker (named "lx-login") with a time-out and posts its outcome
// back to the main window; a slow or dead store never freezes the window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/Settings.h"
#include "bridge/UrlEncode.h"
#include "download/DownloadHost.h"
#include "platform/EventLoop.h"
#include "platform/Secret.h"

namespace library {
class LibraryDb;
}

namespace mainwnd {

struct UserAccount {
  std::string name;
  std::string password;  // clear in memory only
  bool loggedIn = false;
  bool IsLoggedIn() const { return loggedIn && !name.empty(); }
};

// Message posted by the login worker to the main window (payload LoginOutcome).
inline constexpr std::uint32_t MSG_LOGIN_DONE = 0x8E0;

struct LoginOutcome : platform::MessagePayload {
  bool answered = false;  // false: no answer (network failure, no error= in a piece)
  bool success = false;
  std::string username;
};

// The form encoding of the login's name and password (bridge/UrlEncode.h).
using bridge::FormEncode;

// The login request's address parts from the `login` store address: the scheme
// ("http" or "https", any other is refused), the host (with an explicit port kept)
// and the path with its query.
struct LoginAddress {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<LoginAddress> SplitLoginAddress(const std::string& loginUrl);

// Reads the body pieces of at most 4095 bytes: every piece must hold "error=", and the
// number after the last one decides. Nothing when a piece lacks it.
std::optional<bool> LoginSucceeded(std::string_view body);

// The login answer payload, not escaped.
std::string LoginAnswer(const char* status, const std::string& name);

class StoreAccount {
 public:
  struct Host {
    platform::EventLoop* loop = nullptr;
    platform::WindowId mainWindow = platform::kNoWindow;
    app::Settings* settings = nullptr;
    library::LibraryDb* library = nullptr;
    std::string loginUrl;     // the `login` store address
    std::string forLoginUrl;  // the `forlogin` store address
    std::string settingsPath;
    std::function<void(const std::string& url)> navigateLoginWindow;
    std::function<void(const std::string& payload)> deliverLoginResult;  // unescaped payload
    std::function<void()> sendSettings;                                  // the getIniData answer
    std::string secretKeyFile;                                           // empty: the per-user default
    std::string caFile;  // certificates trusted for an https login; empty: the system's
    long timeoutSeconds = 20;
  };

  explicit StoreAccount(Host host);
  ~StoreAccount();  // waits for a running login request

  // Reads the saved account (not signed in). False when the database cannot be read.
  bool LoadAccount();
  void Login(const std::string& username, const std::string& password);
  // The worker's outcome, on the user-interface thread.
  void OnLoginDone(const LoginOutcome& outcome);
  void ReportLoginState();
  void SendLoginState();
  void OnUserInfo(const download::StoreUserInfo& info);
  void ApplyAccountSettings();
  void StartAutoLogin();

  const UserAccount& account() const { return account_; }
  bool loginReady() const { return loginReady_; }
  // The saved-account part of the store's start page: "&autologin=..&uacc=..&upwd=..",
  // name and password form-encoded.
  std::string StartPageParameters() const;

 private:
  void SaveAccount();
  std::string AutoLoginPage(bool atStart) const;
  void JoinWorker();

  Host host_;
  UserAccount account_;
  bool loginReady_ = false;
  platform::Secret secret_;
  std::thread worker_;
};

}  // namespace mainwnd

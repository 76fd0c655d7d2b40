// The page windows that show the store, account and help pages. Each hosts a web
// view (never the movie bridge). A page that fails to load is replaced by the local
// error page; its "refresh" element brings the failed page back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Backend.h"

namespace online {

class WebPageWindow : public platform::WindowDelegate {
 public:
  // role: weblib, mybook, help or login. errorPage: absolute path of the local error page.
  WebPageWindow(platform::Backend& backend, std::string role, platform::Rect rect, std::string errorPage);
  ~WebPageWindow() override;

  // Creates the hidden window. False when it cannot be created.
  bool Create();
  bool Exists() const { return window_ != nullptr; }
  platform::Window* Wnd() const { return window_.get(); }

  void Navigate(const std::string& url);
  void Show();
  void Hide();
  bool IsVisible() const;
  void Refresh();
  void GoBack();
  void GoForward();
  void Stop();
  std::string CurrentUrl() const;

  // The failed navigation handler: an HTTP status 400-599 or a transport error
  // (negative status) shows the error page, unless the error page itself failed.
  void OnNavigationError(const std::string& url, int status);
  const std::string& FailedUrl() const { return failedUrl_; }

  // Store pages of these hosts may send store commands; they reach `handler`.
  void SetStoreCommands(std::vector<std::string> hosts, std::function<void(const std::string&)> handler);

  void OnClose() override { Hide(); }

 private:
  platform::Backend& backend_;
  std::string role_;
  platform::Rect rect_;
  std::string errorPage_;
  std::string failedUrl_;
  std::unique_ptr<platform::Window> window_;
};

// host[:port] of every store address: the pages that may send store commands.
std::vector<std::string> StoreHosts(const std::vector<std::string>& addresses);

// Adds the colour parameter to a store address: "?color=" when it holds no '?', else "&color=".
std::string WithColour(const std::string& address, const std::string& colour);

}  // namespace online

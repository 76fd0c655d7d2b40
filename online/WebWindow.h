// The page windows that show the store, account and help pages: web views inside the
// main window, over its movie (never the movie bridge, never file access). A page that
// fails to load is replaced by the local error page; its "refresh" element brings the
// failed page back.
//
// Keys: the views take their own keys (Enter submits a form, Escape stays with the
// page), so none of them reaches the main window's key handling. The browser's context
// menu is never shown.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "online/DlgWebbanner.h"
#include "platform/Backend.h"

namespace online {

// What every page window shares: its view and the error page.
class CHtmlErrorHandler : public platform::WindowDelegate {
 public:
  // spec: role (weblib, mybook, help or login), rectangle, parent window. errorPage:
  // absolute path of the local error page.
  CHtmlErrorHandler(platform::Backend& backend, platform::WindowSpec spec, std::string errorPage);
  ~CHtmlErrorHandler() override;

  // Creates the hidden window. False when it cannot be created (nothing is left then).
  bool Create();
  bool Exists() const { return window_ != nullptr; }
  platform::Window* Wnd() const { return window_.get(); }

  void Navigate(const std::string& url);
  // Navigates and loads at once, also while the window is hidden and has not been
  // shown yet (a store action such as the logout page).
  void NavigateNow(const std::string& url);
  void Show();
  void Hide();
  bool IsVisible() const;
  void Refresh();
  void GoBack();
  void GoForward();
  void Stop();
  std::string CurrentUrl() const;

  // A failed navigation: an HTTP status 400-599 or a transport error (negative status)
  // shows the error page, unless it was the error page itself that failed.
  void OnNavigateError(const std::string& url, int status);
  const std::string& FailedUrl() const { return failedUrl_; }

  // Store pages of these hosts may send store commands; `handler`'s result goes back
  // to the page.
  void SetStoreCommands(std::vector<std::string> hosts, std::function<std::intptr_t(const std::string&)> handler);

  void OnClose() override { Hide(); }

 protected:
  // The window exists: subclasses connect what is theirs. False fails the creation.
  virtual bool OnCreated() { return true; }

  platform::Backend& backend_;
  platform::WindowSpec spec_;
  std::string errorPage_;
  std::string failedUrl_;
  std::unique_ptr<platform::Window> window_;
};

// The account and help windows, and the hidden login window.
class CWndWebSubPage final : public CHtmlErrorHandler {
 public:
  using CHtmlErrorHandler::CHtmlErrorHandler;
};

// The store library window, with its toolbar strip (the movie `webbanner`) over the
// top of the window and the page below it. The strip is a view inside the library
// window, so it moves, hides and shows with it.
class CWndWebLib final : public CHtmlErrorHandler {
 public:
  // home: the `weblib` address; search: the `search` address the words are appended to;
  // bannerMovie: the strip's movie file.
  CWndWebLib(platform::Backend& backend, platform::WindowSpec spec, std::string errorPage, std::string home,
             std::string search, std::u16string bannerMovie);
  ~CWndWebLib() override;

  void GoHome();
  // Shows the store's results for the words (UTF-8).
  void Search(const std::string& words);
  // The strip takes the main movie's skin (the settings' skinid: 1 dark).
  void SetSkin(int skinid);

  // The strip across the top, as wide as the window; the page takes the rest.
  void OnSize(int width, int height) override;

 private:
  // What the strip's buttons do: this window's browser.
  class BannerTarget final : public WebbannerTarget {
   public:
    explicit BannerTarget(CWndWebLib& lib) : lib_(lib) {}
    void Home() override { lib_.GoHome(); }
    void Back() override { lib_.GoBack(); }
    void Forward() override { lib_.GoForward(); }
    void Refresh() override { lib_.Refresh(); }
    void Stop() override { lib_.Stop(); }
    void Navigate(const std::string& url) override { lib_.Navigate(url); }

   private:
    CWndWebLib& lib_;
  };

  bool OnCreated() override;

  std::string home_;
  std::string search_;
  std::u16string bannerMovie_;
  BannerTarget bannerTarget_{*this};
  // Goes before the window it sits in.
  std::unique_ptr<CDLGWebbanner> banner_;
};

// host[:port] of every store address: the pages that may send store commands.
std::vector<std::string> StoreHosts(const std::vector<std::string>& addresses);

// Adds the colour parameter to a store address: "?color=" when it holds no '?', else "&color=".
std::string WithColour(const std::string& address, const std::string& colour);

}  // namespace online

// A browser view on the store's pages. Store pages never get the movie bridge or file
// access; pages of the configured store hosts may get the store-command function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace platform {

class WebView {
 public:
  // Address and status of a failed navigation: an HTTP status, or a negative
  // transport error.
  using NavigationErrorHandler = std::function<void(const std::string& url, int status)>;
  // Called before each navigation; return false to cancel it.
  using BeforeNavigateHandler = std::function<bool(const std::string& url)>;
  using ElementClickHandler = std::function<void(const std::string& elementId)>;
  // A store command a store page sent with window.lexoraStore(text); the result goes
  // back to the page (the function's promise resolves to it).
  using StoreCommandHandler = std::function<std::intptr_t(const std::string& command)>;

  virtual ~WebView() = default;
  virtual void Navigate(const std::string& url) = 0;
  // Starts the browser engine of a view made to start when first shown, for a page
  // that must load while the view stays hidden. Does nothing otherwise.
  virtual void StartEngine() = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Refresh() = 0;
  virtual void Stop() = 0;
  // The address shown, or the one waiting for a view that is not created yet.
  virtual std::string CurrentUrl() const = 0;
  virtual void SetNavigationErrorHandler(NavigationErrorHandler handler) = 0;
  virtual void SetBeforeNavigateHandler(BeforeNavigateHandler handler) = 0;
  // Clicks on elements with an id, reported for the program's own local pages only.
  virtual void SetElementClickHandler(ElementClickHandler handler) = 0;
  // Gives the top frame of pages whose host (host[:port]) is one of `hosts` the
  // function window.lexoraStore(text), which returns a promise of the handler's result;
  // commands from any other page or frame never reach the handler.
  virtual void SetStoreCommandHandler(std::vector<std::string> hosts, StoreCommandHandler handler) = 0;
  // Where the page sits in its window, relative to the window's client area (the
  // whole window until set); the rest is left to the window's child views.
  virtual void SetPageArea(const Rect& area) = 0;
};

}  // namespace platform

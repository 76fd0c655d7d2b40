// A browser view on the store's pages. Store pages never get the movie bridge; pages
// of the configured store hosts may get the store-command function.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

class WebView {
 public:
  // Address and status of a failed navigation: an HTTP status, or a negative
  // transport error.
  using NavigationErrorHandler = std::function<void(const std::string& url, int status)>;
  // Called before each navigation; return false to cancel it.
  using BeforeNavigateHandler = std::function<bool(const std::string& url)>;
  using ElementClickHandler = std::function<void(const std::string& elementId)>;
  // A store command a store page sent with window.lexoraStore(text).
  using StoreCommandHandler = std::function<void(const std::string& command)>;

  virtual ~WebView() = default;
  virtual void Navigate(const std::string& url) = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Refresh() = 0;
  virtual void Stop() = 0;
  virtual std::string CurrentUrl() const = 0;
  virtual void SetNavigationErrorHandler(NavigationErrorHandler handler) = 0;
  virtual void SetBeforeNavigateHandler(BeforeNavigateHandler handler) = 0;
  // Clicks on elements with an id, reported for the program's own local pages only.
  virtual void SetElementClickHandler(ElementClickHandler handler) = 0;
  // Gives pages whose host (host[:port]) is one of `hosts` the function
  // window.lexoraStore(text); commands from any other page are dropped.
  virtual void SetStoreCommandHandler(std::vector<std::string> hosts, StoreCommandHandler handler) = 0;
};

}  // namespace platform

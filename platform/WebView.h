// A browser view on the store's pages. Store pages never get the movie bridge; pages
// of the configured store hosts may get the store-command function.
#pragma once

#include <functional>
#include <string>

namespace platform {

class WebView {
 public:
  // Address and status of a failed navigation: an HTTP status, or a negative
  // transport error.
  using NavigationErrorHandler = std::function<void(const std::string& url, int status)>;
  // Called before each navigation; return false to cancel it.
  using BeforeNavigateHandler = std::function<bool(const std::string& url)>;
  using ElementClickHandler = std::function<void(const std::string& elementId)>;

  virtual ~WebView() = default;
  virtual void Navigate(const std::string& url) = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Refresh() = 0;
  virtual void Stop() = 0;
  virtual std::string CurrentUrl() const = 0;
  virtual void SetNavigationErrorHandler(NavigationErrorHandler handler) = 0;
  virtual void SetBeforeNavigateHandler(BeforeNavigateHandler handler) = 0;
  virtual void SetElementClickHandler(ElementClickHandler handler) = 0;
};

}  // namespace platform

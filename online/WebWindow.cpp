#include "online/WebWindow.h"

#include <algorithm>

#include "platform/Url.h"

namespace online {
namespace {

std::string FileUrl(const std::string& path) { return path.rfind("/", 0) == 0 ? "file://" + path : path; }

}  // namespace

std::vector<std::string> StoreHosts(const std::vector<std::string>& addresses) {
  std::vector<std::string> hosts;
  for (const auto& url : addresses) {
    std::string host = platform::UrlHost(url);
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  return hosts;
}

std::string WithColour(const std::string& address, const std::string& colour) {
  return address + (address.find('?') == std::string::npos ? "?color=" : "&color=") + colour;
}

WebPageWindow::WebPageWindow(platform::Backend& backend, std::string role, platform::Rect rect, std::string errorPage)
    : backend_(backend), role_(std::move(role)), rect_(rect), errorPage_(std::move(errorPage)) {}

WebPageWindow::~WebPageWindow() = default;

bool WebPageWindow::Create() {
  if (window_) return true;
  platform::WindowSpec spec;
  spec.role = role_;
  spec.rect = rect_;
  spec.content = platform::WindowContent::kWeb;
  spec.taskbar = false;
  spec.decorated = true;
  window_ = backend_.CreateHostWindow(spec, this);
  if (!window_ || !window_->Web()) {
    window_.reset();
    return false;
  }
  window_->Web()->SetNavigationErrorHandler(
      [this](const std::string& url, int status) { OnNavigationError(url, status); });
  window_->Web()->SetElementClickHandler([this](const std::string& id) {
    if (id == "refresh" && !failedUrl_.empty()) Navigate(failedUrl_);
  });
  return true;
}

void WebPageWindow::SetStoreCommands(std::vector<std::string> hosts, std::function<void(const std::string&)> handler) {
  if (window_) window_->Web()->SetStoreCommandHandler(std::move(hosts), std::move(handler));
}

void WebPageWindow::Navigate(const std::string& url) {
  if (window_) window_->Web()->Navigate(url);
}

void WebPageWindow::Show() {
  if (window_) window_->Show();
}

void WebPageWindow::Hide() {
  if (window_ && window_->IsVisible()) window_->Hide();
}

bool WebPageWindow::IsVisible() const { return window_ && window_->IsVisible(); }

void WebPageWindow::Refresh() {
  if (window_) window_->Web()->Refresh();
}

void WebPageWindow::GoBack() {
  if (window_) window_->Web()->GoBack();
}

void WebPageWindow::GoForward() {
  if (window_) window_->Web()->GoForward();
}

void WebPageWindow::Stop() {
  if (window_) window_->Web()->Stop();
}

std::string WebPageWindow::CurrentUrl() const { return window_ ? window_->Web()->CurrentUrl() : std::string(); }

void WebPageWindow::OnNavigationError(const std::string& url, int status) {
  bool handled = status < 0 || (status >= 400 && status <= 599);
  if (!handled) return;
  std::string errorUrl = FileUrl(errorPage_);
  if (url == errorUrl || url == errorPage_) return;  // never loop on the error page itself
  failedUrl_ = url;
  Navigate(errorUrl);
}

}  // namespace online

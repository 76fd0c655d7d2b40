#include "online/WebWindow.h"

#include <algorithm>
#include <cctype>

#include "bridge/UrlEncode.h"
#include "platform/Url.h"

namespace online {
namespace {

// The file address of a local page. Bytes other than URL characters are escaped, as
// the browser writes the address it reports (an installation folder may hold blanks or
// Chinese names).
std::string FileUrl(const std::string& path) {
  if (path.rfind('/', 0) != 0) return path;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string::npos) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// The address with its %XX escapes decoded, to compare addresses however each side
// escaped them.
std::string Unescaped(const std::string& url) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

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

// ---- CHtmlErrorHandler ----

CHtmlErrorHandler::CHtmlErrorHandler(platform::Backend& backend, platform::WindowSpec spec, std::string errorPage)
    : backend_(backend), spec_(std::move(spec)), errorPage_(std::move(errorPage)) {
  spec_.content = platform::WindowContent::kWeb;
  spec_.taskbar = false;
}

CHtmlErrorHandler::~CHtmlErrorHandler() = default;

bool CHtmlErrorHandler::Create() {
  if (window_) return true;
  window_ = backend_.CreateHostWindow(spec_, this);
  if (!window_ || !window_->Web()) {
    window_.reset();
    return false;
  }
  window_->Web()->SetNavigationErrorHandler(
      [this](const std::string& url, int status) { OnNavigateError(url, status); });
  window_->Web()->SetElementClickHandler([this](const std::string& id) {
    if (id == "refresh" && !failedUrl_.empty()) Navigate(failedUrl_);
  });
  if (!OnCreated()) {
    window_.reset();
    return false;
  }
  return true;
}

void CHtmlErrorHandler::SetStoreCommands(std::vector<std::string> hosts,
                                         std::function<std::intptr_t(const std::string&)> handler) {
  if (window_) window_->Web()->SetStoreCommandHandler(std::move(hosts), std::move(handler));
}

void CHtmlErrorHandler::Navigate(const std::string& url) {
  if (window_) window_->Web()->Navigate(url);
}

void CHtmlErrorHandler::NavigateNow(const std::string& url) {
  if (!window_) return;
  window_->Web()->Navigate(url);
  window_->Web()->StartEngine();
}

void CHtmlErrorHandler::Show() {
  if (window_) window_->Show();
}

void CHtmlErrorHandler::Hide() {
  if (window_ && window_->IsVisible()) window_->Hide();
}

bool CHtmlErrorHandler::IsVisible() const { return window_ && window_->IsVisible(); }

void CHtmlErrorHandler::Refresh() {
  if (window_) window_->Web()->Refresh();
}

void CHtmlErrorHandler::GoBack() {
  if (window_) window_->Web()->GoBack();
}

void CHtmlErrorHandler::GoForward() {
  if (window_) window_->Web()->GoForward();
}

void CHtmlErrorHandler::Stop() {
  if (window_) window_->Web()->Stop();
}

std::string CHtmlErrorHandler::CurrentUrl() const { return window_ ? window_->Web()->CurrentUrl() : std::string(); }

void CHtmlErrorHandler::OnNavigateError(const std::string& url, int status) {
  bool handled = status < 0 || (status >= 400 && status <= 599);
  if (!handled) return;
  const std::string errorUrl = FileUrl(errorPage_);
  // A failure of the error page itself is left alone: showing it again would loop.
  if (Unescaped(url) == Unescaped(errorUrl) || url == errorPage_) return;
  failedUrl_ = url;
  Navigate(errorUrl);
}

// ---- CWndWebLib ----

CWndWebLib::CWndWebLib(platform::Backend& backend, platform::WindowSpec spec, std::string errorPage, std::string home,
                       std::string search, std::u16string bannerMovie)
    : CHtmlErrorHandler(backend, std::move(spec), std::move(errorPage)),
      home_(std::move(home)),
      search_(std::move(search)),
      bannerMovie_(std::move(bannerMovie)) {}

CWndWebLib::~CWndWebLib() = default;

bool CWndWebLib::OnCreated() {
  banner_ = std::make_unique<CDLGWebbanner>(backend_, bannerTarget_, search_, window_->Id());
  if (!banner_->Open(bannerMovie_, {0, 0, CDLGWebbanner::kWidth, CDLGWebbanner::kHeight})) {
    banner_.reset();
    return false;
  }
  const platform::Rect r = window_->GetRect();
  OnSize(r.width, r.height);
  return true;
}

void CWndWebLib::OnSize(int width, int height) {
  if (!window_ || !banner_) return;
  const int strip = CDLGWebbanner::kHeight;
  banner_->Wnd()->Move({0, 0, width, strip});
  window_->Web()->SetPageArea({0, strip, width, std::max(0, height - strip)});
}

void CWndWebLib::GoHome() { Navigate(home_); }

void CWndWebLib::Search(const std::string& words) { Navigate(search_ + bridge::UnreservedEncode(words)); }

void CWndWebLib::SetSkin(int skinid) {
  if (banner_) banner_->Call("skin", {std::to_string(skinid)});
}

}  // namespace online

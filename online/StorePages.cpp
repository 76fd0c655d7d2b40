#include "online/StorePages.h"

#include <array>

#include "app/ResourceIndex.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "bridge/Bridge.h"
#include "platform/Backend.h"

namespace online {
namespace {

std::string Narrow(const std::u16string& s) { return bridge::Utf16ToUtf8(s); }

}  // namespace

StorePages::StorePages(const app::AppServices& services) : services_(services) {}

StorePages::~StorePages() = default;

bool StorePages::Create(platform::WindowId mainWindow, std::function<std::intptr_t(const std::string&)> storeCommand) {
  auto& backend = *services_.backend;
  const auto& res = *services_.resources;
  std::string errorPage = Narrow(res.errorpage);
  // The page windows sit over the main movie; the three the user opens start their
  // browser engine when first shown, the hidden login window at once (it signs in at
  // start).
  auto spec = [&](const char* role, platform::Rect rect, bool whenShown) {
    platform::WindowSpec s;
    s.role = role;
    s.rect = rect;
    s.parent = mainWindow;
    s.createWhenShown = whenShown;
    return s;
  };
  myBook_ = std::make_unique<CWndWebSubPage>(backend, spec("mybook", res.mybook, true), errorPage);
  webLib_ = std::make_unique<CWndWebLib>(backend, spec("weblib", res.weblib, true), errorPage,
                                         Narrow(services_.urls->weblib), Narrow(services_.urls->search), res.webbanner);
  // The sign-in page does its work on load; its engine (a web process of its own, apart
  // from the movies') goes once the page has been quiet a while (5 s unless the
  // installation says), and comes back for the next sign-in.
  platform::WindowSpec loginSpec = spec("login", platform::Rect{0, 0, 0, 0}, false);
  loginSpec.releaseWhenIdleMs = services_.settings->loginIdleMs;
  login_ = std::make_unique<CWndWebSubPage>(backend, loginSpec, errorPage);
  help_ = std::make_unique<CWndWebSubPage>(backend, spec("help", res.help, true), errorPage);
  for (CHtmlErrorHandler* w : Windows()) {
    if (!w->Create()) return false;
  }
  // Store pages hand their commands over as the copy-data store command does.
  std::vector<std::string> addresses;
  for (const auto& key : app::ServerUrls::kKeys) addresses.push_back(Narrow(services_.urls->*key.field));
  auto storeHosts = online::StoreHosts(addresses);
  for (CHtmlErrorHandler* w : Windows()) w->SetStoreCommands(storeHosts, storeCommand);
  return true;
}

void StorePages::NavigateAtStart(const std::string& startParameters) {
  myBook_->Navigate("about:blank");
  help_->Navigate("about:blank");
  login_->Navigate("about:blank");
  // The store's start page carries the saved account's sign-in switches.
  webLib_->Navigate(Narrow(services_.urls->weblib) + "&redirect=true" + startParameters);
}

void StorePages::AddCommands(bridge::CommandTable& table) {
  using bridge::Compare;
  auto nothing = [] {};
  // toSubscribe and toReserve have no effect; the rows keep the names from matching others.
  table.None("reg", Compare::kAnyCase, [this] { NavigateStore(services_.urls->register_); })
      .None("lostpsw", Compare::kAnyCase, [this] { NavigateStore(services_.urls->forget); })
      .None("toFavorite", Compare::kAnyCase, [this] { ShowStorePage(myBook_.get(), services_.urls->favorite); })
      .None("toSubscribe", Compare::kAnyCase, nothing)
      .None("toReserve", Compare::kAnyCase, nothing)
      .None("toBuyHistory", Compare::kAnyCase, [this] { ShowStorePage(myBook_.get(), services_.urls->buyhis); })
      .None("toborrow", Compare::kAnyCase, [this] { ShowStorePage(myBook_.get(), services_.urls->borrowhis); })
      .Doc("toWebStone", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { ToWebStone(d); })
      .Doc("toHelp", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { ToHelp(d); })
      .None("toquit", Compare::kAnyCase, [this] { NavigateStore(services_.urls->logout); })
      .None("touserinfo", Compare::kAnyCase, [this] { NavigateStore(services_.urls->userinfo); });
}

std::array<CHtmlErrorHandler*, 4> StorePages::Windows() const {
  return {myBook_.get(), webLib_.get(), login_.get(), help_.get()};
}

void StorePages::HideWebWindows() {
  for (CHtmlErrorHandler* w : Windows())
    if (w && w != login_.get()) w->Hide();
}

void StorePages::ShowStorePage(CHtmlErrorHandler* window, const std::u16string& address) {
  if (!window || !window->Exists()) return;
  std::string url = online::WithColour(Narrow(address), services_.settings->setcolor);
  if (window->IsVisible()) {
    window->Navigate(url);
    return;
  }
  HideWebWindows();
  // The skin can only have changed while no store page showed (the settings page).
  if (window == webLib_.get()) webLib_->SetSkin(services_.settings->skinid);
  window->Navigate(url);
  window->Show();
}

void StorePages::NavigateStore(const std::u16string& address) {
  // The store acts on these pages (the logout page signs out) whether or not the
  // window has been shown.
  if (webLib_) webLib_->NavigateNow(Narrow(address));
}

void StorePages::ToWebStone(const bridge::ArgumentDocument& doc) {
  auto str = bridge::Utf8ToUtf16(doc.Attr("str"));
  if (!str) return;
  const auto& u = *services_.urls;
  const std::pair<const char16_t*, const std::u16string*> kPages[] = {
      {u"计算机类", &u.weblib_computer}, {u"经济管理", &u.weblib_economic}, {u"电子书店", &u.weblib_free},
      {u"书库首页", &u.weblib},          {u"其他主题", &u.weblib_other},
  };
  for (const auto& [name, address] : kPages) {
    if (*str == name) {
      ShowStorePage(webLib_.get(), *address);
      return;
    }
  }
}

void StorePages::ToHelp(const bridge::ArgumentDocument& doc) {
  std::string id = doc.Attr("id");
  if (id == "1") ShowStorePage(help_.get(), services_.urls->help_info);
  if (id == "2") ShowStorePage(help_.get(), services_.urls->help_faq);
}

void StorePages::StoreSearch(const std::string& keyUtf8) {
  if (!webLib_ || !webLib_->Exists()) return;
  // The results are shown where the user looks: the store window comes up as for any
  // store page (the search address takes no colour parameter).
  if (!webLib_->IsVisible()) {
    HideWebWindows();
    webLib_->SetSkin(services_.settings->skinid);
  }
  webLib_->Search(keyUtf8);
  webLib_->Show();
}

void StorePages::ReloadStorePage() {
  if (myBook_) myBook_->Refresh();
}

void StorePages::NavigateLogin(const std::string& url) {
  if (login_) login_->Navigate(url);
}

}  // namespace online

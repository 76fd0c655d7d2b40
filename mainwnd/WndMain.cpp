#include "mainwnd/WndMain.h"

#include <tinyxml.h>

#include <cstdio>

#include "app/Desktop.h"
#include "app/Messages.h"
#include "bridge/UrlEncode.h"
#include "maintenance/Version.h"

namespace mainwnd {
namespace {

using bridge::Compare;
constexpr int kTrayId = 131;
constexpr std::uint32_t kDrivePollTimer = 1;
constexpr int kWidth = 975;
constexpr int kHeight = 696;

std::vector<platform::MenuItem> TrayMenu() {
  return {
      {app::kCmdShowMain, u"打开(&O)", false, true},
      {app::kCmdAbout, u"关于(&A)", false, false},
      {app::kCmdCheckUpdate, u"检测更新(&C)", false, false},
      {0, u"", true, false},
      {app::kCmdQuit, u"退出(&E)", false, false},
  };
}

std::string Narrow(const std::u16string& s) { return bridge::Utf16ToUtf8(s); }

}  // namespace

CWndMain::CWndMain(MainServices services)
    : bridge::FlashHost(*services.backend, platform::WindowSpec{"main",
                                                                app::WindowTitle(),
                                                                {0, 0, kWidth, kHeight},
                                                                platform::WindowContent::kMovie,
                                                                true,
                                                                false,
                                                                platform::kNoWindow}),
      services_(std::move(services)) {
  if (services_.library) views_ = std::make_unique<LibraryViews>(*services_.library, static_cast<LibraryHost&>(*this));
  opener_ = std::make_unique<reader::BookOpener>(static_cast<reader::ReaderHost&>(*this));
  downloads_ = std::make_unique<download::DownloadManager>(downloadSide_);
  BuildCommands();
}

CWndMain::~CWndMain() = default;

void CWndMain::Open() {
  if (window_) return;
  auto area = backend_.Desktop().WorkArea();
  spec_.rect = platform::Rect{area.x + std::max(0, (area.width - kWidth) / 2),
                              area.y + std::max(0, (area.height - kHeight) / 2), kWidth, kHeight};
  Create();
  if (services_.log) services_.log->SetMainWindow(&backend_.Loop(), Id());
  initialised_ = Initialise();
  window_->Show();
  backend_.NotifyReady();
}

int CWndMain::DoModal() {
  Open();
  int result = backend_.Loop().RunModal(Id());
  if (services_.log) services_.log->SetMainWindow(nullptr, platform::kNoWindow);
  return result;
}

bool CWndMain::Initialise() {
  app::Log("开始创建主对话框...\n");
  window_->SetIcon(services_.programDir + "res/Lexora.png");
  window_->SetTitle(app::WindowTitle());
  backend_.Desktop().AddTrayIcon(Id(), kTrayId, app::MSG_TRAY, services_.programDir + "res/Lexora.png",
                                 app::WindowTitle(), TrayMenu());
  trayAdded_ = true;

  downloads_->LoadDownloads();
  StoreAccount::Host accountHost;
  accountHost.loop = &backend_.Loop();
  accountHost.mainWindow = Id();
  accountHost.settings = services_.settings;
  accountHost.library = services_.library;
  accountHost.loginUrl = Narrow(services_.urls->login);
  accountHost.forLoginUrl = Narrow(services_.urls->forlogin);
  accountHost.settingsPath = services_.settingsPath;
  accountHost.secretKeyFile = services_.secretKeyFile;
  accountHost.navigateLoginWindow = [this](const std::string& url) {
    if (login_) login_->Navigate(url);
  };
  accountHost.deliverLoginResult = [this](const std::string& payload) {
    DeliverPayload(u"loginResult", payload, false);
  };
  accountHost.sendSettings = [this] { GetIniData(); };
  account_ = std::make_unique<StoreAccount>(std::move(accountHost));
  if (!account_->LoadAccount()) {
    backend_.Dialog().MessageBox(Id(), u"加载UserInfo错误,请重新启动软件", u"");
    return false;
  }

  const auto& res = *services_.resources;
  std::string errorPage = Narrow(res.errorpage);
  myBook_ = std::make_unique<online::WebPageWindow>(backend_, "mybook", res.mybook, errorPage);
  webLib_ = std::make_unique<online::WebPageWindow>(backend_, "weblib", res.weblib, errorPage);
  login_ = std::make_unique<online::WebPageWindow>(backend_, "login", platform::Rect{0, 0, 0, 0}, errorPage);
  help_ = std::make_unique<online::WebPageWindow>(backend_, "help", res.help, errorPage);
  for (auto* w : {myBook_.get(), webLib_.get(), login_.get(), help_.get()}) {
    if (!w->Create()) return false;
  }
  // Store pages hand their commands over as the copy-data store command does.
  std::vector<std::string> addresses;
  for (const char* key : app::ServerUrls::kKeys) addresses.push_back(Narrow(*services_.urls->Find(key)));
  auto storeHosts = online::StoreHosts(addresses);
  for (auto* w : {myBook_.get(), webLib_.get(), login_.get(), help_.get()}) {
    w->SetStoreCommands(storeHosts,
                        [this](const std::string& command) { OnCopyData(app::kCopyDataStoreCommand, command); });
  }
  myBook_->Navigate("about:blank");
  help_->Navigate("about:blank");
  login_->Navigate("about:blank");
  // The store's start page carries the saved account's sign-in switches.
  webLib_->Navigate(Narrow(services_.urls->weblib) + "&redirect=true" + account_->StartPageParameters());

  LoadMovie(res.appswf);
  Layout();
  account_->StartAutoLogin();
  // The IM companion binding starts here once it is part of the program.

  if (services_.openAtStart) OnCopyData(app::kCopyDataOpenBook, services_.startFile);
  app::Log("创建主对话框成功\n");
  backend_.Loop().StartTimer(Id(), kDrivePollTimer, 2000);
  return true;
}

void CWndMain::Quit() {
  if (!window_) return;
  Call("readytoquit");
  if (trayAdded_) {
    backend_.Desktop().RemoveTrayIcon(Id(), kTrayId);
    trayAdded_ = false;
  }
  // The quit report is sent here once usage reporting is part of the program.
  // The reader (and its opening-progress window) and the about box close; the trial
  // reading and store search dialogs join them once they exist.
  if (about_ && about_->IsOpen()) about_->EndDialog(0);
  if (opener_) opener_->Shutdown();
  // The IM companion binding stops here once it is part of the program.
  if (downloads_) downloads_->ShutdownDownloads();
  backend_.Loop().StopTimer(Id(), kDrivePollTimer);
  backend_.Loop().EndModal(Id(), 0);
}

// ---- messages ----

std::intptr_t CWndMain::OnMessage(platform::Message& msg) {
  // Book loaded, reader closed, plug-in closed and returned belong to the opener; the
  // three download messages to the download manager.
  if (opener_ && opener_->OnMessage(msg)) return 0;
  if (downloads_ && downloads_->OnMessage(msg)) return 0;
  switch (msg.id) {
    case app::MSG_SHOW_ERROR: {
      auto* text = dynamic_cast<app::TextPayload*>(msg.payload.get());
      if (text) ShowErrorBox(text->text, static_cast<int>(msg.lparam));
      msg.payload.reset();
      return 0;
    }
    case app::MSG_SHIDU_CLOSED:
    case app::MSG_SEARCH_CLOSED:
      return 0;
    case MSG_LOGIN_DONE: {
      auto* outcome = dynamic_cast<LoginOutcome*>(msg.payload.get());
      if (outcome && account_) account_->OnLoginDone(*outcome);
      return 0;
    }
    case app::MSG_TRAY:
      OnTray(msg.wparam, msg.lparam & 0xFFFF);
      return 0;
    case platform::kMsgCopyData: {
      auto* data = dynamic_cast<app::CopyDataPayload*>(msg.payload.get());
      return data ? OnCopyData(data->tag, data->data) : 0;
    }
    case platform::kMsgCommand:
      OnMenuCommand(static_cast<int>(msg.wparam));
      return 0;
    case platform::kMsgTimer:
      // The removable-drive poll comes with the drive listing.
      return 0;
    case platform::kMsgClose:
      OnClose();
      return 0;
    default:
      return 0;
  }
}

void CWndMain::ShowErrorBox(const std::u16string& text, int code) {
  auto line = text + u" : " + bridge::U16(std::to_string(code));
  backend_.Dialog().MessageBox(Id(), line, u"");
}

void CWndMain::OnClose() {
  // A failure inside the quit sequence must not keep the window alive.
  try {
    Quit();
  } catch (...) {
    backend_.Loop().EndModal(Id(), 0);
  }
}

void CWndMain::OnSysCommand(platform::SysCommand command) {
  if (opener_) opener_->OnSysCommand(command);
}

std::intptr_t CWndMain::OnCopyData(int tag, const std::string& data) {
  backend_.NotifyCopyData(tag, data);
  switch (tag) {
    case app::kCopyDataShow:
      ShowMainWindow();
      return 0;
    case app::kCopyDataStoreCommand:
      return downloads_->HandleStoreCommand(data);
    case app::kCopyDataOpenBook:
      opener_->OpenBookFile(data);
      return 0;
    default:
      return 0;
  }
}

void CWndMain::OnTray(std::intptr_t id, std::intptr_t mouse) {
  if (id != kTrayId) return;
  if (mouse == platform::kTrayRightButtonUp) {
    int command = backend_.Desktop().PopupMenu(Id(), TrayMenu());
    if (command != 0) {
      platform::Message msg;
      msg.id = platform::kMsgCommand;
      msg.wparam = command;
      backend_.Loop().Post(Id(), std::move(msg));
    }
  } else if (mouse == platform::kTrayLeftDoubleClick) {
    window_->SetForeground();
    OnMenuCommand(app::kCmdShowMain);
  }
}

void CWndMain::OnMenuCommand(int command) {
  switch (command) {
    case app::kCmdShowMain:
      ShowMainWindow();
      break;
    case app::kCmdAbout:
      ShowAbout();
      break;
    case app::kCmdCheckUpdate:
      // The update check comes with the updater hand-off.
      break;
    case app::kCmdQuit:
      OnClose();
      break;
    default:
      break;
  }
}

// ---- mouse and keys ----

void CWndMain::StartMove() {
  dragArmed_ = true;
  if (!dragActive_) {
    dragActive_ = true;
    window_->CaptureMouse();
  }
}

void CWndMain::OnMouseMove(platform::Point p) {
  if (!dragArmed_ || !dragActive_) return;
  auto r = window_->GetRect();
  if (grab_.x == -1 && grab_.y == -1) grab_ = platform::Point{p.x - r.x, p.y - r.y};
  window_->Move(platform::Rect{p.x - grab_.x, p.y - grab_.y, r.width, r.height});
}

void CWndMain::OnLeftButtonUp() {
  if (!dragArmed_) return;
  window_->ReleaseMouse();
  grab_ = platform::Point{-1, -1};
  dragArmed_ = false;
  dragActive_ = false;
}

bool CWndMain::OnKey(platform::Key key) {
  if (key == platform::Key::kEnter) return true;  // never ends the dialog
  if (key == platform::Key::kEscape) {
    // A reader that asked to absorb one Escape gets it; otherwise the window minimizes.
    if (!opener_->AbsorbEscape()) Minimize();
    return true;
  }
  return false;
}

// ---- window operations ----

void CWndMain::Layout() {
  auto r = window_->GetRect();
  window_->Move(platform::Rect{r.x, r.y, kWidth, kHeight});
}

void CWndMain::Maximize() {
  savedRect_ = window_->GetRect();
  auto area = backend_.Desktop().WorkArea();
  window_->Move(area);
  Layout();
}

void CWndMain::Restore() { window_->Move(savedRect_); }

void CWndMain::Minimize() { window_->Minimize(); }

void CWndMain::HideToTray() { window_->Hide(); }

void CWndMain::ShowAbout() {
  if (about_ && about_->IsOpen()) return;
  about_ = std::make_unique<CAboutDialog>(backend_, services_.programDir + "res/about.bmp",
                                          bridge::U16(maintenance::BuildVersionText(services_.executablePath)));
  about_->DoModal(Id());
}

void CWndMain::ShowMainWindow() {
  if (!window_->IsVisible()) window_->Show();
  if (window_->IsMinimized()) {
    window_->Restore();
  } else {
    window_->BringToFront();
  }
  window_->SetForeground();
}

void CWndMain::HideWebWindows() {
  for (auto* w : {myBook_.get(), webLib_.get(), help_.get()})
    if (w) w->Hide();
}

// ---- store pages ----

void CWndMain::ShowStorePage(online::WebPageWindow* window, const std::u16string& address) {
  if (!window || !window->Exists()) return;
  std::string url = online::WithColour(Narrow(address), services_.settings->setcolor);
  if (window->IsVisible()) {
    window->Navigate(url);
    return;
  }
  HideWebWindows();
  window->Navigate(url);
  window->Show();
}

void CWndMain::NavigateStore(const std::u16string& address) {
  if (webLib_) webLib_->Navigate(Narrow(address));
}

void CWndMain::ToWebStone(const bridge::ArgumentDocument& doc) {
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

void CWndMain::ToHelp(const bridge::ArgumentDocument& doc) {
  std::string id = doc.Attr("id");
  if (id == "1") ShowStorePage(help_.get(), services_.urls->help_info);
  if (id == "2") ShowStorePage(help_.get(), services_.urls->help_faq);
}

void CWndMain::StoreSearch(const std::string& keyUtf8) {
  if (webLib_) webLib_->Navigate(Narrow(services_.urls->search) + bridge::UnreservedEncode(keyUtf8));
}

void CWndMain::OnBrowse() {
  auto folder = backend_.Dialog().ChooseFolder(Id(), u"请选择图书的保存路径", services_.settings->bookpath);
  Call("browseResult", {folder.value_or(std::string())});
}

// ---- settings ----

void CWndMain::GetIniData() {
  DeliverPayload(u"InitResult", app::BuildSettingsPayload(*services_.settings, services_.programDir));
}

void CWndMain::GeneralSet(const bridge::ArgumentDocument& doc) {
  app::ApplyGeneralSet(*services_.settings, doc);
  if (services_.settings->autostart) {
    app::SetAutostart(services_.executablePath);
  } else {
    app::RemoveAutostart();
  }
  app::SaveSettings(*services_.settings, services_.settingsPath);
}

void CWndMain::UiSet(const bridge::ArgumentDocument& doc) {
  app::ApplyUiSet(*services_.settings, doc);
  app::SaveSettings(*services_.settings, services_.settingsPath);
}

void CWndMain::MenuInfo(const bridge::ArgumentDocument& doc) { app::ApplyMenuInfo(*services_.settings, doc); }

// ---- account ----

void CWndMain::LoginCommand(const bridge::Request& request) {
  if (!account_) return;
  // Without an argument document both texts are empty and the request is still made.
  std::string user;
  std::string password;
  if (request.argument) {
    if (auto doc = bridge::ParseArgumentDocument(*request.argument)) {
      user = doc->Attr("username");
      password = doc->Attr("password");
    }
  }
  account_->Login(user, password);
}

void CWndMain::SafeSet(const bridge::ArgumentDocument& doc) {
  auto& s = *services_.settings;
  s.saveuser = doc.Attr("saveUsername") == "true";
  s.savepwd = doc.Attr("savePassword") == "true";
  s.autologin = doc.Attr("autoLogin") == "true";
  if (account_) {
    account_->ApplyAccountSettings();
  } else {
    app::SaveSettings(s, services_.settingsPath);
  }
}

void CWndMain::OnUserInfo(const TiXmlElement& element) {
  if (account_) account_->OnUserInfo(element);
}

// ---- reader host ----

void CWndMain::CallHasReader(bool open) {
  if (Movie()) Call("hasReader", {open ? "true" : "false"});
}

void CWndMain::SendBookList() {
  if (views_) views_->SendBookList(0);
}

void CWndMain::RequestRestart() {
  if (services_.restartRequested) *services_.restartRequested = true;
}

std::u16string CWndMain::NewPageUrl() {
  return services_.pageServer ? services_.pageServer->NewPageUrl() : std::u16string();
}

void CWndMain::SetPage(std::vector<std::uint8_t> block) {
  if (services_.pageServer) services_.pageServer->SetPage(std::move(block));
}

std::optional<reader::ScreenImage> CWndMain::CaptureScreen(const platform::Rect& rect) {
  auto pixels = backend_.Desktop().CaptureScreen(rect);
  if (!pixels) return std::nullopt;
  // The picture file wants rows from the bottom, blue-green-red, rows padded to 4 bytes.
  reader::ScreenImage image;
  image.width = pixels->width;
  image.height = pixels->height;
  image.bitsPerPixel = 24;
  image.stride = (pixels->width * 3 + 3) & ~3;
  image.pixels.assign(static_cast<size_t>(image.stride) * image.height, 0);
  for (int row = 0; row < image.height; ++row) {
    const std::uint8_t* src = pixels->rgb.data() + static_cast<size_t>(image.height - 1 - row) * image.width * 3;
    std::uint8_t* dst = image.pixels.data() + static_cast<size_t>(row) * image.stride;
    for (int col = 0; col < image.width; ++col) {
      dst[col * 3] = src[col * 3 + 2];
      dst[col * 3 + 1] = src[col * 3 + 1];
      dst[col * 3 + 2] = src[col * 3];
    }
  }
  return image;
}

// ---- download host ----

void CWndMain::DownloadSide::ReloadStorePage() {
  if (main.myBook_) main.myBook_->Refresh();
}

void CWndMain::DownloadSide::OnStoreUserInfo(const download::StoreUserInfo& info) {
  TiXmlElement element("userinfo");
  element.SetAttribute("login", info.login);
  element.SetAttribute("acc", info.acc);
  element.SetAttribute("pwd", info.pwd);
  element.SetAttribute("nick", info.nick);
  main.OnUserInfo(element);
}

// ---- library host ----

void CWndMain::Deliver(std::u16string_view callback, std::string_view payloadUtf8, bool escape) {
  DeliverPayload(callback, payloadUtf8, escape);
}

void CWndMain::ReportError(std::u16string text, int code) { app::ReportError(std::move(text), code); }

void CWndMain::Log(std::string_view line) { app::Log(line); }

std::string CWndMain::BookDirectory() { return services_.settings->bookpath; }

void CWndMain::SendDownloadList() {
  if (downloads_) downloads_->SendDownloadList();
}

// ---- the command table ----

void CWndMain::Library(void (LibraryViews::*command)(const LibraryViews::Args&), const LibraryViews::Args& doc) {
  if (views_) (views_.get()->*command)(doc);
}

void CWndMain::BuildCommands() {
  auto& t = commands_;
  auto nothing = [] {};
  auto nothingDoc = [](const bridge::ArgumentDocument&) {};
  // Rows whose work belongs to modules that are not in the program yet do nothing.
  // A movie's own diagnostics go to the run log at once.
  t.Plain("debug", Compare::kAnyCase,
          [this](const std::string& text) {
            app::LogFormat("movie: %s\n", text.c_str());
            if (services_.log) services_.log->Flush();
          })
      .Doc("toRead", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { (void)opener_->ToRead(d); })
      .None("toDownLoad", Compare::kAnyCase,
            [this] {
              HideWebWindows();
              downloads_->ToDownLoad();
            })
      .None("tousb", Compare::kAnyCase, [this] { HideWebWindows(); })
      .Doc("toBook", Compare::kAnyCase,
           [this](const LibraryViews::Args& d) {
             HideWebWindows();
             Library(&LibraryViews::ToBook, d);
           })
      .Raw("login", Compare::kAnyCase, [this](const bridge::Request& r) { LoginCommand(r); })
      .None("reg", Compare::kAnyCase, [this] { NavigateStore(services_.urls->register_); })
      .None("lostpsw", Compare::kAnyCase, [this] { NavigateStore(services_.urls->forget); })
      .None("toSetting", Compare::kAnyCase, [this] { HideWebWindows(); })
      .None("toFavorite", Compare::kAnyCase, [this] { ShowStorePage(myBook_.get(), services_.urls->favorite); })
      .None("toSubscribe", Compare::kAnyCase, nothing)
      .None("toReserve", Compare::kAnyCase, nothing)
      .None("toBuyHistory", Compare::kAnyCase, [this] { ShowStorePage(myBook_.get(), services_.urls->buyhis); })
      .None("toborrow", Compare::kAnyCase, [this] { ShowStorePage(myBook_.get(), services_.urls->borrowhis); })
      .None("toRecycle", Compare::kAnyCase,
            [this] {
              HideWebWindows();
              if (views_) views_->ToRecycle();
            })
      .Doc("toWebStone", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { ToWebStone(d); })
      .Doc("toHelp", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { ToHelp(d); })
      .None("toReader", Compare::kAnyCase, [this] { opener_->ShowReader(); })
      .None("tologin", Compare::kAnyCase,
            [this] {
              if (account_) account_->ReportLoginState();
            })
      .None("toquit", Compare::kAnyCase, [this] { NavigateStore(services_.urls->logout); })
      .None("touserinfo", Compare::kAnyCase, [this] { NavigateStore(services_.urls->userinfo); })
      .Doc("deletehistory", Compare::kAnyCase,
           [this](const LibraryViews::Args& d) { Library(&LibraryViews::DeleteHistory, d); })
      .Doc("Search", Compare::kAnyCase,
           [this](const LibraryViews::Args& d) {
             if (d->Attr("type") == "0") Library(&LibraryViews::Search, d);
             if (d->Attr("type") == "1") StoreSearch(d->Attr("key"));
           })
      .Doc("dragTo", Compare::kAnyCase, [this](const LibraryViews::Args& d) { Library(&LibraryViews::DragTo, d); })
      .Plain("onBrowse", Compare::kAnyCase, [this](const std::string&) { OnBrowse(); })
      .Doc("tomenuinfo", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { MenuInfo(d); })
      .Doc("generalSet", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { GeneralSet(d); })
      .Doc("uiSet", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { UiSet(d); })
      .Doc("safeSet", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { SafeSet(d); })
      .Doc("updateSet", Compare::kAnyCase, nothingDoc)
      .None("toSetCat", Compare::kAnyCase,
            [this] {
              if (views_) views_->ToSetCat();
            })
      .Doc("SetCat", Compare::kAnyCase, [this](const LibraryViews::Args& d) { Library(&LibraryViews::SetCat, d); })
      .None("getIniData", Compare::kAnyCase, [this] { GetIniData(); })
      .Doc("deleteBook", Compare::kAnyCase,
           [this](const LibraryViews::Args& d) { Library(&LibraryViews::DeleteBook, d); })
      .None("toabout", Compare::kAnyCase, [this] { ShowAbout(); })
      .None("maxWindow", Compare::kExact, [this] { Maximize(); })
      .None("restoreWindow", Compare::kExact, [this] { Restore(); })
      .None("miniWindow", Compare::kExact, [this] { Minimize(); })
      .None("closeWindow", Compare::kExact, [this] { HideToTray(); })
      .None("startMove", Compare::kExact, [this] { StartMove(); })
      .Doc("setDownLoad", Compare::kExact, [this](const LibraryViews::Args& d) { downloads_->SetDownLoad(d); })
      .Doc("setlockOn", Compare::kExact, [this](const LibraryViews::Args& d) { Library(&LibraryViews::SetLockOn, d); })
      .Doc("verify", Compare::kExact, [this](const LibraryViews::Args& d) { Library(&LibraryViews::Verify, d); })
      .Doc("unlock", Compare::kExact, [this](const LibraryViews::Args& d) { Library(&LibraryViews::Unlock, d); })
      .Doc("paste", Compare::kExact, nothingDoc)
      .Doc("toExport", Compare::kExact, nothingDoc)
      .None("toImport", Compare::kExact, nothing)
      .None("importfolder", Compare::kExact, nothing);
}

}  // namespace mainwnd

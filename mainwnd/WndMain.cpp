#include "mainwnd/WndMain.h"

#include <cstdio>

#include "app/Desktop.h"
#include "app/Messages.h"
#include "maintenance/Version.h"

namespace mainwnd {
namespace {

using bridge::Compare;
constexpr int kTrayId = 131;
constexpr int kWidth = 975;
constexpr int kHeight = 696;
// A book handed over by another process, opened once its sender has its answer
// (payload: app::CopyDataPayload).
constexpr std::uint32_t MSG_OPEN_HANDED_OVER = 0x8E2;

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

CWndMain::CWndMain(const app::AppServices& services)
    : bridge::FlashHost(*services.backend, platform::WindowSpec{"main",
                                                                app::WindowTitle(),
                                                                {0, 0, kWidth, kHeight},
                                                                platform::WindowContent::kMovie,
                                                                true,
                                                                false,
                                                                platform::kNoWindow}),
      services_(services),
      settings_(
          services_, *this, [this] { return account_.get(); }, [this] { HideWebWindows(); }) {
  // The parts of the main window. A new part is made here, adds its command rows to
  // commands_, its message handler to messageHandlers_ and, when it starts and stops
  // with the window, itself to participants_ after the parts it uses (they start in the
  // order added and stop in reverse).
  BuildCommands();
  if (services_.library) {
    views_ = std::make_unique<library::LibraryViews>(*services_.library, services_,
                                                     static_cast<library::LibraryHost&>(*this));
    views_->AddCommands(commands_, [this](const std::string& key) { pages_.StoreSearch(key); });
    // Started before the window exists: the purge and the first list are under way
    // while the window and its movie come up.
    if (services_.libraryThread) (void)views_->UseWorker(backend_.Loop());
    // A running import or export ends before the downloads go; the last of the stops.
    participants_.Add({}, [this] { views_->Impex().Stop(); });
  }
  opener_ = std::make_unique<reader::BookOpener>(services_, static_cast<reader::ReaderHost&>(*this));
  // The sync follows the reader's close; it only looks, the opener takes the message.
  messageHandlers_.push_back([this](platform::Message& msg) {
    if (msg.id == app::MSG_READER_CLOSED && sync_) sync_->ReaderClosed();
    return false;
  });
  messageHandlers_.push_back([this](platform::Message& msg) { return opener_->OnMessage(msg); });
  // The notices, the search and trial-reading windows, which the downloads open too;
  // the quit report is sent, and the windows close, when the main window stops.
  aux_ = std::make_unique<online::AuxWindows>(services_, [this] { return Id(); });
  downloads_ = std::make_unique<download::DownloadManager>(services_, static_cast<download::DownloadHost&>(*this),
                                                           views_.get(), *aux_);
  downloads_->AddCommands(commands_);
  messageHandlers_.push_back([this](platform::Message& msg) { return downloads_->OnMessage(msg); });
  // The open catalogs register their downloads with the list before it is loaded; their
  // feed worker stops with the window, before the downloads.
  catalogs_ = std::make_unique<catalog::Catalogs>(services_, static_cast<download::DownloadHost&>(*this),
                                                  downloads_->List(), views_ ? &views_->Impex() : nullptr, *aux_);
  catalogs_->AddCommands(commands_);
  messageHandlers_.push_back([this](platform::Message& msg) { return catalogs_->OnMessage(msg); });
  participants_.Add({}, [this] { catalogs_->Stop(); });
  pages_.AddCommands(commands_);
  settings_.AddCommands(commands_);
  messageHandlers_.push_back([this](platform::Message& msg) { return aux_->OnMessage(msg); });
  reports_ = std::make_unique<online::UsageReports>(backend_.Loop(), *services_.settings);
  participants_.Add({}, [this] {
    reports_->SendQuitReport();
    aux_->CloseAll();
  });
  companion_ = std::make_unique<imbinding::ImCompanion>(
      services_, imbinding::ImClients(imbinding::DefaultImSystem(backend_.Windows(), services_.programDir)));
  companion_->AddCommands(commands_);
  participants_.Add([this] { companion_->Start(); }, [this] { companion_->Stop(); });
  drives_ = std::make_unique<library::DrivePoll>(static_cast<library::LibraryHost&>(*this), backend_.Loop(),
                                                 library::LoadDriveRoots(services_.programDir));
  drives_->AddCommands(commands_);
  messageHandlers_.push_back([this](platform::Message& msg) { return drives_->OnMessage(msg); });
  // Its usbImport hands a drive's books to the import: added after it, stopped before.
  participants_.Add([this] { drives_->Start(Id()); }, [this] { drives_->Stop(); });
  sync_ = std::make_unique<readingsync::SyncService>(
      services_, backend_.Loop(), [this](const std::string& payload) { DeliverPayload(u"syncResult", payload); });
  sync_->onLibraryChanged = [this] { SendBookList(); };
  settings_.onShown = [this] { sync_->SendState(); };
  sync_->AddCommands(commands_);
  messageHandlers_.push_back([this](platform::Message& msg) { return sync_->OnMessage(msg); });
  participants_.Add([this] { sync_->Start(Id()); }, [this] { sync_->Stop(); });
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
  accountHost.navigateLoginWindow = [this](const std::string& url) { pages_.NavigateLogin(url); };
  accountHost.deliverLoginResult = [this](const std::string& payload) {
    DeliverPayload(u"loginResult", payload, false);
  };
  accountHost.sendSettings = [this] { settings_.GetIniData(); };
  account_ = std::make_unique<StoreAccount>(std::move(accountHost));
  if (!account_->LoadAccount()) {
    backend_.Dialog().MessageBox(Id(), u"加载UserInfo错误,请重新启动软件", u"");
    return false;
  }

  if (!pages_.Create(Id(),
                     [this](const std::string& command) { return OnCopyData(app::kCopyDataStoreCommand, command); }))
    return false;
  pages_.NavigateAtStart(account_->StartPageParameters());

  LoadMovie(services_.resources->appswf);
  Layout();
  account_->StartAutoLogin();
  participants_.StartAll();

  // The book of the command line opens before the window reports it is up; nobody
  // waits for an answer here.
  if (services_.openAtStart) {
    backend_.NotifyCopyData(app::kCopyDataOpenBook, services_.startFile);
    opener_->OpenBookFile(services_.startFile);
  }
  app::Log("创建主对话框成功\n");
  return true;
}

void CWndMain::Quit() {
  if (!window_) return;
  Call("readytoquit");
  if (trayAdded_) {
    backend_.Desktop().RemoveTrayIcon(Id(), kTrayId);
    trayAdded_ = false;
  }
  // The reader (and its opening-progress window) and the about box close.
  if (about_ && about_->IsOpen()) about_->EndDialog(0);
  if (opener_) opener_->Shutdown();
  participants_.StopAll();
  if (downloads_) downloads_->ShutdownDownloads();
  backend_.Loop().EndModal(Id(), 0);
}

// ---- messages ----

std::intptr_t CWndMain::OnMessage(platform::Message& msg) {
  // The parts' own messages first (the opener's book loaded, reader closed, plug-in
  // closed and returned; the download manager's three).
  for (auto& handler : messageHandlers_)
    if (handler(msg)) return 0;
  switch (msg.id) {
    case app::MSG_SHOW_ERROR: {
      auto* text = dynamic_cast<app::TextPayload*>(msg.payload.get());
      if (text) ShowErrorBox(text->text, static_cast<int>(msg.lparam));
      msg.payload.reset();
      return 0;
    }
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
    case MSG_OPEN_HANDED_OVER: {
      auto* data = dynamic_cast<app::CopyDataPayload*>(msg.payload.get());
      if (data && opener_) opener_->OpenBookFile(data->data);
      return 0;
    }
    case platform::kMsgCommand:
      OnMenuCommand(static_cast<int>(msg.wparam));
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

void CWndMain::OnDropFiles(const std::vector<std::string>& paths) {
  if (views_) views_->Impex().Drop(paths);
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
    case app::kCopyDataOpenBook: {
      // The sender waits for the answer, and an opening may end in a box that waits
      // for the user: answer first, open afterwards.
      platform::Message msg;
      msg.id = MSG_OPEN_HANDED_OVER;
      msg.payload = std::make_unique<app::CopyDataPayload>(tag, data);
      backend_.Loop().Post(Id(), std::move(msg));
      return 0;
    }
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
      if (services_.checkForUpdates) services_.checkForUpdates();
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
  // Enter goes on to the movie (search boxes and forms submit with it); no default
  // button exists that it could press.
  if (key == platform::Key::kEscape) {
    // The movie first closes the dialog or panel on top; with nothing open it answers
    // escapeUnhandled and the window's rule applies.
    if (Movie())
      Call("escape");
    else
      EscapeUnhandled();
    return true;
  }
  return false;
}

void CWndMain::EscapeUnhandled() {
  // A reader that asked to absorb one Escape gets it; otherwise the window minimizes.
  if (!opener_->AbsorbEscape()) Minimize();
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

void CWndMain::Restore() {
  // Before any maximize there is no rectangle to go back to.
  if (savedRect_.width > 0 && savedRect_.height > 0) window_->Move(savedRect_);
}

void CWndMain::Minimize() { window_->Minimize(); }

void CWndMain::HideToTray() {
  // Without a tray there would be no way back to a hidden window.
  if (!backend_.Desktop().TrayAvailable()) {
    Minimize();
    return;
  }
  window_->Hide();
}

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

void CWndMain::HideWebWindows() { pages_.HideWebWindows(); }

void CWndMain::ShowNotice(const std::u16string& text) {
  app::Log(u"提示: " + text);
  aux_->ShowPrompt(text);
}

void CWndMain::HideAndClose() {
  if (window_) window_->Hide();
  platform::Message msg;
  msg.id = platform::kMsgClose;
  backend_.Loop().Post(Id(), std::move(msg));
}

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

// ---- reader host ----

void CWndMain::CallHasReader(bool open) {
  if (Movie()) Call("hasReader", {open ? "true" : "false"});
}

void CWndMain::SendBookList() {
  if (views_) views_->SendBookList(0);
}

// ---- download host ----

void CWndMain::OnStoreUserInfo(const download::StoreUserInfo& info) {
  if (account_) account_->OnUserInfo(info);
}

// ---- library host ----

void CWndMain::Deliver(std::u16string_view callback, std::string_view payloadUtf8, bool escape) {
  DeliverPayload(callback, payloadUtf8, escape);
}

void CWndMain::DeliverCallUtf8(std::string call) { bridge::DeliverCallUtf8(Movie(), std::move(call)); }

void CWndMain::SendDownloadList() {
  if (downloads_) downloads_->SendDownloadList();
}

// ---- the command table ----

void CWndMain::BuildCommands() {
  // The main window's own rows; the parts add theirs in the constructor.
  // A movie's own diagnostics go to the run log at once.
  commands_
      .Plain("debug", Compare::kAnyCase,
             [this](const std::string& text) {
               app::LogFormat("movie: %s\n", text.c_str());
               if (services_.log) services_.log->Flush();
             })
      .Doc("toRead", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { (void)opener_->ToRead(d); })
      .Raw("login", Compare::kAnyCase, [this](const bridge::Request& r) { LoginCommand(r); })
      .None("toReader", Compare::kAnyCase, [this] { opener_->ShowReader(); })
      .None("tologin", Compare::kAnyCase,
            [this] {
              if (account_) account_->ReportLoginState();
            })
      .None("toabout", Compare::kAnyCase, [this] { ShowAbout(); })
      .None("maxWindow", Compare::kExact, [this] { Maximize(); })
      .None("restoreWindow", Compare::kExact, [this] { Restore(); })
      .None("miniWindow", Compare::kExact, [this] { Minimize(); })
      .None("closeWindow", Compare::kExact, [this] { HideToTray(); })
      // The movie's own 退出, which works also where no tray menu is.
      .None("exitProgram", Compare::kExact, [this] { OnClose(); })
      .None("startMove", Compare::kExact, [this] { StartMove(); })
      .None("escapeUnhandled", Compare::kExact, [this] { EscapeUnhandled(); });
}

}  // namespace mainwnd

#include "startup/MainApp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/Desktop.h"
#include "app/IniFile.h"
#include "app/Messages.h"
#include "app/TipDialogs.h"
#include "app/UserData.h"
#include "bridge/Bridge.h"
#include "convert/OwnFile.h"
#include "convert/Reflow.h"
#include "maintenance/CrashHandler.h"
#include "maintenance/CrashReport.h"
#include "maintenance/UpdateChecker.h"
#include "maintenance/Version.h"
#include "mainwnd/WndMain.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"
#include "platform/Thread.h"
#include "platform/Utf.h"

namespace startup {
namespace {

constexpr const char* kMutexName = "Lexora_Mutex";

// SIGTERM, SIGINT and SIGHUP (session end, Ctrl+C) close the main window as the
// system close command does, so the settings are saved and everything shuts down in
// order. The handler only writes a byte to a pipe (toolkits unblock signals in threads
// of their own, so any thread may take them); a named thread turns it into a task.
class SignalCloser {
 public:
  SignalCloser() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~SignalCloser() {
    Stop();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

  void Start(platform::EventLoop& loop, std::function<void()> close) {
    if (fds_[0] < 0) return;
    writeFd_ = fds_[1];
    struct sigaction action {};
    action.sa_handler = [](int) {
      char byte = 's';
      (void)!write(writeFd_, &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
    thread_ = platform::StartThread("lx-signal-close", [this, &loop, close = std::move(close)] {
      for (;;) {
        pollfd pfd{fds_[0], POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
        char byte = 0;
        while (read(fds_[0], &byte, 1) == 1) {
          if (byte == 'q') return;  // Stop()
          loop.PostTask("signal-close", close);
        }
      }
    });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
    char byte = 'q';
    (void)!write(fds_[1], &byte, 1);
    thread_.join();
  }

 private:
  static inline int writeFd_ = -1;
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& startDir) {
  CommandLine cmd;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--headless") {
      cmd.headless = true;
      if (cmd.automation.empty()) cmd.automation = "-";
      continue;
    }
    if (arg == "--automation" && i + 1 < args.size()) {
      cmd.headless = true;
      cmd.automation = args[++i];
      continue;
    }
    std::string_view rest(arg);
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '/')) rest.remove_prefix(1);
    if (rest.substr(0, 5) == "debug") {
      cmd.debugLog = true;
    } else if (rest.find(".lxb") != std::string_view::npos) {
      cmd.openAtStart = true;
      // A leading '/' starts an absolute path here, not a switch: the path is kept whole.
      if (arg[0] == '/') rest = arg;
      cmd.startFile.assign(rest.data(), rest.size());
      // Relative to where the user started the program, not to the program folder.
      if (cmd.startFile[0] != '/' && !startDir.empty())
        cmd.startFile = startDir + (startDir.back() == '/' ? "" : "/") + cmd.startFile;
    }
  }
  return cmd;
}

std::vector<std::string> CMainApp::RestartArgs() const {
  // The way the program was run (headless, its automation channel, the run log), not the
  // book it was given: that one is open already or was handed over.
  std::vector<std::string> args;
  if (cmd_.headless) {
    args.push_back("--automation");
    args.push_back(cmd_.automation);
  }
  if (cmd_.debugLog) args.push_back("-debug");
  return args;
}

CMainApp::CMainApp() = default;
CMainApp::~CMainApp() = default;

int CMainApp::Fail(const char16_t* message) {
  backend_->Dialog().MessageBox(platform::kNoWindow, message, u"");
  return 1;
}

int CMainApp::InitInstance(int argc, char** argv) {
  const std::string startDir = EnterProgramFolders();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cmd_ = ParseCommandLine(args, startDir);
  if (!CreateBackend(&argc, &argv)) return 1;
  StartRunLog();
  std::optional<int> code = TakeInstanceLock();
  if (!code) {
    // From here on every way out, a failed start-up included, stops what was started:
    // the update hand-over at exit among them.
    code = StartUpAndRun();
    ShutDown();
  }
  backend_->NotifyExit(*code);
  app::RunLog::Install(nullptr);
  return *code;
}

std::string CMainApp::EnterProgramFolders() {
  // The program directory becomes the current directory; every relative path of the
  // program is relative to it from now on.
  exePath_ = platform::ExecutablePath();
  programDir_ = platform::ExecutableDirectory();
  std::error_code cwdError;
  std::string startDir = std::filesystem::current_path(cwdError).string();
  platform::ChangeDirectory(programDir_);
  // The user's files beside the program, or in the user's folders when it is read-only;
  // relative paths of the library (its book files) are taken from there.
  const app::UserFolders folders = app::PrepareUserFolders(programDir_);
  dataDir_ = folders.dataDir;
  confDir_ = folders.confDir;
  platform::ChangeDirectory(dataDir_);
  return startDir;
}

bool CMainApp::CreateBackend(int* argc, char*** argv) {
  if (cmd_.headless) {
    platform::HeadlessOptions options;
    options.automation = cmd_.automation;
    backend_ = platform::CreateHeadlessBackend(options);
    return true;
  }
  backend_ = platform::CreateGtkBackend(argc, argv);
  if (backend_) return true;
  std::fprintf(stderr, "Lexora: no display can be opened; use --headless for the automation channel\n");
  return false;
}

void CMainApp::StartRunLog() {
  debug_ = std::make_unique<app::RunLog>(dataDir_, u"debug");
  debug_->SetEnabled(cmd_.debugLog);
  app::RunLog::Install(debug_.get());
}

std::optional<int> CMainApp::TakeInstanceLock() {
  // One instance per user. A second one hands its book over and leaves.
  platform::SingleInstance::Outcome outcome;
  instance_ = platform::SingleInstance::Acquire(kMutexName, &outcome);
  if (outcome == platform::SingleInstance::Outcome::kFailed) {
    // No folder of ours could hold the lock and socket: say where we looked, so the
    // program does not just fail to start without a word.
    std::string folder = platform::SingleInstance::RuntimeFolder();
    std::string where = folder.empty() ? "$XDG_RUNTIME_DIR, /tmp/lexora-" + std::to_string(geteuid()) : folder;
    std::fprintf(stderr, "Lexora: cannot take the single-instance lock in %s\n", where.c_str());
    return Fail((u"无法建立单实例锁,程序不能启动。请检查运行文件夹的所有者和权限(只允许本用户访问): " +
                 platform::Utf8ToUtf16Replacing(where))
                    .c_str());
  }
  if (outcome == platform::SingleInstance::Outcome::kAnotherRuns) {
    platform::SingleInstance::SendToRunning(kMutexName, app::kCopyDataShow, {});
    if (cmd_.openAtStart) platform::SingleInstance::SendToRunning(kMutexName, app::kCopyDataOpenBook, cmd_.startFile);
    return 0;
  }
  return std::nullopt;
}

int CMainApp::StartUpAndRun() {
  // An update move that was cut short is put right before any file of it is read.
  maintenance::RecoverInterruptedUpdate(programDir_);
  urls_ = app::LoadServerUrls(programDir_ + "conf/server.cfg");
  if (!urls_) return Fail(u"加载server.cfg文件失败,请重新安装");
  // Once the lock is held, so no other instance of ours writes there meanwhile.
  app::MoveOldStateFolder();
  InstallCrashHandler();
  if (!LoadResources()) return Fail(u"加载本地资源文件失败,请重新安装");
  LoadUserSettings();
  StartProgramParts();
  UpdateDesktopEntries();
  if (!OpenLibrary()) return Fail(u"本地数据库损坏,请重新安装");
  if (!StartPageService()) return Fail(u"启动httpd错误");
  app::RegisterFileAssociation(exePath_, app::DesktopIcon(programDir_));
  app::Log("创建主窗口\n");
  backend_->PrepareWindows();
  FillServices();
  RunMainWindow();
  return 0;
}

void CMainApp::InstallCrashHandler() {
  // Crash dumps and their mail: installation settings of conf/server.cfg [crash].
  app::CIniFile server;
  if (server.Load(programDir_ + "conf/server.cfg")) {
    server.GetString("crash", "smtp", crashMail_.smtp);
    server.GetString("crash", "mailbox", crashMail_.mailbox);
    server.GetString("crash", "errordir", errorFolder_);
  }
  if (errorFolder_.empty()) errorFolder_ = maintenance::DefaultErrorFolder();
  versionText_ = maintenance::BuildVersionText(exePath_);
  app::RunLog::SetLineObserver(maintenance::NoteRunLogLine);
  maintenance::InstallCrashHandler(errorFolder_, versionText_);
}

bool CMainApp::LoadResources() {
  app::Log("加载资源文件\n");
  std::string message;
  resources_ = app::LoadResourceIndex(programDir_ + "conf/main.resc", programDir_, &message);
  if (!resources_ && !message.empty())
    backend_->Dialog().MessageBox(platform::kNoWindow, platform::Utf8ToUtf16Replacing(message), u"");
  return resources_.has_value();
}

void CMainApp::LoadUserSettings() {
  app::LoadSettings(settings_, confDir_, dataDir_, programDir_ + "conf");
  platform::MakeDirectories(settings_.bookpath);
  if (settings_.watchdog) {
    // Written whether or not the debug switch is on: the setting is the switch.
    backend_->StartWatchdog(50, [log = debug_.get()](const std::string& line) {
      log->Write(line + "\n");
      log->Flush();
    });
  }
}

void CMainApp::StartProgramParts() {
  // The parts that live outside the main window are added to participants_ here; their
  // stops run in reverse order.
  updates_ = std::make_unique<maintenance::UpdateChecker>(programDir_);
  // At exit the updater is handed the staged files. Its move waits only a while for the
  // program to end, so the hand-over is added first and is the last of the stops.
  participants_.Add({}, [this] { updates_->HandOverAtExit(RestartArgs()); });
  setupReport_ = std::make_unique<online::UsageReports>(backend_->Loop(), settings_);
  participants_.Add([this] { (void)setupReport_->SendSetupReport(); }, [this] { setupReport_->Stop(); });
  feedback_ = std::make_unique<online::BookFeedback>(backend_->Loop(), [this] { return settings_.statHost; });
  participants_.Add({}, [this] { feedback_->Stop(); });
  participants_.Add(
      [this] {
        crashReporter_.Start(errorFolder_, crashMail_, versionText_, [this](const std::u16string& text) {
          return backend_->Dialog().YesNo(platform::kNoWindow, text, u"错误");
        });
      },
      [this] { crashReporter_.Stop(); });
  // The update thread. An installation the user cannot write is updated by its package
  // manager.
  updates_->SetPreferences(settings_.autoUpdate && dataDir_ == programDir_, settings_.updatePrompt);
  participants_.Add(
      [this] {
        updates_->StartUpdateThread([this](const std::u16string& text) {
          backend_->Loop().PostTask("update-notice", [this, text] {
            // A start-up dialog's loop may run it before the main window is there.
            if (noticeTarget_) {
              noticeTarget_->ShowNotice(text);
            } else {
              pendingNotices_.push_back(text);
            }
          });
        });
      },
      [this] { updates_->Stop(); });
  participants_.StartAll();
}

void CMainApp::UpdateDesktopEntries() {
  app::InstallIcons(programDir_);
  if (settings_.autostart) {
    app::SetAutostart(exePath_, app::DesktopIcon(programDir_));
  } else {
    app::RemoveAutostart();
  }
}

bool CMainApp::OpenLibrary() {
  app::Log("加载本地数据库\n");
  library_ = std::make_unique<library::LibraryDb>();
  // The missing-book purge runs first thing on the library thread (LibraryViews), while
  // the main window comes up.
  return library_->Open("Lexora.db") == 0;
}

bool CMainApp::StartPageService() {
  app::Log("启动本地httpd\n");
  pageServer_ = std::make_unique<reader::PageServer>();
  int started = pageServer_->Start();
  if (started == reader::PageServer::kThreadFailed) return false;
  if (started != reader::PageServer::kStarted) {
    // No port at all could be bound: the program runs on without book pages.
    backend_->Dialog().WarningBox(platform::kNoWindow, bridge::U16(pageServer_->StartFailureMessage()),
                                  bridge::U16(reader::PageServer::kWarningTitle));
    pageServer_.reset();
  }
  return true;
}

void CMainApp::FillServices() {
  auto& services = services_;
  services.backend = backend_.get();
  services.settings = &settings_;
  services.urls = &*urls_;
  services.resources = &*resources_;
  services.log = debug_.get();
  services.library = library_.get();
  services.pageServer = pageServer_.get();
  services.feedback = feedback_.get();
  services.programDir = programDir_;
  services.dataDir = dataDir_;
  services.settingsPath = confDir_ + "/main.cfg";
  services.executablePath = exePath_;
  services.openAtStart = cmd_.openAtStart;
  services.startFile = cmd_.startFile;
  services.restartRequested = &restartRequested_;
  services.libraryThread = true;
  services.convertOwnFile = convert::ConvertOwnFile;
  services.reflowBook = [](const lxb::ReflowRequest& request, const std::function<bool(double)>& going) {
    return convert::ReflowBook(request, going);
  };
  services.placeMarks = convert::PlaceMarks;
  services.convertOwnFileInEncoding = convert::ConvertOwnFileInEncoding;
  services.textReadings = convert::TextFileReadings;
  services.checkForUpdates = [this] {
    mainwnd::CWndMain* main = noticeTarget_;
    if (!main) return;
    maintenance::UpdateChecker::Ui ui;
    ui.showNotice = [main](const std::u16string& text) { main->ShowNotice(text); };
    ui.askUpdateTip = [this, main] { return app::AskUpdateNow(*backend_, main->Id()); };
    ui.closeMainWindow = [main] { main->HideAndClose(); };
    updates_->CheckForUpdatesNow(ui);
  };
}

void CMainApp::RunMainWindow() {
  auto main = std::make_unique<mainwnd::CWndMain>(services_);
  auto copyData = [w = main.get()](int tag, const std::string& data) { return w->OnCopyData(tag, data); };
  backend_->SetCopyDataHandler(copyData);
  instance_->Listen(backend_->Loop(), copyData);
  SignalCloser signals;
  signals.Start(backend_->Loop(), [w = main.get()] { w->OnClose(); });
  noticeTarget_ = main.get();
  backend_->Loop().PostTask("update-notice", [this] {
    for (const auto& text : pendingNotices_)
      if (noticeTarget_) noticeTarget_->ShowNotice(text);
    pendingNotices_.clear();
  });
  main->DoModal();
  noticeTarget_ = nullptr;
  signals.Stop();

  app::SaveSettings(settings_, confDir_ + "/main.cfg");
  app::Log("停止httpd\n");
  if (pageServer_) pageServer_->Stop();
  // Nothing may reach the main window once the lock is gone.
  ReleaseInstanceLock();
  backend_->SetCopyDataHandler(nullptr);
  main.reset();
}

void CMainApp::ReleaseInstanceLock() {
  if (!instance_) return;
  instance_->Release();
  instance_.reset();
}

void CMainApp::ShutDown() {
  // The lock goes before the stops: the updater's move starts in one of them.
  ReleaseInstanceLock();
  library_.reset();
  participants_.StopAll();
  if (restartRequested_) platform::StartProcess(programDir_ + "Lexora", {"restart"});
  app::Log("程序退出...\n");
}

int RunProgram(int argc, char** argv) {
  platform::ReturnLargeBlocksWhenFreed();
  CMainApp app;
  return app.InitInstance(argc, argv);
}

}  // namespace startup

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
#include "maintenance/CrashHandler.h"
#include "maintenance/CrashReport.h"
#include "maintenance/UpdateChecker.h"
#include "maintenance/Version.h"
#include "mainwnd/WndMain.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"
#include "platform/Thread.h"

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

CMainApp::CMainApp() = default;
CMainApp::~CMainApp() = default;

int CMainApp::Fail(const char16_t* message) {
  backend_->Dialog().MessageBox(platform::kNoWindow, message, u"");
  backend_->NotifyExit(1);
  return 1;
}

int CMainApp::InitInstance(int argc, char** argv) {
  // The program directory becomes the current directory; every relative path of the
  // program is relative to it from now on.
  exePath_ = platform::ExecutablePath();
  programDir_ = platform::ExecutableDirectory();
  std::error_code cwdError;
  const std::string startDir = std::filesystem::current_path(cwdError).string();
  platform::ChangeDirectory(programDir_);
  // The user's files beside the program, or in the user's folders when it is read-only;
  // relative paths of the library (its book files) are taken from there.
  const app::UserFolders folders = app::PrepareUserFolders(programDir_);
  dataDir_ = folders.dataDir;
  confDir_ = folders.confDir;
  platform::ChangeDirectory(dataDir_);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cmd_ = ParseCommandLine(args, startDir);

  if (!cmd_.headless) {
    backend_ = platform::CreateGtkBackend(&argc, &argv);
    if (!backend_) {
      std::fprintf(stderr, "Lexora: no display can be opened; use --headless for the automation channel\n");
      return 1;
    }
  } else {
    platform::HeadlessOptions options;
    options.automation = cmd_.automation;
    backend_ = platform::CreateHeadlessBackend(options);
  }

  debug_ = std::make_unique<app::RunLog>(dataDir_, u"debug");
  debug_->SetEnabled(cmd_.debugLog);
  app::RunLog::Install(debug_.get());

  // One instance per user. A second one hands its book over and leaves.
  platform::SingleInstance::Outcome outcome;
  auto instance = platform::SingleInstance::Acquire(kMutexName, &outcome);
  if (outcome == platform::SingleInstance::Outcome::kFailed) {
    // No folder of ours could hold the lock and socket: say where we looked, so the
    // program does not just fail to start without a word.
    std::string folder = platform::SingleInstance::RuntimeFolder();
    std::string where = folder.empty() ? "$XDG_RUNTIME_DIR, /tmp/lexora-" + std::to_string(geteuid()) : folder;
    std::fprintf(stderr, "Lexora: cannot take the single-instance lock in %s\n", where.c_str());
    int failed =
        Fail((u"无法建立单实例锁,程序不能启动。请检查运行文件夹的所有者和权限(只允许本用户访问): " + bridge::U16(where))
                 .c_str());
    app::RunLog::Install(nullptr);
    return failed;
  }
  if (outcome == platform::SingleInstance::Outcome::kAnotherRuns) {
    platform::SingleInstance::SendToRunning(kMutexName, app::kCopyDataShow, {});
    if (cmd_.openAtStart) platform::SingleInstance::SendToRunning(kMutexName, app::kCopyDataOpenBook, cmd_.startFile);
    app::RunLog::Install(nullptr);
    backend_->NotifyExit(0);
    return 0;
  }

  // An update move that was cut short is put right before any file of it is read.
  maintenance::RecoverInterruptedUpdate(programDir_);

  urls_ = app::LoadServerUrls(programDir_ + "conf/server.cfg");
  if (!urls_) return Fail(u"加载server.cfg文件失败,请重新安装");

  // Crash dumps and their mail: installation settings of conf/server.cfg [crash].
  maintenance::CrashMailSettings crashMail;
  std::string errorFolder;
  {
    app::CIniFile server;
    if (server.Load(programDir_ + "conf/server.cfg")) {
      server.GetString("crash", "smtp", crashMail.smtp);
      server.GetString("crash", "mailbox", crashMail.mailbox);
      server.GetString("crash", "errordir", errorFolder);
    }
  }
  if (errorFolder.empty()) errorFolder = maintenance::DefaultErrorFolder();
  const std::string versionText = maintenance::BuildVersionText(exePath_);
  app::RunLog::SetLineObserver(maintenance::NoteRunLogLine);
  maintenance::InstallCrashHandler(errorFolder, versionText);

  app::Log("加载资源文件\n");
  std::string resourceMessage;
  resources_ = app::LoadResourceIndex(programDir_ + "conf/main.resc", programDir_, &resourceMessage);
  if (!resources_) {
    if (!resourceMessage.empty()) backend_->Dialog().MessageBox(platform::kNoWindow, bridge::U16(resourceMessage), u"");
    return Fail(u"加载本地资源文件失败,请重新安装");
  }

  updates_ = std::make_unique<maintenance::UpdateChecker>(programDir_);

  app::LoadSettings(settings_, confDir_, dataDir_, programDir_ + "conf");
  platform::MakeDirectories(settings_.bookpath);
  if (settings_.watchdog) {
    // Written whether or not the debug switch is on: the setting is the switch.
    backend_->StartWatchdog(50, [log = debug_.get()](const std::string& line) {
      log->Write(line + "\n");
      log->Flush();
    });
  }

  restartRequested_ = false;
  // The parts that live outside the main window are added to participants_ here.
  setupReport_ = std::make_unique<online::UsageReports>(backend_->Loop(), settings_);
  participants_.Add([this] { (void)setupReport_->SendSetupReport(); }, [this] { setupReport_->Stop(); });
  feedback_ = std::make_unique<online::BookFeedback>(backend_->Loop(), [this] { return settings_.statHost; });
  participants_.Add({}, [this] { feedback_->Stop(); });
  maintenance::CrashReporter crashReporter;
  participants_.Add(
      [&] {
        crashReporter.Start(errorFolder, crashMail, versionText, [this](const std::u16string& text) {
          return backend_->Dialog().YesNo(platform::kNoWindow, text, u"错误");
        });
      },
      [&] { crashReporter.Stop(); });
  // The update thread; at exit the updater is handed the staged files.
  // An installation the user cannot write is updated by its package manager.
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
      [this] {
        updates_->Stop();
        updates_->HandOverAtExit();
      });
  participants_.StartAll();

  app::InstallIcons(programDir_);
  if (settings_.autostart) {
    app::SetAutostart(exePath_, app::DesktopIcon(programDir_));
  } else {
    app::RemoveAutostart();
  }

  app::Log("加载本地数据库\n");
  library_ = std::make_unique<LibraryDb>();
  if (library_->Open("Lexora.db") != 0) return Fail(u"本地数据库损坏,请重新安装");
  // The missing-book purge runs first thing on the library thread (LibraryViews), while
  // the main window comes up.

  app::Log("启动本地httpd\n");
  pageServer_ = std::make_unique<reader::PageServer>();
  int started = pageServer_->Start();
  if (started == reader::PageServer::kThreadFailed) return Fail(u"启动httpd错误");
  if (started != reader::PageServer::kStarted) {
    // No port at all could be bound: the program runs on without book pages.
    backend_->Dialog().WarningBox(platform::kNoWindow, bridge::U16(pageServer_->StartFailureMessage()),
                                  bridge::U16(reader::PageServer::kWarningTitle));
    pageServer_.reset();
  }

  app::RegisterFileAssociation(exePath_, app::DesktopIcon(programDir_));

  app::Log("创建主窗口\n");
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
  services.checkForUpdates = [this] {
    mainwnd::CWndMain* main = noticeTarget_;
    if (!main) return;
    maintenance::UpdateChecker::Ui ui;
    ui.showNotice = [main](const std::u16string& text) { main->ShowNotice(text); };
    ui.askUpdateTip = [this, main] { return app::AskUpdateNow(*backend_, main->Id()); };
    ui.closeMainWindow = [main] { main->HideAndClose(); };
    updates_->CheckForUpdatesNow(ui);
  };
  auto main = std::make_unique<mainwnd::CWndMain>(services_);
  auto copyData = [w = main.get()](int tag, const std::string& data) { return w->OnCopyData(tag, data); };
  backend_->SetCopyDataHandler(copyData);
  instance->Listen(backend_->Loop(), copyData);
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
  instance->Release();
  instance.reset();
  backend_->SetCopyDataHandler(nullptr);
  main.reset();
  library_.reset();

  participants_.StopAll();
  if (restartRequested_) platform::StartProcess(programDir_ + "Lexora", {"restart"});
  app::Log("程序退出...\n");
  backend_->NotifyExit(0);
  app::RunLog::Install(nullptr);
  return 0;
}

int RunProgram(int argc, char** argv) {
  platform::ReturnLargeBlocksWhenFreed();
  CMainApp app;
  return app.InitInstance(argc, argv);
}

}  // namespace startup

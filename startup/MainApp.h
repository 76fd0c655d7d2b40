// The application object: the whole life of the program, from start-up through the
// main window's modal loop to shutdown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "app/Participants.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "library/LibraryDb.h"
#include "maintenance/CrashReport.h"
#include "maintenance/UpdateChecker.h"
#include "online/BookFeedback.h"
#include "online/UsageReports.h"
#include "platform/Backend.h"
#include "platform/SingleInstance.h"
#include "reader/pageserver/PageServer.h"

namespace mainwnd {
class CWndMain;
}

namespace startup {

struct CommandLine {
  bool debugLog = false;
  bool openAtStart = false;
  std::string startFile;
  // Options of this port, not seen by the argument rules above.
  bool headless = false;
  std::string automation;  // "-" (standard input/output) or a socket path
};

// The switches: for each argument, one leading '-' or '/' is dropped; "debug" as the
// first five letters switches the run log on; otherwise an argument holding ".lxb"
// names the book to open (the last one wins); an argument beginning with '/' is an
// absolute path and is kept whole; a relative book path is joined to `startDir` (the
// folder the program was started from) when that is given. "--headless" and
// "--automation PATH" choose the platform backend and are taken out first.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& startDir = {});

class CMainApp {
 public:
  CMainApp();
  ~CMainApp();

  // Start-up, the modal main window, shutdown. Returns the process exit code.
  int InitInstance(int argc, char** argv);

  // The directory of the running executable, with a trailing '/'.
  const std::string& ProgramDirectory() const { return programDir_; }

 private:
  // The steps of InitInstance, in their order.
  // Makes the program folder the current one, then the data folder; returns the folder
  // the program was started from.
  std::string EnterProgramFolders();
  bool CreateBackend(int* argc, char*** argv);
  // The switches the updater starts the program again with after an update.
  std::vector<std::string> RestartArgs() const;
  void StartRunLog();
  // Empty when this instance now holds the lock; else the exit code (another instance
  // runs and has been handed the book, or no lock can be taken).
  std::optional<int> TakeInstanceLock();
  // Everything between taking the lock and shutting down; returns the exit code. A
  // failed step returns at once: ShutDown follows either way and stops what was started.
  int StartUpAndRun();
  void InstallCrashHandler();
  bool LoadResources();
  void LoadUserSettings();
  // Adds the program's own participants and starts them.
  void StartProgramParts();
  void UpdateDesktopEntries();
  bool OpenLibrary();
  // False only when the page service's thread cannot be started; without a port the
  // program runs on without book pages.
  bool StartPageService();
  void FillServices();
  // The main window's modal loop, then what ends with it: the settings saved, the page
  // service stopped, the lock released, the window gone.
  void RunMainWindow();
  void ReleaseInstanceLock();
  // Every way out once the lock was taken: the lock goes, then the library, then the
  // participants stop (in reverse order of adding).
  void ShutDown();
  // Shows the message; returns the exit code of a failed start.
  int Fail(const char16_t* message);

  std::string programDir_;
  std::string dataDir_;  // the user's files; ends with '/'
  std::string confDir_;  // holds main.cfg
  std::string exePath_;
  CommandLine cmd_;
  std::unique_ptr<platform::Backend> backend_;
  std::unique_ptr<platform::SingleInstance> instance_;
  std::optional<app::ServerUrls> urls_;
  std::optional<app::ResourceIndex> resources_;
  app::Settings settings_;
  std::unique_ptr<app::RunLog> debug_;
  std::unique_ptr<library::LibraryDb> library_;
  std::unique_ptr<reader::PageServer> pageServer_;
  std::unique_ptr<maintenance::UpdateChecker> updates_;
  // What the crash reporter (a participant) is given: conf/server.cfg [crash].
  maintenance::CrashMailSettings crashMail_;
  std::string errorFolder_;
  std::string versionText_;
  maintenance::CrashReporter crashReporter_;
  // The main window while its modal loop runs (user-interface thread only): where
  // notices of the update thread go.
  mainwnd::CWndMain* noticeTarget_ = nullptr;
  std::vector<std::u16string> pendingNotices_;  // notices that came before it
  // What every subsystem is lent; filled before the main window is made.
  app::AppServices services_;
  // The program's parts that live outside the main window: started once the settings
  // are read, stopped after the main window has gone (or start-up has failed), before
  // the program exits.
  app::Participants participants_;
  // The installation report (a participant) and the book feedback of the windows.
  std::unique_ptr<online::UsageReports> setupReport_;
  std::unique_ptr<online::BookFeedback> feedback_;
  bool restartRequested_ = false;
};

int RunProgram(int argc, char** argv);

}  // namespace startup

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
#include "maintenance/UpdateChecker.h"
#include "online/BookFeedback.h"
#include "online/UsageReports.h"
#include "platform/Backend.h"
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
  int Fail(const char16_t* message);

  std::string programDir_;
  std::string dataDir_;  // the user's files; ends with '/'
  std::string confDir_;  // holds main.cfg
  std::string exePath_;
  CommandLine cmd_;
  std::unique_ptr<platform::Backend> backend_;
  std::optional<app::ServerUrls> urls_;
  std::optional<app::ResourceIndex> resources_;
  app::Settings settings_;
  std::unique_ptr<app::RunLog> debug_;
  std::unique_ptr<LibraryDb> library_;
  std::unique_ptr<reader::PageServer> pageServer_;
  std::unique_ptr<maintenance::UpdateChecker> updates_;
  // The main window while its modal loop runs (user-interface thread only): where
  // notices of the update thread go.
  mainwnd::CWndMain* noticeTarget_ = nullptr;
  std::vector<std::u16string> pendingNotices_;  // notices that came before it
  // What every subsystem is lent; filled before the main window is made.
  app::AppServices services_;
  // Parts that start once the settings are read and stop after the main window has
  // closed, before the program exits.
  app::Participants participants_;
  // The installation report (a participant) and the book feedback of the windows.
  std::unique_ptr<online::UsageReports> setupReport_;
  std::unique_ptr<online::BookFeedback> feedback_;
  bool restartRequested_ = false;
};

int RunProgram(int argc, char** argv);

}  // namespace startup

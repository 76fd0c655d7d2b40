// The main window: hosts the main movie, owns the auxiliary and page windows, handles
// the tray icon, the window commands, dragging, the private messages of workers and
// other windows, copy-data from other instances, and dispatches the main movie's
// commands. User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "app/Participants.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "bridge/FlashHost.h"
#include "catalog/Catalogs.h"
#include "download/DownloadHost.h"
#include "download/DownloadManager.h"
#include "imbinding/CompanionBinding.h"
#include "library/Drives.h"
#include "library/LibraryHost.h"
#include "library/LibraryViews.h"
#include "mainwnd/AboutDialog.h"
#include "mainwnd/Account.h"
#include "mainwnd/SettingsCommands.h"
#include "online/AuxWindows.h"
#include "online/StorePages.h"
#include "online/UsageReports.h"
#include "reader/open/BookOpener.h"
#include "reader/open/ReaderHost.h"
#include "reader/pageserver/PageServer.h"
#include "sync/SyncService.h"

namespace mainwnd {

// The main window holds the subsystems; each adds its own command rows and, where it
// starts or stops with the window, a participant (see the constructor).
class CWndMain : public bridge::FlashHost,
                 private library::LibraryHost,
                 private reader::ReaderHost,
                 private download::DownloadHost {
 public:
  // The services outlive the window.
  explicit CWndMain(const app::AppServices& services);
  ~CWndMain() override;

  // Creates the window and runs its initialisation (it is then shown).
  void Open();
  // Open(), then the modal loop; returns after Quit() has ended it.
  int DoModal();
  // The main window's part of shutdown, ending the modal loop.
  void Quit();

  // Copy-data from another instance or another local program: tag 1 show, 2 store
  // command, 4 open a book file (UTF-8 path). Other tags answer 0.
  std::intptr_t OnCopyData(int tag, const std::string& data);

  // Window operations used by the commands.
  void Layout();
  void Maximize();
  void Restore();
  void Minimize();
  void HideToTray();
  void StartMove();
  void ShowAbout();
  void ShowMainWindow();
  void HideWebWindows() override;
  // The sliding notice (updates and other parts that run outside the window).
  void ShowNotice(const std::u16string& text);
  // Hides the window and ends the program through the close message (an update that
  // is to be put in place now).
  void HideAndClose();

  // State other parts read.
  bool opening() const { return opening_; }
  void set_opening(bool on) { opening_ = on; }
  const std::string& currentBookPath() const { return currentBookPath_; }
  bool Initialised() const { return initialised_; }
  StoreAccount* Account() const { return account_.get(); }

  // WindowDelegate
  std::intptr_t OnMessage(platform::Message& msg) override;
  void OnClose() override;
  void OnSysCommand(platform::SysCommand command) override;
  void OnMouseMove(platform::Point screen) override;
  void OnLeftButtonUp() override;
  bool OnKey(platform::Key key) override;
  bool OnRightButtonDown() override { return true; }
  void OnDropFiles(const std::vector<std::string>& paths) override;

 protected:
  const bridge::CommandTable& Commands() const override { return commands_; }

 private:
  bool Initialise();
  void BuildCommands();
  void OnTray(std::intptr_t id, std::intptr_t mouse);
  void OnMenuCommand(int command);
  // Escape that closed nothing in the movie.
  void EscapeUnhandled();
  void ShowErrorBox(const std::u16string& text, int code);

  // Commands whose work lives here.
  void LoginCommand(const bridge::Request& request);

  // LibraryHost
  void Deliver(std::u16string_view callback, std::string_view payloadUtf8, bool escape) override;
  void DeliverCallUtf8(std::string call) override;
  std::string CurrentBookPath() override { return currentBookPath_; }
  void SendDownloadList() override;
  void ImportFiles(const std::vector<std::string>& paths) override { OnDropFiles(paths); }

  // ReaderHost
  platform::Window* MainWindow() override { return window_.get(); }
  bool Opening() override { return opening_; }
  void SetOpening(bool on) override { opening_ = on; }
  // CurrentBookPath() above serves both hosts.
  void SetCurrentBookPath(const std::string& path) override {
    currentBookPath_ = path;
    if (sync_) sync_->SetBookInReader(path);
  }
  void CallHasReader(bool open) override;
  void SendBookList() override;
  // DownloadHost (Deliver and HideWebWindows above serve it too); MainWindowId serves
  // the library too.
  platform::WindowId MainWindowId() override { return Id(); }
  void ReloadStorePage() override { pages_.ReloadStorePage(); }
  void OnStoreUserInfo(const download::StoreUserInfo& info) override;

  const app::AppServices& services_;
  std::unique_ptr<library::LibraryViews> views_;
  bridge::CommandTable commands_;
  // The window's parts that start at the end of Initialise() and stop in Quit(), in
  // reverse order of adding, once the reader has closed and before the downloads stop.
  app::Participants participants_;
  // Tried in order before the window's own messages; true when the message was taken.
  std::vector<std::function<bool(platform::Message&)>> messageHandlers_;
  bool initialised_ = false;

  platform::Rect savedRect_;
  bool dragArmed_ = false;
  bool dragActive_ = false;
  platform::Point grab_{-1, -1};
  bool opening_ = false;
  std::string currentBookPath_;
  bool trayAdded_ = false;

  online::StorePages pages_{services_};
  SettingsCommands settings_;
  std::unique_ptr<CAboutDialog> about_;
  std::unique_ptr<StoreAccount> account_;
  std::unique_ptr<reader::BookOpener> opener_;
  // Declared before the downloads, which keep a reference to it: it goes after them.
  std::unique_ptr<online::AuxWindows> aux_;
  std::unique_ptr<download::DownloadManager> downloads_;
  // The open catalogs, a source of the downloads: made after them, gone before them.
  std::unique_ptr<catalog::Catalogs> catalogs_;
  // The quit report; its destructor gives it the connect time-out to finish.
  std::unique_ptr<online::UsageReports> reports_;
  std::unique_ptr<imbinding::ImCompanion> companion_;  // the IM companion and `paste`
  std::unique_ptr<library::DrivePoll> drives_;
  std::unique_ptr<readingsync::SyncService> sync_;  // the reading state on the user's WebDAV server
};

}  // namespace mainwnd

// The download manager as the main window holds it: the list with its runner and the
// store hand-off, with the main window's entry points and the download rows of the
// main movie in one place.
//
// Threads: user-interface thread only.
#pragma once

#include <string_view>

#include "bridge/FlashHost.h"
#include "download/DownloadHost.h"
#include "download/DownloadList.h"
#include "download/StoreHandOff.h"

namespace download {

class DownloadManager {
 public:
  // `views` (null when the database could not be opened) shows a book once it has
  // been registered; `windows` gives the notices and opens the store's windows. All of
  // them outlive the manager.
  DownloadManager(const app::AppServices& services, DownloadHost& host, library::LibraryViews* views,
                  app::AuxiliaryWindows& windows)
      : services_(services),
        host_(host),
        list_(services, host, windows),
        handOff_(services, host, list_, views, windows) {}

  // Start-up (reads book.dat and starts the saved tasks) and shutdown (stops and
  // joins every worker, writes book.dat). Start-up also settles what a crash left of
  // a book being put in place.
  void LoadDownloads();
  void ShutdownDownloads() { list_.ShutdownDownloads(); }

  // Copy-data tag 2.
  int HandleStoreCommand(std::string_view text) { return handOff_.HandleStoreCommand(text); }
  // 0x8D1-0x8D3; false for other messages.
  bool OnMessage(platform::Message& msg) { return handOff_.OnMessage(msg); }
  // Movie commands setDownLoad and toDownLoad, and the list for downloadResult.
  void SetDownLoad(const DownloadList::Args& args) { list_.SetDownLoad(args); }
  void ToDownLoad() { list_.ToDownLoad(); }
  void SendDownloadList() { list_.SendDownloadList(); }

  // toDownLoad and setDownLoad.
  void AddCommands(bridge::CommandTable& table);

  DownloadList& List() { return list_; }
  StoreHandOff& HandOff() { return handOff_; }

 private:
  const app::AppServices& services_;
  DownloadHost& host_;
  DownloadList list_;
  StoreHandOff handOff_;
};

}  // namespace download

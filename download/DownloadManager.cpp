/*
 * Cleans up half-installed books before the saved downloads restart, and ties two movie commands
 * to the manager, which must outlive the command table.
 */
#include "download/DownloadManager.h"

#include "app/Settings.h"
#include "download/BookInstall.h"

namespace download {

void DownloadManager::LoadDownloads() {
  // Without settings no book folder is known, so only the list is loaded.
  if (const app::Settings* settings = services_.settings) library::CleanInstallLeftovers(settings->bookpath);
  list_.LoadDownloads();
}

void DownloadManager::AddCommands(bridge::CommandTable& table) {
  using bridge::Compare;
  table
      .None("toDownLoad", Compare::kAnyCase,
            [this] {
              host_.HideWebWindows();
              ToDownLoad();
            })
      .Doc("setDownLoad", Compare::kExact, [this](const DownloadList::Args& d) { SetDownLoad(d); });
}

}  // namespace download

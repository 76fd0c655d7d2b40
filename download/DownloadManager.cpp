#include "download/DownloadManager.h"

namespace download {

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

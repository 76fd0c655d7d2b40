// The main window as the download fuzz targets need it: settings in a scratch folder,
// no library, no worker ever started (maxcondown 0), so no input reaches the network.
#pragma once

#include <string>
#include <string_view>

#include "app/AppServices.h"
#include "app/AuxiliaryWindows.h"
#include "app/Settings.h"
#include "download/DownloadHost.h"
#include "platform/Backend.h"
#include "platform/headless/HeadlessBackend.h"

namespace downloadfuzz {

struct FuzzHost final : download::DownloadHost, app::AuxiliaryWindows {
  explicit FuzzHost(std::string dir) : programDir(std::move(dir)) {
    settings.bookpath = programDir + "books/";
    settings.maxcondown = 0;
    services.backend = &backend;
    services.settings = &settings;
    services.programDir = programDir;
  }
  void Deliver(std::u16string_view, std::string_view, bool) override {}
  platform::WindowId MainWindowId() override { return platform::kNoWindow; }
  void ShowPrompt(const std::u16string&) override {}
  int OpenTrialReading(const std::string&, const std::string&) override { return -1; }
  int OpenSearchWindow(app::SearchWindowTexts) override { return -1; }

  std::string programDir;
  app::Settings settings;
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  app::AppServices services;
};

}  // namespace downloadfuzz

// The main window as the download fuzz targets need it: settings in a scratch folder,
// no library, no worker ever started (maxcondown 0), so no input reaches the network.
#pragma once

#include <string>
#include <string_view>

#include "app/AppServices.h"
#include "app/Settings.h"
#include "download/DownloadHost.h"
#include "platform/Backend.h"
#include "platform/headless/HeadlessBackend.h"

namespace downloadfuzz {

struct FuzzHost final : download::DownloadHost {
  explicit FuzzHost(std::string dir) : programDir(std::move(dir)) {
    settings.bookpath = programDir + "books/";
    settings.maxcondown = 0;
  }
  void Deliver(std::u16string_view, std::string_view, bool) override {}
  const app::AppServices& Services() override {
    services.backend = &backend;
    services.settings = &settings;
    services.programDir = programDir;
    return services;
  }
  platform::WindowId MainWindowId() override { return platform::kNoWindow; }
  LibraryViews* Views() override { return nullptr; }
  void ReportError(std::u16string, int) override {}
  void Log(std::string_view) override {}

  std::string programDir;
  app::Settings settings;
  app::AppServices services;
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
};

}  // namespace downloadfuzz

// The main window as the download fuzz targets need it: settings in a scratch folder,
// no library, no worker ever started (maxcondown 0), so no input reaches the network.
#pragma once

#include <string>
#include <string_view>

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
  platform::EventLoop& Loop() override { return backend.Loop(); }
  platform::WindowId MainWindow() override { return platform::kNoWindow; }
  LibraryDb* Library() override { return nullptr; }
  LibraryViews* Views() override { return nullptr; }
  app::Settings& Settings() override { return settings; }
  std::string ProgramDirectory() override { return programDir; }
  void ReportError(std::u16string, int) override {}
  void Log(std::string_view) override {}

  std::string programDir;
  app::Settings settings;
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
};

}  // namespace downloadfuzz

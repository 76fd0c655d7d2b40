// One movie request through the main window: read the request, dispatch getIniData,
// build the settings payload, escape it, build and deliver the call (headless movie).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bridge/Bridge.h"
#include "mainwnd/WndMain.h"
#include "platform/headless/HeadlessBackend.h"

namespace {

// Setup and window opening happen once, outside the timed loop. Each iteration raises the same
// request and reads the newest recorded call straight afterwards, so the answer has to be
// delivered before RaiseFlashCall returns.
void BM_GetIniDataRoundTrip(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string source = LEXORA_SOURCE_DIR;
  // The trailing slash matters: paths such as "books/" are appended to this string directly.
  std::string programDir = (fs::temp_directory_path() / "lexora-bench-roundtrip").string() + "/";
  fs::create_directories(programDir);
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  auto urls = *app::LoadServerUrls(source + "/conf/server.cfg");
  auto resources = *app::LoadResourceIndex(source + "/conf/main.resc", programDir);
  app::Settings settings;
  settings.bookpath = programDir + "books/";
  app::RunLog log;
  // Holds plain pointers to the locals above; they are declared before the window and so outlive
  // it.
  app::AppServices services;
  services.backend = &backend;
  services.settings = &settings;
  services.urls = &urls;
  services.resources = &resources;
  services.log = &log;
  services.programDir = programDir;
  mainwnd::CWndMain main(services);
  main.Open();
  auto* window = backend.FindWindow("main");
  // Drains the work queued by opening, so it doesn't fall into the first iteration.
  backend.RunUntilIdle();
  const std::u16string request = u"<invoke name=\"getIniData\" returntype=\"xml\"><arguments></arguments></invoke>";
  for (auto _ : state) {
    window->RaiseFlashCall(request);
    benchmark::DoNotOptimize(window->Calls().back());
    // Without clearing both records, they would grow with each iteration.
    window->ClearCalls();
    backend.ClearEvents();
  }
  fs::remove_all(programDir);
}
BENCHMARK(BM_GetIniDataRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Importing a folder of 1,000 LXB books (each in its folder with its swfbook.xml, 64 KiB
// of content) into a fresh library, and exporting all of them again, through the same
// job as the main movie's commands (worker plus user-interface thread); beside `cp -r`
// of the same tree. Counters: books per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "app/Settings.h"
#include "bookfile/lxb/LxbWriter.h"
#include "library/ImportExport.h"
#include "platform/headless/HeadlessBackend.h"

namespace {

namespace fs = std::filesystem;
constexpr int kBooks = 1000;
constexpr size_t kBookBytes = 64 * 1024;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A library file with the shipped schema.
std::string MakeLibraryFile(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ifstream in(std::string(LEXORA_SOURCE_DIR) + "/library/schema.sql");
  std::stringstream schema;
  schema << in.rdbuf();
  sqlite3* h = nullptr;
  sqlite3_open(file.c_str(), &h);
  sqlite3_exec(h, schema.str().c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(h);
  return file.string();
}

struct Host final : library::LibraryHost {
  explicit Host(platform::Backend& b) {
    services.backend = &b;
    services.settings = &settings;
  }
  void Deliver(std::u16string_view, std::string_view, bool) override {}
  std::string CurrentBookPath() override { return {}; }
  app::Settings settings;
  app::AppServices services;
};

const fs::path& SourceTree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("lexora-bench-impex-" + std::to_string(::getpid()));
    std::mt19937 random(7);
    for (int i = 0; i < kBooks; ++i) {
      const std::string id = std::to_string(10001 + i);
      // Real paged books (import checks that the reader could show each), of about
      // kBookBytes each, every one different.
      lxb::PagedBookSpec spec;
      spec.title = "书" + id;
      std::string text;
      while (text.size() < kBookBytes / 16) text += std::to_string(random()) + "，春江水暖。";
      spec.pages.push_back(lxb::PageFromText(text));
      WriteFile(dir / "src" / id / (id + ".lxb"), lxb::BuildPagedBook(spec));
      WriteFile(dir / "src" / id / "swfbook.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<book><info bookname=\"书" + id +
                    "\" author=\"作者\" publish=\"社\" bytes=\"65536\" chapter=\"1\" pagenum=\"40\"/></book>");
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(SourceTree(), ec);
    });
    return dir;
  }();
  return root;
}

void RunToEnd(platform::headless::HeadlessBackend& backend, library::ImportExport& impex) {
  while (impex.Busy()) {
    backend.RunUntilIdle();
    if (impex.Busy()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void BM_ImportThenExport(benchmark::State& state) {
  const fs::path root = SourceTree();
  double importSeconds = 0, exportSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(root / "lib", ec);
    fs::remove_all(root / "out", ec);
    fs::create_directories(root / "out");
    const std::string file = MakeLibraryFile(root / "lib" / "Lexora.db");
    library::LibraryDb db;
    if (db.Open(file) != 0) state.SkipWithError("no library");
    platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
    Host host(backend);
    host.settings.bookpath = (root / "lib" / "books").string() + "/";
    library::ImportExport impex(db, host.services, host, [] {});
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    impex.StartImport({{(root / "src").string()}});
    RunToEnd(backend, impex);
    auto t1 = std::chrono::steady_clock::now();
    std::string selection = "<result>";
    for (int i = 0; i < kBooks; ++i)
      selection += "<item id=\"" + std::to_string(1000 + i) + "\" name=\"书 " + std::to_string(i) + "\"/>";
    selection += "</result>";
    impex.StartExport(library::PlanExport(db, host.settings.bookpath, selection, (root / "out").string()));
    RunToEnd(backend, impex);
    auto t2 = std::chrono::steady_clock::now();
    // A bench that measured refusals would look fast: every book must have gone in.
    sqlite3* h = nullptr;
    sqlite3_stmt* count = nullptr;
    int rows = 0;
    if (sqlite3_open(file.c_str(), &h) == SQLITE_OK &&
        sqlite3_prepare_v2(h, "select count(*) from book;", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
      rows = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(h);
    if (rows < kBooks) state.SkipWithError("not every book was imported");
    importSeconds += std::chrono::duration<double>(t1 - t0).count();
    exportSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["import_books_per_s"] = kBooks * state.iterations() / importSeconds;
  state.counters["export_books_per_s"] = kBooks * state.iterations() / exportSeconds;
}
BENCHMARK(BM_ImportThenExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The reference: the same tree copied by cp -r.
void BM_CpR(benchmark::State& state) {
  const fs::path root = SourceTree();
  const std::string command = "cp -r '" + (root / "src").string() + "' '" + (root / "cp").string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(root / "cp", ec);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.counters["books_per_s"] = benchmark::Counter(kBooks, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

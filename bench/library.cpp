// Library views on large libraries: the book list of category 0 (build, and build plus
// delivery as the main window does it), the missing-book purge with every file
// present, and the local search; each beside the same query run by the sqlite3
// command-line tool on the same file. Before the benchmarks, one delivery of the
// 100,000-book list is measured for peak memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bridge/Bridge.h"
#include "library/LibraryViews.h"
#include "platform/MovieControl.h"

namespace {

namespace fs = std::filesystem;

// A movie control that only notes the size of the call it receives.
struct SizeControl final : platform::MovieControl {
  void LoadMovie(const std::u16string&) override {}
  std::u16string CallFunction(const std::u16string& call) override {
    lastCallBytes = call.size() * sizeof(char16_t);
    benchmark::DoNotOptimize(call.data());
    return {};
  }
  void SetBGColor(const std::u16string&) override {}
  void SetFlashCallHandler(FlashCallHandler) override {}
  size_t lastCallBytes = 0;
};

// Delivers as the main window does: the bridge's escape, UTF-16 and call text.
struct BenchHost final : library::LibraryHost {
  void Deliver(std::u16string_view callback, std::string_view payload, bool escape) override {
    (void)bridge::DeliverPayload(&control, callback, payload, escape);
  }
  std::string CurrentBookPath() override { return {}; }
  SizeControl control;
};

struct Library {
  fs::path dir;
  std::string file;
  library::LibraryDb db;
  app::AppServices services;
  BenchHost host;
  library::LibraryViews views{db, services, host};
};

fs::path BenchRoot() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("lexora-bench-library-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return root;
}

// A library of n books, each with its own folder and file, about a third in
// categories, a few in the recycle bin; built once per size.
Library& GetLibrary(int n) {
  static std::map<int, std::unique_ptr<Library>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Library>();
  Library& lib = *slot;
  lib.dir = BenchRoot() / std::to_string(n);
  fs::create_directories(lib.dir / "books");
  lib.file = (lib.dir / "Lexora.db").string();

  // The schema beside this source file (CMake passes absolute source paths).
  std::ifstream schemaIn(fs::path(__FILE__).parent_path().parent_path() / "library" / "schema.sql");
  const std::string schema((std::istreambuf_iterator<char>(schemaIn)), std::istreambuf_iterator<char>());
  sqlite3* raw = nullptr;
  sqlite3_open(lib.file.c_str(), &raw);
  sqlite3_exec(raw, schema.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(raw, "begin;", nullptr, nullptr, nullptr);
  for (int c = 0; c < 10; ++c) {
    const std::string sql =
        "insert into bookcategory values (" + std::to_string(6 + c) + ", '分类" + std::to_string(c) + "');";
    sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw,
                     "insert into book values (?, ?, ?, ?, ?, ?, 0, 300, '20240102030405', '', 'lxb', ?, ?, 0, 0, "
                     "'NULL', ?, '');",
                     -1, &ins, nullptr);
  for (int i = 0; i < n; ++i) {
    const int id = 1000 + i;
    const std::string folder = (lib.dir / "books" / std::to_string(id)).string();
    fs::create_directory(folder);
    const std::string path = folder + "/" + std::to_string(id) + ".lxb";
    std::ofstream(path).put('x');
    const std::string name = "图书《第" + std::to_string(i) + "册》 The Book of Things";
    const std::string author = "作者 Author " + std::to_string(i % 997);
    const std::string publisher = "出版社" + std::to_string(i % 10) + " Press";
    sqlite3_bind_int(ins, 1, id);
    sqlite3_bind_text(ins, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, author.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, publisher.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 6, 1000 + i % 5000);
    sqlite3_bind_int(ins, 7, i % 3 == 0 ? 6 + i % 10 : 0);
    sqlite3_bind_int(ins, 8, i % 50 == 0 ? 1 : 0);
    sqlite3_bind_int(ins, 9, id);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(raw, "commit;", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  if (lib.db.Open(lib.file) != 0) std::abort();
  return lib;
}

constexpr const char* kBookListSql = "select * from book where discard = 0 and category = 0;";
constexpr const char* kPurgeSql = "select id, path from book;";
constexpr const char* kSearchSql =
    "select * from book where discard = 0 and (name like '%出版社3%' or publisher like '%出版社3%') limit "
    "4294967295 offset 0;";

void RunCli(const Library& lib, const char* sql) {
  const std::string command = "sqlite3 '" + lib.file + "' \"" + sql + "\" > /dev/null";
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_BuildBookList(benchmark::State& state) {
  Library& lib = GetLibrary(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload = lib.views.BuildBookList(0);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}

void BM_SendBookList(benchmark::State& state) {
  Library& lib = GetLibrary(static_cast<int>(state.range(0)));
  for (auto _ : state) lib.views.SendBookList(0);
  state.counters["call_bytes"] = static_cast<double>(lib.host.control.lastCallBytes);
}

void BM_CliBookList(benchmark::State& state) {
  Library& lib = GetLibrary(static_cast<int>(state.range(0)));
  for (auto _ : state) RunCli(lib, kBookListSql);
}

void BM_PurgeMissingBooks(benchmark::State& state) {
  Library& lib = GetLibrary(static_cast<int>(state.range(0)));
  for (auto _ : state) lib.db.PurgeMissingBooks();
}

void BM_CliPurgeQuery(benchmark::State& state) {
  Library& lib = GetLibrary(static_cast<int>(state.range(0)));
  for (auto _ : state) RunCli(lib, kPurgeSql);
}

void BM_LocalSearch(benchmark::State& state) {
  Library& lib = GetLibrary(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload = lib.views.BuildSearchList("出版社3", 0, 4294967295u);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}

void BM_CliLocalSearch(benchmark::State& state) {
  Library& lib = GetLibrary(static_cast<int>(state.range(0)));
  for (auto _ : state) RunCli(lib, kSearchSql);
}

#define LIBRARY_SIZES Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_BuildBookList)->LIBRARY_SIZES;
BENCHMARK(BM_SendBookList)->LIBRARY_SIZES;
BENCHMARK(BM_CliBookList)->LIBRARY_SIZES;
BENCHMARK(BM_PurgeMissingBooks)->LIBRARY_SIZES;
BENCHMARK(BM_CliPurgeQuery)->LIBRARY_SIZES;
BENCHMARK(BM_LocalSearch)->LIBRARY_SIZES;
BENCHMARK(BM_CliLocalSearch)->LIBRARY_SIZES;

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Peak memory of the 100,000-book list against the payload size: building the payload
// alone, and one whole delivery (escape, UTF-16, call text).
void ReportPeakMemory() {
  Library& lib = GetLibrary(100000);
  lib.db.PurgeMissingBooks();        // warms SQLite's page cache like a running program
  (void)lib.views.BuildBookList(0);  // the first list of a session has no size hint yet

  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long idleKb = StatusKb("VmRSS");
  size_t payloadBytes = 0;
  {
    const std::string payload = lib.views.BuildBookList(0);
    payloadBytes = payload.size();
  }
  const long buildPeakKb = StatusKb("VmHWM");

  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle2Kb = StatusKb("VmRSS");
  lib.views.SendBookList(0);
  const long sendPeakKb = StatusKb("VmHWM");
  auto mib = [](double kb) { return kb / 1024.0; };
  std::printf(
      "100000 books, category 0: payload %.1f MiB, call text %.1f MiB\n"
      "  build only:     idle RSS %.1f MiB, peak RSS %.1f MiB, peak above idle %.2f x payload\n"
      "  build+delivery: idle RSS %.1f MiB, peak RSS %.1f MiB, peak above idle %.2f x payload\n",
      payloadBytes / 1048576.0, lib.host.control.lastCallBytes / 1048576.0, mib(idleKb), mib(buildPeakKb),
      (buildPeakKb - idleKb) * 1024.0 / static_cast<double>(payloadBytes), mib(idle2Kb), mib(sendPeakKb),
      (sendPeakKb - idle2Kb) * 1024.0 / static_cast<double>(payloadBytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ReportPeakMemory();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(BenchRoot(), ec);
  return 0;
}

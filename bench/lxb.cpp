// Loading a large paged book: a 5,000-page book with about 20 MB of content text,
// written with the book writer into a temporary folder. LoadPagedBook is measured
// with the content check the load does by default (a full parse of the content text)
// and with a builder that only takes the bytes (container and page index alone);
// GetBlock reads one block of ten pages. Peak memory is reported beside the content
// text's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bookfile/lxb/LxbWriter.h"
#include "bookfile/lxb/PagedBook.h"
#include "platform/Utf.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPages = 5000;
constexpr int kLinesPerPage = 29;

struct Book {
  fs::path dir;
  std::string path;
  uint64_t fileBytes = 0;
  uint64_t contentBytes = 0;
  size_t blocks = 0;
  ~Book() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string CjkText(std::mt19937& rng, int lines) {
  std::string text;
  for (int l = 0; l < lines; ++l) {
    for (int c = 0; c < lxb::kCharsPerLine; ++c) {
      if (rng() % 16 == 0) {
        text += static_cast<char>('a' + rng() % 26);
        continue;
      }
      const uint32_t cp = 0x4E00 + rng() % 0x51A6;
      platform::AppendUtf8(text, cp);
    }
    text += '\n';
  }
  return text;
}

const Book& TheBook() {
  static const Book book = [] {
    Book b;
    b.dir = fs::temp_directory_path() / ("lexora-bench-lxb-" + std::to_string(::getpid()));
    fs::create_directories(b.dir);
    lxb::PagedBookSpec spec;
    spec.resid = "5000";
    spec.title = "基准之书";
    spec.author = "基准";
    spec.pagesPerBlock = 10;
    std::mt19937 rng(5000);
    for (int p = 0; p < kPages; ++p) spec.pages.push_back(lxb::PageFromText(CjkText(rng, kLinesPerPage)));
    lxb::PagedBookParts parts;
    const std::string bytes = lxb::BuildPagedBook(spec, &parts);
    b.path = (b.dir / "5000.lxb").string();
    lxb::WriteFileAtomically(b.path, bytes);
    b.fileBytes = bytes.size();
    b.contentBytes = parts.contentText.size();
    b.blocks = parts.blocks.size();
    return b;
  }();
  return book;
}

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double StatusMb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Peak memory of one load, measured in a fresh process (this program started again
// with --lxb-measure), beside the same process's footprint without the load.
struct LoadMemory {
  double idleMb = 0;
  double peakMb = 0;
};

double MeasureChild(const std::string& mode, const std::string& path) {
  const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --lxb-measure " + mode + " '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  return got ? std::atof(line) : 0;
}

LoadMemory Measure(const std::string& mode, const std::string& path) {
  return {MeasureChild("idle", path), MeasureChild(mode, path)};
}

// The child side: load once, print the peak resident size in MB.
int MeasureMain(const std::string& mode, const std::string& path) {
  lxb::PagedBook loaded;
  std::string kept;
  if (mode == "check") {
    (void)lxb::LoadPagedBook(path, loaded);
  } else if (mode == "bytes") {
    (void)lxb::LoadPagedBook(path, loaded, [&](std::string&& text) {
      kept = std::move(text);
      return true;
    });
  }
  std::printf("%.1f\n", StatusMb("VmHWM"));
  return 0;
}

void Report(benchmark::State& state, const Book& book, const LoadMemory& mem) {
  state.counters["pages"] = kPages;
  state.counters["blocks"] = static_cast<double>(book.blocks);
  state.counters["content_MB"] = static_cast<double>(book.contentBytes) / 1e6;
  state.counters["file_MB"] = static_cast<double>(book.fileBytes) / 1e6;
  state.counters["idle_rss_MB"] = mem.idleMb;
  state.counters["load_peak_rss_MB"] = mem.peakMb;
  state.counters["peak_over_content"] =
      (mem.peakMb - mem.idleMb) / (static_cast<double>(book.contentBytes) / 1048576.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * book.fileBytes));
}

void BM_LoadPagedBook(benchmark::State& state) {
  const Book& book = TheBook();
  const LoadMemory mem = Measure("check", book.path);
  for (auto _ : state) {
    lxb::PagedBook loaded;
    const int rc = lxb::LoadPagedBook(book.path, loaded);
    if (rc != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded.pageIndex.blocks.data());
  }
  Report(state, book, mem);
}
BENCHMARK(BM_LoadPagedBook)->Unit(benchmark::kMillisecond);

void BM_LoadPagedBook_BytesOnly(benchmark::State& state) {
  const Book& book = TheBook();
  const LoadMemory mem = Measure("bytes", book.path);
  for (auto _ : state) {
    lxb::PagedBook loaded;
    std::string kept;
    const int rc = lxb::LoadPagedBook(book.path, loaded, [&](std::string&& text) {
      kept = std::move(text);
      return true;
    });
    if (rc != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(kept.data());
  }
  Report(state, book, mem);
}
BENCHMARK(BM_LoadPagedBook_BytesOnly)->Unit(benchmark::kMillisecond);

void BM_GetBlock(benchmark::State& state) {
  const Book& book = TheBook();
  lxb::PagedBook loaded;
  if (lxb::LoadPagedBook(book.path, loaded, [](std::string&&) { return true; }) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  int n = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string block;
    if (lxb::GetBlock(loaded.pageIndex, book.path, n, block) != 0) state.SkipWithError("block failed");
    bytes += static_cast<int64_t>(block.size());
    n = (n + 37) % static_cast<int>(loaded.pageIndex.blocks.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_GetBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--lxb-measure") return MeasureMain(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

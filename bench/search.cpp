// Text search on a large paged book: a 5,000-page content text of about 20 MB is made
// here, indexed once, and searched to `searchComplete` through the search worker,
// beside one memmem pass over the same page texts (the floor any search has to pay).
// Before the benchmarks the memory of building the index is measured against the
// content text's size, beside a whole-document DOM of the same text for comparison.
#include <benchmark/benchmark.h>
#include <string.h>
#include <tinyxml.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "reader/search/ContentIndex.h"
#include "reader/search/TextSearch.h"

namespace {

constexpr int kPages = 5000;
constexpr int kRunsPerPage = 32;
// On every 100th page only: 50 hits, ten batches.
const std::string kRareKeyword = "\xE7\xB4\xA2\xE5\xBC\x95\xE8\xAF\x8D";
const std::string kAbsentKeyword = "lexora-absent";

// Runs of mixed Chinese and Latin words with boxes, as a typeset page gives them.
const std::string& ContentText() {
  static const std::string doc = [] {
    static const char* words[] = {"\xE9\x98\x85\xE8\xAF\xBB", "book",   "\xE6\x96\x87\xE5\xAD\x97", "text",
                                  "\xE4\xB9\xA6\xE6\x9E\xB6", "reader", "\xE7\xAB\xA0\xE8\x8A\x82", "page"};
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<content pages=\"5000\">\n";
    d.reserve(21u << 20);
    unsigned r = 12345;
    for (int p = 1; p <= kPages; ++p) {
      d += "<page>\n";
      for (int t = 0; t < kRunsPerPage; ++t) {
        std::string run;
        for (int w = 0; w < 7; ++w) {
          r = r * 1103515245u + 12345u;
          run += words[(r >> 16) % 8];
          run += ' ';
        }
        if (p % 100 == 0 && t == 16) run += kRareKeyword;
        char box[160];
        std::snprintf(box, sizeof box, "\" matrix=\"%.3f,%.3f,%.3f,%.3f\" fontsize=\"12\" fontcount=\"%zu\"/>\n", 36.0,
                      36.0 + 6.0 * static_cast<double>(run.size()), 40.0 + 18.0 * t, 54.0 + 18.0 * t, run.size() / 2);
        d += "<tag content=\"" + run + box;
      }
      d += "</page>\n";
    }
    d += "</content>\n";
    return d;
  }();
  return doc;
}

reader::ContentIndex& Index() {
  static reader::ContentIndex index;
  static const bool built = index.Build(ContentText());
  if (!built) std::abort();
  return index;
}

struct CompletionSink final : reader::SearchSink {
  void OnSearchCall(std::u16string call) override {
    std::lock_guard<std::mutex> guard(lock);
    ++calls;
    if (call.find(u"\"searchComplete\"") != std::u16string::npos) {
      complete = true;
      done.notify_all();
    }
  }
  void OnHighlightCall(std::u16string) override {}
  void WaitComplete() {
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [&] { return complete; });
    complete = false;
  }
  std::mutex lock;
  std::condition_variable done;
  bool complete = false;
  long calls = 0;
};

void BM_FullSearch(benchmark::State& state, const std::string& keyword) {
  reader::ContentIndex& index = Index();
  CompletionSink sink;
  reader::TextSearch search(sink);
  for (auto _ : state) {
    search.Search(&index, keyword);
    sink.WaitComplete();
    search.SearchCancel();
  }
  state.counters["calls"] = static_cast<double>(sink.calls) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ContentText().size()));
}
BENCHMARK_CAPTURE(BM_FullSearch, rare_keyword_50_hits, kRareKeyword)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FullSearch, absent_keyword, kAbsentKeyword)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one memmem per page text, nothing else.
void BM_MemmemPass(benchmark::State& state, const std::string& keyword) {
  reader::ContentIndex& index = Index();
  for (auto _ : state) {
    int hits = 0;
    for (std::uint32_t p = 1; p <= kPages; ++p) {
      index.SelectPage(p);
      const std::string_view text = index.PageText();
      hits += ::memmem(text.data(), text.size(), keyword.data(), keyword.size()) != nullptr;
    }
    benchmark::DoNotOptimize(hits);
  }
  index.Reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ContentText().size()));
}
BENCHMARK_CAPTURE(BM_MemmemPass, rare_keyword, kRareKeyword)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemmemPass, absent_keyword, kAbsentKeyword)->Unit(benchmark::kMillisecond);

void BM_BuildIndex(benchmark::State& state) {
  for (auto _ : state) {
    reader::ContentIndex index;
    benchmark::DoNotOptimize(index.Build(ContentText()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ContentText().size()));
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// With the content text in memory (the container holds it while the index is built),
// the peak of building the index and what the index keeps afterwards.
void ReportPeakMemory() {
  const double textMb = static_cast<double>(ContentText().size()) / (1 << 20);
  ResetPeak();
  const long idleKb = StatusKb("VmRSS");
  long buildPeakKb, keptKb;
  {
    reader::ContentIndex index;
    if (!index.Build(ContentText())) std::abort();
    buildPeakKb = StatusKb("VmHWM") - idleKb;
    keptKb = StatusKb("VmRSS") - idleKb;
  }
  ResetPeak();
  const long idle2Kb = StatusKb("VmRSS");
  long domPeakKb;
  {
    TiXmlDocument doc;
    doc.Parse(ContentText().c_str(), nullptr, TIXML_ENCODING_UTF8);
    domPeakKb = StatusKb("VmHWM") - idle2Kb;
  }
  const double mb = 1024.0;
  std::printf(
      "content text: %.1f MiB, %d pages; idle RSS with the text loaded %.1f MiB\n"
      "  index build: peak %.1f MiB above idle (%.2f x text), kept %.1f MiB (%.2f x text);\n"
      "  text + peak %.2f x text\n"
      "  whole-document DOM of the same text, for comparison: %.1f MiB (%.2f x text)\n",
      textMb, kPages, idleKb / mb, buildPeakKb / mb, buildPeakKb / mb / textMb, keptKb / mb, keptKb / mb / textMb,
      1.0 + buildPeakKb / mb / textMb, domPeakKb / mb, domPeakKb / mb / textMb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ReportPeakMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Throughput of payload escaping and the bridge's UTF conversions on 1 MiB of mixed
// Chinese and ASCII text, beside memcpy of the same bytes.
#include "bridge/Bridge.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// About 1 MiB of UTF-8 that looks like library payloads: titles, paths and markup.
const std::string& MixedText() {
  static const std::string text = [] {
    const std::string piece =
        "<book id=\"12\" name=\"计算机程序设计艺术 第1卷\" path=\"/home/u/书库/a&b.lxb\" author='高德纳'/>\n";
    std::string t;
    while (t.size() < (1u << 20)) t += piece;
    return t;
  }();
  return text;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& src = MixedText();
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

void BM_EscapePayload(benchmark::State& state) {
  const std::string& src = MixedText();
  for (auto _ : state) {
    std::string out = bridge::EscapePayload(src);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  const std::string& src = MixedText();
  for (auto _ : state) {
    auto out = bridge::Utf8ToUtf16(src);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

void BM_Utf16ToUtf8(benchmark::State& state) {
  const std::u16string wide = bridge::Utf8ToUtf16(MixedText()).value();
  for (auto _ : state) {
    std::string out = bridge::Utf16ToUtf8(wide);
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in UTF-8 bytes produced, so the figures compare with the others.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MixedText().size()));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_EscapePayload);
BENCHMARK(BM_Utf8ToUtf16);
BENCHMARK(BM_Utf16ToUtf8);

}  // namespace

BENCHMARK_MAIN();

// Delivery of one 20 MB block by the page service: through /bs, the same bytes as a
// static file of the same server, and read straight from disk (page cache warm) as the
// reference. The client reads each answer into a fixed buffer and drops it.
#include "reader/pageserver/PageServer.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/reader_pages/RawHttp.h"

namespace {

// 20 MiB, or 20,971,520 bytes. All three benchmarks move this amount per iteration, so their
// throughput figures compare directly.
constexpr std::size_t kBlockSize = 20 * 1024 * 1024;

struct Fixture {
  Fixture() {
    // mkdtemp rewrites the X characters in this array, so it must be writable; folder then takes
    // its own copy of the path.
    char pattern[] = "/tmp/lexora-bench-pages-XXXXXX";
    folder = ::mkdtemp(pattern);
    std::mt19937 gen(42);
    block.resize(kBlockSize);
    // The fixed seed gives the same bytes on every run; each generator call supplies one byte, its
    // low eight bits.
    for (auto& b : block) b = static_cast<std::uint8_t>(gen());
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before the server starts.
    std::ofstream(folder / "block.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    // Port 0 lets the system pick a free port; the benchmarks ask Port() for the real one.
    server = std::make_unique<reader::PageServer>(reader::PageServer::Options{"127.0.0.1", 0, folder.string()});
    if (server->Start() != reader::PageServer::kStarted) std::abort();
  }
  ~Fixture() {
    // The server stops before the folder it serves is removed.
    server->Stop();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  std::vector<std::uint8_t> block;
  std::unique_ptr<reader::PageServer> server;
};

Fixture& Shared() {
  // Built on first use and kept until exit, so the benchmarks share one server and one file.
  static Fixture fixture;
  return fixture;
}

// One request; the number of answer bytes (header included).
std::size_t Fetch(int port, const std::string& target) {
  rawhttp::Socket s(port);
  if (!s.ok() || !s.Send(rawhttp::Request(port, "GET", target))) return 0;
  // Kept between calls, so its 1 MiB allocation is not paid on each request.
  static thread_local std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(s.fd(), buffer.data(), buffer.size(), 0);
    // Zero means the server closed the connection, which is how the end of the answer is
    // recognised; an error also ends the loop, leaving a smaller total.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

void BM_BlockThroughBs(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    // The 20 MiB copy and the URL are prepared off the clock; handing over the block and fetching
    // it are timed.
    state.PauseTiming();
    std::vector<std::uint8_t> copy = f.block;  // SetPage takes the bytes
    std::u16string url = f.server->NewPageUrl();
    std::string target(url.begin() + static_cast<long>(url.find(u"/bs")), url.end());
    state.ResumeTiming();
    f.server->SetPage(std::move(copy));
    std::size_t got = Fetch(f.server->Port(), target);
    if (got < kBlockSize) state.SkipWithError("short answer");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_BlockThroughBs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameBytesAsStaticFile(benchmark::State& state) {
  Fixture& f = Shared();
  std::u16string url = f.server->FileUrl("block.bin");
  std::string fileTarget(url.begin() + static_cast<long>(url.find(u'/', 7)), url.end());
  for (auto _ : state) {
    std::size_t got = Fetch(f.server->Port(), fileTarget);
    if (got < kBlockSize) state.SkipWithError("short answer");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_SameBytesAsStaticFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameBytesFromDisk(benchmark::State& state) {
  Fixture& f = Shared();
  std::string path = (f.folder / "block.bin").string();
  // The same size as Fetch's buffer, so a full pass takes at least 20 reads plus the one that
  // returns 0.
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_SameBytesFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

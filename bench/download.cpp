// Downloads over loopback: one 200 MB archive through RunTransfer beside the curl
// command line on the same address, five at once, the progress messages the user
// interface receives during a full-speed download, and the memory a download adds.
//
// The file server is part of the benchmark: civetweb on 127.0.0.1 answering every
// path with the same 200 MB from memory at full speed.
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Messages.h"
#include "app/Settings.h"
#include "download/DownloadList.h"
#include "platform/headless/HeadlessBackend.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kArchiveSize = 200u << 20;

class FileServer {
 public:
  FileServer() : body_(kArchiveSize, '\0') {
    std::uint32_t x = 12345;
    for (auto& c : body_) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "8", nullptr};
    mg_callbacks callbacks{};
    ctx_ = mg_start(&callbacks, nullptr, options);
    mg_server_port ports[2]{};
    mg_get_server_ports(ctx_, 2, ports);
    port_ = ports[0].port;
    mg_set_request_handler(ctx_, "/", &FileServer::Handle, this);
  }
  ~FileServer() { mg_stop(ctx_); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static int Handle(mg_connection* conn, void* self) {
    const std::string& body = static_cast<FileServer*>(self)->body_;
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
              body.size());
    for (std::size_t pos = 0; pos < body.size(); pos += 1u << 20) {
      if (mg_write(conn, body.data() + pos, std::min<std::size_t>(1u << 20, body.size() - pos)) <= 0) break;
    }
    return 200;
  }
  std::string body_;
  mg_context* ctx_ = nullptr;
  int port_ = 0;
};

FileServer& Server() {
  static FileServer server;
  return server;
}

fs::path WorkDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("lexora-bench-download-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

double ProcessCpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int Transfer(const std::string& url, const std::string& target) {
  download::TransferState state;
  if (download::OpenTransfer(state, url, target) != 0) return -1;
  std::int64_t start = 0;
  const int rc = download::RunTransfer(state, url, nullptr, nullptr, &start);
  if (rc == 0) download::CommitTransfer(state);
  return rc;
}

void BM_RunTransfer200MB(benchmark::State& state) {
  download::InitTransfers();
  const std::string url = Server().Url("/one.zip");
  const std::string target = (WorkDir() / "one.zip").string();
  for (auto _ : state) {
    if (Transfer(url, target) != 0) state.SkipWithError("transfer failed");
    fs::remove(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}
BENCHMARK(BM_RunTransfer200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlCommandLine200MB(benchmark::State& state) {
  const std::string url = Server().Url("/curl.zip");
  const std::string target = (WorkDir() / "curl.zip").string();
  const std::string command = "curl -s -o '" + target + "' '" + url + "'";
  double childCpu = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds(RUSAGE_CHILDREN);
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed (is the curl tool installed?)");
    childCpu += ProcessCpuSeconds(RUSAGE_CHILDREN) - before;
    fs::remove(target);
  }
  state.counters["curl_cpu_ms"] = benchmark::Counter(childCpu * 1000 / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}
BENCHMARK(BM_CurlCommandLine200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FiveTransfersAtOnce(benchmark::State& state) {
  download::InitTransfers();
  double workerCpu = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds(RUSAGE_SELF);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([i, &failures] {
        const std::string target = (WorkDir() / ("five" + std::to_string(i) + ".zip")).string();
        if (Transfer(Server().Url("/five" + std::to_string(i) + ".zip"), target) != 0) ++failures;
        fs::remove(target);
      });
    }
    for (auto& t : threads) t.join();
    workerCpu += ProcessCpuSeconds(RUSAGE_SELF) - before;  // server threads included
    if (failures) state.SkipWithError("a transfer failed");
  }
  state.counters["process_cpu_ms"] = benchmark::Counter(workerCpu * 1000 / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 5 * kArchiveSize));
}
BENCHMARK(BM_FiveTransfersAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The download manager with a headless main window: the user-interface thread drains
// the progress messages while one 200 MB download runs at full speed.
struct BenchHost final : download::DownloadHost, app::AuxiliaryWindows, platform::WindowDelegate {
  BenchHost() {
    settings.bookpath = (WorkDir() / "books").string() + "/";
    fs::create_directories(settings.bookpath);
    services.backend = &backend;
    services.settings = &settings;
    services.programDir = WorkDir().string() + "/";
    platform::WindowSpec spec;
    spec.role = "main";
    window = backend.CreateHostWindow(spec, this);
    list = std::make_unique<download::DownloadList>(services, *this, *this);
  }
  ~BenchHost() override {
    list.reset();
    backend.RunUntilIdle();
  }
  void Deliver(std::u16string_view, std::string_view, bool) override {}
  platform::WindowId MainWindowId() override { return window->Id(); }
  void ShowPrompt(const std::u16string&) override {}
  int OpenTrialReading(const std::string&, const std::string&) override { return -1; }
  int OpenSearchWindow(app::SearchWindowTexts) override { return -1; }
  std::intptr_t OnMessage(platform::Message& msg) override {
    if (msg.id == app::MSG_DOWNLOAD_PROGRESS) {
      ++progress;
      auto* p = dynamic_cast<download::DownloadProgressPayload*>(msg.payload.get());
      if (p && list) list->OnProgress(*p);
    } else if (msg.id == app::MSG_DOWNLOAD_DONE || msg.id == app::MSG_DOWNLOAD_FAILED) {
      done = true;
      ok = msg.id == app::MSG_DOWNLOAD_DONE;
    }
    return 0;
  }

  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  app::Settings settings;
  app::AppServices services;
  std::unique_ptr<platform::Window> window;
  std::unique_ptr<download::DownloadList> list;
  long progress = 0;
  bool done = false;
  bool ok = false;
};

void BM_ProgressMessagesDuringDownload(benchmark::State& state) {
  download::InitTransfers();
  Server();
  double messagesPerSecond = 0;
  double uiCpuMs = 0;
  double rssGrowthMiB = 0;
  int n = 0;
  for (auto _ : state) {
    BenchHost host;
    // Memory: the highest resident size seen while the download runs, against the
    // size before it started.
    const long before = RssKiB();
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (sampling) {
        const long now = RssKiB();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuSeconds();
    if (host.list->AddDownload("500", Server().Url("/500.zip"), "bench", "a", "p", 0) != 0) {
      state.SkipWithError("not added");
    }
    // The headless loop has no blocking wait without a channel: drain, then nap.
    while (!host.done) {
      host.backend.RunUntilIdle();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uiCpuMs += (ThreadCpuSeconds() - cpuStart) * 1000;
    sampling = false;
    sampler.join();
    if (!host.ok) state.SkipWithError("download failed");
    messagesPerSecond += static_cast<double>(host.progress) / seconds;
    rssGrowthMiB += static_cast<double>(peak - before) / 1024.0;
    ++n;
    fs::remove(host.settings.bookpath + "500.zip");
  }
  state.counters["progress_msgs_per_s"] = benchmark::Counter(messagesPerSecond / n);
  state.counters["ui_thread_cpu_ms"] = benchmark::Counter(uiCpuMs / n);
  state.counters["rss_growth_MiB"] = benchmark::Counter(rssGrowthMiB / n);
}
BENCHMARK(BM_ProgressMessagesDuringDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// Helper of the crash tests, killed at random moments.
//   download_crash_child URL TARGET
//     runs one resumable transfer to its end and commits it, as the download worker
//     does; exit status 0 when the file is in place.
//   download_crash_child --list DIR [ID URL]
//     the download list of a program folder DIR (book.dat, books/): loads book.dat,
//     adds the task ID when given, and runs until the list is empty; exit status 0
//     then, 5 when a download failed.
//   download_crash_child --install ARCHIVE BOOKPATH ID
//     puts book ID in place from the archive as a finished download does; exit status
//     0 when it is installed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/AppServices.h"
#include "app/Messages.h"
#include "app/Settings.h"
#include "download/BookInstall.h"
#include "download/DownloadList.h"
#include "download/Transfer.h"
#include "platform/headless/HeadlessBackend.h"

namespace {

int RunOneTransfer(const char* url, const char* target) {
  download::TransferState state;
  if (download::OpenTransfer(state, url, target) != 0) return 3;
  std::int64_t start = 0;
  const int rc = download::RunTransfer(state, url, nullptr, nullptr, &start);
  if (rc != 0) return 4;
  download::CommitTransfer(state);
  return 0;
}

// The main window as far as the download list needs one.
struct ListHost final : download::DownloadHost, app::AuxiliaryWindows, platform::WindowDelegate {
  explicit ListHost(const std::string& dir) : programDir(dir) {
    settings.bookpath = dir + "books/";
    settings.maxcondown = 2;
    std::filesystem::create_directories(settings.bookpath);
    services.backend = &backend;
    services.settings = &settings;
    services.programDir = programDir;
    platform::WindowSpec spec;
    spec.role = "main";
    window = backend.CreateHostWindow(spec, this);
  }

  void Deliver(std::u16string_view, std::string_view, bool) override {}
  platform::WindowId MainWindowId() override { return window->Id(); }
  void ShowPrompt(const std::u16string&) override {}
  int OpenTrialReading(const std::string&, const std::string&) override { return -1; }
  int OpenSearchWindow(app::SearchWindowTexts) override { return -1; }

  std::intptr_t OnMessage(platform::Message& msg) override {
    auto payload = std::move(msg.payload);
    if (msg.id == app::MSG_DOWNLOAD_PROGRESS) {
      if (auto* progress = dynamic_cast<download::DownloadProgressPayload*>(payload.get())) list->OnProgress(*progress);
    } else if (msg.id == app::MSG_DOWNLOAD_DONE) {
      if (auto* done = dynamic_cast<download::DownloadDonePayload*>(payload.get())) list->FinishDownload(done->id);
    } else if (msg.id == app::MSG_DOWNLOAD_FAILED) {
      failed = true;
    }
    return 0;
  }

  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  std::string programDir;
  app::Settings settings;
  app::AppServices services;
  std::unique_ptr<platform::Window> window;
  download::DownloadList* list = nullptr;
  bool failed = false;
};

int RunList(const std::string& dir, const char* id, const char* url) {
  ListHost host(dir);
  download::DownloadList list(host.services, host, host);
  host.list = &list;
  list.LoadDownloads();
  if (id && !list.HasDownload(id) && list.AddDownload(id, url, "书", "作者", "出版社", 0) != 0) return 3;
  while (list.CountDownloads() > 0 && !host.failed) {
    host.backend.RunUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return host.failed ? 5 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--install") == 0) {
    return download::InstallBook(argv[2], argv[3], argv[4]) == download::InstallResult::kInstalled ? 0 : 6;
  }
  download::InitTransfers();
  if (argc >= 3 && std::strcmp(argv[1], "--list") == 0 && (argc == 3 || argc == 5)) {
    std::string dir = argv[2];
    if (dir.back() != '/') dir += '/';
    return RunList(dir, argc == 5 ? argv[3] : nullptr, argc == 5 ? argv[4] : nullptr);
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL TARGET | --list DIR [ID URL]\n", argv[0]);
    return 2;
  }
  return RunOneTransfer(argv[1], argv[2]);
}

// Shared pieces of the download tests: zip archives made on the fly, the recording
// main-window host, and a headless main window that routes the download messages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "app/AuxiliaryWindows.h"
#include "app/Settings.h"
#include "download/DownloadHost.h"
#include "download/DownloadManager.h"
#include "download/StoreHandOff.h"
#include "download/TestServer.h"
#include "library/LibraryDb.h"
#include "library/LibraryHost.h"
#include "library/LibraryViews.h"
#include "platform/headless/HeadlessBackend.h"
#include "support/RunLogLines.h"
#include "support/Sandbox.h"

namespace downloadtest {

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;  // a Unix symbolic link whose target is `data`
};
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries);
std::string ZipBytes(const std::vector<ZipEntry>& entries);  // through a temporary file

// A paged book file (format version 1000) with some content.
std::string PagedBookBytes(std::size_t size = 2000);
// The usual archive of book `id`: "<id>/", "<id>/<id>.lxb", "<id>/swfbook.xml".
std::vector<ZipEntry> BookArchive(const std::string& id, const std::string& title, std::size_t bookSize = 2000);

// One resume record.
std::string Record(std::int64_t length);

struct Delivery {
  std::string callback;
  std::string payload;
};

struct RecordingLibraryHost final : library::LibraryHost {
  std::vector<Delivery> calls;
  void Deliver(std::u16string_view callback, std::string_view payload, bool) override;
  std::string CurrentBookPath() override { return {}; }
};

struct ErrorShown {
  std::string text;
  int code;
};

// The main window as the download manager sees it: its host, its auxiliary windows
// (the notices are kept, the store's windows never open) and the receiver of the
// error reports of the run log it lends.
struct FakeHost final : download::DownloadHost, app::AuxiliaryWindows, platform::WindowDelegate {
  FakeHost(const std::string& programDir, const std::string& dbFile);
  ~FakeHost() override;

  // DownloadHost
  void Deliver(std::u16string_view callback, std::string_view payload, bool escape) override;
  platform::WindowId MainWindowId() override { return window ? window->Id() : platform::kNoWindow; }
  void ReloadStorePage() override { ++reloads; }
  void OnStoreUserInfo(const download::StoreUserInfo& info) override { userInfos.push_back(info); }

  // AuxiliaryWindows
  void ShowPrompt(const std::u16string& text) override;
  int OpenTrialReading(const std::string&, const std::string&) override { return -1; }
  int OpenSearchWindow(app::SearchWindowTexts) override { return -1; }

  // WindowDelegate: the main window's routing of 0x8D1-0x8D3 and its error box.
  std::intptr_t OnMessage(platform::Message& msg) override;

  // Pumps the loop until `done` holds or the time is up; the result of `done`.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> Tips() const;  // payloads of tipResult, in order
  // The run log's lines so far (each with its "\n").
  std::vector<std::string> Logs() { return runLog.Lines(); }

  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  std::string programDir;
  app::Settings settings;
  library::LibraryDb db;
  bool dbOpen = false;
  testsupport::RunLogLines runLog;
  app::AppServices services;
  RecordingLibraryHost libraryHost;
  std::unique_ptr<library::LibraryViews> views;
  std::unique_ptr<platform::Window> window;
  std::unique_ptr<download::DownloadManager> manager;

  std::vector<Delivery> calls;
  std::vector<ErrorShown> errors;
  std::vector<std::string> prompts;
  std::vector<download::StoreUserInfo> userInfos;
  std::vector<std::uint32_t> messages;  // ids of the download messages received
  int reloads = 0;
  // Runs while an error box is "open" (the user may quit then).
  std::function<void()> whileErrorShown;
};

// A sandboxed installation: program folder, book folder, library file, server.
class DownloadTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  download::DownloadList& List() { return host->manager->List(); }
  download::StoreHandOff& HandOff() { return host->manager->HandOff(); }
  int Command(const std::string& text) { return host->manager->HandleStoreCommand(text); }
  std::string BookPath() const { return host->settings.bookpath; }
  // Waits until the task is gone from the list or has the status.
  bool WaitGone(const std::string& id);
  bool WaitStatus(const std::string& id, int status);

  std::unique_ptr<TestServer> server;
  std::unique_ptr<FakeHost> host;
};

}  // namespace downloadtest

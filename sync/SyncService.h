// The main window's part that keeps the reading state in step with the user's WebDAV
// server: the settings page's requests, and when a sync runs (at start-up, after the
// reader window closes, every 10 minutes, and on 立即同步), one at a time on the
// worker "lx-sync". A request while a sync runs makes one more run afterwards.
//
// Requests of the main movie (argument documents `pxp`), each answered with
// `syncResult` and one payload <sync state=".." .../> (see docs/automation.md):
//   syncSet   url, user, password: checks and keeps the setting (the password through
//             platform::Secret; an empty password keeps the saved one, an empty url
//             turns the sync off), then syncs
//   syncNow   syncs now
//   syncState the setting and the last outcome (also sent when the settings page opens)
// While a sync runs, `syncResult` comes with state "running" and its progress.
//
// Threads: user-interface thread, except the sync itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/AppServices.h"
#include "bridge/FlashHost.h"
#include "platform/EventLoop.h"
#include "sync/SyncEngine.h"

namespace readingsync {

inline constexpr unsigned kSyncIntervalMs = 10 * 60 * 1000;

class SyncService {
 public:
  // deliver: hands the escaped-on-delivery payload of `syncResult` to the main movie.
  SyncService(const app::AppServices& services, platform::EventLoop& loop,
              std::function<void(const std::string& payload)> deliver);
  ~SyncService();

  void AddCommands(bridge::CommandTable& table);
  // The timers' messages (to the main window).
  bool OnMessage(platform::Message& msg);

  // Participant start (window: the main window, whose timers these are) and stop
  // (cancels a running sync and waits for it).
  void Start(platform::WindowId window);
  void Stop();

  // The book open in the reader (empty: none); the sync leaves it alone.
  void SetBookInReader(const std::string& path);
  // The reader window closed: a sync follows shortly.
  void ReaderClosed();
  void SyncNow();

  // Called when a sync changed the library (the main window refreshes its list).
  std::function<void()> onLibraryChanged;

  bool Configured() const;
  bool Running() const { return running_; }

  void OnSyncSet(const bridge::ArgumentDocument& doc);
  // The payload for the page, and its delivery (syncResult).
  std::string StatePayload() const;
  void SendState() { Answer(); }

 private:
  struct Progress {
    int done = 0;
    int total = 0;
  };
  void OnFinished(const SyncOutcome& outcome);
  void Answer();

  const app::AppServices& services_;
  platform::EventLoop& loop_;
  std::function<void(const std::string&)> deliver_;
  platform::WindowId window_ = platform::kNoWindow;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> cancel_{false};
  std::thread worker_;
  bool running_ = false;
  bool again_ = false;
  bool stopped_ = false;
  Progress progress_;
  std::string error_;  // why the last setting was refused (empty: it was taken)
  mutable std::mutex readerMutex_;
  std::string bookInReader_;
};

}  // namespace readingsync

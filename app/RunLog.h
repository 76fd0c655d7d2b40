// The diagnostic run log and the error report.
//
// Files: <program dir>log/<%Y-%m-%d-%H>-<name>.log, one per clock hour (local time). The
// first line of an hour truncates that hour's file. Each line is
// "%Y-%m-%d %H:%M:%S: " + text in UTF-8; the text brings its own "\n". The file is
// flushed every 100 lines and closed at the change of hour and by Close().
//
// Threads: Write, Log, LogFormat and ReportError may be called from any thread; one
// mutex is held for the whole of a Write. SetMainWindow, SetEnabled, SetClock and
// Install are start-up calls on the user-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace platform {
class EventLoop;
}

namespace app {

class RunLog {
 public:
  // Local broken-down time of "now"; tests inject a fixed one.
  using Clock = std::function<std::tm()>;

  // Without a folder: Write returns -1 until SetDirectory.
  explicit RunLog(std::u16string name = u"debug");
  // Sets the folder to programDir + "log/" (programDir ends with '/') and creates it with
  // every missing parent, whether or not logging is on.
  RunLog(const std::string& programDir, std::u16string name);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void SetDirectory(const std::string& programDir);
  const std::string& directory() const { return directory_; }
  // Logging is off unless the program was started with the debug switch.
  void SetEnabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  void SetClock(Clock clock);
  // Where ReportError sends its two messages; kNoWindow (the default) disables it.
  void SetMainWindow(platform::EventLoop* loop, platform::WindowId mainWindow);

  // One line, whether or not logging is on. 0, or -1 when there is no folder, the
  // file cannot be opened or the write fails (the next line tries again).
  int Write(std::u16string_view text);
  int Write(std::string_view utf8);
  // Write when logging is on.
  void Log(std::u16string_view text);
  void Log(std::string_view utf8);
  // printf-style on UTF-8 texts, no length limit; when logging is on.
  void LogFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Close();
  // Writes buffered lines out now (diagnostics a watcher needs to see at once).
  void Flush();

  // Logs "发生错误: <code> - <text> \n", then sends app::MSG_BOOK_LOADED (wparam = code)
  // and app::MSG_SHOW_ERROR (TextPayload with the text, lparam = code) to the main
  // window; returns after the main window has handled both (the message box has been
  // closed). Without a main window nothing happens.
  void ReportError(std::u16string text, int code);

  // The program's one run log, for the free functions below; start-up installs it and
  // removes it (nullptr) before it is destroyed.
  static void Install(RunLog* log);
  static RunLog* Installed();
  // Also given every line written (with its time), under the log's lock: the crash
  // handler keeps the last ones for its dump. Set once at start-up.
  static void SetLineObserver(void (*observer)(std::string_view line));

 private:
  int WriteLine(std::string_view utf8);

  std::string directory_;
  std::string currentPath_;
  std::u16string name_;
  std::FILE* file_ = nullptr;
  std::int32_t linesSinceFlush_ = 0;
  std::atomic<bool> enabled_{false};
  Clock clock_;
  std::mutex mutex_;

  std::mutex windowMutex_;
  platform::EventLoop* loop_ = nullptr;
  platform::WindowId mainWindow_ = platform::kNoWindow;
};

// Shortcuts to the installed run log; nothing when none is installed.
void Log(std::u16string_view text);
void Log(std::string_view utf8);
void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportError(std::u16string text, int code);

}  // namespace app

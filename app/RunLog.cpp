#include "app/RunLog.h"

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <vector>

#include "app/Messages.h"
#include "bridge/Bridge.h"
#include "platform/EventLoop.h"

namespace app {
namespace {

std::atomic<RunLog*> gInstalled{nullptr};

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string Format(const std::tm& time, const char* format) {
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, format, &time);
  return std::string(buffer, n);
}

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

}  // namespace

RunLog::RunLog(std::u16string name) : name_(std::move(name)), clock_(LocalNow) {}

RunLog::RunLog(const std::string& programDir, std::u16string name) : RunLog(std::move(name)) {
  SetDirectory(programDir);
}

RunLog::~RunLog() {
  if (Installed() == this) Install(nullptr);
  Close();
}

void RunLog::SetDirectory(const std::string& programDir) {
  std::lock_guard lock(mutex_);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  currentPath_.clear();
  linesSinceFlush_ = 0;
  std::string dir = programDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  directory_ = dir + "log/";
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
}

void RunLog::SetClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : Clock(LocalNow);
}

void RunLog::SetMainWindow(platform::EventLoop* loop, platform::WindowId mainWindow) {
  std::lock_guard lock(windowMutex_);
  loop_ = loop;
  mainWindow_ = mainWindow;
}

int RunLog::Write(std::u16string_view text) { return WriteLine(bridge::Utf16ToUtf8(text)); }

int RunLog::Write(std::string_view utf8) { return WriteLine(utf8); }

namespace {
std::atomic<void (*)(std::string_view)> lineObserver{nullptr};
}  // namespace

void RunLog::SetLineObserver(void (*observer)(std::string_view line)) { lineObserver = observer; }

int RunLog::WriteLine(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (directory_.empty()) return -1;
  const std::tm now = clock_();
  const std::string path = directory_ + Format(now, "%Y-%m-%d-%H") + "-" + bridge::Utf16ToUtf8(name_) + ".log";
  if (path != currentPath_) {
    if (file_) {
      std::fflush(file_);
      std::fclose(file_);
    }
    // An earlier run's file of the same hour is emptied.
    file_ = std::fopen(path.c_str(), "w+b");
    linesSinceFlush_ = 0;
    // Remember the name only once the file is open, so the next line tries again.
    currentPath_ = file_ ? path : std::string();
  }
  if (file_ == nullptr) return -1;

  std::string line = Format(now, "%Y-%m-%d %H:%M:%S");
  line += ": ";
  line.append(text);
  if (auto* observer = lineObserver.load()) observer(line);
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) return -1;
  if (++linesSinceFlush_ % 100 == 0) {
    std::fflush(file_);
    linesSinceFlush_ = 0;
  }
  return 0;
}

void RunLog::Log(std::u16string_view text) {
  if (enabled_) Write(text);
}

void RunLog::Log(std::string_view utf8) {
  if (enabled_) Write(utf8);
}

void RunLog::LogFormat(const char* format, ...) {
  if (!enabled_) return;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Write(std::string_view(text));
}

void RunLog::Flush() {
  std::lock_guard lock(mutex_);
  if (file_) std::fflush(file_);
}

void RunLog::Close() {
  std::lock_guard lock(mutex_);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  currentPath_.clear();
  linesSinceFlush_ = 0;
}

void RunLog::ReportError(std::u16string text, int code) {
  platform::EventLoop* loop;
  platform::WindowId window;
  {
    std::lock_guard lock(windowMutex_);
    loop = loop_;
    window = mainWindow_;
  }
  if (loop == nullptr || window == platform::kNoWindow) return;
  LogFormat("发生错误: %d - %s \n", code, bridge::Utf16ToUtf8(text).c_str());

  platform::Message loaded;
  loaded.id = MSG_BOOK_LOADED;
  loaded.wparam = code;
  loop->Send(window, std::move(loaded));

  platform::Message error;
  error.id = MSG_SHOW_ERROR;
  error.lparam = code;
  error.payload = std::make_unique<TextPayload>(std::move(text));
  loop->Send(window, std::move(error));
}

void RunLog::Install(RunLog* log) { gInstalled.store(log); }

RunLog* RunLog::Installed() { return gInstalled.load(); }

void Log(std::u16string_view text) {
  if (RunLog* log = RunLog::Installed()) log->Log(text);
}

void Log(std::string_view utf8) {
  if (RunLog* log = RunLog::Installed()) log->Log(utf8);
}

void LogFormat(const char* format, ...) {
  RunLog* log = RunLog::Installed();
  if (log == nullptr || !log->enabled()) return;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  log->Write(std::string_view(text));
}

void ReportError(std::u16string text, int code) {
  if (RunLog* log = RunLog::Installed()) log->ReportError(std::move(text), code);
}

}  // namespace app

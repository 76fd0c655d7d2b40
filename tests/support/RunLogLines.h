// The run log a test lends its parts through app::AppServices, read back: logging on,
// a fixed clock, the file in a temporary folder of its own (so it never shows among
// the files a test checks). And the error reports as the main window receives them
// (app::MSG_SHOW_ERROR, which app::ReportError sends).
//
// Header only: the support library links neither app/ nor platform/, the tests that
// use this do.
#pragma once

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/Messages.h"
#include "app/RunLog.h"
#include "bridge/Bridge.h"
#include "platform/EventLoop.h"
#include "support/Sandbox.h"

namespace testsupport {

class RunLogLines {
 public:
  RunLogLines() : log(folder.str() + "/", u"debug") {
    log.SetEnabled(true);
    log.SetClock([] {
      std::tm t{};
      t.tm_year = 2010 - 1900;
      t.tm_mday = 1;
      return t;
    });
  }
  ~RunLogLines() { log.SetMainWindow(nullptr, platform::kNoWindow); }
  RunLogLines(const RunLogLines&) = delete;
  RunLogLines& operator=(const RunLogLines&) = delete;

  // The lines written since the last Clear, each with its "\n", without its time.
  std::vector<std::string> Lines() {
    std::vector<std::string> all = All();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, all.size())));
    return all;
  }
  void Clear() { skip_ = All().size(); }

  TempDir folder;  // before the log, which makes its folder in it
  app::RunLog log;

 private:
  std::vector<std::string> All() {
    log.Flush();
    std::vector<std::string> lines;
    const std::filesystem::path file = folder / "log" / "2010-01-01-00-debug.log";
    if (!std::filesystem::exists(file)) return lines;
    const std::string text = ReadFile(file);
    constexpr std::size_t kTime = sizeof("2010-01-01 00:00:00: ") - 1;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::size_t from = std::min(at + kTime, end);
      lines.push_back(text.substr(from, end - from));
      at = end;
    }
    return lines;
  }

  std::size_t skip_ = 0;
};

// An error report the main window received, as the message box shows it.
struct ReportedError {
  std::u16string text;
  int code = 0;
  std::string Utf8() const { return bridge::Utf16ToUtf8(text); }
};

// The report a message carries; nothing for any other message.
inline std::optional<ReportedError> ErrorReportOf(const platform::Message& msg) {
  if (msg.id != app::MSG_SHOW_ERROR) return std::nullopt;
  auto* text = dynamic_cast<const app::TextPayload*>(msg.payload.get());
  if (!text) return std::nullopt;
  return ReportedError{text->text, static_cast<int>(msg.lparam)};
}

}  // namespace testsupport

/*
 * Answers folder lookups and forwards errors and log lines, with fallbacks for unset parts:
 * without settings the book path is empty, and without a log messages are dropped.
 */
#include "app/AppServices.h"

#include "app/RunLog.h"
#include "app/Settings.h"

namespace app {

std::string AppServices::BookDirectory() const { return settings ? settings->bookpath : std::string(); }

std::string AppServices::DataDirectory() const { return dataDir.empty() ? programDir : dataDir; }

void ReportError(const AppServices& services, std::u16string text, int code) {
  if (services.log) services.log->ReportError(std::move(text), code);
}

void Log(const AppServices& services, std::string_view line) {
  if (services.log) services.log->Log(line);
}

}  // namespace app

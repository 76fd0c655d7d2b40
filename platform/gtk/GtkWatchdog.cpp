// The main-loop watchdog of the gtk backend (see LoopWatchdog in GtkBackend.h).
#include <time.h>

#include "platform/gtk/GtkBackend.h"

namespace platform::gtk {

namespace {

constexpr unsigned kBeatMs = 10;

// The running watchdog; tasks report to it. User-interface thread only.
LoopWatchdog* g_watchdog = nullptr;

}  // namespace

std::int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

LoopWatchdog::~LoopWatchdog() {
  if (source_) g_source_remove(source_);
  if (g_watchdog == this) g_watchdog = nullptr;
}

void LoopWatchdog::Start(unsigned thresholdMs, Backend::DiagnosticReport report) {
  if (source_) return;
  thresholdMs_ = thresholdMs;
  report_ = std::move(report);
  lastBeat_ = MonotonicMs();
  g_watchdog = this;
  // Above the default priority, so a beat is never kept waiting by posted tasks or
  // redraws, only by whatever blocks the thread.
  source_ = g_timeout_add_full(G_PRIORITY_HIGH, kBeatMs, OnBeat, this, nullptr);
  Report("watchdog on, threshold " + std::to_string(thresholdMs_) + " ms");
}

void LoopWatchdog::Report(const std::string& line) {
  if (report_) report_(line + " t=" + std::to_string(MonotonicMs()));
}

void LoopWatchdog::TaskRan(const char* name, std::int64_t ms) {
  LoopWatchdog* w = g_watchdog;
  if (!w || ms < w->slowestMs_) return;
  w->slowestMs_ = ms;
  w->slowestTask_ = name ? name : "task";
}

gboolean LoopWatchdog::OnBeat(gpointer data) {
  auto* self = static_cast<LoopWatchdog*>(data);
  const std::int64_t now = MonotonicMs();
  const std::int64_t stall = now - self->lastBeat_ - kBeatMs;
  if (stall > static_cast<std::int64_t>(self->thresholdMs_)) {
    std::string line = "main loop stalled " + std::to_string(stall) + " ms";
    if (self->slowestMs_ > 0)
      line += " (slowest task " + self->slowestTask_ + " " + std::to_string(self->slowestMs_) + " ms)";
    self->Report(line);
  }
  self->slowestMs_ = 0;
  self->slowestTask_.clear();
  self->lastBeat_ = now;
  return G_SOURCE_CONTINUE;
}

}  // namespace platform::gtk

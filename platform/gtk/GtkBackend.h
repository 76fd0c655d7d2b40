// The gtk backend: GTK 3 windows, WebKitGTK views for movies and store pages, GTK
// dialogs, the tray icon. Everything here runs on the thread that created the
// backend (the user-interface thread), except GtkEventLoop::PostTask.
//
// This header is private to platform/gtk/; it is the only one that may name GTK or
// WebKit types.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Backend.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace platform::gtk {

// UTF-16 <-> UTF-8 for GTK's strings. Unpaired surrogates and invalid bytes become
// U+FFFD, so a GTK call never sees invalid UTF-8.
std::string ToUtf8(const std::u16string& text);
std::u16string ToUtf16(const char* text);

// The GLib main context as the EventLoop's four primitives.
class GtkEventLoop final : public EventLoop {
 public:
  GtkEventLoop();
  ~GtkEventLoop() override;

  void PostTask(const char* name, std::function<void()> task) override;
  bool IsUiThread() const override;
  void RunUntil(const std::function<bool()>& done) override;

 protected:
  std::uint64_t AddRepeating(unsigned ms, std::function<void()> fn) override;
  void CancelRepeating(std::uint64_t handle) override;

 private:
  std::thread::id uiThread_;
  // Cleared when the loop goes; tasks still queued in the main context then do nothing.
  std::shared_ptr<std::atomic<bool>> alive_;
  std::map<std::uint64_t, guint> repeating_;  // our handle -> GLib source id
  std::uint64_t nextRepeating_ = 1;
};

// Milliseconds on the monotonic clock (the clock bench scripts read too).
std::int64_t MonotonicMs();

// The main-loop watchdog: a high-priority beat every few milliseconds; a beat that
// comes late by more than the threshold is a stall. Posted tasks tell it their names
// and times, so a stall line names the slowest task that ran in it.
class LoopWatchdog {
 public:
  LoopWatchdog() = default;
  ~LoopWatchdog();
  void Start(unsigned thresholdMs, Backend::DiagnosticReport report);
  bool On() const { return source_ != 0; }
  void Report(const std::string& line);
  // Posted tasks around their run (user-interface thread).
  static void TaskRan(const char* name, std::int64_t ms);

 private:
  static gboolean OnBeat(gpointer data);
  unsigned thresholdMs_ = 50;
  Backend::DiagnosticReport report_;
  guint source_ = 0;
  std::int64_t lastBeat_ = 0;
  std::string slowestTask_;
  std::int64_t slowestMs_ = 0;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  EventLoop& Loop() override { return loop_; }
  Dialogs& Dialog() override { return *dialogs_; }
  Shell& Desktop() override { return *shell_; }
  std::unique_ptr<Window> CreateHostWindow(const WindowSpec& spec, WindowDelegate* delegate) override;
  // The single-instance socket carries copy-data on this desktop, not the backend.
  void SetCopyDataHandler(CopyDataHandler) override {}
  void NotifyReady() override {}
  void NotifyExit(int) override {}
  DesktopWindows* Windows() override;  // GtkDesktopWindows.cpp

  // The GTK window of a living host window, or null (dialog and menu owners).
  GtkWindow* NativeWindow(WindowId id) const;
  // Host windows enter themselves here for the life of their GTK window.
  void Register(WindowId id, GtkWindow* window) { windows_[id] = window; }
  void Forget(WindowId id) {
    windows_.erase(id);
    overlays_.erase(id);
  }
  // The overlay over a host window's content, where its child views go.
  void RegisterOverlay(WindowId id, GtkOverlay* overlay) { overlays_[id] = overlay; }
  GtkOverlay* Overlay(WindowId id) const;

  // The one web context of the program's views (movies and store pages), made on first use.
  WebKitWebContext* WebContext();

  // Web views of a group share one web process: the movie views, and the store views.
  enum class ViewGroup { kMovie, kStore };
  // A living view of the group for a new one to be related to, or null.
  GtkWidget* GroupView(ViewGroup group) const;
  // Keeps the view as a member of its group until it is destroyed.
  void AddGroupView(ViewGroup group, GtkWidget* view);

  void PrepareWindows() override;
  void StartWatchdog(unsigned thresholdMs, DiagnosticReport report) override {
    watchdog_.Start(thresholdMs, std::move(report));
  }
  // A diagnostic line when the watchdog runs (windows report mapping and calls here).
  bool Diagnosing() const { return watchdog_.On(); }
  void Diagnose(const std::string& line) { watchdog_.Report(line); }

 private:
  GtkEventLoop loop_;
  LoopWatchdog watchdog_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<Shell> shell_;
  std::map<WindowId, GtkWindow*> windows_;
  std::map<WindowId, GtkOverlay*> overlays_;
  std::vector<GtkWidget*> groupViews_[2];
  WebKitWebContext* webContext_ = nullptr;
  WindowId nextWindow_ = 1;
  std::unique_ptr<DesktopWindows> desktopWindows_;
};

std::unique_ptr<Dialogs> CreateGtkDialogs(GtkBackend& backend);
std::unique_ptr<Shell> CreateGtkShell(GtkBackend& backend);
// A notice window's hints (GtkPopup.cpp), set before it is first shown.
void ApplyPopupHints(GtkWindow* window);
std::unique_ptr<Window> CreateGtkWindow(GtkBackend& backend, WindowId id, const WindowSpec& spec,
                                        WindowDelegate* delegate);
// A view inside the window spec.parent (GtkWebView.h); null when that window has no overlay.
std::unique_ptr<Window> CreateGtkChildWindow(GtkBackend& backend, WindowId id, const WindowSpec& spec,
                                             WindowDelegate* delegate);

}  // namespace platform::gtk

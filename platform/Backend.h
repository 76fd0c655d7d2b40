// The whole platform layer as one object: the program picks the headless or the gtk
// backend at start and reaches every platform service through it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/DesktopWindows.h"
#include "platform/Dialogs.h"
#include "platform/EventLoop.h"
#include "platform/MovieControl.h"
#include "platform/Shell.h"
#include "platform/WebView.h"
#include "platform/Window.h"

namespace platform {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual EventLoop& Loop() = 0;
  virtual Dialogs& Dialog() = 0;
  virtual Shell& Desktop() = 0;

  // User-interface thread. Creates a hidden window; the delegate receives its input
  // and messages and must outlive the window.
  virtual std::unique_ptr<Window> CreateHostWindow(const WindowSpec& spec, WindowDelegate* delegate) = 0;

  // Copy-data messages that arrive through the backend itself (the automation
  // channel) go to this handler; its result is answered to the sender.
  using CopyDataHandler = std::function<std::intptr_t(int tag, const std::string& data)>;
  virtual void SetCopyDataHandler(CopyDataHandler handler) = 0;

  // A copy-data message reached the main window (automation: {"ev":"copydata"}).
  virtual void NotifyCopyData(int /*tag*/, const std::string& /*data*/) {}
  // The main window is initialised (automation: {"ev":"ready"}).
  virtual void NotifyReady() = 0;
  // The program is about to exit with this code (automation: {"ev":"exit"}).
  virtual void NotifyExit(int code) = 0;
  // False when nothing but our own windows can be shown (the headless backend): a
  // plug-in then opens its document without a window and the program stands in.
  virtual bool HasDisplay() const { return true; }

  // Diagnostics, off until started: every stall of the user-interface thread's loop
  // longer than thresholdMs is reported (with the slowest task that ran in it), and so
  // are the moments a main window is first mapped and a movie call has run. Each line
  // carries "t=<ms>" on the monotonic clock. `report` runs on the user-interface thread.
  // Backends without a loop of their own ignore it.
  using DiagnosticReport = std::function<void(const std::string& line)>;
  virtual void StartWatchdog(unsigned thresholdMs, DiagnosticReport report) {
    (void)thresholdMs;
    (void)report;
  }
  // Sets up ahead of the first host window what making it would otherwise do at once
  // (the toolkit's styles, the web engine's start), each part in a loop iteration of its
  // own, so no single iteration of the start-up holds the thread long. Runs the loop
  // until that is done; a backend with nothing to set up returns at once.
  virtual void PrepareWindows() {}
  // Other programs' windows, or null where none can be seen (headless, no X11).
  virtual DesktopWindows* Windows() { return nullptr; }
};

struct HeadlessOptions {
  // Automation channel: "-" for standard input and output, a Unix socket path, or
  // empty for none (tests drive the backend directly).
  std::string automation;
};

std::unique_ptr<Backend> CreateHeadlessBackend(const HeadlessOptions& options);
// Returns null when no display can be opened.
std::unique_ptr<Backend> CreateGtkBackend(int* argc, char*** argv);

}  // namespace platform

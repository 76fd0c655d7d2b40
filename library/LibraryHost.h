// What the library views need from the window that shows them (the main window in the
// program, a recording fake in tests).
//
// Threads: every call comes from the user-interface thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/AppServices.h"
#include "app/Settings.h"
#include "platform/Types.h"

struct LibraryHost {
  virtual ~LibraryHost() = default;

  // Sends one call to the movie: `payloadUtf8` becomes its single argument, escaped
  // as a whole first when `escape` is true (converted to UTF-16, wrapped with
  // BuildCall, delivered). The view does not keep the payload after the call.
  virtual void Deliver(std::u16string_view callback, std::string_view payloadUtf8, bool escape) = 0;

  // The path (UTF-8) of the book open in the reader window; empty when none.
  virtual std::string CurrentBookPath() = 0;

  // The error report: a log line, then the error shown as "<text> : <code>".
  virtual void ReportError(std::u16string text, int code) = 0;

  // A line for the run log (written only with the debug switch).
  virtual void Log(std::string_view line) { (void)line; }

  // The window that owns the library's dialogs (the re-import prompt, the choosers).
  virtual platform::WindowId MainWindowId() { return platform::kNoWindow; }

  // The shared services; the book directory comes from them.
  virtual const app::AppServices& Services() = 0;
  // The book directory (UTF-8, ends with '/'); empty without settings.
  std::string BookDirectory() {
    const auto* settings = Services().settings;
    return settings ? settings->bookpath : std::string();
  }

  // Hides the store page windows (the library's pages show the movie's own page).
  virtual void HideWebWindows() {}

  // The download list lives in the download manager; the host builds and sends its
  // payload (callback `downloadResult`).
  virtual void SendDownloadList() {}

  // Imports book files (UTF-8 paths) as the import command does with a chosen file
  // (the removable-drives page's import, already checked against the list it showed).
  virtual void ImportFiles(const std::vector<std::string>& paths) { (void)paths; }
};

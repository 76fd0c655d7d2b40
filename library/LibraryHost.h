// What the library views need the window that shows them to do (the main window in
// the program, a recording fake in tests). The shared services, the error report and
// the run log among them, come from app::AppServices.
//
// Threads: every call comes from the user-interface thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Types.h"

namespace library {

struct LibraryHost {
  virtual ~LibraryHost() = default;

  // Sends one call to the movie: `payloadUtf8` becomes its single argument, escaped
  // as a whole first when `escape` is true (converted to UTF-16, wrapped with
  // BuildCall, delivered). The view does not keep the payload after the call.
  virtual void Deliver(std::u16string_view callback, std::string_view payloadUtf8, bool escape) = 0;

  // A call the library thread built whole (UTF-8), handed to the movie as it is.
  // Only hosts that give the views a library thread get these.
  virtual void DeliverCallUtf8(std::string call) { (void)call; }

  // The path (UTF-8) of the book open in the reader window; empty when none.
  virtual std::string CurrentBookPath() = 0;

  // The window that owns the library's dialogs (the re-import prompt, the choosers).
  virtual platform::WindowId MainWindowId() { return platform::kNoWindow; }

  // Hides the store page windows (the library's pages show the movie's own page).
  virtual void HideWebWindows() {}

  // The download list lives in the download manager; the host builds and sends its
  // payload (callback `downloadResult`).
  virtual void SendDownloadList() {}

  // Imports book files (UTF-8 paths) as the import command does with a chosen file
  // (the removable-drives page's import, already checked against the list it showed).
  virtual void ImportFiles(const std::vector<std::string>& paths) { (void)paths; }
};

}  // namespace library

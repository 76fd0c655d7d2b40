// What the download manager and the store hand-off need the main window itself to do
// (the main window in the program, a recording fake in tests). The shared services
// come from app::AppServices, the notices and the store's windows from
// app::AuxiliaryWindows.
//
// Threads: every call comes from the user-interface thread. The download workers
// never call the host; they post to the window that MainWindowId() named when they
// were started.
#pragma once

#include <string>
#include <string_view>

#include "platform/Types.h"

namespace download {

// The account state a store page reports with `userinfo`.
struct StoreUserInfo {
  std::string login;  // "0" signed out; "2" remember everything, "1" no automatic login
  std::string acc;
  std::string pwd;  // empty when absent
  std::string nick;
};

struct DownloadHost {
  virtual ~DownloadHost() = default;

  // Sends one call to the main movie: `payloadUtf8` becomes its single argument,
  // escaped as a whole first when `escape` is true.
  virtual void Deliver(std::u16string_view callback, std::string_view payloadUtf8, bool escape) = 0;

  // The main window, which receives 0x8D1-0x8D3.
  virtual platform::WindowId MainWindowId() = 0;

  // Hides the store page windows (toDownLoad shows the movie's own page).
  virtual void HideWebWindows() {}
  // Reloads the main store page window after a book was registered.
  virtual void ReloadStorePage() {}
  // The account state reported by a store page (login and acc are present). The
  // account module saves it, writes the settings and answers the movie.
  virtual void OnStoreUserInfo(const StoreUserInfo& info) { (void)info; }
};

}  // namespace download

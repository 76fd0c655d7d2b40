// What the download manager and the store hand-off need from the main window (the
// main window in the program, a recording fake in tests).
//
// Threads: every call comes from the user-interface thread. The download workers
// never call the host; they post to the window that MainWindowId() named when they
// were started.
#pragma once

#include <string>
#include <string_view>

#include "app/AppServices.h"
#include "app/Settings.h"
#include "platform/Backend.h"

class LibraryViews;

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

  // The shared services; the four readers below take what they give from them.
  virtual const app::AppServices& Services() = 0;
  // The loop the workers post to.
  platform::EventLoop& Loop() { return Services().backend->Loop(); }
  // The library; null when the database could not be opened.
  LibraryDb* Library() { return Services().library; }
  // The user settings (bookpath ends with '/', maxcondown, savepwd ...).
  app::Settings& Settings() { return *Services().settings; }
  // The program folder (ends with '/'): book.dat lies in it, the download address file
  // is conf/activex.cfg below it.
  std::string ProgramDirectory() { return Services().programDir; }
  // Where the user's files live (the download list): the program folder, or the
  // user's data folder when that one cannot be written.
  std::string DataDirectory() { return Services().dataDir.empty() ? Services().programDir : Services().dataDir; }

  // The main window, which receives 0x8D1-0x8D3.
  virtual platform::WindowId MainWindowId() = 0;
  // The library views; null when the database could not be opened.
  virtual LibraryViews* Views() = 0;

  // The error report: a log line, then the message box "<text> : <code>".
  virtual void ReportError(std::u16string text, int code) = 0;
  // A line for the run log (written only with the debug switch); UTF-8.
  virtual void Log(std::string_view line) = 0;

  // The sliding notice in the screen corner.
  virtual void ShowPrompt(const std::u16string& text) { (void)text; }
  // Hides the store page windows (toDownLoad shows the movie's own page).
  virtual void HideWebWindows() {}
  // Reloads the main store page window after a book was registered.
  virtual void ReloadStorePage() {}
  // The trial-reading and store-search dialogs: 0 when created, else -1.
  virtual int OpenTrialReading(const std::string& id, const std::string& url) {
    (void)id;
    (void)url;
    return -1;
  }
  virtual int OpenSearchWindow(const std::string& k, const std::string& v, const std::string& bid,
                               const std::string& host, const std::string& key) {
    (void)k;
    (void)v;
    (void)bid;
    (void)host;
    (void)key;
    return -1;
  }
  // The account state reported by a store page (login and acc are present). The
  // account module saves it, writes the settings and answers the movie.
  virtual void OnStoreUserInfo(const StoreUserInfo& info) { (void)info; }
};

}  // namespace download

// What the start-up object owns and lends every subsystem: the shared services of the
// running program. The start-up object fills it once; everything in it outlives the
// main window and the subsystems it holds. A new shared service joins here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Types of higher layers are only named here, so this header stays below them.
namespace library {
class LibraryDb;
}
namespace reader {
class PageServer;
}
namespace platform {
class Backend;
}
namespace lxb {
struct ReflowRequest;
struct ReflowResult;
struct TextSize;
struct MarkPlace;
}  // namespace lxb

namespace app {

struct Settings;
class StoreFeedback;
struct ServerUrls;
struct ResourceIndex;
class RunLog;

struct AppServices {
  platform::Backend* backend = nullptr;
  Settings* settings = nullptr;
  const ServerUrls* urls = nullptr;
  const ResourceIndex* resources = nullptr;
  RunLog* log = nullptr;
  library::LibraryDb* library = nullptr;     // null when the database could not be opened
  reader::PageServer* pageServer = nullptr;  // null when the page service did not start
  StoreFeedback* feedback = nullptr;         // null: the windows offer no feedback commands
  std::string programDir;                    // ends with '/'
  // The user's data (Lexora.db, books/, log/, book.dat), ending with '/': the program
  // folder when it can be written, else $XDG_DATA_HOME/Lexora/. Empty: programDir.
  std::string dataDir;
  std::string settingsPath;  // conf/main.cfg
  std::string executablePath;
  std::string secretKeyFile;  // empty: the per-user default
  // The library's commands and lists run on a thread of their own (the program sets
  // it; tests that drive the main window step by step leave it off).
  bool libraryThread = false;
  bool openAtStart = false;
  std::string startFile;
  // Set by the reader when the document plug-in failed; start-up restarts the program.
  bool* restartRequested = nullptr;
  // Turns a reader's own file (plain text, EPUB) into a paged book on import: writes
  // <bookFolder>/<resid>.lxb and its swfbook.xml, creating bookFolder and writing nothing
  // outside it. Returns an empty text on success, else a message for the user (and
  // leaves no bookFolder behind); on success `note` (when given) takes what the user
  // should still be told (the character set it had to guess), or nothing. Empty when the
  // program has no converter. `going`, when given, is told the share done (0 to 1) now
  // and then; false stops the conversion, which then writes nothing and returns a message.
  std::function<std::string(const std::string& sourcePath, const std::string& bookFolder, const std::string& resid,
                            std::string* note, const std::function<bool(double done)>& going)>
      convertOwnFile;
  // Lays a converted book out again at another text size and rewrites it
  // (convert::ReflowBook, bookfile/lxb/Reflow.h): any thread, one book at a time;
  // `going` is told the share done, false stops it and leaves the book as it was. Empty
  // when the program has no converter.
  std::function<lxb::ReflowResult(const lxb::ReflowRequest& request, const std::function<bool(double done)>& going)>
      reflowBook;
  // Marks of a converted book placed by their anchors in one of its layouts, or anchored
  // from their places, without writing anything (convert::PlaceMarks): any thread; 0 or
  // -1. The sync uses it. Empty when the program has no converter.
  std::function<int(const std::string& bookPath, const lxb::TextSize& layout, std::vector<lxb::MarkPlace>& marks)>
      placeMarks;
  // The same for a plain-text file read in the set `encoding` names (one of
  // textReadings'), for a book converted again in the set the user chose.
  std::function<std::string(const std::string& sourcePath, const std::string& bookFolder, const std::string& resid,
                            const std::string& encoding, std::string* note,
                            const std::function<bool(double done)>& going)>
      convertOwnFileInEncoding;
  // The sets a plain-text file reads cleanly in, the one the converter takes by itself
  // first, each with the text's opening words read in it (UTF-8); empty when none or
  // without a converter.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string& path)> textReadings;
  // The update check of the tray's update item and of `updateSet` (user-interface
  // thread). Empty when the program has no update checker.
  std::function<void()> checkForUpdates;

  // The book folder (the settings' bookpath, ending with '/'); empty without settings.
  std::string BookDirectory() const;
  // Where the user's files live: dataDir, or programDir when that is empty.
  std::string DataDirectory() const;
};

// The error report every part gives: the run log's ReportError (the line
// "发生错误: <code> - <text> \n", then the main window's message box "<text> : <code>").
// Nothing without a run log. Any thread.
void ReportError(const AppServices& services, std::u16string text, int code);
// A line (UTF-8) for the run log, written only with the debug switch; nothing without
// a run log. Any thread.
void Log(const AppServices& services, std::string_view line);

}  // namespace app

// One sync of the reading state: the library's books against their files on the
// WebDAV server.
//
// A book is one unit. Its file is read only when the listing shows another ETag than
// the one last seen, and written only when the merge changed it (so a sync where
// nothing changed is one request, and each changed book costs one or two). The order
// inside a book: the server's file is written first (PUT with If-Match under the
// folder lock), then the library changes in one transaction, then the sync database
// keeps the new base. Cut off anywhere, nothing is lost: before the PUT neither side
// changed; after it the server holds the merge of both sides while this library still
// holds its own rows, which the next sync finds again as its changes and merges to
// the same result (records new on both sides with the same content are one record,
// so nothing doubles). A failed request stops the sync (offline is normal); a file
// the server answers with garbage is skipped with an error and changes nothing.
//
// A converted book is laid out at each machine's own text size. Its marks and last-read
// page go out with their anchors (the library's where they hold, else made from the
// rows' places and kept in the library), and those of another layout are placed here
// by them, their anchors kept so that a change of size here moves them too.
//
// Threads: runs on the sync worker with connections of its own; the callbacks are
// called there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "bookfile/lxb/Reflow.h"
#include "sync/WebDav.h"

namespace readingsync {

struct SyncJob {
  DavSettings dav;
  std::string libraryFile;  // absolute path of Lexora.db
  std::string stateFile;    // sync.db
  // Books the sync leaves for later (the one open in the reader, whose window holds
  // its own copy of the marks).
  std::function<bool(const std::string& path)> skipBook;
  std::function<void(int done, int total)> progress;
  // Called after a book's file was written ("written") and after its library changes
  // were committed ("applied"); tests stop the process there.
  std::function<void(const char* step, const std::string& key)> onStep;
  std::function<void(const std::string& line)> log;
  std::function<std::int64_t()> clock;  // ms since 1970; empty: the system clock
  // A converted book's marks placed in one of its layouts by their anchors, or anchored
  // from their places (app::AppServices::placeMarks); empty: marks go and come by page
  // and place alone.
  std::function<int(const std::string& bookPath, const lxb::TextSize& layout, std::vector<lxb::MarkPlace>& marks)>
      placeMarks;
};

struct SyncOutcome {
  bool ok = false;
  std::string error;  // the first failure, for the user
  int books = 0;      // books whose state was synced (every book with a key)
  int written = 0;    // files written to the server
  int applied = 0;    // books whose library rows changed
  int waiting = 0;    // files on the server for books this library does not hold
  int conflicts = 0;  // records both sides had changed
  int requests = 0;
};

SyncOutcome RunSync(const SyncJob& job);

}  // namespace readingsync

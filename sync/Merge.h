// Merging one book's reading state: the last state both sides agreed on (the base,
// from the sync database), what this machine's library holds now, and the server's
// file.
//
// A record changed on one side only takes that side's version. Changed on both, the
// later change wins; when both are notes with different texts (or a note's edit lost
// to a later deletion), the losing text is kept as a note of its own on the same page,
// marked kConflictMark, so no one's words go away silently; for the other kinds the
// loser is reported in `conflicts` (the run log names it). A record the server's
// file no longer holds, that the base had, was deleted there long ago (its tombstone
// expired). A record new on both sides with the same content (a bookmark on the same
// page, the same note text on the same page) is one record.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bookfile/lxb/Reflow.h"
#include "library/LibraryDb.h"
#include "sync/SyncFile.h"

namespace readingsync {

inline constexpr const char* kConflictMark = "【冲突副本】";

// One book's synced rows in the library.
struct LocalBook {
  std::uint32_t id = 0;
  std::string key;
  std::string path;
  std::string title;
  std::vector<std::uint32_t> labels;  // pages
  std::vector<library::RemarkRecord> remarks;
  std::vector<library::LineRecord> lines;
  std::uint32_t curpage = 0;
  std::string categoryName;
  std::uint8_t discard = 0;
  // A converted book's layout here, "size,spacing,margins", the one its rows' pages and
  // places belong to; empty for a book of one layout.
  std::string layout;
  // The rows' anchors (Record::anchor's text) by RowKey; the position's is "position|book".
  std::map<std::string, std::string> anchors;
  // The anchors as the library holds them, sorted.
  std::vector<library::SyncAnchor> storedAnchors;
};

// "<kind>|<at>": a row of the library, as records name it.
std::string RowKey(Kind kind, const std::string& at);
// Anchors in the one order LocalBook::storedAnchors and the changes keep.
void SortAnchors(std::vector<library::SyncAnchor>& anchors);

using NewId = std::function<std::string()>;

// A random record id (16 hexadecimal digits).
std::string RandomRecordId();

// The library's rows as records, each with its local row in `at`: a row the base
// holds (by `at`) keeps the base's id, and its time when unchanged; a changed or new
// row gets `now`; a base record whose row is gone becomes a deletion at `now`.
std::vector<Record> LocalRecords(const BookFile& base, const LocalBook& local, std::int64_t now, const NewId& newId);

struct MergeResult {
  BookFile merged;                     // with `at` for the records that have a local row
  bool writeRemote = false;            // the server's file must be replaced
  bool changeLocal = false;            // the library must change
  std::vector<std::string> conflicts;  // "<kind> <id>: kept the later change" lines
};

// `remote` null: the server's file is the base's (its ETag has not changed). Records
// in the result that have no local row get none here (ChangesForLibrary assigns it).
MergeResult Merge(const BookFile& base, const std::vector<Record>& local, const BookFile* remote, std::int64_t now,
                  const NewId& newId);

// Deletions older than kTombstoneDays at `now` go.
void DropOldTombstones(BookFile& file, std::int64_t now);

// Places anchored marks in this machine's layout (lxb::MarkPlace::anchored); false when
// it cannot.
using PlaceFn = std::function<bool(std::vector<lxb::MarkPlace>& marks)>;
// The merged records whose page and place belong to another layout of the book than
// local.layout, by id, with this layout's page and place (from `place` by their anchors,
// or the row's own when the row here stands on the same anchor) and local.layout. A
// record `place` cannot place keeps its page.
std::map<std::string, Record> PlaceHere(const BookFile& merged, const LocalBook& local, const PlaceFn& place);

// What the library must do to hold `merged`, given its rows now; gives each merged
// record without a local row one (a free note or line number on its page) in `at`.
// `placed` (PlaceHere's) gives the records' places here. For a book with a layout, the
// anchors of its rows follow (setAnchors, when they differ from the stored ones).
library::SyncBookChanges ChangesForLibrary(BookFile& merged, const LocalBook& local,
                                           const std::map<std::string, Record>& placed = {});

// The file's records without `at`, canonical: equal texts mean equal states.
std::string Canonical(const BookFile& file);

}  // namespace readingsync

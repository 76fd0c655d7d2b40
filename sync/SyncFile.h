// The reading state of one book as it lies on the sync server: one file per book,
// named by what identifies the book on any machine (ReadingStateFileName), holding
// one element per record:
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <readingstate version="1" book="r1234" title="...">
//     <mark id="..." time="..." page="5" anchor="1234" layout="20,1,1"/>   a bookmark
//     <note id="..." time="..." page="5" x="90" y="6" text="..." anchor="" layout=""/>
//     <line id="..." time="..." page="5" x="" y="" width="" style="" color="" anchor="1300,12" layout=""/>
//     <position id="position" time="..." page="12" anchor="" layout=""/>   the last-read page
//     <category id="category" time="..." name="..."/>                  empty: none
//     <bin id="bin" time="..." value="0|1"/>                           the recycle-bin flag
//     <gone id="..." kind="note" time="..."/>                          a deleted record
//   </readingstate>
//
// Every record has an id (random for bookmarks, notes and lines; fixed for the three
// book-wide ones) and the time of its last change (milliseconds since 1970, UTC).
// A converted book is laid out at each machine's text size, so its page numbers differ
// between machines: `anchor` is where the mark's words lie in the book's text, the
// character offset (for a line ",length" after it, the characters it covers), and
// `layout` the text size, line spacing and margin steps ("size,spacing,margins") of the
// layout its page and place belong to. A machine of another layout places the mark by
// the anchor; one of the same layout takes its page and place. Both are empty for a
// store book; a file written without them (and an anchor without a layout) stands for
// page and place alone. A deletion stays as a `gone` record for kTombstoneDays. Texts
// are attribute values with every control character written as a character reference,
// so line breaks survive.
//
// The same form, with each record's `at` (the local row it stands for), is what the
// sync database keeps as the last state both sides agreed on; `at` never goes to
// the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace readingsync {

enum class Kind { kMark, kNote, kLine, kPosition, kCategory, kBin };

inline constexpr int kFormatVersion = 1;
inline constexpr int kTombstoneDays = 90;
// Limits of a file read from the server; more is refused as damaged.
inline constexpr std::size_t kMaxFileBytes = 8u << 20;
inline constexpr std::size_t kMaxRecords = 100000;
inline constexpr std::size_t kMaxTextBytes = 64u << 10;

struct Record {
  std::string id;
  Kind kind = Kind::kMark;
  std::int64_t time = 0;
  bool gone = false;
  std::uint32_t page = 0;  // marks, notes, lines, position
  std::int32_t x = 0;      // note position on the page
  std::int32_t y = 0;
  std::string text;                            // note text, category name
  std::string lx, ly, lwidth, lstyle, lcolor;  // a line as the reader sent it
  std::uint8_t value = 0;                      // bin
  std::string anchor;                          // "<offset>" or "<offset>,<length>"; empty: not known
  std::string layout;                          // "size,spacing,margins" of page and place, given with an anchor
  std::string at;                              // local row (base only): "<page>" or "<page>:<number>"

  // Same user-visible content (the kind's fields; not id, time, at). Where both have an
  // anchor and their layouts differ, the anchors stand for page and place.
  bool SameContent(const Record& other) const;
  // Same state: both gone, or both live with the same content.
  bool SameState(const Record& other) const;
};

struct BookFile {
  std::string book;             // the file's key: "r<resid>" or "f<fingerprint>"
  std::string title;            // for a person looking at the server; not merged
  std::vector<Record> records;  // sorted by id once written or merged
};

// "r<resid>" for a store book, "f<fingerprint>" for the reader's own; empty when the
// book has neither.
std::string BookKey(std::uint32_t resid, const std::string& md5sum);
// The file on the server: <key>.xml. KeyOfFileName gives the key back, or empty for a
// name that is not one of ours.
std::string ReadingStateFileName(const std::string& key);
std::string KeyOfFileName(std::string_view name);

const char* KindName(Kind kind);

// An anchor's text and reading it back (false for text that is none).
std::string AnchorText(std::uint64_t offset, std::uint64_t length);
bool ParseAnchor(std::string_view text, std::uint64_t& offset, std::uint64_t& length);

// The file text; `withLocalRows` writes `at` (the sync database's copy only). Records
// go out sorted by id.
std::string WriteBookFile(const BookFile& file, bool withLocalRows);
// Reads a file; false with `error` (a sentence for the user and the run log) for a
// text that is not a reading-state file of a version this program knows, is too
// large or holds a damaged record. `expectedKey`, when given, must match `book`. A
// record id given twice keeps the later change.
bool ReadBookFile(std::string_view text, const std::string& expectedKey, BookFile& out, std::string& error);

}  // namespace readingsync

// The LXB container of a paged book: a 19-byte header, a table of 18-byte entry
// records and numbered entries, all numbers little-endian and unsigned.
//
//   header  0  3  "LXB"
//           3  2  16-bit number, kept and not interpreted (the book-file version)
//           5  4  32-bit number, kept and not interpreted
//           9  8  64-bit number, kept and not interpreted
//          17  2  entry count N
//   table  N records at offset 19: id (2), offset of the stored block (8), its size (8)
//   stored block of an entry: 10 bytes that are skipped, then size - 10 bytes of data
//
// Entry 256 is the page index (PageIndex.h), entry 288 the content text document.
// Other ids are ignored; of two records with one id the first in the table counts.
//
// A container is used by one thread at a time (the load thread while loading, the
// user-interface thread afterwards).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace bookfile {
class BookFile;
}

namespace lxb {

inline constexpr uint16_t kPageIndexEntry = 256;
inline constexpr uint16_t kContentTextEntry = 288;
inline constexpr size_t kHeaderSize = 19;
inline constexpr size_t kRecordSize = 18;
inline constexpr size_t kEntrySkip = 10;

// Codes of the container operations.
inline constexpr int kErrGeneral = -1;  // no read callback, entry missing or unreadable
inline constexpr int kErrNoMemory = -2;
inline constexpr int kErrEndOfData = -3;  // a read callback delivered 0 bytes
inline constexpr int kErrNotContainer = -10;
inline constexpr int kErrShortTable = -11;

// The container's view of its source. `read` delivers up to n bytes at the current
// position and returns how many (advancing the position) or a negative code; `seek`
// sets the absolute position and returns it; `write` is never used to change a book.
// `size` is optional: the number of bytes the source holds, or negative when unknown;
// when known, no table or entry larger than the source is ever allocated.
struct LxbCallbacks {
  std::function<int64_t(void* buffer, uint32_t n)> read;
  std::function<int64_t(const void* buffer, uint32_t n)> write;
  std::function<int64_t(uint64_t position)> seek;
  std::function<int64_t()> size;
};

struct LxbHeader {
  uint16_t value16 = 0;
  uint32_t value32 = 0;
  uint64_t value64 = 0;
  uint16_t entryCount = 0;
};

struct LxbEntry {
  uint16_t id = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t dataLength = 0;  // size - 10 (wrapping); only the low 32 bits are read
  bool loaded = false;
  std::string data;  // while loaded
};

// The book file as a container source: its path and a current 64-bit position. Reads
// go through the book-file library's read-at-offset, which for a paged book gives the
// file's bytes as stored; the file is opened once and kept open.
class BookSource {
 public:
  explicit BookSource(std::string path);
  // A file already open (a check that read its header keeps reading it).
  BookSource(std::string path, std::unique_ptr<bookfile::BookFile> file);
  ~BookSource();
  BookSource(const BookSource&) = delete;
  BookSource& operator=(const BookSource&) = delete;

  int64_t Read(void* buffer, uint32_t n);  // n, or the read's negative code
  int64_t Seek(uint64_t position);
  int64_t Size();  // content length, or -1 when it cannot be opened
  uint64_t Position() const { return position_; }
  const std::string& Path() const { return path_; }

  // Callbacks bound to this source (which must outlive them).
  LxbCallbacks Callbacks();

  // The open file (opened at the first use), or none when it cannot be opened.
  bookfile::BookFile* File();

 private:
  std::string path_;
  uint64_t position_ = 0;
  std::unique_ptr<bookfile::BookFile> file_;
  bool opened_ = false;
};

class LxbContainer {
 public:
  // `memoryLimit` caps the bytes the container may hold at once (itself, header,
  // table, entries, entry data); an allocation beyond it counts as no memory. None
  // when even the container does not fit.
  static std::unique_ptr<LxbContainer> Open(LxbCallbacks callbacks,
                                            uint64_t memoryLimit = std::numeric_limits<uint64_t>::max());
  // Same, keeping `source` alive as long as the container (the reader window's case).
  static std::unique_ptr<LxbContainer> Open(std::unique_ptr<BookSource> source,
                                            uint64_t memoryLimit = std::numeric_limits<uint64_t>::max());
  ~LxbContainer();  // close: releases the entries, the header and the source
  LxbContainer(const LxbContainer&) = delete;
  LxbContainer& operator=(const LxbContainer&) = delete;

  // Reading exactly n bytes: calls `read` until n have arrived and returns n. When a
  // call gives 0 or less: the count that did arrive if above 0, otherwise the call's
  // result (0 becomes -3). Without a read callback: -1.
  int64_t ReadExactly(void* buffer, uint32_t n);

  // 0, -10 (not a container or header unreadable), -11 (short table), -2 (no memory).
  int ReadHeaderAndTable();
  // Loads the data of the first entry with `id`: 0 (entry->data holds it), -1 (no such
  // entry, or its data cannot be read in full), -2 (no memory).
  int LoadEntry(uint16_t id, LxbEntry** entryOut = nullptr);
  void ReleaseEntry(LxbEntry& entry);

  const LxbHeader* Header() const { return header_.get(); }
  const std::vector<LxbEntry>& Entries() const { return entries_; }
  BookSource* Source() const { return source_.get(); }

 private:
  LxbContainer(LxbCallbacks callbacks, uint64_t memoryLimit);
  bool Charge(uint64_t bytes);
  void Uncharge(uint64_t bytes);
  // Reads exactly n bytes into `out`, growing it as bytes arrive when the source's
  // size is unknown; 0, -2 or the ReadExactly result that fell short (as `got`).
  int ReadInto(std::string& out, uint64_t n, int64_t& got);

  LxbCallbacks cb_;
  std::unique_ptr<BookSource> source_;
  uint64_t memoryLimit_;
  uint64_t memoryUsed_ = 0;
  std::unique_ptr<LxbHeader> header_;
  std::vector<LxbEntry> entries_;
};

}  // namespace lxb

// The facts about a downloaded book that registering it needs: the book file's format
// version and metadata (the book-file library) and the description in swfbook.xml.
// Kept behind these calls (over reader/bookfile and reader/lxb) so the store hand-off
// does not depend on how they are read.
//
// Paths are UTF-8. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace download {

inline constexpr int kPagedBookVersion = 1000;

struct BookFileMetadata {
  std::string title;  // UTF-8
  std::string author;
  std::string publisher;
  std::int32_t pageCount = 0;
  std::int32_t size = 0;
  std::int32_t resourceId = 0;
};

// What swfbook.xml says about a book (the `info` child of the root `book`).
struct BookDescription {
  std::string bookname;  // UTF-8
  std::string author;
  std::string publish;
  std::string year;
  std::int32_t bytes = 0;
  std::int32_t chapter = 0;
  std::int32_t pagenum = 0;
  std::int32_t price = 0;
};

// The format version; -1 when the path is empty or the file is not a book file.
int BookFileVersion(const std::string& path);
// 0, or -1 with the fields left empty/0 when the file is not a readable book file.
int ReadBookFileMetadata(const std::string& path, BookFileMetadata& out);
// Reads folder + "swfbook.xml" (the folder text as given, ending in '/'). The four
// numbers are set to 0 first; texts keep their value when an attribute is missing.
// -1 when the file is missing, not XML or lacks book/info.
int ReadBookDescription(const std::string& folder, BookDescription& out);

}  // namespace download

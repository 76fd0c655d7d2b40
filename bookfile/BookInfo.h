// swfbook.xml: the book information file in the folder of an unpacked paged book.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <book><info bookname=".." author=".." publish=".." year=".." bytes="N" chapter="N"
//               pagenum="N" price="N"/>
//         <toc><item level="1" page="5" title=".."/>...</toc></book>
//
// `toc`, written for converted books whose source has a table of contents, lists its
// entries in reading order: nesting level (1 at the top), the reader's page where the
// entry starts (the cover is page 1) and its title. Books without it have no contents.
//
// The first line decides the encoding of the texts: when it contains "UTF-8" they
// are taken as they are, otherwise they are in the installation's ANSI character set
// and are converted to UTF-8 (year is never converted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lxb {

struct TocItem {
  int level = 1;
  int32_t page = 1;
  std::string title;  // UTF-8
};

struct BookInfo {
  std::string bookname, author, publish, year;  // UTF-8
  int32_t bytes = 0;
  int32_t chapter = 0;
  int32_t pagenum = 0;
  int32_t price = 0;
  std::vector<TocItem> toc;
};

inline constexpr const char* kBookInfoFile = "swfbook.xml";

// Reads `folder` + "swfbook.xml" (appended directly: pass the folder with its trailing
// '/'). The four numbers are set to 0 first; a missing text attribute keeps the
// text's previous value. Returns 0, or -1 when the file cannot be opened, does not
// parse, or lacks `book` or its child `info`. The contents are cleared first. Any thread.
int ReadBookInfo(const std::string& folder, BookInfo& info);

// The same for the file's bytes (already read).
int ParseBookInfo(std::string_view bytes, BookInfo& info);

}  // namespace lxb

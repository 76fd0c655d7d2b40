// Whether a book file opens as a book, found by reading it once: what that read found
// also registers the book, so a download or an import never opens the file again.
//
// Paths are UTF-8. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "bookfile/BookFile.h"
#include "bookfile/BookInfo.h"

namespace bookfile {

struct CheckedBook {
  int32_t version = kNoVersion;
  // The reader or the document viewer can show it: a paged book whose container and
  // page index can be read and whose blocks all lie inside the file, or a document
  // book with a valid wrapper.
  bool opens = false;
  // A paged book's swfbook.xml beside it, when it could be read.
  bool hasInfo = false;
  lxb::BookInfo info;
  // A document book's metadata as the metadata call gives it: texts in the
  // installation's ANSI character set, `metadataResult` its return value.
  int32_t metadataResult = -1;
  std::string title, author, publisher;
  int32_t pageCount = 0, size = 0, resourceId = 0;

  // What a store book must be: it opens, and a paged one comes with its description.
  bool Complete() const { return opens && (version != kPagedVersion || hasInfo); }
};

// Checks `folder` + `fileName` (`folder` ends with '/'; swfbook.xml is looked for in it).
CheckedBook CheckBook(const std::string& folder, const std::string& fileName);

}  // namespace bookfile

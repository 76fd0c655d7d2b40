/*
 * Adapts two readers to std::string structs: one fills fixed char buffers that are then converted
 * to UTF-8, the other fills a struct whose fields are copied across.
 */
#include "download/BookFiles.h"

#include "bookfile/BookFile.h"
#include "bookfile/BookInfo.h"
#include "bridge/Bridge.h"

namespace download {

int BookFileVersion(const std::string& path) {
  if (path.empty()) return -1;
  return bookfile::BookVersion(path.c_str());
}

int ReadBookFileMetadata(const std::string& path, BookFileMetadata& out) {
  out = BookFileMetadata{};
  // Zeroed because the conversions below run even when the call fails; a buffer left unwritten
  // then reads as an empty string.
  char title[bookfile::kTitleSize] = {};
  char author[bookfile::kAuthorSize] = {};
  char publisher[bookfile::kPublisherSize] = {};
  const int rc =
      bookfile::BookMetadata(path.c_str(), title, author, publisher, &out.pageCount, &out.size, &out.resourceId);
  // The library gives its texts in the installation's ANSI set.
  out.title = bridge::AnsiToUtf8(title);
  out.author = bridge::AnsiToUtf8(author);
  out.publisher = bridge::AnsiToUtf8(publisher);
  return rc == 0 ? 0 : -1;
}

int ReadBookDescription(const std::string& folder, BookDescription& out) {
  lxb::BookInfo info;
  // Seeds the caller's texts, since the copy back overwrites them whatever rc is: with no year
  // attribute, "1998" goes in and comes back. The numbers are not seeded, so their old values are
  // lost.
  info.bookname = out.bookname;
  info.author = out.author;
  info.publish = out.publish;
  info.year = out.year;
  const int rc = lxb::ReadBookInfo(folder, info);
  out.bookname = info.bookname;
  out.author = info.author;
  out.publish = info.publish;
  out.year = info.year;
  out.bytes = info.bytes;
  out.chapter = info.chapter;
  out.pagenum = info.pagenum;
  out.price = info.price;
  return rc;
}

}  // namespace download

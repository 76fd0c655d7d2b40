// The book file as the library opens it from disk: version, document wrapper,
// metadata in the installation's character set, and reads at offsets. A wrapper that
// is accepted must read back whole and encode again to the same book.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bookfile/BookFile.h"
#include "support/FuzzScratch.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

std::string ReadContent(const bookfile::BookFile& book) {
  std::string content(book.ContentLength(), '\0');
  Check(book.ReadAt(0, static_cast<uint32_t>(content.size()), content.data()) == 0);
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("bookfile-fuzz");
  const std::string path = (scratch / "book.lxb").string();
  testsupport::FuzzScratch::Write(path, std::string_view(reinterpret_cast<const char*>(bytes), size));

  char title[bookfile::kTitleSize], author[bookfile::kAuthorSize], publisher[bookfile::kPublisherSize];
  int32_t pages = 0, length = 0, resid = 0;
  (void)bookfile::BookMetadata(path.c_str(), title, author, publisher, &pages, &length, &resid);
  const int32_t version = bookfile::BookVersion(path.c_str());

  auto book = bookfile::BookFile::Open(path.c_str());
  Check(book != nullptr);
  Check(book->Version() == version);
  if (!book->HasContent()) {
    char c;
    Check(book->ReadAt(0, 1, &c) == bookfile::kReadNoContent);
    return 0;
  }
  const std::string content = ReadContent(*book);
  char c;
  Check(book->ReadAt(content.size(), 1, &c) == bookfile::kReadOutOfRange);
  if (!book->IsDocument()) return 0;

  const bookfile::DocumentMetadata& meta = book->Metadata();
  const std::string again = bookfile::EncodeDocumentBook(meta, content, static_cast<uint16_t>(version));
  testsupport::FuzzScratch::Write(path, again);
  auto reread = bookfile::BookFile::Open(path.c_str());
  Check(reread && reread->IsDocument() && reread->Version() == version);
  const bookfile::DocumentMetadata& meta2 = reread->Metadata();
  Check(meta2.title == meta.title && meta2.author == meta.author && meta2.publisher == meta.publisher &&
        meta2.pageCount == meta.pageCount && meta2.resourceId == meta.resourceId);
  Check(ReadContent(*reread) == content);
  return 0;
}

/*
 * Loads a paged book in one of two ways. LoadPagedBook reads the content text and then the page
 * index in one go. OpenPagedBook reads the index but only notes where the content text lies, and
 * LoadContentText later reads that range through a file handle of its own. OpenPagedBook must
 * therefore have succeeded before LoadContentText is called with the same book.
 */
#include "bookfile/lxb/PagedBook.h"

#include <tinyxml.h>

#include <algorithm>
#include <new>

#include "bookfile/BookFile.h"
#include "bridge/Xml.h"

namespace lxb {

bool CheckContentText(std::string_view contentText) {
  TiXmlDocument doc;
  if (!bridge::ParseXml(contentText, doc)) return false;
  const TiXmlElement* root = doc.RootElement();
  return root && root->ValueStr() == "content" && root->FirstChildElement("page") != nullptr;
}

int LoadPagedBook(const std::string& bookPath, PagedBook& out, const ContentIndexBuilder& buildContentIndex,
                  const LoadOptions& options) {
  out = PagedBook();
  out.container = LxbContainer::Open(std::make_unique<BookSource>(bookPath), options.memoryLimit);
  if (!out.container) return kLoadNoContainer;
  LxbContainer& c = *out.container;

  // Container codes are shifted into the range of the kLoad codes: -1 becomes -20001, -2 becomes
  // -20002.
  if (const int rc = c.ReadHeaderAndTable(); rc != 0) return rc - 20000;

  LxbEntry* entry = nullptr;
  if (const int rc = c.LoadEntry(kContentTextEntry, &entry); rc != 0) return rc - 20000;
  const bool contentOk = buildContentIndex ? buildContentIndex(std::move(entry->data)) : CheckContentText(entry->data);
  // Released before the result is tested, so a refused text is released too, and before the index
  // entry is loaded.
  c.ReleaseEntry(*entry);
  if (!contentOk) return kLoadBadContent;

  if (const int rc = c.LoadEntry(kPageIndexEntry, &entry); rc != 0) return rc - 20000;
  const bool indexOk = BuildPageIndex(entry->data, out.pageIndex);
  c.ReleaseEntry(*entry);
  if (!indexOk) return kLoadBadIndex;
  return 0;
}

int OpenPagedBook(const std::string& bookPath, PagedBook& out, const LoadOptions& options) {
  out = PagedBook();
  out.container = LxbContainer::Open(std::make_unique<BookSource>(bookPath), options.memoryLimit);
  if (!out.container) return kLoadNoContainer;
  LxbContainer& c = *out.container;

  if (const int rc = c.ReadHeaderAndTable(); rc != 0) return rc - 20000;

  // The content text's record is checked as LoadEntry would before reading: listed,
  // and its data inside the file.
  const auto& entries = c.Entries();
  auto content =
      std::find_if(entries.begin(), entries.end(), [](const LxbEntry& e) { return e.id == kContentTextEntry; });
  // The offset comes from the file, so it is tested before kEntrySkip is added; otherwise the sum
  // could wrap to a small, plausible start.
  if (content == entries.end() || content->offset > std::numeric_limits<uint64_t>::max() - kEntrySkip)
    return kLoadMissingEntry;
  const uint64_t start = content->offset + kEntrySkip;
  // Only the low 32 bits count as the length, which is why it fits contentLength.
  const uint64_t length = content->dataLength & 0xFFFFFFFFu;
  const int64_t total = c.Source() ? c.Source()->Size() : -1;
  // A missing source gives -1 and fails here. The start is compared first, so the subtraction
  // cannot go below zero.
  if (total < 0 || start > uint64_t(total) || length > uint64_t(total) - start) return kLoadMissingEntry;
  out.contentOffset = start;
  out.contentLength = static_cast<uint32_t>(length);

  LxbEntry* entry = nullptr;
  if (const int rc = c.LoadEntry(kPageIndexEntry, &entry); rc != 0) return rc - 20000;
  const bool indexOk = BuildPageIndex(entry->data, out.pageIndex);
  c.ReleaseEntry(*entry);
  if (!indexOk) return kLoadBadIndex;
  return 0;
}

int LoadContentText(const std::string& bookPath, const PagedBook& book, const ContentIndexBuilder& buildContentIndex) {
  auto file = bookfile::BookFile::Open(bookPath.c_str());
  if (!file || !file->HasContent()) return kLoadMissingEntry;
  std::string text;
  try {
    text.assign(book.contentLength, '\0');
  } catch (const std::bad_alloc&) {
    return kLoadNoMemory;
  }
  // An empty content text skips the read and still goes to the builder, which decides whether to
  // accept it.
  if (book.contentLength > 0 && file->ReadAt(book.contentOffset, book.contentLength, text.data()) != 0)
    return kLoadMissingEntry;
  const bool ok = buildContentIndex ? buildContentIndex(std::move(text)) : CheckContentText(text);
  return ok ? 0 : kLoadBadContent;
}

}  // namespace lxb

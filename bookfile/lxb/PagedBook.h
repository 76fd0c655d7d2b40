// Loading a paged book: the work of the reader window's load thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "bookfile/lxb/LxbContainer.h"
#include "bookfile/lxb/PageIndex.h"

namespace lxb {

// Codes of LoadPagedBook (the user sees "LXB文件数据不合法，请重试 : <code>").
inline constexpr int kLoadNoContainer = -1;       // the container cannot be created
inline constexpr int kLoadBadIndex = -2;          // page index does not parse or a block lacks an attribute
inline constexpr int kLoadNotContainer = -20010;  // not "LXB", or the header cannot be read
inline constexpr int kLoadShortTable = -20011;
inline constexpr int kLoadNoMemory = -20002;
inline constexpr int kLoadMissingEntry = -20001;  // entry 288 or 256 missing or unreadable
inline constexpr int kLoadBadContent = -20003;    // the content text document does not parse

// What a load leaves to the reader window (which owns it from then on).
struct PagedBook {
  std::unique_ptr<LxbContainer> container;  // keeps the book source open
  PageIndex pageIndex;
  // Where the content text's data lies in the file (set by OpenPagedBook, which checks
  // that it lies inside the file without reading it).
  uint64_t contentOffset = 0;
  uint32_t contentLength = 0;
};

// Receives the content text document (the data of entry 288, UTF-8 XML) during the
// load, on the load thread, and builds the content index from it; the bytes are the
// builder's to keep or drop. Returning false fails the load with -20003.
using ContentIndexBuilder = std::function<bool(std::string&& contentText)>;

// The document's minimal shape as the content index needs it: it parses, its root is
// `content`, and `content` has at least one `page` child.
bool CheckContentText(std::string_view contentText);

struct LoadOptions {
  // Bytes the container may hold at once; beyond it an allocation counts as no memory.
  uint64_t memoryLimit = std::numeric_limits<uint64_t>::max();
};

// Reads the container of the book at `bookPath` (UTF-8), hands entry 288 to
// `buildContentIndex` (CheckContentText when empty) and builds the page index from
// entry 256. Returns 0 or one of the kLoad* codes; on failure `out` holds what was
// made up to the failure (the container, when it was created). Any thread; `out` is
// touched by nobody else until the call returns.
int LoadPagedBook(const std::string& bookPath, PagedBook& out, const ContentIndexBuilder& buildContentIndex = {},
                  const LoadOptions& options = {});

// The reader's opening, whose cost does not grow with the book's text: header, table
// and page index are read; entry 288 must be listed and lie inside the file (-20001
// otherwise), but its data waits for LoadContentText. The other codes as LoadPagedBook.
int OpenPagedBook(const std::string& bookPath, PagedBook& out, const LoadOptions& options = {});

// Reads the content text of a book opened with OpenPagedBook (its own read of the file,
// so any thread while the book's owner keeps `book` unchanged) and hands it to
// `buildContentIndex` (CheckContentText when empty): 0, -20001 (the data cannot be
// read in full), -20002 (no memory for it) or -20003 (the builder refused it).
int LoadContentText(const std::string& bookPath, const PagedBook& book,
                    const ContentIndexBuilder& buildContentIndex = {});

}  // namespace lxb

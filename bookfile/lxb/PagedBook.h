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

}  // namespace lxb

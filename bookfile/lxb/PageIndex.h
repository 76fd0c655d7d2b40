// The page index of a paged book (entry 256) and reading one block of pages.
//
// The index is an XML document:
//   <body page="P"> <block startpage="S" pages="N" datalen="L" offset="O"/> ... </body>
// The page total is P + 1 (the reader's pages run from 1; page 1 is the cover). Each
// block's L bytes at file offset O are one page block (docs/book-formats.md) showing
// the pages S up to but not including S + N. Blocks are addressed by their position
// in the table (0, 1, ...), not by page number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bookfile {
class BookFile;
}

namespace lxb {

struct PageBlock {
  int32_t startpage = 0;
  int32_t endpage = 0;  // startpage + pages
  int64_t offset = 0;
  int64_t datalen = 0;
};
static_assert(sizeof(PageBlock) == 24);

// Owned by the reader window; read on the user-interface thread once loaded.
struct PageIndex {
  int32_t pageTotal = 0;
  std::vector<PageBlock> blocks;
};

// Builds `out` from the data of entry 256. False when the data does not parse, has no
// `body` with a `page` attribute, or a `block` lacks one of its four attributes (out
// is then left empty). Numbers follow the standard decimal conversion (no digits: 0);
// startpage and pages are 32-bit, datalen and offset 64-bit.
bool BuildPageIndex(std::string_view data, PageIndex& out);

// The bytes of block `blockNumber` of the book at `bookPath`, read with the
// book-file library's read-at-offset: 0 with `out` holding exactly the block's
// datalen (low 32 bits) bytes; -1 for a block number out of range or a block that
// lies outside the file or cannot be read; -2 when the buffer cannot be allocated.
// Runs on the calling thread (the user-interface thread).
int GetBlock(const PageIndex& index, const std::string& bookPath, int blockNumber, std::string& out);
// The same from a file already open (one positional read, nothing else of the file).
int GetBlock(const PageIndex& index, const bookfile::BookFile& file, int blockNumber, std::string& out);

// True when a block's bytes are the legacy page format (a SWF movie), which the
// reader shows as unsupported.
bool IsLegacyBlock(std::string_view block);

}  // namespace lxb

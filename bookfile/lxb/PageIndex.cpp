/*
 * Turns the XML page index into a table of blocks, and reads one block's bytes from the book by
 * its position in that table. BuildPageIndex takes the numbers as written, so a bad offset or
 * length is noticed in GetBlock, when the block is read. The GetBlock that takes a path opens the
 * file and passes the work to the one that takes an open file.
 */
#include "bookfile/lxb/PageIndex.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "bookfile/BookFile.h"
#include "bridge/Xml.h"

namespace lxb {

namespace {

// Standard decimal conversion to 64 bits: leading white space, optional sign,
// digits; no digits gives 0, values beyond the range saturate.
int64_t Decimal64(const char* text) {
  errno = 0;
  return std::strtoll(text, nullptr, 10);
}

// Keeps the low 32 bits instead of saturating: "4294967297" gives 1.
int32_t Decimal32(const char* text) { return static_cast<int32_t>(static_cast<uint32_t>(Decimal64(text))); }

}  // namespace

bool BuildPageIndex(std::string_view data, PageIndex& out) {
  out = PageIndex();
  TiXmlDocument doc;
  if (!bridge::ParseXml(data, doc)) return false;
  // The first element named body, at the top of the document.
  const TiXmlElement* body = doc.FirstChildElement("body");
  if (!body) return false;
  const char* page = body->Attribute("page");
  if (!page) return false;
  // Filled apart from `out`, so a block rejected halfway leaves `out` empty.
  PageIndex index;
  index.pageTotal = static_cast<int32_t>(static_cast<uint32_t>(Decimal32(page)) + 1u);
  for (const TiXmlElement* b = body->FirstChildElement("block"); b; b = b->NextSiblingElement("block")) {
    const char* startpage = b->Attribute("startpage");
    const char* pages = b->Attribute("pages");
    const char* datalen = b->Attribute("datalen");
    const char* offset = b->Attribute("offset");
    if (!startpage || !pages || !datalen || !offset) return false;
    PageBlock block;
    block.startpage = Decimal32(startpage);
    // Added as unsigned, since signed overflow would be undefined. startpage 11 with pages 10
    // gives endpage 21, the first page after the block.
    block.endpage =
        static_cast<int32_t>(static_cast<uint32_t>(block.startpage) + static_cast<uint32_t>(Decimal32(pages)));
    block.datalen = Decimal64(datalen);
    block.offset = Decimal64(offset);
    index.blocks.push_back(block);
  }
  out = std::move(index);
  return true;
}

int GetBlock(const PageIndex& index, const std::string& bookPath, int blockNumber, std::string& out) {
  out.clear();
  if (blockNumber < 0 || static_cast<size_t>(blockNumber) >= index.blocks.size()) return -1;
  auto file = bookfile::BookFile::Open(bookPath.c_str());
  if (!file) return -1;
  return GetBlock(index, *file, blockNumber, out);
}

int GetBlock(const PageIndex& index, const bookfile::BookFile& file, int blockNumber, std::string& out) {
  out.clear();
  if (blockNumber < 0 || static_cast<size_t>(blockNumber) >= index.blocks.size()) return -1;
  const PageBlock& block = index.blocks[static_cast<size_t>(blockNumber)];
  const uint32_t length = static_cast<uint32_t>(static_cast<uint64_t>(block.datalen));
  // Must come before the cast below, which would turn a negative offset into a huge one.
  if (block.offset < 0 || !file.HasContent()) return -1;
  // A block said to lie beyond the file is unreadable; nothing is allocated for it.
  const uint64_t offset = static_cast<uint64_t>(block.offset);
  // Subtracting avoids a sum that could wrap. In a file of 100 bytes, offset 90 leaves 10, so a
  // length of 20 is refused.
  if (offset > file.ContentLength() || length > file.ContentLength() - offset) return -1;
  std::string buffer;
  try {
    buffer.assign(length, '\0');
  } catch (const std::bad_alloc&) {
    return -2;
  }
  if (file.ReadAt(offset, length, buffer.data()) != 0) return -1;
  out = std::move(buffer);
  return 0;
}

bool IsLegacyBlock(std::string_view block) { return block.substr(0, 3) == "FWS" || block.substr(0, 3) == "CWS"; }

}  // namespace lxb

/*
 * Opens a book file once and judges it by its version. A paged book has its container table and
 * page index read and each block's range held against the file length; any other version relies on
 * the wrapper check BookFile made while opening. CheckBook fills its result step by step, so a
 * file that cannot be opened returns the defaults.
 */
#include "bookfile/BookCheck.h"

#include <memory>

#include "bookfile/lxb/LxbContainer.h"
#include "bookfile/lxb/PageIndex.h"

namespace bookfile {
namespace {

// A page index is a few kilobytes; a container asking for more is not read.
constexpr std::uint64_t kCheckMemory = 64u << 20;

bool PagedBookReadable(const std::string& path, std::unique_ptr<BookFile> file) {
  // Taken now, because the next statement gives the file away.
  const std::uint64_t fileLength = file->ContentLength();
  auto container = lxb::LxbContainer::Open(std::make_unique<lxb::BookSource>(path, std::move(file)), kCheckMemory);
  if (!container || container->ReadHeaderAndTable() != 0) return false;
  lxb::LxbEntry* entry = nullptr;
  if (container->LoadEntry(lxb::kPageIndexEntry, &entry) != 0 || !entry) return false;
  lxb::PageIndex index;
  if (!lxb::BuildPageIndex(entry->data, index)) return false;
  for (const auto& block : index.blocks) {
    if (block.offset < 0 || block.datalen < 0) return false;
    // Neither value is negative here, so the sum cannot wrap.
    const auto end = static_cast<std::uint64_t>(block.offset) + static_cast<std::uint64_t>(block.datalen);
    if (end > fileLength) return false;  // a cut file
  }
  return true;
}

}  // namespace

CheckedBook CheckBook(const std::string& folder, const std::string& fileName) {
  CheckedBook checked;
  const std::string path = folder + fileName;
  auto file = BookFile::Open(path.c_str());
  if (!file) return checked;
  checked.version = file->Version();
  if (checked.version == kPagedVersion) {
    checked.hasInfo = lxb::ReadBookInfo(folder, checked.info) == 0;
    // The && makes sure HasContent is asked before the file is moved.
    checked.opens = file->HasContent() && PagedBookReadable(path, std::move(file));
    return checked;
  }
  char title[kTitleSize], author[kAuthorSize], publisher[kPublisherSize];
  checked.metadataResult =
      BookMetadata(*file, title, author, publisher, &checked.pageCount, &checked.size, &checked.resourceId);
  // BookMetadata clears the buffers before anything else, so these are valid strings even when it
  // returns -1.
  checked.title = title;
  checked.author = author;
  checked.publisher = publisher;
  checked.opens = file->IsDocument();
  return checked;
}

}  // namespace bookfile

/*
 * Opens a paged book into a LoadedBook and serves its blocks, page total and search index from
 * there. Until RunBookLoad succeeds and sets job.book, the other calls answer with an error code,
 * 0 or null. RunContentLoad adds the index to that same book, so replacing job.book drops the
 * index too.
 */
#include "reader/window/BookLoad.h"

#include <climits>

#include "bookfile/BookFile.h"
#include "bookfile/lxb/PagedBook.h"
#include "reader/search/ContentIndex.h"

namespace reader {

struct LoadedBook {
  lxb::PagedBook paged;
  // Block 0, read with the opening so the movie's first request finds it; handed out
  // once, then every block comes from the file.
  mutable std::string firstBlock;
  mutable bool hasFirstBlock = false;
  std::unique_ptr<ContentIndex> content;  // from the first search on
};

// Defined here, where LoadedBook is complete, because the unique_ptr member must be able to delete
// it.
BookLoadJob::BookLoadJob() = default;
BookLoadJob::~BookLoadJob() = default;

int RunBookLoad(BookLoadJob& job) {
  auto book = std::make_unique<LoadedBook>();
  const int result = lxb::OpenPagedBook(job.path, book->paged);
  if (result != 0) return result;
  // An unreadable first block does not fail the load: the flag stays false and ReadBookBlock tries
  // the file for block 0.
  if (bookfile::BookFile* file = book->paged.container->Source()->File())
    book->hasFirstBlock = lxb::GetBlock(book->paged.pageIndex, *file, 0, book->firstBlock) == 0;
  job.book = std::move(book);
  job.textSize = lxb::ReflowSizeOf(job.path);
  return 0;
}

int RunContentLoad(BookLoadJob& job) {
  if (!job.book) return lxb::kLoadMissingEntry;
  auto content = std::make_unique<ContentIndex>();
  const int result =
      lxb::LoadContentText(job.path, job.book->paged, [&content](std::string&& text) { return content->Build(text); });
  if (result == 0) job.book->content = std::move(content);
  return result;
}

std::int32_t BookPageTotal(const BookLoadJob& job) { return job.book ? job.book->paged.pageIndex.pageTotal : 0; }

int ReadBookBlock(const BookLoadJob& job, long n, std::vector<std::uint8_t>& out) {
  // The upper bound protects the cast to int below: with a 64-bit long, 4294967296 would otherwise
  // turn into block 0.
  if (!job.book || n < 0 || n > INT_MAX) return -1;
  const LoadedBook& book = *job.book;
  if (n == 0 && book.hasFirstBlock) {
    out.assign(book.firstBlock.begin(), book.firstBlock.end());
    book.hasFirstBlock = false;
    // Swapping with a temporary releases the buffer, whereas clear() may keep its capacity.
    std::string().swap(book.firstBlock);
    return 0;
  }
  bookfile::BookFile* file = book.paged.container->Source()->File();
  if (!file) return -1;
  std::string bytes;
  const int result = lxb::GetBlock(book.paged.pageIndex, *file, static_cast<int>(n), bytes);
  if (result != 0) return result;
  out.assign(bytes.begin(), bytes.end());
  return 0;
}

IContentIndex* BookContentIndex(BookLoadJob& job) {
  if (!job.book || !job.book->content || job.book->content->HasParseError()) return nullptr;
  return job.book->content.get();
}

}  // namespace reader

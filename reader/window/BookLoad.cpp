#include "reader/window/BookLoad.h"

#include <climits>

#include "bookfile/lxb/PagedBook.h"
#include "reader/search/ContentIndex.h"

namespace reader {

struct LoadedBook {
  lxb::PagedBook paged;
  ContentIndex content;
};

BookLoadJob::BookLoadJob() = default;
BookLoadJob::~BookLoadJob() = default;

int RunBookLoad(BookLoadJob& job) {
  auto book = std::make_unique<LoadedBook>();
  ContentIndex& content = book->content;
  int result =
      lxb::LoadPagedBook(job.path, book->paged, [&content](std::string&& text) { return content.Build(text); });
  if (result == 0) job.book = std::move(book);
  return result;
}

std::int32_t BookPageTotal(const BookLoadJob& job) { return job.book ? job.book->paged.pageIndex.pageTotal : 0; }

int ReadBookBlock(const BookLoadJob& job, long n, std::vector<std::uint8_t>& out) {
  if (!job.book || n < 0 || n > INT_MAX) return -1;
  std::string bytes;
  int result = lxb::GetBlock(job.book->paged.pageIndex, job.path, static_cast<int>(n), bytes);
  if (result != 0) return result;
  out.assign(bytes.begin(), bytes.end());
  return 0;
}

IContentIndex* BookContentIndex(BookLoadJob& job) {
  if (!job.book || job.book->content.HasParseError()) return nullptr;
  return &job.book->content;
}

}  // namespace reader

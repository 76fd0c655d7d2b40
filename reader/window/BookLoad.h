// The load of a paged book for the reader window: container, content index and page
// index, filled on the load thread and handed to the window with MSG_BOOK_LOADED.
//
// Threads: RunBookLoad runs on the load thread while nothing else touches the job;
// the other calls run on the user-interface thread after the load result arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reader/search/ContentIndex.h"

namespace reader {

struct LoadedBook;

struct BookLoadJob {
  BookLoadJob();
  ~BookLoadJob();
  std::string path;                  // UTF-8
  std::unique_ptr<LoadedBook> book;  // set by a successful load
};

// 0 or the container's negative code.
int RunBookLoad(BookLoadJob& job);
// The page total of the page index; 0 before a successful load.
std::int32_t BookPageTotal(const BookLoadJob& job);
// The bytes of block n; 0, or -1 for a block out of range or unreadable.
int ReadBookBlock(const BookLoadJob& job, long n, std::vector<std::uint8_t>& out);
// The content index to search; none before a successful load or when the content
// text had a parse error.
IContentIndex* BookContentIndex(BookLoadJob& job);

}  // namespace reader

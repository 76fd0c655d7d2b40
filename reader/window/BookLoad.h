// The load of a paged book for the reader window: container and page index read on
// the load thread and handed to the window with MSG_BOOK_LOADED; the content text is
// read and indexed later, on a worker, when the first search needs it.
//
// Threads: RunBookLoad runs on the load thread while nothing else touches the job;
// RunContentLoad on the content worker, which touches only the content index and
// reads the page index's record of the content text; the other calls run on the
// user-interface thread after the load result arrived (BookContentIndex only after
// the content worker has ended).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bookfile/lxb/Reflow.h"
#include "reader/search/ContentIndex.h"

namespace reader {

struct LoadedBook;

struct BookLoadJob {
  BookLoadJob();
  ~BookLoadJob();
  std::string path;                  // UTF-8
  std::unique_ptr<LoadedBook> book;  // set by a successful load
  // The text size a converted book is laid out in; none for a book that keeps its pages.
  std::optional<lxb::TextSize> textSize;
};

// 0 or the container's negative code (lxb::OpenPagedBook): header, table, page index
// and the first block; the content text is not read.
int RunBookLoad(BookLoadJob& job);
// Reads the content text of a loaded book and builds its content index: 0, or the
// load's code for the content text (-20001, -20002, -20003).
int RunContentLoad(BookLoadJob& job);
// The page total of the page index; 0 before a successful load.
std::int32_t BookPageTotal(const BookLoadJob& job);
// The bytes of block n, read when asked (the first block was read by the load); 0, or
// -1 for a block out of range or unreadable.
int ReadBookBlock(const BookLoadJob& job, long n, std::vector<std::uint8_t>& out);
// The content index to search; none before RunContentLoad succeeded or when the
// content text had a parse error.
IContentIndex* BookContentIndex(BookLoadJob& job);

}  // namespace reader

// The reader window's text search: `Search` starts a worker that walks the content
// index page by page and reports hits in batches of five, `searchHightLight` computes
// the highlight rectangles of one page, `SearchCancel` stops the worker and forgets
// the search.
//
// Threads: every public operation runs on the user-interface thread. The worker never
// touches a window or a movie; it hands finished call texts to the sink, which posts
// them to the window (MSG_DELIVER_CALL). The content index and the search state are
// shared with the worker under one lock, held around each page step of the worker and
// around the whole highlight.
//
// Lifetime: the sink and every content index passed to Search must outlive this
// object (or the next SearchCancel). The destructor stops and joins the worker, so a
// reader window destroys this object before its content index.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "reader/search/ContentIndex.h"

namespace reader {

// Where the search's calls go; implemented by the reader window.
class SearchSink {
 public:
  virtual ~SearchSink() = default;
  // On the search worker: a complete `searchResult` or `searchComplete` call. The
  // window posts it to itself and delivers it on the user-interface thread.
  virtual void OnSearchCall(std::u16string call) = 0;
  // On the user-interface thread, inside SearchHightLight: the `hightLightResult`
  // call, to be delivered at once.
  virtual void OnHighlightCall(std::u16string call) = 0;
};

class TextSearch {
 public:
  explicit TextSearch(SearchSink& sink);
  ~TextSearch();
  TextSearch(const TextSearch&) = delete;
  TextSearch& operator=(const TextSearch&) = delete;

  // Starts a search for keyword (UTF-8) in index. Ignored while a search runs, when
  // there is no index, or when its document had a parse error.
  void Search(IContentIndex* index, std::string keyword);
  // The rectangles of the keyword on the request's page pageNo (content page
  // pageNo - 1), sent through OnHighlightCall. Nothing without a search since the
  // last cancel, or for a page that does not exist.
  void SearchHightLight(std::uint32_t pageNo);
  // Stops a running search (waits for the worker), then forgets the keyword and the
  // index and resets the index's cursor.
  void SearchCancel();

  // True from Search until the worker has sent `searchComplete`.
  bool Running() const { return running_.load(std::memory_order_acquire); }

 private:
  struct Hit {
    std::uint32_t page = 0;
    std::string snippet;
  };
  void Run();
  bool FindFrom(std::uint64_t firstPage, Hit& hit);
  void SendBatch(const std::string& batch, int count);
  void StopWorker();

  SearchSink& sink_;
  std::mutex lock_;  // guards state_ and the cursor of state_.contentIndex
  SearchState state_;
  std::thread worker_;  // joined by the user-interface thread only
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
};

}  // namespace reader

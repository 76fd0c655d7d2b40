/*
 * Runs TextSearch against small in-memory documents and compares the calls it sends, mostly byte
 * for byte. The worker thread delivers its search calls to a RecordingSink, and a test blocks on
 * that sink until searchComplete or enough calls have arrived. Expected batches come from
 * ResultCall, which builds the text the same way for each test. A search holds only a pointer to
 * its index, so a test that gives it a local index has to finish or cancel the search before that
 * index goes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ContentFixture.h"
#include "bridge/Bridge.h"
#include "reader/search/TextSearch.h"

namespace {

using reader::ContentIndex;
using reader::TextSearch;
using searchtest::Content;

// WaitFor recognises the end of a search by comparing the last call with this text. If the real
// call differed by one byte, each wait for completion would run to its time limit.
const std::string kComplete = "<invoke name=\"searchComplete\" returntype=\"xml\"><arguments></arguments></invoke>";

// Records the calls as UTF-8; the worker's calls arrive on its own thread.
class RecordingSink final : public reader::SearchSink {
 public:
  void OnSearchCall(std::u16string call) override {
    std::lock_guard<std::mutex> guard(lock_);
    searchCalls_.push_back(bridge::Utf16ToUtf8(call));
    changed_.notify_all();
  }
  // The answer comes on the calling thread before SearchHightLight returns, so the tests count
  // these calls right after asking and need no lock.
  void OnHighlightCall(std::u16string call) override { highlightCalls.push_back(bridge::Utf16ToUtf8(call)); }

  // Waits (bounded) until the worker has sent n calls, or searchComplete.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    // A search with fewer calls than n still ends the wait: WaitFor(2) on a search without hits
    // returns as soon as searchComplete, its single call, is in. On a timeout the calls so far are
    // returned and the caller's checks fail instead of hanging.
    changed_.wait_for(guard, std::chrono::seconds(60), [&] {
      return searchCalls_.size() >= n || (!searchCalls_.empty() && searchCalls_.back() == kComplete);
    });
    return searchCalls_;
  }
  // The cast gives the largest size_t, a count that is never reached, so only searchComplete or
  // the time limit ends this wait.
  std::vector<std::string> WaitForComplete() { return WaitFor(static_cast<std::size_t>(-1)); }
  std::vector<std::string> SearchCalls() {
    std::lock_guard<std::mutex> guard(lock_);
    return searchCalls_;
  }
  // Needed before a second search on the same sink. A searchComplete left from the first would
  // satisfy WaitFor at once and hand back the old calls.
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    searchCalls_.clear();
    highlightCalls.clear();
  }

  std::vector<std::string> highlightCalls;  // user-interface thread only

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> searchCalls_;
};

// A searchResult call as the movie must receive it: the batch escaped once as a whole.
std::string ResultCall(const std::vector<std::pair<int, std::string>>& hits) {
  // The number is that of the hits in this batch, not of the whole search: seven hits give a call
  // with 5 and then one with 2.
  std::string payload = "<searchResult num=\"" + std::to_string(hits.size()) + "\">";
  for (const auto& [page, snippet] : hits) {
    // The blank before the closing bracket is part of the expected bytes. The snippet goes in raw,
    // because the CDATA section carries it and the whole batch is escaped afterwards.
    payload += "<result pageNum=\"" + std::to_string(page) + "\" ><![CDATA[" + snippet + "]]></result>";
  }
  payload += "</searchResult>";
  return bridge::BuildCallUtf8("searchResult", {bridge::EscapePayload(payload)});
}

class TextSearchTest : public ::testing::Test {
 protected:
  void Load(const std::string& document) { ASSERT_TRUE(index.Build(document)); }
  // Searches the fixture's own index, so Load must come first. The second wait is at most 5000
  // sleeps of 1 ms; after it a test may expect Running() to be false.
  std::vector<std::string> SearchAll(const std::string& keyword) {
    search.Search(&index, keyword);
    auto calls = sink.WaitForComplete();
    EXPECT_FALSE(calls.empty());
    // searchComplete is sent just before the worker ends: wait (bounded) for the end.
    for (int i = 0; i < 5000 && search.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return calls;
  }

  ContentIndex index;
  RecordingSink sink;
  TextSearch search{sink};  // declared last: destroyed (and joined) first
};

TEST_F(TextSearchTest, OneResultPerPage) {
  // The keyword stands three times on page 4 but gives one result, whose snippet is the page's
  // full text.
  Load(Content("6", {"nothing", "none", "no", "a KEY, a KEY and a KEY", "nope", "none"}));
  const auto calls = SearchAll("KEY");
  // The whole call, byte for byte.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            "<invoke name=\"searchResult\" returntype=\"xml\"><arguments><string>"
            "&lt;searchResult num=&quot;1&quot;&gt;&lt;result pageNum=&quot;4&quot; &gt;"
            "&lt;![CDATA[a KEY, a KEY and a KEY]]&gt;&lt;/result&gt;&lt;/searchResult&gt;"
            "</string></arguments></invoke>");
  EXPECT_EQ(calls[1], kComplete);
  EXPECT_FALSE(search.Running());
}

TEST_F(TextSearchTest, BatchesOfFive) {
  // In the first case pages 1, 2, 3, 5 and 6 fill a batch and 7 and 9 go out as the rest. Exactly
  // five hits are followed by no empty batch. The declared page count and the page elements both
  // limit the search: with 2 declared, the hit on the third page is not reported, and with 99
  // declared it stops after the three that exist.
  const struct {
    const char* name;
    std::string pages;
    std::vector<std::string> texts;
    std::vector<std::string> expected;
  } cases[] = {
      {"five then two",
       "9",
       {"x1", "x2", "x3", "-", "x5", "x6", "x7", "-", "x9"},
       {ResultCall({{1, "x1"}, {2, "x2"}, {3, "x3"}, {5, "x5"}, {6, "x6"}}), ResultCall({{7, "x7"}, {9, "x9"}}),
        kComplete}},
      {"exactly five",
       "5",
       {"x", "x", "x", "x", "x"},
       {ResultCall({{1, "x"}, {2, "x"}, {3, "x"}, {4, "x"}, {5, "x"}}), kComplete}},
      {"no hit", "3", {"a", "b", "c"}, {kComplete}},
      {"pages below the page elements", "2", {"-", "x2", "x3"}, {ResultCall({{2, "x2"}}), kComplete}},
      {"pages above the page elements", "99", {"x1", "-", "x3"}, {ResultCall({{1, "x1"}, {3, "x3"}}), kComplete}},
      {"pages missing", "", {"x1"}, {kComplete}},
      {"markup in snippets", "1", {"&lt;x&gt; &amp; &quot;"}, {ResultCall({{1, "<x> & \""}}), kComplete}},
      {"bytes that are not UTF-8", "1", {"a\xFFx\x80"}, {ResultCall({{1, "a\xEF\xBF\xBDx\xEF\xBF\xBD"}}), kComplete}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentIndex book;
    ASSERT_TRUE(book.Build(Content(c.pages, c.texts)));
    sink.Clear();
    search.Search(&book, "x");
    EXPECT_EQ(sink.WaitForComplete(), c.expected);
    // The worker may still be ending after searchComplete, and book is destroyed at the end of
    // this round, so the search has to let go of it here.
    search.SearchCancel();
  }
}

TEST_F(TextSearchTest, IgnoredRequests) {
  // A document with a parse error is never searched.
  ContentIndex broken;
  // The second page element is never closed. Build still returns true for such a text, so its
  // result alone does not say that the index can be searched.
  ASSERT_TRUE(broken.Build("<content pages=\"2\"><page><tag content=\"x\"/></page><page>"));
  ASSERT_TRUE(broken.HasParseError());
  search.Search(&broken, "x");
  search.Search(nullptr, "x");
  EXPECT_FALSE(search.Running());
  // Nor is a highlight answered before a search.
  Load(Content("2", {"x", "x"}));
  search.SearchHightLight(2);
  EXPECT_TRUE(sink.highlightCalls.empty());

  // While a search runs, another one is ignored.
  std::vector<std::string> many(400, "x");
  ContentIndex big;
  ASSERT_TRUE(big.Build(Content("400", many)));
  search.Search(&big, "x");
  search.Search(&index, "x");
  const auto calls = sink.WaitForComplete();
  // 400 hits make 80 batches, plus searchComplete: 81 calls. The ignored search would have added
  // calls of its own.
  EXPECT_EQ(calls.size(), 400u / 5 + 1);
  EXPECT_TRUE(sink.highlightCalls.empty());
}

TEST_F(TextSearchTest, HighlightAfterSearch) {
  // The run abc spans x 10 to 40 and y 100 to 120. Each of its three characters is 10 wide, so b
  // lies between x 20 and 30, which is the rectangle expected below.
  Load(searchtest::ContentOfRuns("9", {{{"p1"}}, {{"p2"}}, {{"p3"}}, {{"abc", "10,40,100,120", "10", "3"}}, {{"p5"}}}));
  SearchAll("b");
  search.SearchHightLight(1);  // content page 0 does not exist
  // The number asked for is one above the content page. 9 means content page 8, which the document
  // declares but has no element for, so nothing is answered; 5 below means content page 4, the one
  // with abc.
  search.SearchHightLight(9);
  EXPECT_TRUE(sink.highlightCalls.empty());
  search.SearchHightLight(5);
  ASSERT_EQ(sink.highlightCalls.size(), 1u);
  EXPECT_EQ(sink.highlightCalls[0],
            "<invoke name=\"hightLightResult\" returntype=\"xml\"><arguments><string>"
            "&lt;hightLightResult&gt;&lt;result xmin=&quot;20.000000&quot; ymin=&quot;100.000000&quot; "
            "xmax=&quot;30.000000&quot; ymax=&quot;120.000000&quot; pageno=&quot;5&quot; /&gt;"
            "&lt;/hightLightResult&gt;</string></arguments></invoke>");
  // A page without the keyword still answers, with no rectangle.
  search.SearchHightLight(3);
  ASSERT_EQ(sink.highlightCalls.size(), 2u);
  EXPECT_NE(sink.highlightCalls[1].find("&lt;hightLightResult&gt;&lt;/hightLightResult&gt;"), std::string::npos);
  // After a cancel a highlight needs a new search.
  search.SearchCancel();
  EXPECT_EQ(index.CurrentPageNumber(), 0u);
  search.SearchHightLight(5);
  EXPECT_EQ(sink.highlightCalls.size(), 2u);
}

TEST_F(TextSearchTest, CancelInTheMiddleThenSearchAgain) {
  // A full run would be 400 batches. Cancelling after two calls therefore lands well before the
  // end.
  std::vector<std::string> pages(2000, "hit");
  Load(Content("2000", pages));
  search.Search(&index, "hit");
  ASSERT_GE(sink.WaitFor(2).size(), 2u);
  search.SearchCancel();
  EXPECT_FALSE(search.Running());
  const auto cancelled = sink.SearchCalls();
  // Whole batches only, then searchComplete, and nothing after the cancel returned.
  ASSERT_GE(cancelled.size(), 3u);
  EXPECT_LT(cancelled.size(), 2000u / 5 + 1);
  EXPECT_EQ(cancelled.back(), kComplete);
  // A batch that was only partly filled at the cancel is dropped, so each call before
  // searchComplete must hold five results.
  for (std::size_t i = 0; i + 1 < cancelled.size(); ++i) {
    EXPECT_NE(cancelled[i].find("num=&quot;5&quot;"), std::string::npos) << i;
  }
  EXPECT_EQ(sink.SearchCalls().size(), cancelled.size());

  sink.Clear();
  ContentIndex small;
  ASSERT_TRUE(small.Build(Content("3", {"-", "hit", "-"})));
  // The same TextSearch takes a new search with another index after a cancel.
  search.Search(&small, "hit");
  EXPECT_EQ(sink.WaitForComplete(), (std::vector<std::string>{ResultCall({{2, "hit"}}), kComplete}));
}

// The user-interface thread highlights while the worker moves through the same index;
// the lock keeps every search step and every highlight on its own page.
TEST_F(TextSearchTest, HighlightsDuringSearchKeepBothCorrect) {
  std::vector<std::string> pages;
  // The page number in the text ties each snippet to its page. A search step that read a page
  // selected by a highlight would show up as a wrong pair.
  for (int i = 1; i <= 300; ++i) pages.push_back("page " + std::to_string(i) + " abc");
  Load(searchtest::ContentOfRuns("300", [&] {
    std::vector<std::vector<searchtest::TagSpec>> runs;
    for (const auto& text : pages) runs.push_back({{text, "0,100,0,10", "1", "1"}});
    return runs;
  }()));
  search.Search(&index, "abc");
  std::size_t answered = 0;
  while (search.Running()) {
    for (std::uint32_t pageNo = 2; pageNo <= 301 && search.Running(); pageNo += 37) {
      search.SearchHightLight(pageNo);
      // While a search runs its keyword is known, so each request gets exactly one answer, even
      // for pages the worker has not reached yet.
      ASSERT_EQ(sink.highlightCalls.size(), ++answered);
      EXPECT_NE(sink.highlightCalls.back().find("pageno=&quot;" + std::to_string(pageNo) + "&quot;"),
                std::string::npos);
    }
  }
  const auto calls = sink.WaitForComplete();
  ASSERT_EQ(calls.size(), 300u / 5 + 1);
  std::vector<std::pair<int, std::string>> firstBatch;
  for (int p = 1; p <= 5; ++p) firstBatch.push_back({p, "page " + std::to_string(p) + " abc"});
  EXPECT_EQ(calls[0], ResultCall(firstBatch));
  // The sixtieth and last batch covers pages 296 to 300.
  EXPECT_NE(calls[59].find("pageNum=&quot;300&quot;"), std::string::npos);
}

TEST(TextSearchLifetime, DestroyedWhileSearching) {
  std::vector<std::string> pages(1000, "x");
  ContentIndex index;
  ASSERT_TRUE(index.Build(Content("1000", pages)));
  for (int round = 0; round < 5; ++round) {
    RecordingSink sink;
    {
      TextSearch search(sink);
      search.Search(&index, "x");
      // Odd rounds destroy the search after at least one call has arrived, even rounds right after
      // the start. In both, searchComplete must be the last call. The sink is declared outside the
      // block because the worker uses it until the search is gone.
      if (round % 2) sink.WaitFor(1);
    }
    const auto calls = sink.SearchCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), kComplete);
  }
}

}  // namespace

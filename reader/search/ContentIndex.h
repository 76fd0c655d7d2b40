// The content index of a paged book: the text of every page, built from the book's
// content text document, with a cursor (current page, search position) that the text
// search and the highlight move.
//
// The content text document (UTF-8 XML):
//
//   <content pages="N">                      N: pages to search (decimal, missing = 0)
//     <page>                                 content page 1, then 2, ...
//       <tag content="run text" matrix="xmin,xmax,ymin,ymax" fontsize="12" fontcount="8"/>
//       ...                                  runs in reading order
//     </page>
//     ...
//   </content>
//
// The page text is the concatenation of a page's `content` values; each run covers
// the byte range of its text in it. A tag without `content` is an empty run, a missing
// or non-numeric number reads as 0, and coordinates that `matrix` does not give are 0.
//
// Threads: built once on the load thread, then used by the user-interface thread and
// the search worker, which serialise every cursor move with TextSearch's lock. The
// object itself holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reader {

class IContentIndex;

// What a search remembers between steps; one per reader window.
struct SearchState {
  std::uint32_t page = 0;                 // content page number of the last hit
  std::uint32_t snippetStart = 0;         // byte range of the text around the last hit,
  std::uint32_t snippetLength = 0;        // within that page's text
  std::string highlightResult;            // the last highlight answer (UTF-8)
  std::string keyword;                    // the search words (UTF-8)
  IContentIndex* contentIndex = nullptr;  // none after a reset
};

// The operations the search works with, in this order.
class IContentIndex {
 public:
  virtual ~IContentIndex() = default;
  // Makes content page n (1-based) current with the search position at its start;
  // false (and nothing changed) when there is no such page.
  virtual bool SelectPage(std::uint32_t n) = 0;
  // Looks for state.keyword in the current page from the search position; on a hit
  // fills state.page and the snippet, moves the position past the hit, returns true.
  virtual bool FindNext(SearchState& state) = 0;
  // Fills state.highlightResult with the rectangles of every occurrence of the
  // keyword on the request's page pageNumber (content page pageNumber - 1).
  virtual bool Highlight(SearchState& state, std::uint32_t pageNumber) = 0;
  // The `pages` value of the document.
  virtual std::uint32_t PageCount() const = 0;
  // No current page, page number 0, search position 0, page text length 0.
  virtual void Reset() = 0;
  // The current page's text (empty when none); valid until the cursor moves.
  virtual std::string_view PageText() const = 0;
  // True when the document had a parse error; such an index is not searched.
  virtual bool HasParseError() const = 0;
};

class ContentIndex final : public IContentIndex {
 public:
  // Parses the document. False when it does not parse at all, its first element is
  // not `content`, or `content` has no `page` child. A document that breaks off or
  // goes wrong after some pages still builds from the pages before the fault and
  // reports HasParseError(), as a whole-document parse would.
  [[nodiscard]] bool Build(const std::string& data);
  bool HasParseError() const override { return parseError_; }

  bool SelectPage(std::uint32_t n) override;
  bool FindNext(SearchState& state) override;
  bool Highlight(SearchState& state, std::uint32_t pageNumber) override;
  std::uint32_t PageCount() const override { return pageCount_; }
  void Reset() override;
  std::string_view PageText() const override;

  std::uint32_t CurrentPageNumber() const { return currentPage_; }
  std::uint32_t SearchPosition() const { return searchPosition_; }
  // Number of `page` elements (not the `pages` value).
  std::size_t PageElementCount() const { return pages_.size(); }

  // One text run of a page.
  struct Run {
    std::uint32_t start = 0;   // byte offset in the page text
    std::uint32_t length = 0;  // byte length of its text
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    std::uint32_t fontsize = 0;
    std::uint32_t fontcount = 0;
  };

  // Building blocks of Build, used by its parser: a page is gathered in scratch
  // buffers and stored at its exact size, so a large book leaves no slack behind.
  void BeginPage();
  void AddRun(std::string_view content, const char* matrix, const char* fontsize, const char* fontcount);
  void EndPage();

 private:
  struct Page {
    std::string text;
    std::vector<Run> runs;
  };
  void AppendRect(float xmin, float xmax, const Run& run, std::uint32_t pageNumber, std::string& out) const;

  std::vector<Page> pages_;
  std::string scratchText_;
  std::vector<Run> scratchRuns_;
  std::uint32_t pageCount_ = 0;
  bool parseError_ = false;

  std::uint32_t currentPage_ = 0;  // 1-based, 0 when none
  std::uint32_t searchPosition_ = 0;
};

}  // namespace reader

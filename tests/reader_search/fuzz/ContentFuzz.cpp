// The content text document as the search reads it. The input is the search words,
// a newline, then the document; every page is searched and highlighted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reader/search/ContentIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const size_t newline = data.find('\n');
  if (newline == std::string_view::npos) return 0;

  reader::ContentIndex index;
  if (!index.Build(std::string(data.substr(newline + 1))) || index.HasParseError()) return 0;
  reader::SearchState state;
  state.keyword = std::string(data.substr(0, newline));
  state.contentIndex = &index;
  const auto pages = static_cast<std::uint32_t>(index.PageElementCount());
  for (std::uint32_t n = 1; n <= pages + 1; ++n) {
    if (!index.SelectPage(n)) continue;
    const size_t textSize = index.PageText().size();
    // Each hit moves the position on, so this ends; the bound is a safety net.
    for (int hits = 0; hits < 10000 && index.FindNext(state); ++hits) {
      if (state.page != n || size_t{state.snippetStart} + state.snippetLength > textSize) abort();
    }
    (void)index.Highlight(state, n + 1);
  }
  (void)index.Highlight(state, 0);
  index.Reset();
  return 0;
}

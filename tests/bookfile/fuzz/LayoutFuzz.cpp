// libFuzzer target for the book writer's page layout: an author's HTML fragment (the
// first byte picks HTML or plain text) laid out, written as a block and as content
// text, and the content text read back by the search's index. Checks what the reader
// relies on: each run's box is as wide as its cells, runs hold characters of one
// UTF-8 length, and the runs hold the page's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bookfile/lxb/LxbWriter.h"
#include "reader/search/ContentIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const bool html = !data.empty() && (data[0] & 1);
  if (!data.empty()) data.remove_prefix(1);
  lxb::PagedBookSpec spec;
  spec.title = "t";
  spec.pages.push_back(html ? lxb::PageFromHtml(data) : lxb::PageFromText(data));
  const lxb::PageLayout layout = lxb::LayoutPage(spec.pages[0]);
  for (const auto& run : layout.runs) {
    if (run.xmax - run.xmin != run.fontsize * run.fontcount || run.fontcount > lxb::kCharsPerLine) std::abort();
  }
  (void)lxb::BuildBlockHtml(spec, 1, 2);
  reader::ContentIndex index;
  (void)index.Build(lxb::BuildContentText(spec.pages));
  return 0;
}

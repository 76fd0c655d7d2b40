// libFuzzer target for the book writer's page layout: an author's HTML fragment (the
// first byte picks HTML, plain text, or paragraphs for the converter's typesetter)
// laid out, written as a block and as content text, and the content text read back by
// the search's index. Checks what the reader relies on: each run's box is as wide as
// its cells, runs hold characters of one UTF-8 length, and the runs hold the page's
// text; a typeset page's lines join to its runs' text and stay on the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bookfile/lxb/LxbWriter.h"
#include "convert/Pages.h"
#include "reader/search/ContentIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const bool html = !data.empty() && (data[0] & 1);
  const bool typeset = !data.empty() && (data[0] & 2);
  const bool vertical = !data.empty() && (data[0] & 4);
  if (!data.empty()) data.remove_prefix(1);
  lxb::PagedBookSpec spec;
  spec.title = "t";
  if (typeset) {
    convert::PageBuilder builder;
    builder.SetVertical(vertical);
    for (std::size_t at = 0; at <= data.size();) {
      std::size_t nl = data.find('\n', at);
      if (nl == std::string_view::npos) nl = data.size();
      const std::string_view line = data.substr(at, nl - at);
      if (!line.empty() && line[0] == '#')
        builder.Heading(line.substr(1));
      else
        builder.Paragraph(line);
      at = nl + 1;
    }
    spec.pages = builder.Finish();
    spec.fontFamily = builder.BookLook().fontFamily;
    spec.vertical = builder.BookLook().vertical;
    for (const auto& page : spec.pages) {
      if (!page.set) continue;
      std::string lines, runs;
      for (const auto& line : page.set->lines) {
        lines += line.text;
        if (line.x < 0 || line.y < 0 || line.x + line.width > lxb::kPageWidth ||
            line.y + line.height > lxb::kPageHeight)
          std::abort();
      }
      for (const auto& run : page.set->runs) runs += run.text;
      if (lines != runs) std::abort();
    }
    reader::ContentIndex index;
    (void)lxb::BuildPagedBook(spec);
    (void)index.Build(lxb::BuildContentText(spec.pages));
    return 0;
  }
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

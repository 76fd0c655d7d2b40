// Converted books laid out again at the text size the reader chooses. A book the
// converter made keeps, in container entry kReflowEntry, its document in a compact form
// and the map of its current layout (where each line of text lies on which page); the
// converter (convert/Reflow.h) lays the document out again from it and rewrites the
// book, and the reader reaches that through app::AppServices::reflowBook. Store books
// have no such entry and keep their pages.
//
// The entry opens with a fixed header the reader reads without the converter:
//   0  4  "LXRF"
//   4  1  version (2; books converted before pictures were kept once have 1)
//   5  1  text size (body font size, CSS pixels of the page)
//   6  1  line spacing step (0 tight, 1 normal, 2 loose)
//   7  1  margin step (0 narrow, 1 normal, 2 wide)
// and goes on in the converter's own form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bookfile/lxb/LxbWriter.h"

namespace lxb {

inline constexpr uint16_t kReflowEntry = 320;
inline constexpr std::size_t kReflowHeaderSize = 8;
inline constexpr int kReflowVersion = 2;

inline constexpr int kMinTextSize = 14;
inline constexpr int kMaxTextSize = 40;
inline constexpr int kDefaultTextSize = kFontSize;
inline constexpr int kSpacingSteps = 3;
inline constexpr int kMarginSteps = 3;

// The reader's choice for converted books.
struct TextSize {
  int size = kDefaultTextSize;
  int spacing = 1;
  int margins = 1;
  bool operator==(const TextSize&) const = default;
};

// Sizes outside 14 to 40 and steps outside 0 to 2 brought to the nearest one allowed.
TextSize ClampTextSize(TextSize size);
// The page geometry of a choice: lines 1.4, 1.6 or 1.9 times the size (the default
// 20 px on 32 px lines), margins of 32, 48 or 72 pixels.
PageGeometry GeometryOf(const TextSize& size);

// The fixed header of a reflow entry, and reading it back: none when the bytes are not one.
std::string ReflowHeader(const TextSize& size);
std::optional<TextSize> ParseReflowHeader(std::string_view bytes);
// The text size the book at `bookPath` is laid out in; none for a book without a
// reflow entry (a store book, a book converted before books kept one) or a file that
// cannot be read. Reads the container's table and the entry's first bytes only.
std::optional<TextSize> ReflowSizeOf(const std::string& bookPath);

// A mark of the reader on a converted book, where it is and the text it stands on.
struct MarkPlace {
  enum Kind : uint8_t { kLabel, kRemark, kLine, kCurPage, kSearch };
  Kind kind = kLabel;
  uint32_t page = 0;  // the reader's page (the cover is page 1)
  uint32_t id = 0;    // a note's or line's number within its page
  // Percentages of the page (notes: where the pin sits; lines: the stroke's start,
  // height and length). A search position: x is its character offset within the page.
  double x = 0, y = 0, width = 0;
  // Characters into the book's text: where the mark's words start and how many it
  // covers (lines; 0 for the others). Kept with the mark while it stays where it was
  // set; when `anchored` is false the layout finds them from the place.
  bool anchored = false;
  uint64_t offset = 0, length = 0;
};

struct ReflowRequest {
  std::string bookPath;  // UTF-8; its swfbook.xml beside it is rewritten too
  TextSize size;
  std::vector<MarkPlace> marks;
  // The layout the marks' places were taken in when it is not the book's own (a change
  // of size cut short after the book was written, before its marks were moved): that
  // layout is made again to read them.
  std::optional<TextSize> marksIn;
};

// The text "size,spacing,margins" of a layout, and reading it back.
std::string LayoutKey(const TextSize& size);
std::optional<TextSize> ParseLayoutKey(std::string_view key);

struct ReflowResult {
  int result = 0;                // 0, or -1 (no reflow entry, unreadable, stopped, not written)
  int32_t pageTotal = 0;         // the reader's page total of the new layout
  std::vector<MarkPlace> marks;  // the request's, in its order, at their new places and anchored
};

}  // namespace lxb

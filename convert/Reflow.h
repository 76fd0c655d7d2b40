// A converted book laid out again at another text size, line spacing and margins
// (bookfile/lxb/Reflow.h): the document the converter kept in the book's reflow entry is
// set in the new geometry, the book file is written anew beside the old one and renamed
// over it (swfbook.xml after it, with the new page total and contents), and the
// reader's marks are carried from the old layout's map to the new one by the offset of
// the text they stand on.
//
// The reflow entry after its fixed header (numbers as varints, as convert/Document.cpp):
//   byte                  bit 0 vertical
//   text × 6              font family, title, author, publisher, year, cover picture (its
//                         number among the pictures below, empty for none)
//   varint                contents entries, each: varint level, varint mark, text title
//   varint                pictures (the document names them by number), each: varint n
//                         and 4 bytes, the CRC-32 of its data address (little-endian):
//                         the nth picture the book's blocks draw, front to back (the
//                         cover page's first); or varint 0 and its data address, for one
//                         no page draws. The pages keep each picture; this does not again.
//   varint + varint + bytes   the document: its length, then zlib's deflate of it
//   varint + varint + bytes   the layout map, the same way
// The map: varint pages, then per content page varint lines, then per line nine
// numbers, each as its difference from the line before's (zigzag-coded): bytes,
// characters, x, y, width, height, size, flags (1 bold, 2 right to left, 4 last line
// of a paragraph, 8 × the alignment, 32 monospace), spacing in hundredths of a pixel.
// Version 1 entries (books converted before) have no pictures field, the pictures'
// data addresses in the document and the cover's in its place, and the map's numbers
// as they are, the flags as a byte; they are read and laid out again, and the entry
// written then is of the present form.
//
// Threads: any; calls share nothing (each makes its own typesetter).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bookfile/lxb/LxbWriter.h"
#include "bookfile/lxb/Reflow.h"

namespace convert {

class Typesetter;

struct ReflowBookInfo {
  std::string fontFamily, title, author, publisher, year;
  std::string coverPicture;  // a data address, or empty for the cover made of the metadata
  bool vertical = false;
  struct Toc {
    int level = 1;
    std::size_t mark = 0;
    std::string title;
  };
  std::vector<Toc> toc;
};

// Where each line of a typeset book lies, and the text it holds.
class LayoutMap {
 public:
  struct Line {
    std::uint32_t bytes = 0, chars = 0;
    int x = 0, y = 0, width = 0, height = 0, size = 0;
    bool bold = false, rtl = false, last = false, mono = false;
    lxb::SetLine::Align align = lxb::SetLine::kJustify;
    int spacing = 0;  // hundredths of a pixel
    // Derived: where the line starts in the book's text, and its reader's page.
    std::uint64_t startByte = 0, startChar = 0;
    std::uint32_t page = 0;
  };
  static LayoutMap Of(const std::vector<lxb::BookPage>& pages, bool vertical);
  std::string Encode() const;
  // False for bytes that are no map. `differences`: the form Encode writes; books of
  // the first form keep each line's numbers as they are.
  bool Decode(std::string_view bytes, bool vertical, bool differences = true);

  // The book's text: every line's text in reading order (the same for every layout of
  // a document). Of() fills it; a decoded map takes it from a map of the same document.
  const std::string& Text() const { return text_; }
  bool SetText(std::string text);

  std::uint32_t PageTotal() const { return static_cast<std::uint32_t>(pageLines_.size()) + 1; }
  std::uint64_t Characters() const { return characters_; }
  // The first character of a reader's page (the cover's is 0; a page without text
  // takes the next text's).
  std::uint64_t PageStart(std::uint32_t page) const;
  // The reader's page that holds character `offset` (the last page for the end).
  std::uint32_t PageOf(std::uint64_t offset) const;
  // The character under a point of a reader's page (pixels of the 600 x 800 page), the
  // nearest on the page when the point is on none; the page's start on a page
  // without text.
  std::uint64_t OffsetAt(Typesetter& ts, std::uint32_t page, double x, double y) const;
  // Where character `offset` is drawn: its page, the left (columns: the top) edge of its
  // cell, its line's box.
  struct Place {
    std::uint32_t page = 1;
    double x = 0, y = 0;
    const Line* line = nullptr;
  };
  Place PlaceOf(Typesetter& ts, std::uint64_t offset) const;
  // The right (columns: bottom) end of a line's text, in the same measure.
  double LineEnd(Typesetter& ts, const Line& line) const;
  const std::vector<Line>& Lines() const { return lines_; }

 private:
  void Derive();
  std::vector<double> Starts(Typesetter& ts, const Line& line) const;
  std::vector<Line> lines_;
  std::vector<std::uint32_t> pageLines_;  // lines of each content page
  std::vector<std::uint32_t> firstLine_;  // of each content page
  std::string text_;
  std::uint64_t characters_ = 0;
  bool vertical_ = false;
};

// The reflow entry of a book whose pages were just set from `document` in `size`.
lxb::WriterEntry ReflowEntry(const lxb::TextSize& size, const ReflowBookInfo& info, const std::string& document,
                             const std::vector<lxb::BookPage>& pages);

// Lays the book at request.bookPath out again in request.size and rewrites it; its marks
// come back at their new places. `going` is told the share set now and then; false
// stops it, and the book is left as it was.
lxb::ReflowResult ReflowBook(const lxb::ReflowRequest& request, const std::function<bool(double done)>& going = {});

// The marks of a converted book in one of its layouts, writing nothing (the sync places
// marks from another machine's layout here, and anchors the marks made here): a mark
// `anchored` gets its page and place from its offset, any other its offset (and length)
// from its page and place, and `anchored` set. `layout` is the layout the places are in;
// a layout other than the book file's is set again to read it. 0, or -1 for a book
// without a reflow entry or one that cannot be read.
int PlaceMarks(const std::string& bookPath, const lxb::TextSize& layout, std::vector<lxb::MarkPlace>& marks);

}  // namespace convert

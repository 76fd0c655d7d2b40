// Running text and pictures set into the pages of a paged book, with the book writer's
// page geometry: paragraphs are cut into lines by the typesetter (convert/Typeset.h) in
// the fonts the reader shows, a page holds as many lines as fit between its margins,
// and a paragraph that does not fit goes on on the next page. Chapter headings start a page
// of their own (unless the page is still empty) and are followed by a blank line. A
// paragraph has a shape (its alignment, indent, margins, a list item's marker, or
// preformatted lines); simple tables are set in columns, others one line per row.
// Pictures are embedded as data addresses (the reader shows pages without fetching
// anything): in the flow, scaled to fit the column, or as a page of their own. Links
// lead to anchors, which after Finish name the page their text is on.
//
// Threads: one builder per thread. Finish measures a long text on helper threads of its
// own ("lx-layout", joined before it returns).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bookfile/lxb/LxbWriter.h"

namespace convert {

// Control characters out (tabs become blanks), ill-formed UTF-8 as U+FFFD.
std::string CleanText(std::string_view text);

// Put in a paragraph's text, from here on the text is in `style` (lxb::StyledSpan's bits;
// 0 for plain); the marks are taken out of the text, as its bold, italic and
// underlined stretches.
std::string StyleMark(unsigned char style);
// The text without its style marks.
std::string Unmarked(std::string_view text);

// Media types a picture page accepts.
bool IsPictureType(std::string_view mediaType);
// A picture as a data address (data:image/...;base64,...).
std::string DataAddress(std::string_view mediaType, std::string_view bytes);

// How a book's lines are set: the fonts (a family list for the typesetter and the
// reader's CSS alike), vertical columns, right-to-left spreads.
struct Look {
  std::string fontFamily;
  bool vertical = false;
  bool rightToLeft = false;
  int indent = 0;  // a paragraph's first-line indent, pixels
};

// How a paragraph's lines are set.
struct BlockShape {
  lxb::SetLine::Align align = lxb::SetLine::kJustify;
  // The first line's indent in pixels (negative: the other lines hang in); unset: the
  // book's indent, none for lines centred, set to the end or preformatted.
  std::optional<int> indent;
  int start = 0, end = 0;  // pixels the lines keep from the column's start and end edges
  std::string marker;      // a list item's bullet or number, drawn before the first line
  bool mono = false;       // preformatted: monospace, blanks kept, not justified
};

struct TableCell {
  std::string text;  // may carry style marks
  bool header = false;
};
using TableRows = std::vector<std::vector<TableCell>>;

class PageBuilder {
 public:
  PageBuilder();
  ~PageBuilder();

  // (Of a heading's shape only its alignment counts.)
  void Heading(std::string_view text, const BlockShape& shape = {});
  // A heading inside a chapter: a blank line before and after, no new page, kept with
  // the text that follows (never alone at the foot of a page).
  void Subheading(std::string_view text, const BlockShape& shape = {});
  // A paragraph: its own leading blanks (ASCII, ideographic, no-break) are dropped,
  // the page indents its first line once; its style marks (StyleMark) set its stretches
  // in bold, italic or underlined, its link marks (LinkStart) its links. A
  // preformatted paragraph keeps its blanks; an empty one is a blank line.
  void Paragraph(std::string_view text, const BlockShape& shape = {});
  // A table: in columns across the text width, each cell's text wrapped in its column;
  // one line per row, the cells separated by " | ", when the columns do not fit (or
  // the lines are vertical).
  void Table(const TableRows& rows, const BlockShape& shape = {});
  // A picture in the flow, `width` by `height` pixels (0 when not known): scaled down to
  // fit the column and the page, centred; on the next page when the rest of this one
  // is too short for it.
  bool Figure(std::string_view mediaType, std::string_view bytes, int width, int height, const BlockShape& shape = {});
  // A place a link can lead to, under a name of the caller's choosing.
  void Anchor(const std::string& name);
  // Put in a paragraph's text around a stretch that leads to `anchor`; the marks are
  // taken out of the text. A link to an anchor never set stays plain text.
  std::string LinkStart(const std::string& anchor);
  static std::string LinkEnd();
  // The next text starts on a fresh page.
  void NewPage();
  // A place in the text (a chapter's or a contents entry's start): after Finish,
  // MarkPages()[the returned number] is the index of the page the next text or
  // picture added lands on (the last page when none follows).
  std::size_t Mark();
  const std::vector<int>& MarkPages() const { return markPages_; }
  // A picture as a page of its own, scaled to the page. False (and nothing added) for a
  // type that is not a picture or an empty picture.
  bool Picture(std::string_view mediaType, std::string_view bytes, int width = 0, int height = 0);
  // Vertical columns right to left (and right-to-left spreads).
  void SetVertical(bool vertical) { vertical_ = vertical; }
  // Spreads turn right to left; set also when most of the text runs right to left.
  void SetRightToLeft(bool rtl) { rightToLeft_ = rtl; }
  // The text size, line spacing and margins Finish sets the pages in.
  void SetGeometry(const lxb::PageGeometry& geometry) { geometry_ = geometry; }
  const lxb::PageGeometry& Geometry() const { return geometry_; }
  // Threads Finish may measure a long text on (0: as many as the machine has, up to 8).
  void SetMeasuringThreads(std::size_t threads) { threads_ = threads; }

  // The document as added so far, in the compact form LoadDocument takes back
  // (convert/Document.cpp): what a book is laid out again from at another size.
  std::string Document();
  // Replaces what was added with a document of Document(); false (the builder left
  // empty) when the bytes are not one.
  bool LoadDocument(std::string_view bytes);
  // A stored document keeps its pictures where the book's pages already hold them: the
  // pictures' data addresses are taken out (each once, in order of first use) and
  // their items hold their number in that list instead; GivePictures puts them back
  // (false, nothing changed, for a number outside the list).
  std::vector<std::string> TakePictures();
  bool GivePictures(const std::vector<std::string>& pictures);

  // The pages, typeset; the builder is empty afterwards. `going`, when given, is told
  // the share of the text set so far now and then; false stops the setting (no pages).
  std::vector<lxb::BookPage> Finish(const std::function<bool(double done)>& going = {});
  // How Finish set them.
  const Look& BookLook() const { return look_; }
  // Characters of text added so far.
  std::size_t TextCharacters() const { return characters_; }
  std::size_t Pictures() const { return pictures_; }

 private:
  // Document() keeps every field of an item.
  struct Item {
    enum Kind { kHeading, kSubheading, kParagraph, kBlank, kNewPage, kPicture, kFigure, kMark, kTable, kGap } kind;
    std::string text;  // the picture's data address for kPicture and kFigure
    std::size_t mark = 0;
    std::vector<lxb::StyledSpan> styles;  // a paragraph's
    BlockShape shape = {};
    std::vector<lxb::LinkSpan> links = {};  // their page is the link's number until Finish
    int width = 0, height = 0;              // a picture's
    TableRows rows = {};
  };
  void Unwrap();
  std::vector<Item> items_;
  bool vertical_ = false;
  bool rightToLeft_ = false;
  lxb::PageGeometry geometry_;
  std::size_t threads_ = 0;
  Look look_;
  std::size_t characters_ = 0;
  std::size_t pictures_ = 0;
  std::size_t marks_ = 0;
  std::vector<int> markPages_;
  std::vector<std::string> links_;              // link number -> anchor
  std::map<std::string, std::size_t> anchors_;  // anchor -> mark
};

}  // namespace convert

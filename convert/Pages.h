// Running text and pictures set into the pages of a paged book, with the book writer's
// page geometry: paragraphs are cut into lines by the typesetter (convert/Typeset.h) in
// the fonts the reader shows, a page holds as many lines as fit between its margins,
// and a paragraph that does not fit goes on on the next page. Chapter headings start a page
// of their own (unless the page is still empty) and are followed by a blank line; each picture is
// a page of its own, embedded as a data address (the reader shows pages without
// fetching anything).
//
// Threads: one builder per thread. Finish measures a long text on helper threads of its
// own ("lx-layout", joined before it returns).
#pragma once

#include <cstddef>
#include <functional>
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

// How a book's lines are set: the fonts (a family list for the typesetter and the
// reader's CSS alike), vertical columns, right-to-left spreads.
struct Look {
  std::string fontFamily;
  bool vertical = false;
  bool rightToLeft = false;
  int indent = 0;  // a paragraph's first-line indent, pixels
};

class PageBuilder {
 public:
  PageBuilder();
  ~PageBuilder();

  void Heading(std::string_view text);
  // A heading inside a chapter: a blank line before and after, no new page, kept with
  // the text that follows (never alone at the foot of a page).
  void Subheading(std::string_view text);
  // A paragraph: its own leading blanks (ASCII, ideographic, no-break) are dropped,
  // the page indents its first line once; its style marks (StyleMark) set its stretches
  // in bold, italic or underlined.
  void Paragraph(std::string_view text);
  // The next text starts on a fresh page.
  void NewPage();
  // A place in the text (a chapter's or a contents entry's start): after Finish,
  // MarkPages()[the returned number] is the index of the page the next text or
  // picture added lands on (the last page when none follows).
  std::size_t Mark();
  const std::vector<int>& MarkPages() const { return markPages_; }
  // False (and nothing added) for a type that is not a picture or an empty picture.
  bool Picture(std::string_view mediaType, std::string_view bytes);
  // Vertical columns right to left (and right-to-left spreads).
  void SetVertical(bool vertical) { vertical_ = vertical; }
  // Spreads turn right to left; set also when most of the text runs right to left.
  void SetRightToLeft(bool rtl) { rightToLeft_ = rtl; }
  // The text size, line spacing and margins Finish sets the pages in.
  void SetGeometry(const lxb::PageGeometry& geometry) { geometry_ = geometry; }
  // Threads Finish may measure a long text on (0: as many as the machine has, up to 8).
  void SetMeasuringThreads(std::size_t threads) { threads_ = threads; }
  const lxb::PageGeometry& Geometry() const { return geometry_; }

  // The document as added so far, in the compact form LoadDocument takes back
  // (convert/Document.cpp): what a book is laid out again from at another size.
  std::string Document();
  // Replaces what was added with a document of Document(); false (the builder left
  // empty) when the bytes are not one.
  bool LoadDocument(std::string_view bytes);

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
    enum Kind { kHeading, kSubheading, kParagraph, kBlank, kNewPage, kPicture, kMark } kind;
    std::string text;  // the picture page's HTML for kPicture
    std::size_t mark = 0;
    std::vector<lxb::StyledSpan> styles;  // a paragraph's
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
};

}  // namespace convert

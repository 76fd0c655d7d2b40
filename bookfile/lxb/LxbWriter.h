// Writing book files: the paged container with its page blocks, page index, content
// text document and swfbook.xml, and the document-book wrapper. Used by lxbpack, the
// tests and the benchmarks; the formats are described in docs/book-formats.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bookfile/BookFile.h"
#include "bookfile/BookInfo.h"
#include "bookfile/lxb/LxbContainer.h"

namespace lxb {

// ---- the container ----

struct WriterEntry {
  uint16_t id = 0;
  std::string data;
};

// The three header numbers the reader keeps without interpreting them; we write the
// book-file version, the page total and the file's length there.
struct HeaderValues {
  uint16_t value16 = bookfile::kPagedVersion;
  uint32_t value32 = 0;
  uint64_t value64 = 0;
};

std::string EncodeHeader(const HeaderValues& values, uint16_t entryCount);
std::string EncodeRecord(uint16_t id, uint64_t offset, uint64_t size);

// Offset of the first byte after a table of `entryCount` records.
inline uint64_t PayloadOffset(size_t entryCount) { return 19 + 18 * uint64_t{entryCount}; }

// A container: header, table, `payload` (placed right after the table, at
// PayloadOffset(entries.size()); the page blocks go there), then each entry's stored
// block (10 bytes holding the id and the data length, then the data). value64 is set
// to the total length when left 0.
std::string BuildContainer(const std::vector<WriterEntry>& entries, std::string_view payload = {},
                           HeaderValues values = {});

// ---- pages and their text ----

// One run of text with its box in the page's own coordinate space (CSS pixels of a
// page 600 pixels wide). The writer lays every page out itself and draws each
// character in a cell of fixed width, so the box the content text gives a run is
// where the run is drawn, whatever font the reader has.
//
// A run holds characters of one UTF-8 length only, so each of its bytes stands for the
// same width: the search's highlight arithmetic (offsets in bytes times the run's
// width over its byte length) then lands on character cells exactly. `fontsize` is
// the width of one cell (the font size for full-width characters, half of it for
// 1- and 2-byte ones), so xmax - xmin = fontsize * fontcount.
struct TextRun {
  std::string text;
  int xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  int fontsize = 0;
  int fontcount = 0;  // characters in the run
  int size = 0;       // the font size it is drawn with (CSS pixels)
  bool bold = false;
};

inline constexpr int kPageWidth = 600;
inline constexpr int kPageHeight = 800;
inline constexpr int kMargin = 48;
inline constexpr int kFontSize = 20;
inline constexpr int kLineHeight = 32;
// The most characters one run holds (a full line of full-width body text).
inline constexpr int kCharsPerLine = (kPageWidth - 2 * kMargin) / kFontSize;

// How a typeset book's text is set in its 600 x 800 page: the body's font size and line
// height and the margin on every side (CSS pixels of the page). Headings scale with the
// body: a chapter's is 1.4 times its size, a section's 1.2 times.
struct PageGeometry {
  int fontSize = kFontSize;
  int lineHeight = kLineHeight;
  int margin = kMargin;
  int ChapterSize() const { return (fontSize * 14 + 5) / 10; }
  int ChapterLineHeight() const { return (lineHeight * 11 + 4) / 8; }
  int SectionSize() const { return (fontSize * 6 + 2) / 5; }
  int SectionLineHeight() const { return (lineHeight * 9 + 4) / 8; }
  bool operator==(const PageGeometry&) const = default;
};

// A line of a page before it is laid out: its text and its heading level (0 for body
// text, 1-6 for <h1>-<h6>).
struct StyledLine {
  std::string text;
  int level = 0;
  std::string picture;  // a picture's data address (data:image/...) instead of text
};

// The fonts of preformatted lines on set pages (the typesetter measures them in these).
inline constexpr const char* kMonoFamily = "Noto Sans Mono,DejaVu Sans Mono,Noto Sans Mono CJK SC,monospace";

// A picture on a laid-out page, in the page's coordinate space; it is drawn scaled to
// fit its box.
struct PagePicture {
  std::string src;
  int x = 0, y = 0, width = 0, height = 0;
};

struct SetPage;

// A laid-out page: its runs in reading order and its height (kPageHeight, more when the
// text runs further).
struct PageLayout {
  std::vector<TextRun> runs;
  std::vector<PagePicture> pictures;
  int height = kPageHeight;
  const SetPage* set = nullptr;  // the typesetter's page it comes from
};

// Lines laid out top to bottom from the margin, wrapped at the right margin (Latin
// words move whole to the next line when they fit there); an empty line only advances.
PageLayout LayoutLines(const std::vector<StyledLine>& lines);

// The runs of a plain text ('\n' separated lines).
std::vector<TextRun> LayoutRuns(std::string_view text);

// The visible lines of an HTML fragment: tags dropped (script and style with their
// content), block elements and <br> as line breaks, white space collapsed, the common
// character references decoded, headings marked. An <img> whose src is a data address
// of a picture becomes a line of its own; other pictures are dropped (a page block
// fetches nothing).
std::vector<StyledLine> HtmlLines(std::string_view html);
// The text lines joined with '\n'.
std::string HtmlToText(std::string_view html);

// A stretch of a line's (or a paragraph's) text in bold, italic or underlined: byte
// offsets into that text.
struct StyledSpan {
  enum : unsigned char { kBold = 1, kItalic = 2, kUnderline = 4 };
  std::size_t start = 0, length = 0;
  unsigned char style = 0;
};

// A stretch of a line's text that leads to another page of the book: byte offsets into
// the text, and the content page (0 for the first after the cover) it goes to.
struct LinkSpan {
  std::size_t start = 0, length = 0;
  int page = 0;
};

// A line set by the converter's typesetter, drawn by the reader as one piece of text
// in the book's fonts. Its box is in the page's space: a horizontal line is `width`
// wide from `x` with its line box from `y`, `height` high; a vertical line (a column,
// right to left) is `height` high from `y` and `width` wide from `x`.
struct SetLine {
  std::string text;  // logical order; its blanks are kept, so the lines of a paragraph join to its text
  int x = 0, y = 0, width = 0, height = 0;
  int size = kFontSize;  // font size
  bool bold = false;
  bool last = false;               // a paragraph's last line (or a heading's): not justified
  bool rtl = false;                // the paragraph runs right to left
  std::vector<StyledSpan> styles;  // measured so, drawn so
  // Pixels added between its characters so that a line with no blanks to widen (CJK)
  // still reaches its end; the web view justifies only at blanks.
  double spacing = 0;
  // How the line sits in its box: justified (the default; a last line to its start
  // side), to its start side, centred, or to its end side.
  enum Align : unsigned char { kJustify, kStart, kCenter, kEnd } align = kJustify;
  bool mono = false;    // preformatted: monospace, its blanks kept as they are
  bool placed = false;  // drawn at its box, out of the page's flow (a table cell's line)
  std::string marker;   // a list item's bullet or number, drawn in the start margin before the line
  std::vector<LinkSpan> links;
};

// The stretches of a spread line's text drawn without its letter spacing: in a line
// with CJK characters, each run of Latin, Greek or Cyrillic letters and digits (with
// what stands between them short of a CJK character) keeps its natural width, and the
// line's slack goes to the gaps after the other characters. Byte ranges [first, second);
// none for a line without CJK characters.
std::vector<std::pair<std::size_t, std::size_t>> UnspacedRuns(std::string_view text);
// CJK ideographs, kana, hangul, their punctuation and full-width forms: the characters
// set on a grid, spread by letter spacing.
bool IsCjk(char32_t c);

// A page laid out by the typesetter: its lines, and the runs of its content text, one
// per paragraph (or the part of one on this page) with the paragraph's box; the reader
// finds the glyphs of a hit in the drawn lines.
struct SetPage {
  std::vector<SetLine> lines;
  std::vector<TextRun> runs;
  std::vector<PagePicture> pictures;  // drawn at their boxes, scaled to fit them
};

struct BookPage {
  std::string html;                    // the author's fragment (its headings are kept); empty for a text page
  std::string text;                    // the page's text, lines separated by '\n'
  std::shared_ptr<const SetPage> set;  // set by the typesetter: drawn from it, not from `text`
};
// The one layout of a page, from which both its block and its content runs are written.
PageLayout LayoutPage(const BookPage& page);
BookPage PageFromText(std::string_view text);
BookPage PageFromHtml(std::string_view fragment);

// ---- the paged book ----

struct PagedBookSpec {
  std::string resid;
  std::string title, author, publisher, year;
  int32_t price = 0;
  int pagesPerBlock = 10;
  // Books set by the typesetter: the fonts their lines were measured in (a CSS family
  // list, written into the blocks' style), vertical lines, right-to-left spreads.
  std::string fontFamily;
  bool vertical = false;
  bool rightToLeft = false;
  int indent = 2 * kFontSize;   // a paragraph's first-line indent
  PageGeometry geometry;        // of the typeset pages
  std::vector<BookPage> pages;  // the content pages; the reader's page 1 is a cover made from the metadata
  std::string coverPicture;     // a data address (data:image/...): the cover shows this picture instead
  std::vector<TocItem> toc;     // the contents, with the reader's pages; written into swfbook.xml
  // Further entries of the container (the converter's own document, kReflowEntry).
  std::vector<WriterEntry> extraEntries;
};

// Pieces of a built book, for tests and tools.
struct PagedBookParts {
  std::string pageIndex;
  std::string contentText;
  std::vector<std::string> blocks;
};

// The reader's page total: the cover plus the content pages.
inline int32_t PageTotal(const PagedBookSpec& spec) { return static_cast<int32_t>(spec.pages.size()) + 1; }

std::string BuildContentText(const std::vector<BookPage>& pages);
// Block of the reader's pages [startpage, startpage + count) as one HTML document.
std::string BuildBlockHtml(const PagedBookSpec& spec, int startpage, int count);
// The bytes of the .lxb file.
std::string BuildPagedBook(const PagedBookSpec& spec, PagedBookParts* parts = nullptr);
// swfbook.xml in UTF-8.
std::string BuildBookInfoXml(const BookInfo& info);
// Its <toc> element (empty for no contents); the reader hands the same to its movie.
std::string TocXml(const std::vector<TocItem>& toc);
BookInfo BookInfoFor(const PagedBookSpec& spec, uint64_t lxbBytes);

// Escapes a text for an XML or HTML attribute value or text node.
std::string XmlEscape(std::string_view text);

// ---- files ----

// Writes `bytes` to `path` through a temporary file beside it. False on failure.
bool WriteFileAtomically(const std::string& path, std::string_view bytes);

// The store's layout: <outDir>/<resid>/<resid>.lxb and <outDir>/<resid>/swfbook.xml.
// Returns the book folder, or an empty text (with `error` set) on failure.
std::string WriteBookFolder(const std::string& outDir, const std::string& resid, std::string_view lxbBytes,
                            const BookInfo& info, std::string* error = nullptr);

// A resource id usable as a folder and file name: 1 to 18 decimal digits.
bool ValidResourceId(std::string_view resid);

// Pages of a PDF, counted from its page objects (0 when none are found).
int32_t CountPdfPages(std::string_view pdf);

}  // namespace lxb

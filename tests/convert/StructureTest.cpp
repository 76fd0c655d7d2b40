// The structure of an EPUB kept in the typeset pages: lists, quotes, preformatted text,
// tables, pictures in the flow and on pages of their own, the cover, links that lead
// to their target's page, the plain part of the style sheets, MathML and SVG text. And
// the two small readers of outside data this needs: style sheets and picture headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "EpubMaker.h"
#include "bookfile/lxb/LxbWriter.h"
#include "bookfile/lxb/PagedBook.h"
#include "convert/Css.h"
#include "convert/Epub.h"
#include "convert/OwnFile.h"
#include "convert/Pages.h"
#include "convert/PictureSize.h"
#include "convert/Typeset.h"
#include "support/Sandbox.h"

namespace converttest {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr int kColumn = lxb::kPageWidth - 2 * lxb::kMargin;

std::string Be32(std::uint32_t v) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
  return out;
}

// A PNG header of the given size (all a size reader looks at).
std::string Png(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(width) + Be32(height) +
         std::string("\x08\x02\x00\x00\x00", 5) + "0000";
}

TEST(CssTest, PlainRulesAreReadAndTheRestPassedOver) {
  convert::StyleSheet sheet;
  sheet.Add(
      "/* a comment { p { text-align: right } } */\n"
      "@import url(x.css);\n"
      "p { text-indent: 2em; margin: 0 }\n"
      ".c, h1 { text-align: center }\n"
      "p.r { text-align: RIGHT !important; margin-left: 10% }\n"
      "p:first-child, #id, a[href], div > p, p + p { text-align: right }\n"  // not plain: passed over
      "div p { text-align: end }\n"
      ".verse p { text-align: left; text-indent: -20pt }\n"
      ".src { text-align: right !important; margin-left: 3px }\n"
      "@media screen { p { text-indent: 9em } }\n"
      "p.q.w { margin-right: 12pt; margin-left: -3px }\n"
      "blockquote { margin: 1em 2em 1em 3em }\n"
      "p.u { text-indent: 5vw; margin-left: auto; text-align: sideways }\n"  // values not plain
      "p { unclosed: {{{ ");
  struct Case {
    const char* element;
    std::vector<std::string> classes;
    std::optional<convert::CssBlock::Align> align;
    std::optional<int> indent, left, right;
    std::vector<convert::CssElement> ancestors = {};  // the parent first
  } cases[] = {
      {"p", {}, {}, 40, 0, 0},
      {"p", {"c"}, convert::CssBlock::Align::kCenter, 40, 0, 0},
      {"h1", {}, convert::CssBlock::Align::kCenter, {}, {}, {}},
      {"p", {"r", "c"}, convert::CssBlock::Align::kRight, 40, 50, 0},  // p.r is more specific than .c
      {"p", {"q", "w"}, {}, 40, -3, 16},
      {"p", {"q"}, {}, 40, 0, 0},
      {"blockquote", {}, {}, {}, 60, 40},
      {"p", {"u"}, {}, 40, 0, 0},
      {"div", {"x"}, {}, {}, {}, {}},
      // Inside other elements: ".verse p" (more specific than "div p") also on a
      // grandchild; an !important value over a more specific rule.
      {"p", {}, convert::CssBlock::Align::kEnd, 40, 0, 0, {{"div", {}}}},
      {"p", {}, convert::CssBlock::Align::kLeft, -27, 0, 0, {{"div", {}}, {"section", {"verse"}}}},
      {"p", {"src"}, convert::CssBlock::Align::kRight, -27, 3, 0, {{"div", {"verse"}}}},
      {"p", {}, {}, 40, 0, 0, {{"verse", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.element) + (c.classes.empty() ? "" : "." + c.classes[0]));
    const convert::CssBlock got = sheet.For(c.element, c.classes, c.ancestors);
    EXPECT_EQ(got.align, c.align);
    EXPECT_EQ(got.indent, c.indent);
    EXPECT_EQ(got.marginLeft, c.left);
    EXPECT_EQ(got.marginRight, c.right);
  }
  const convert::CssBlock attribute =
      convert::ParseDeclarations("text-align:justify;; text-indent : 0 ;margin-left:1e9px");
  EXPECT_EQ(attribute.align, convert::CssBlock::Align::kJustify);
  EXPECT_EQ(attribute.indent, 0);
  EXPECT_FALSE(attribute.marginLeft) << "a nonsense length is left out";
}

TEST(PictureSizeTest, HeadersOfEveryKindAndGarbage) {
  const std::string jpeg =
      std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x01\x2C\x02\x58", 17) + std::string(12, '\0');
  const std::string gif = std::string("GIF89a\x40\x01\xF0\x00", 10) + "rest";
  std::string webp = "RIFF" + std::string(4, '\0') + "WEBPVP8X" + std::string(8, '\0');
  webp += std::string("\x1F\x03\x00\xDF\x01\x00", 6);  // 800 x 480, less one each
  webp += std::string(4, '\0');
  struct Case {
    const char* type;
    std::string bytes;
    int width, height;
  } cases[] = {
      {"image/png", Png(640, 480), 640, 480},
      {"image/png", Png(0, 480), 0, 0},
      {"image/png", Png(0x7FFFFFFF, 2), 0, 0},
      {"image/png", Png(640, 480).substr(0, 20), 0, 0},
      {"image/jpeg", jpeg, 600, 300},
      {"image/jpeg", jpeg.substr(0, 9), 0, 0},
      {"image/gif", gif, 320, 240},
      {"image/webp", webp, 800, 480},
      {"image/svg+xml", "<?xml version='1.0'?><svg xmlns='x' width=\"300px\" height='150'>", 300, 150},
      {"image/svg+xml", "<svg viewBox=\"0 0 1200 1600\" width=\"100%\">", 1200, 1600},
      {"image/svg+xml", "<svg viewBox=\"0 0 nan 1\">", 0, 0},
      {"image/svg+xml", "<svg width='3", 0, 0},
      {"image/png", "", 0, 0},
      {"text/plain", Png(1, 1), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.bytes.size()));
    const convert::PictureSize size = convert::SizeOfPicture(c.type, c.bytes);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
  }
}

class StructureTest : public testsupport::SandboxTest {
 protected:
  // The book read from an EPUB of these parts (and `extra` entries beside them).
  convert::EpubBook Read(const std::vector<Chapter>& chapters, const std::vector<ZipEntry>& extra = {},
                         const std::string& opfMetadata = {}) {
    auto entries = EpubEntries(3, "Book", "Someone", chapters);
    for (auto& e : entries) {
      if (e.name != "OEBPS/content.opf" || opfMetadata.empty()) continue;
      const auto at = e.data.find("</metadata>");
      e.data.insert(at, opfMetadata);
    }
    for (const auto& e : extra) {
      bool replaced = false;
      for (auto& have : entries)
        if (have.name == e.name) have.data = e.data, replaced = true;
      if (!replaced) entries.push_back(e);
    }
    const fs::path path = sandbox / "in.epub";
    WriteFile(path, MakeZip(entries));
    convert::EpubBook book;
    message = convert::ReadEpub(path.string(), book);
    return book;
  }
  // The set lines of every page, in order.
  static std::vector<lxb::SetLine> Lines(const convert::EpubBook& book) {
    std::vector<lxb::SetLine> out;
    for (const auto& page : book.pages)
      if (page.set) out.insert(out.end(), page.set->lines.begin(), page.set->lines.end());
    return out;
  }
  static const lxb::SetLine* Line(const std::vector<lxb::SetLine>& lines, const std::string& start) {
    for (const auto& line : lines)
      if (line.text.rfind(start, 0) == 0) return &line;
    return nullptr;
  }
  std::string message;
};

// Lists draw their markers and are indented a step per level; quotes keep a margin on
// both sides; preformatted lines keep their blanks, are not justified and are cut only
// when too long.
TEST_F(StructureTest, ListsQuotesAndPreformattedText) {
  const std::string longCode = "int x = " + std::string(120, '1') + ";";
  const auto book = Read({{"a.xhtml", "One",
                           "<p>Before.</p><ul><li>Apple</li><li><p>Pear</p><ul><li>Inner</li></ul></li></ul>"
                           "<ol start=\"4\"><li>Four</li><li>Five</li></ol>"
                           "<blockquote><p>" +
                               std::string(40, 'q').insert(0, "Quoted words ") +
                               " and more quoted words to wrap the line once or twice over.</p></blockquote>"
                               "<pre>\nif (a)\n\tgo(  b );\n\n" +
                               longCode + "</pre>"}});
  ASSERT_EQ(message, "");
  const auto lines = Lines(book);
  struct Case {
    const char* start;
    const char* marker;
    int x;
  } cases[] = {
      {"Apple", "\u2022", lxb::kMargin + 40}, {"Pear", "\u2022", lxb::kMargin + 40},
      {"Inner", "\u25E6", lxb::kMargin + 80}, {"Four", "4.", lxb::kMargin + 40},
      {"Five", "5.", lxb::kMargin + 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const lxb::SetLine* line = Line(lines, c.start);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->marker, c.marker);
    EXPECT_EQ(line->x, c.x) << "no first-line indent beside a marker";
  }
  EXPECT_EQ(Line(lines, "Before.")->marker, "");
  // The quote: 40 pixels in from both sides, every line of it.
  std::size_t quoted = 0;
  for (const auto& line : lines) {
    if (line.text.find("quoted") == std::string::npos && line.text.rfind("Quoted", 0) != 0) continue;
    ++quoted;
    EXPECT_GE(line.x, lxb::kMargin + 40);
    EXPECT_EQ(line.x + line.width, lxb::kMargin + kColumn - 40) << line.text;
  }
  EXPECT_GE(quoted, 2u);
  // Preformatted: the break after <pre> is not a line, blanks and the empty line kept.
  const lxb::SetLine* code = Line(lines, "if (a)");
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(code->mono);
  const lxb::SetLine* go = Line(lines, "        go(  b );");
  ASSERT_NE(go, nullptr) << "a tab to the next eighth column, blanks as they are";
  EXPECT_EQ(go->spacing, 0);
  const lxb::SetLine* cut = Line(lines, "int x = ");
  ASSERT_NE(cut, nullptr);
  EXPECT_LT(cut->text.size(), longCode.size()) << "a line too long for the column is cut";
  EXPECT_GT(cut->y - go->y, 2 * lxb::kLineHeight - 1) << "the empty line is kept";
  const std::string block = lxb::BuildBlockHtml(
      [&] {
        lxb::PagedBookSpec spec;
        spec.fontFamily = book.look.fontFamily;
        spec.pages = book.pages;
        return spec;
      }(),
      1, 3);
  EXPECT_NE(block.find("data-m=\"4.\""), std::string::npos);
  EXPECT_NE(block.find("class=\"e m\""), std::string::npos);
  EXPECT_NE(block.find("white-space:pre"), std::string::npos);
}

// Alignment, indent and margins from the sheets a part links, its own <style> and its
// style attributes; centred and right-aligned text stays so.
TEST_F(StructureTest, PlainCssSetsAlignmentIndentAndMargins) {
  const auto book = Read(
      {{"text/a.xhtml", "One",
        "<p class=\"centre\">Centred words</p><p style=\"text-align:right\">Right words</p>"
        "<div align=\"center\">Old centred</div><center>Centre tag</center>"
        "<p class=\"flush\">Flush words</p><p class=\"wide\">Wide words</p><p>Plain words</p>"
        "<div class=\"box\"><p>Boxed words</p></div><p class=\"own\">Own sheet</p>"
        "<p class=\"centre\" style=\"text-align:left\">Attribute wins</p>"
        "<p style=\"margin-left:2em;text-indent:-2em\">Hanging words that run on long enough to need a second "
        "line and a third one as well, to show where the lines after the first begin.</p>"
        "<p dir=\"rtl\" style=\"margin-left:30px\">\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD</p>",
        "<link rel=\"stylesheet\" type=\"text/css\" href=\"../css/style.css\"/><style>.own{text-align:end}</style>"}},
      {{"OEBPS/css/style.css",
        ".centre { text-align: center } p.flush { text-indent: 0 } .wide { text-indent: 3em } "
        ".box { margin-left: 2em; margin-right: 1em }"}});
  ASSERT_EQ(message, "");
  const auto lines = Lines(book);
  const int indent = book.look.indent;
  struct Case {
    const char* start;
    lxb::SetLine::Align align;
    int left, right;  // from the column's edges
  } cases[] = {
      {"Centred words", lxb::SetLine::kCenter, 0, 0},
      {"Right words", lxb::SetLine::kEnd, 0, 0},
      {"Old centred", lxb::SetLine::kCenter, 0, 0},
      {"Centre tag", lxb::SetLine::kCenter, 0, 0},
      {"Flush words", lxb::SetLine::kJustify, 0, 0},
      {"Wide words", lxb::SetLine::kJustify, 60, 0},
      {"Plain words", lxb::SetLine::kJustify, indent, 0},
      {"Boxed words", lxb::SetLine::kJustify, 40 + indent, 20},
      {"Own sheet", lxb::SetLine::kEnd, 0, 0},
      {"Attribute wins", lxb::SetLine::kStart, indent, 0},
      // Right to left: the left margin is its end side; the indent is on the right.
      {"\u05E9", lxb::SetLine::kJustify, 30, indent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const lxb::SetLine* line = Line(lines, c.start);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->align, c.align);
    EXPECT_EQ(line->x - lxb::kMargin, c.left);
    EXPECT_EQ(lxb::kMargin + kColumn - (line->x + line->width), c.right);
  }
  // A hanging indent: the first line out at the margin, the others in by the indent.
  const lxb::SetLine* hanging = Line(lines, "Hanging words");
  ASSERT_NE(hanging, nullptr);
  EXPECT_EQ(hanging->x, lxb::kMargin);
  EXPECT_EQ(hanging->width, kColumn);
  const lxb::SetLine* next = hanging + 1;
  EXPECT_EQ(next->x, lxb::kMargin + 40);
  EXPECT_EQ(next->width, kColumn - 40);
  EXPECT_LE(convert::Typesetter(book.look.fontFamily).Width(next->text, {}), next->width + 1.0) << next->text;
  lxb::PagedBookSpec spec;
  spec.fontFamily = book.look.fontFamily;
  spec.indent = indent;
  spec.pages = book.pages;
  const std::string block = lxb::BuildBlockHtml(spec, 1, 3);
  for (const char* drawn : {"<p class=\"e c\">Old centred</p>", "<p class=\"e r\">Right words</p>",
                            "<p class=\"e a60\">Wide words</p>", "<p class=\"e i\">Plain words</p>",
                            "<p class=\"e a70 z20\">Boxed words</p>", ".lxb-set p.z20{margin-inline-end:20px}"})
    EXPECT_NE(block.find(drawn), std::string::npos) << drawn;
}

// In a vertical book a sheet's left and right margins lie across the columns: every
// column of a paragraph still runs from the top margin down.
TEST_F(StructureTest, VerticalColumnsIgnoreASheetsSideMargins) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "\u6587\u5B57";
  auto entries = EpubEntries(3, "Book", "Someone",
                             {{"text/a.xhtml", "One", "<p class=\"main\">" + text + "</p>",
                               "<link rel=\"stylesheet\" type=\"text/css\" href=\"../css/style.css\"/>"}});
  for (auto& e : entries)
    if (e.name == "OEBPS/content.opf")
      e.data.insert(e.data.find("</manifest>"), "<item id=\"css\" href=\"css/style.css\" media-type=\"text/css\"/>");
  entries.push_back(
      {"OEBPS/css/style.css", "html { writing-mode: vertical-rl } .main { margin-left: 9em; margin-right: 9em }"});
  const fs::path path = sandbox / "vertical.epub";
  WriteFile(path, MakeZip(entries));
  convert::EpubBook book;
  ASSERT_EQ(convert::ReadEpub(path.string(), book), "");
  ASSERT_TRUE(book.look.vertical);
  const auto lines = Lines(book);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1].y, lxb::kMargin) << "a column after the first starts at the top margin";
  EXPECT_EQ(lines[1].height, lxb::kPageHeight - 2 * lxb::kMargin) << "and runs down to the bottom one";
}

// A simple table is set in columns across the text width, its cells wrapped; one too
// wide for columns, or with cells spanning several, a line per row.
TEST_F(StructureTest, TablesInColumnsOrARowPerLine) {
  std::string wide = "<table><tr>";
  for (int i = 0; i < 9; ++i) wide += "<td>c" + std::to_string(i) + "</td>";
  wide += "</tr></table>";
  const auto book =
      Read({{"a.xhtml", "One",
             "<p>Above.</p><table><thead><tr><th>Name</th><th>Note</th></tr></thead><tbody>"
             "<tr><td>Ahab</td><td>A captain whose one thought is the white whale, and whose note here runs long "
             "enough to wrap in its column.</td></tr><tr><td>Ishmael</td><td>Tells it.</td></tr></tbody></table>"
             "<p>Below.</p>" +
                 wide +
                 "<table><tr><td colspan=\"2\">Span</td></tr><tr><td>x</td><td>y</td></tr></table>"
                 "<table><tr><td>Antidisestablishmentarianism</td>"
                 "<td>Floccinaucinihilipilification</td></tr></table>"}});
  ASSERT_EQ(message, "");
  const auto lines = Lines(book);
  const lxb::SetLine* name = Line(lines, "Name");
  const lxb::SetLine* note = Line(lines, "Note");
  const lxb::SetLine* ahab = Line(lines, "Ahab");
  const lxb::SetLine* captain = Line(lines, "A captain");
  const lxb::SetLine* ishmael = Line(lines, "Ishmael");
  const lxb::SetLine* below = Line(lines, "Below.");
  ASSERT_TRUE(name && note && ahab && captain && ishmael && below);
  EXPECT_TRUE(name->placed);
  EXPECT_EQ(name->y, note->y) << "a row's cells side by side";
  EXPECT_EQ(ahab->y, captain->y);
  EXPECT_EQ(ahab->x, name->x) << "columns line up";
  EXPECT_EQ(captain->x, note->x);
  EXPECT_LT(ahab->x + ahab->width, captain->x);
  EXPECT_EQ(captain->x + captain->width, lxb::kMargin + kColumn) << "across the text width";
  EXPECT_FALSE(captain->last && captain->text.find("column.") != std::string::npos) << "the long note wraps";
  EXPECT_GE(ishmael->y, captain->y + 2 * lxb::kLineHeight) << "the next row below the tallest cell";
  EXPECT_GT(below->y, ishmael->y) << "the text goes on below the table";
  EXPECT_FALSE(below->placed);
  EXPECT_EQ(name->styles.size(), 1u) << "header cells in bold";
  // The fallbacks: one line per row, the cells told apart.
  EXPECT_NE(Line(lines, "c0 | c1 | c2 | c3 | c4 | c5 | c6 | c7 | c8"), nullptr);
  EXPECT_NE(Line(lines, "Span"), nullptr);
  EXPECT_NE(Line(lines, "x | y"), nullptr);
  EXPECT_NE(Line(lines, "Antidisestablishmentarianism |"), nullptr) << "words wider than their columns";
  // The content text still reads the cells in order.
  std::string text;
  for (const auto& page : book.pages) text += page.text;
  EXPECT_LT(text.find("Ahab"), text.find("A captain"));
  EXPECT_LT(text.find("Tells it."), text.find("Below."));
}

// Pictures: in the flow scaled to the column, with the text around them on their page;
// a part that is only a picture is a page of its own, as tall as any page.
TEST_F(StructureTest, PicturesInTheFlowAndOnPagesOfTheirOwn) {
  const auto book =
      Read({{"a.xhtml", "One",
             "<p>Before the picture.</p><p><img src=\"big.png\"/></p>"
             "<p>After the picture.</p><img src=\"small.png\"/>"},
            {"plate.xhtml", "Plate",
             "<div><svg xmlns=\"http://www.w3.org/2000/svg\" "
             "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><image xlink:href=\"plate.png\"/></svg></div>"},
            {"b.xhtml", "Two", "<p>Last.</p>"}},
           {{"OEBPS/big.png", Png(1200, 600)}, {"OEBPS/small.png", Png(40, 20)}, {"OEBPS/plate.png", Png(300, 1000)}});
  ASSERT_EQ(message, "");
  ASSERT_EQ(book.pages.size(), 3u) << "the chapter with its pictures, the plate, the last chapter";
  const auto& first = *book.pages[0].set;
  ASSERT_EQ(first.pictures.size(), 2u);
  const lxb::PagePicture& big = first.pictures[0];
  EXPECT_EQ(big.width, kColumn) << "scaled to the column";
  EXPECT_EQ(big.height, kColumn / 2);
  const lxb::PagePicture& small = first.pictures[1];
  EXPECT_EQ(small.width, 40) << "a small picture keeps its size";
  EXPECT_EQ(small.x, lxb::kMargin + (kColumn - 40) / 2) << "centred";
  const lxb::SetLine* before = Line(first.lines, "Before");
  const lxb::SetLine* after = Line(first.lines, "After");
  ASSERT_TRUE(before && after);
  EXPECT_LE(before->y + before->height, big.y);
  EXPECT_LE(big.y + big.height, after->y) << "the text after it goes on below it";
  const auto& plate = *book.pages[1].set;
  ASSERT_EQ(plate.pictures.size(), 1u);
  EXPECT_TRUE(plate.lines.empty());
  EXPECT_EQ(plate.pictures[0].height, lxb::kPageHeight - 2 * lxb::kMargin) << "scaled to the page";
  // Drawn: every page as tall as a page of text, the plate's too.
  lxb::PagedBookSpec spec;
  spec.fontFamily = book.look.fontFamily;
  spec.pages = book.pages;
  const std::string block = lxb::BuildBlockHtml(spec, 1, 4);
  EXPECT_EQ(block.find("data-height=\"8"), block.find("data-height=\"800\""));
  EXPECT_EQ(block.find("style=\"height:"), std::string::npos) << "no page taller than the rest";
  EXPECT_NE(block.find("<img class=\"lxb-pic\" alt=\"\" src=\"data:image/png;base64,"), std::string::npos);
  // In vertical columns a picture takes its width along the flow, right to left,
  // between the columns before and after it.
  {
    convert::PageBuilder builder;
    builder.SetVertical(true);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "\u6587\u5B57";
    builder.Paragraph(text);
    ASSERT_TRUE(builder.Figure("image/png", Png(300, 150), 300, 150));
    builder.Paragraph("\u540E\u6587");
    const auto pages = builder.Finish();
    ASSERT_EQ(pages.size(), 1u);
    const auto& page = *pages[0].set;
    ASSERT_EQ(page.pictures.size(), 1u);
    const lxb::PagePicture& p = page.pictures[0];
    EXPECT_EQ(p.width, 300) << "its own size";
    EXPECT_EQ(p.height, 150);
    EXPECT_EQ(p.y, lxb::kMargin + (lxb::kPageHeight - 2 * lxb::kMargin - 150) / 2) << "centred down the column";
    ASSERT_GE(page.lines.size(), 2u);
    EXPECT_LE(p.x + p.width, page.lines[page.lines.size() - 2].x) << "left of the columns before it";
    EXPECT_LE(page.lines.back().x + page.lines.back().width, p.x) << "the column after it further left";
    EXPECT_GE(page.lines.back().x, lxb::kMargin);
  }
  // A book made with lxbpack: its picture page ends at the bottom margin too.
  lxb::BookPage picture = lxb::PageFromHtml("<p>x</p><img src=\"data:image/png;base64,AAAA\">");
  EXPECT_EQ(lxb::LayoutPage(picture).height, lxb::kPageHeight);
}

// The cover: the picture the package names (or a first part that is only a picture)
// is the reader's page 1 and the library card's picture, and that part is no page.
TEST_F(StructureTest, TheCoverPictureIsTheFirstPageAndTheCard) {
  const std::string cover = Png(600, 800);
  struct Case {
    const char* name;
    std::string metadata;
    std::vector<ZipEntry> extra;
    bool coverPart;  // the first part shows the cover
    std::string coverBytes;
  } cases[] = {
      {"meta cover", "<meta name=\"cover\" content=\"cov\"/>", {{"OEBPS/content.opf", ""}}, true, cover},
      {"first part only a picture", "", {}, true, cover},
      {"no cover", "", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chapter> chapters;
    if (c.coverPart)
      chapters.push_back({"cover.xhtml", "Cover", "<div><img src=\"images/cover.png\" alt=\"\"/></div>"});
    chapters.push_back({"a.xhtml", "One", "<p>Words.</p>"});
    auto entries = EpubEntries(3, "Book", "Someone", chapters);
    for (auto& e : entries) {
      if (e.name != "OEBPS/content.opf" || c.metadata.empty()) continue;
      e.data.insert(e.data.find("</metadata>"), c.metadata);
      e.data.insert(e.data.find("</manifest>"),
                    "<item id=\"cov\" href=\"images/cover.png\" media-type=\"image/png\"/>");
    }
    entries.push_back({"OEBPS/images/cover.png", cover});
    WriteFile(sandbox / "in.epub", MakeZip(entries));
    const std::string folder = (sandbox / "books" / "9001").string();
    fs::remove_all(folder);
    ASSERT_EQ(convert::ConvertOwnFile((sandbox / "in.epub").string(), folder, "9001"), "");
    lxb::BookInfo info;
    ASSERT_EQ(lxb::ReadBookInfo(folder + "/", info), 0);
    EXPECT_EQ(info.pagenum, 2) << "the cover and the one chapter";
    const std::string file = ReadFile(folder + "/9001.lxb");
    EXPECT_EQ(file.find("<img class=\"lxb-cover-pic\"") != std::string::npos, !c.coverBytes.empty());
    EXPECT_EQ(fs::exists(folder + "/cover.jpg"), !c.coverBytes.empty());
    if (!c.coverBytes.empty()) {
      EXPECT_EQ(ReadFile(folder + "/cover.jpg"), c.coverBytes);
      ASSERT_FALSE(info.toc.empty());
      EXPECT_EQ(info.toc[0].page, 1) << "the cover's contents entry leads to page 1";
    }
  }
}

// Links into the book are drawn as links to the page their target's text is on, in
// the same part or another; links out of it are plain text; the text is the same.
TEST_F(StructureTest, LinksLeadToTheirTargetsPage) {
  std::string filler;
  std::string second;
  for (int i = 0; i < 60; ++i) {
    filler += "<p>Filler paragraph number " + std::to_string(i) + " of the chapter.</p>";
    second += "<p>Second part " + std::to_string(i) + " of the book.</p>";
  }
  const auto book = Read({{"a.xhtml", "One",
                           "<p>See <a href=\"#n1\">note <b>one</b></a>, <a href=\"b.xhtml#far\">far</a>, "
                           "<a href=\"b.xhtml\">two</a>, <a href=\"http://example.com/\">out</a> and "
                           "<a href=\"#nowhere\">none</a>.</p>" +
                               filler + "<p id=\"n1\">The note.</p>"},
                          {"b.xhtml", "Two", second + "<h2 id=\"far\">Far away</h2><p>Text.</p>"}});
  ASSERT_EQ(message, "");
  auto pageOf = [&](const std::string& words) {
    for (std::size_t p = 0; p < book.pages.size(); ++p)
      if (book.pages[p].text.find(words) != std::string::npos) return static_cast<int>(p);
    return -1;
  };
  const lxb::SetLine* see = Line(book.pages[0].set->lines, "See note one");
  ASSERT_NE(see, nullptr);
  std::vector<std::pair<std::string, int>> links;
  for (const auto& l : see->links) links.push_back({see->text.substr(l.start, l.length), l.page});
  const std::vector<std::pair<std::string, int>> expected = {
      {"note one", pageOf("The note.")}, {"far", pageOf("Far away")}, {"two", pageOf("Second part 0 ")}};
  ASSERT_EQ(links.size(), 3u) << "the address outside and the missing target are no links";
  EXPECT_EQ(links[0], expected[0]);
  EXPECT_EQ(links[1], expected[1]);
  EXPECT_EQ(links[2].first, "two");
  EXPECT_EQ(links[2], expected[2]) << "the part's start";
  EXPECT_GT(expected[0].second, 0);
  EXPECT_GT(expected[1].second, expected[0].second);
  EXPECT_NE(book.pages[0].text.find("See note one, far, two, out and none."), std::string::npos)
      << "the text as it was";
  lxb::PagedBookSpec spec;
  spec.fontFamily = book.look.fontFamily;
  spec.pages = book.pages;
  const std::string block = lxb::BuildBlockHtml(spec, 2, 1);
  const std::string go = "<a data-go=\"" + std::to_string(expected[0].second + 2) + "\">note </a>";
  EXPECT_NE(block.find("See " + go + "<a data-go=\"" + std::to_string(expected[0].second + 2) + "\"><b>one</b></a>"),
            std::string::npos)
      << block.substr(block.find("See"), 300);
}

// MathML and SVG text are read as text in the flow; a formula's source annotation and
// an SVG's description are not.
TEST_F(StructureTest, MathAndSvgTextAreText) {
  const auto book =
      Read({{"a.xhtml", "One",
             "<p>Area <math xmlns=\"http://www.w3.org/1998/Math/MathML\"><semantics><mrow><mi>A</mi><mo>=</mo>"
             "<mi>\u03C0</mi><msup><mi>r</mi><mn>2</mn></msup></mrow><annotation encoding=\"TeX\">A=\\pi r^2"
             "</annotation></semantics></math> here, <math>\n <mn>1</mn>\n <mn>0</mn>\n <mn>0</mn> <mo>+</mo> "
             "<mfrac><mn>8</mn><mn>3</mn></mfrac></math> there.</p>"
             "<svg xmlns=\"http://www.w3.org/2000/svg\"><desc>A drawing</desc><text x=\"1\">North</text>"
             "<text x=\"9\">South</text></svg>"}});
  ASSERT_EQ(message, "");
  std::string text;
  for (const auto& page : book.pages) text += page.text;
  EXPECT_NE(text.find("Area A = \u03C0r2 here, 100 + 8/3 there."), std::string::npos) << text;
  EXPECT_NE(text.find("North South"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\pi"), std::string::npos);
  EXPECT_EQ(text.find("A drawing"), std::string::npos);
}

// Ruby annotations are left out of the line; the text they annotate stays.
TEST_F(StructureTest, RubyKeepsItsBaseTextOnly) {
  const auto book = Read({{"a.xhtml", "One",
                           "<p><ruby>智<rp>(</rp><rt>ち</rt><rp>)</rp></ruby>に働けば"
                           "<ruby><rb>角</rb><rtc><rt>かど</rt></rtc></ruby>が立つ。</p>"}});
  ASSERT_EQ(message, "");
  std::string text;
  for (const auto& page : book.pages) text += page.text;
  EXPECT_NE(text.find("智に働けば角が立つ。"), std::string::npos) << text;
  EXPECT_EQ(text.find("ち"), std::string::npos) << text;
  EXPECT_EQ(text.find("("), std::string::npos) << text;
}

// A part of the spine that is an SVG drawing keeps its words and its pictures; one
// without words is a page of its own picture.
TEST_F(StructureTest, SvgPartsOfTheSpineKeepTheirText) {
  const std::string svg =
      "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 600 800\">";
  auto entries = EpubEntries(3, "Book", "Someone",
                             {{"a.xhtml", "One", "<p>Before.</p>"}, {"b.svg", "Two", ""}, {"c.svg", "Three", ""}});
  for (auto& e : entries) {
    for (const char* part : {"b.svg", "c.svg"}) {
      const std::string item = "href=\"" + std::string(part) + "\" media-type=\"application/xhtml+xml\"";
      if (const auto at = e.data.find(item); e.name == "OEBPS/content.opf" && at != std::string::npos)
        e.data.replace(at, item.size(), "href=\"" + std::string(part) + "\" media-type=\"image/svg+xml\"");
    }
    if (e.name == "OEBPS/b.svg")
      e.data = svg +
               "<title>Drawn title</title><image xlink:href=\"p.png\" width=\"60\" height=\"30\"/>"
               "<text x=\"10\" y=\"20\">Chapter the</text><text x=\"10\" y=\"40\"><tspan>Second</tspan></text>"
               "</svg>";
    if (e.name == "OEBPS/c.svg") e.data = svg + "<rect width=\"600\" height=\"800\"/><text> </text></svg>";
  }
  entries.push_back({"OEBPS/p.png", Png(60, 30)});
  const fs::path path = sandbox / "svg.epub";
  WriteFile(path, MakeZip(entries));
  convert::EpubBook book;
  ASSERT_EQ(convert::ReadEpub(path.string(), book), "");
  ASSERT_EQ(book.pages.size(), 3u) << "one page for each part";
  ASSERT_TRUE(book.pages[1].set && book.pages[2].set);
  const auto& drawn = *book.pages[1].set;
  std::string text;
  for (const auto& line : drawn.lines) text += line.text;
  EXPECT_NE(text.find("Chapter the Second"), std::string::npos) << text;
  EXPECT_EQ(text.find("Drawn title"), std::string::npos) << text;
  EXPECT_EQ(drawn.pictures.size(), 1u) << "its picture in the flow";
  EXPECT_TRUE(book.pages[2].set->lines.empty());
  EXPECT_EQ(book.pages[2].set->pictures.size(), 1u) << "a drawing without words is its own picture";
}

}  // namespace
}  // namespace converttest

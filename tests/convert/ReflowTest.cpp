// Converted books laid out again at another text size: the book file holds the new
// layout, and a bookmark, a note, a drawn line, the last-read page and the search
// position set on page 50 at size 20 stand on the same words at 28 and again at 20.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <zlib.h>

#include <filesystem>

#include "EpubMaker.h"
#include "bookfile/BookInfo.h"
#include "bookfile/lxb/PagedBook.h"
#include "bookfile/lxb/Reflow.h"
#include "convert/OwnFile.h"
#include "convert/Pages.h"
#include "convert/Reflow.h"
#include "convert/Typeset.h"
#include "convert/Varint.h"
#include "support/Sandbox.h"

namespace converttest {
namespace {

namespace fs = std::filesystem;
using lxb::MarkPlace;

// A book as the reader sees it: the text of each reader page (cover: empty).
struct Read {
  int pages = 0;
  std::vector<std::string> pageText;     // index = reader page
  std::string text;                      // every page's text in order
  std::vector<std::uint64_t> pageStart;  // characters before each reader page
};

std::uint64_t Chars(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The text of `n` characters from character `offset`.
std::string Substr(const std::string& text, std::uint64_t offset, std::uint64_t n) {
  std::size_t i = 0;
  for (std::uint64_t c = 0; c < offset && i < text.size(); ++c) do
      ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
  std::size_t j = i;
  for (std::uint64_t c = 0; c < n && j < text.size(); ++c) do
      ++j;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80);
  return text.substr(i, j - i);
}

Read ReadBook(const std::string& path) {
  Read out;
  std::string content;
  lxb::PagedBook book;
  EXPECT_EQ(lxb::LoadPagedBook(path, book,
                               [&](std::string&& text) {
                                 content = std::move(text);
                                 return true;
                               }),
            0);
  out.pages = book.pageIndex.pageTotal;
  TiXmlDocument doc;
  doc.Parse(content.c_str(), nullptr, TIXML_ENCODING_UTF8);
  out.pageText.assign(2, "");
  out.pageStart.assign(2, 0);
  for (auto* page = doc.RootElement()->FirstChildElement("page"); page; page = page->NextSiblingElement("page")) {
    std::string text;
    for (auto* tag = page->FirstChildElement("tag"); tag; tag = tag->NextSiblingElement("tag"))
      if (const char* c = tag->Attribute("content")) text += c;
    out.pageStart.push_back(out.pageStart.back() + Chars(out.pageText.back()));
    out.pageText.push_back(text);
    out.text += text;
  }
  // pageStart[p] counts the pages before p.
  out.pageStart.erase(out.pageStart.begin());
  out.pageStart.push_back(out.pageStart.back() + Chars(out.pageText.back()));
  return out;
}

std::string EnglishBook() {
  std::string text;
  for (int i = 1; i <= 1400; ++i) {
    text += "Sentence " + std::to_string(i) + " tells how the river ran past mill " + std::to_string(i * 7) +
            " and the miller counted his sacks.";
    text += i % 6 == 0 ? "\n" : " ";
  }
  return text;
}

// With chapters, which become the book's contents.
std::string ChineseBook() {
  std::string text;
  for (int i = 1; i <= 1500; ++i) {
    if (i % 300 == 1) text += "\n第" + std::to_string(i / 300 + 1) + "章 江水\n\n";
    text += "第" + std::to_string(i) + "句说江水流过磨坊，磨坊主数着他的" + std::to_string(i * 3) + "只口袋。";
    if (i % 8 == 0) text += "\n";
  }
  return text;
}

class ReflowTest : public testsupport::SandboxTest {
 protected:
  std::string Convert(const std::string& text) {
    const fs::path source = sandbox / "in.txt";
    testsupport::WriteFile(source, text);
    EXPECT_EQ(convert::ConvertOwnFile(source.string(), (sandbox / "books/7001").string(), "7001"), "");
    return (sandbox / "books/7001/7001.lxb").string();
  }
  lxb::ReflowResult Reflow(const std::string& path, int size, std::vector<MarkPlace> marks) {
    lxb::ReflowRequest request{path, {size, 1, 1}, std::move(marks), {}};
    auto result = convert::ReflowBook(request);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(lxb::ReflowSizeOf(path), (lxb::TextSize{size, 1, 1}));
    return result;
  }
};

// The words each mark stands on, read from the book file the way the reader reads it.
std::string WordsOf(const Read& book, const MarkPlace& m) {
  return Substr(book.text, m.offset, m.kind == MarkPlace::kLine ? m.length : 6);
}

TEST_F(ReflowTest, MarksStandOnTheSameWordsAfterEachChangeOfSize) {
  for (const auto& [name, text, searched] : {std::tuple{"English", EnglishBook(), std::string("mill ")},
                                             std::tuple{"Chinese", ChineseBook(), std::string("磨坊主")}}) {
    SCOPED_TRACE(name);
    const std::string path = Convert(text);
    ASSERT_EQ(lxb::ReflowSizeOf(path), lxb::TextSize{});
    const Read at20 = ReadBook(path);
    ASSERT_GT(at20.pages, 60);
    ASSERT_FALSE(at20.pageText[50].empty());

    // On page 50: a bookmark, a note's pin at the third line's middle, a stroke under
    // part of the fifth line, the last-read page, and a search hit's position.
    const lxb::PageGeometry g;
    const double line3 = (g.margin + 2.5 * g.lineHeight) / 8.0, line5 = (g.margin + 4.6 * g.lineHeight) / 8.0;
    const std::size_t hit = at20.pageText[50].find(searched, at20.pageText[50].size() / 2);
    ASSERT_NE(hit, std::string::npos);
    const std::vector<MarkPlace> marks = {
        {MarkPlace::kLabel, 50, 0, 0, 0, 0},
        {MarkPlace::kRemark, 50, 1, 50, line3, 0},
        {MarkPlace::kLine, 50, 1, 20, line5, 30},
        {MarkPlace::kCurPage, 50, 0, 0, 0, 0},
        {MarkPlace::kSearch, 50, 0, static_cast<double>(Chars(at20.pageText[50].substr(0, hit))), 0, 0},
    };
    // Anchored at 20 (a reflow at the same size is the same layout).
    const auto same = Reflow(path, 20, marks);
    ASSERT_EQ(same.marks.size(), marks.size());
    ASSERT_EQ(ReadBook(path).text, at20.text);
    EXPECT_EQ(ReadBook(path).pages, at20.pages);
    std::vector<std::string> words;
    for (const auto& m : same.marks) {
      EXPECT_EQ(m.page, 50u) << m.kind;
      EXPECT_TRUE(m.anchored);
      words.push_back(WordsOf(at20, m));
      EXPECT_NE(at20.pageText[50].find(words.back()), std::string::npos) << words.back();
    }
    EXPECT_EQ(words[0], Substr(at20.pageText[50], 0, 6)) << "a bookmark keeps its page's first words";
    EXPECT_TRUE(words[4].starts_with(searched)) << "the search position is the hit's: " << words[4];
    EXPECT_NEAR(same.marks[1].y, line3, 100.0 * g.lineHeight / 800) << "the pin is on its line";
    EXPECT_NEAR(same.marks[2].x, 20, 3);
    EXPECT_NEAR(same.marks[2].width, 30, 6);

    // At 28: fewer words a page, so more pages; every mark on the page that now holds
    // its words, and found there again when its place is read back.
    const auto at28 = Reflow(path, 28, same.marks);
    const Read book28 = ReadBook(path);
    EXPECT_GT(book28.pages, at20.pages * 3 / 2);
    EXPECT_EQ(book28.text, at20.text) << "the same text, cut into other pages";
    lxb::BookInfo info;
    ASSERT_EQ(lxb::ReadBookInfo((sandbox / "books/7001/").string(), info), 0);
    EXPECT_EQ(info.pagenum, book28.pages);
    for (const auto& item : info.toc)
      EXPECT_EQ(book28.pageText.at(static_cast<std::size_t>(item.page)).rfind(item.title.substr(0, 4), 0), 0u)
          << "a chapter's entry leads to its page: " << item.title;
    if (std::string(name) == "Chinese") {
      EXPECT_EQ(info.toc.size(), 5u);
    }
    std::vector<MarkPlace> unanchored = at28.marks;
    for (auto& m : unanchored) m.anchored = false;
    const auto reread = Reflow(path, 28, unanchored);
    for (std::size_t i = 0; i < marks.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& m = at28.marks[i];
      EXPECT_GT(m.page, 50u);
      EXPECT_EQ(WordsOf(book28, m), words[i]);
      EXPECT_NE(book28.pageText[m.page].find(words[i]), std::string::npos) << words[i] << " on page " << m.page;
      if (m.kind == MarkPlace::kRemark || m.kind == MarkPlace::kLine || m.kind == MarkPlace::kSearch) {
        EXPECT_EQ(reread.marks[i].offset, m.offset) << "the words under the mark's new place";
        EXPECT_EQ(reread.marks[i].page, m.page);
      }
    }
    EXPECT_EQ(at28.marks[0].page, at28.marks[3].page);

    // Back at 20: the first layout, each mark where it was.
    const auto back = Reflow(path, 20, at28.marks);
    const Read again = ReadBook(path);
    EXPECT_EQ(again.pages, at20.pages);
    EXPECT_EQ(again.pageText[50], at20.pageText[50]);
    for (std::size_t i = 0; i < marks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(back.marks[i].page, 50u);
      EXPECT_EQ(back.marks[i].offset, same.marks[i].offset);
      EXPECT_NEAR(back.marks[i].x, same.marks[i].x, 0.01);
      EXPECT_NEAR(back.marks[i].y, same.marks[i].y, 0.01);
      EXPECT_NEAR(back.marks[i].width, same.marks[i].width, 0.01);
    }
  }
}

// An EPUB's structure (a list, a table, a link, a quote) is laid out again with
// the book: at 28 the link still leads to its target's page, and back at 20 the book file
// is the one the conversion wrote, byte for byte.
TEST_F(ReflowTest, AnEpubsStructureIsLaidOutAgainAndComesBackTheSame) {
  std::string filler;
  for (int i = 0; i < 80; ++i) filler += "<p>Filler paragraph number " + std::to_string(i) + " of the chapter.</p>";
  const std::vector<Chapter> chapters = {
      {"a.xhtml", "One",
       "<p>See <a href=\"#n1\">the note</a>.</p><ul><li>First item</li><li>Second item</li></ul>"
       "<blockquote><p>A quote kept in from both sides.</p></blockquote>"
       "<table><tr><th>Name</th><th>Note</th></tr><tr><td>Ahab</td><td>The captain.</td></tr></table>"
       "<pre>  kept   blanks</pre>" +
           filler + "<p id=\"n1\">The note.</p>"},
      {"b.xhtml", "Two", filler}};
  const fs::path source = sandbox / "in.epub";
  testsupport::WriteFile(source, MakeZip(EpubEntries(3, "Book", "Someone", chapters)));
  ASSERT_EQ(convert::ConvertOwnFile(source.string(), (sandbox / "books/7003").string(), "7003"), "");
  const std::string path = (sandbox / "books/7003/7003.lxb").string();
  const std::string converted = testsupport::ReadFile(path);
  const std::string info = testsupport::ReadFile(sandbox / "books/7003/swfbook.xml");
  ASSERT_TRUE(lxb::ReflowSizeOf(path));

  lxb::ReflowRequest request{path, {28, 1, 1}, {}, {}};
  ASSERT_EQ(convert::ReflowBook(request).result, 0);
  const Read at28 = ReadBook(path);
  int note = -1;
  for (int p = 2; p < static_cast<int>(at28.pageText.size()); ++p)
    if (at28.pageText[p].find("The note.") != std::string::npos) note = p;
  ASSERT_GT(note, 2);
  const std::string bytes = testsupport::ReadFile(path);
  EXPECT_NE(bytes.find("<a data-go=\"" + std::to_string(note) + "\">the note</a>"), std::string::npos)
      << "the link leads to its target's page at 28";
  EXPECT_NE(bytes.find("data-m="), std::string::npos) << "list markers";
  EXPECT_NE(bytes.find("position:absolute"), std::string::npos) << "table cells";
  lxb::BookInfo described;
  ASSERT_EQ(lxb::ReadBookInfo((sandbox / "books/7003/").string(), described), 0);
  ASSERT_FALSE(described.toc.empty());
  const auto page = static_cast<std::size_t>(described.toc.back().page);
  ASSERT_LT(page, at28.pageText.size());
  EXPECT_NE(at28.pageText[page].find("Filler paragraph number 0 "), std::string::npos)
      << "the contents follow the layout: " << at28.pageText[page].substr(0, 80);

  request.size = {20, 1, 1};
  ASSERT_EQ(convert::ReflowBook(request).result, 0);
  EXPECT_EQ(testsupport::ReadFile(path), converted);
  EXPECT_EQ(testsupport::ReadFile(sandbox / "books/7003/swfbook.xml"), info);
}

std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

std::string FakePng(char fill) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(300) + be32(200) +
         std::string("\x08\x02\x00\x00\x00", 5) + std::string(3000, fill);
}

// The book keeps each picture once, where its pages draw it (the cover on the cover
// page, a figure used twice on its pages): laid out again it draws them all, and back at
// the first size it is the file it was. A page that no longer holds the picture its
// document names is not laid out again.
TEST_F(ReflowTest, PicturesAreKeptOnceAndDrawnAfterEachChangeOfSize) {
  std::string filler;
  for (int i = 0; i < 60; ++i) filler += "<p>Filler paragraph number " + std::to_string(i) + " of the chapter.</p>";
  auto entries = EpubEntries(3, "Pictures", "Someone",
                             {{"a.xhtml", "One", "<p>Before.</p><img src=\"fig.png\"/>" + filler},
                              {"b.xhtml", "Two", filler + "<img src=\"fig.png\"/><p>After.</p>"}});
  for (auto& e : entries) {
    if (e.name != "OEBPS/content.opf") continue;
    const auto at = e.data.find("<manifest>") + 10;
    e.data.insert(at,
                  "<item id=\"cov\" href=\"cover.png\" media-type=\"image/png\" properties=\"cover-image\"/>"
                  "<item id=\"fig\" href=\"fig.png\" media-type=\"image/png\"/>");
  }
  entries.push_back({"OEBPS/cover.png", FakePng('C')});
  entries.push_back({"OEBPS/fig.png", FakePng('F')});
  const fs::path source = sandbox / "pictures.epub";
  testsupport::WriteFile(source, MakeZip(entries));
  ASSERT_EQ(convert::ConvertOwnFile(source.string(), (sandbox / "books/7004").string(), "7004"), "");
  const std::string path = (sandbox / "books/7004/7004.lxb").string();
  const std::string cover = convert::DataAddress("image/png", FakePng('C'));
  const std::string figure = convert::DataAddress("image/png", FakePng('F'));
  const std::string converted = testsupport::ReadFile(path);
  EXPECT_EQ(Count(converted, cover), 1u) << "the cover page's";
  EXPECT_EQ(Count(converted, figure), 2u) << "the two pages that draw it";

  lxb::ReflowRequest request{path, {32, 1, 1}, {}, {}};
  ASSERT_EQ(convert::ReflowBook(request).result, 0);
  const std::string at32 = testsupport::ReadFile(path);
  EXPECT_EQ(Count(at32, cover), 1u);
  EXPECT_EQ(Count(at32, figure), 2u);
  request.size = {20, 1, 1};
  ASSERT_EQ(convert::ReflowBook(request).result, 0);
  EXPECT_EQ(testsupport::ReadFile(path), converted);

  // The figure's bytes changed on its page: the document's picture is not there.
  std::string damaged = converted;
  const auto at = damaged.find(figure);
  damaged[at + figure.size() - 10] = damaged[at + figure.size() - 10] == 'A' ? 'B' : 'A';
  testsupport::WriteFile(path, damaged);
  request.size = {28, 1, 1};
  EXPECT_EQ(convert::ReflowBook(request).result, -1);
  EXPECT_EQ(testsupport::ReadFile(path), damaged);
}

// A book converted when its reflow entry still held its pictures in its document lays
// out again, and keeps them once from then on.
TEST_F(ReflowTest, ABookOfTheFirstFormIsLaidOutAgain) {
  convert::PageBuilder b;
  b.Heading("One");
  for (int i = 0; i < 40; ++i) b.Paragraph("Paragraph " + std::to_string(i) + " of the first form's book.");
  ASSERT_TRUE(b.Figure("image/png", FakePng('F'), 300, 200, {}));
  b.Paragraph("After the figure.");
  const std::string figure = convert::DataAddress("image/png", FakePng('F'));
  auto packed = [](std::string_view bytes) {
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(length, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                        static_cast<uLong>(bytes.size()), 6),
              Z_OK);
    out.resize(length);
    std::string field;
    convert::PutVarint(field, bytes.size());
    convert::PutText(field, out);
    return field;
  };
  std::string entry = "LXRF";
  entry += std::string{1, 20, 1, 1, 0};
  for (const char* t : {"", "First", "", "", "", ""}) convert::PutText(entry, t);
  convert::PutVarint(entry, 0);
  entry += packed(b.Document());
  entry += packed(std::string(1, '\0'));  // a map of no pages
  lxb::PagedBookSpec spec;
  spec.resid = "7005";
  spec.title = "First";
  spec.pages.push_back(lxb::PageFromText("old"));
  spec.extraEntries.push_back({lxb::kReflowEntry, entry});
  const fs::path path = sandbox / "7005.lxb";
  testsupport::WriteFile(path, lxb::BuildPagedBook(spec));
  ASSERT_EQ(lxb::ReflowSizeOf(path.string()), lxb::TextSize{});

  lxb::ReflowRequest request{path.string(), {28, 1, 1}, {}, {}};
  ASSERT_EQ(convert::ReflowBook(request).result, 0);
  EXPECT_EQ(Count(testsupport::ReadFile(path), figure), 1u);
  request.size = {20, 1, 1};
  ASSERT_EQ(convert::ReflowBook(request).result, 0);
  EXPECT_EQ(Count(testsupport::ReadFile(path), figure), 1u);
  EXPECT_NE(ReadBook(path.string()).text.find("After the figure."), std::string::npos);
}

// Spacing and margins change the page's measures; the page's style says so.
TEST_F(ReflowTest, SpacingAndMarginsSetThePage) {
  const std::string path = Convert(EnglishBook());
  const int pages = ReadBook(path).pages;
  lxb::ReflowRequest request{path, {20, 2, 2}, {}, {}};
  const auto loose = convert::ReflowBook(request);
  ASSERT_EQ(loose.result, 0);
  EXPECT_GT(loose.pageTotal, pages * 4 / 3) << "looser lines and wider margins";
  EXPECT_EQ(ReadBook(path).pages, loose.pageTotal);
  const std::string bytes = testsupport::ReadFile(path);
  EXPECT_NE(bytes.find("padding:72px"), std::string::npos);
  EXPECT_NE(bytes.find("line-height:38px"), std::string::npos);
  // Out of range, brought to the nearest allowed.
  EXPECT_EQ(lxb::ClampTextSize({8, -1, 9}), (lxb::TextSize{14, 0, 2}));
  EXPECT_EQ(lxb::ClampTextSize({99, 1, 1}).size, 40);
}

// A stopped layout, or a book without the converter's document, leaves the file as it was.
TEST_F(ReflowTest, StoppedOrUnknownBooksStayAsTheyWere) {
  const std::string path = Convert(ChineseBook());
  const std::string before = testsupport::ReadFile(path);
  lxb::ReflowRequest request{path, {32, 1, 1}, {}, {}};
  EXPECT_EQ(convert::ReflowBook(request, [](double) { return false; }).result, -1);
  EXPECT_EQ(testsupport::ReadFile(path), before);
  EXPECT_EQ(lxb::ReflowSizeOf(path), lxb::TextSize{});

  // A store book: no reflow entry.
  lxb::PagedBookSpec spec;
  spec.resid = "7002";
  spec.title = "店";
  spec.pages.push_back(lxb::PageFromText("一页"));
  const fs::path store = sandbox / "7002.lxb";
  testsupport::WriteFile(store, lxb::BuildPagedBook(spec));
  EXPECT_FALSE(lxb::ReflowSizeOf(store.string()));
  request.bookPath = store.string();
  EXPECT_EQ(convert::ReflowBook(request).result, -1);
  EXPECT_FALSE(lxb::ReflowSizeOf((sandbox / "missing.lxb").string()));
}

// A long book measured in parts on several threads is set exactly as on one.
TEST(PagesTest, ALongBookMeasuredInPartsIsSetAsOnOneThread) {
  std::string english, chinese;
  while (english.size() < (1200u << 10)) english += EnglishBook();
  while (chinese.size() < (1200u << 10)) chinese += ChineseBook();
  for (const auto& [text, vertical] :
       {std::pair{english, false}, std::pair{chinese, false}, std::pair{chinese, true}}) {
    auto set = [&](std::size_t threads) {
      convert::PageBuilder b;
      b.SetMeasuringThreads(threads);
      b.SetVertical(vertical);
      b.Heading("One");
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if ((start / 4000) % 7 == 0) b.Subheading("Part");
        b.Paragraph(text.substr(start, end - start));
      }
      return convert::LayoutMap::Of(b.Finish(), b.BookLook().vertical).Encode();
    };
    const std::string one = set(1);
    EXPECT_EQ(set(5), one) << "vertical " << vertical;
    EXPECT_GT(one.size(), 1000u);
  }
}

// The document comes back as it went in, and bytes that are not one are refused.
TEST(DocumentTest, RoundTripsAndRefusesDamage) {
  convert::PageBuilder a;
  a.SetVertical(true);
  a.Heading("第一章");
  a.Mark();
  a.Paragraph("正文" + convert::StyleMark(1) + "粗体" + convert::StyleMark(0) + "。");
  a.NewPage();
  a.Picture("image/png", std::string("\x89PNG", 4));
  const std::string doc = a.Document();
  convert::PageBuilder b;
  ASSERT_TRUE(b.LoadDocument(doc));
  EXPECT_EQ(b.Document(), doc);
  EXPECT_EQ(b.TextCharacters(), a.TextCharacters());
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, doc.size() / 2, doc.size() - 1}) {
    EXPECT_FALSE(b.LoadDocument(std::string_view(doc).substr(0, cut))) << cut;
    EXPECT_EQ(b.TextCharacters(), 0u);
  }
  std::string bad = doc;
  bad[7] = '\x7F';  // flags, then the counts: an item count that cannot fit
  bad.back() = '\xFF';
  EXPECT_FALSE(b.LoadDocument(bad));
}

}  // namespace
}  // namespace converttest

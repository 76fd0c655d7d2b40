// A public-domain classic made into an EPUB here, converted, opened in the reader on
// the headless backend and searched: the phrase of its last chapter is found on the
// last page and highlighted there.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <regex>
#include <set>

#include "EpubMaker.h"
#include "app/Settings.h"
#include "bookfile/BookInfo.h"
#include "bookfile/lxb/PagedBook.h"
#include "bookfile/lxb/Reflow.h"
#include "convert/OwnFile.h"
#include "convert/Reflow.h"
#include "reader_window/ReaderFixture.h"

namespace readertest {
namespace {

// The twenty books of the Analects, with their opening lines and enough of a body to
// fill pages.
std::vector<converttest::Chapter> Analects() {
  const char* names[] = {"学而", "为政", "八佾", "里仁", "公冶长", "雍也", "述而", "泰伯", "子罕", "乡党",
                         "先进", "颜渊", "子路", "宪问", "卫灵公", "季氏", "阳货", "微子", "子张", "尧曰"};
  const char* numbers[] = {"一",   "二",   "三",   "四",   "五",   "六",   "七",   "八",   "九",   "十",
                           "十一", "十二", "十三", "十四", "十五", "十六", "十七", "十八", "十九", "二十"};
  std::vector<converttest::Chapter> out;
  for (int i = 0; i < 20; ++i) {
    const std::string title = std::string(names[i]) + "第" + numbers[i];
    std::string body = "<h2>" + title + "</h2>";
    if (i == 0) body += "<p>子曰：学而时习之，不亦说乎？有朋自远方来，不亦乐乎？人不知而不愠，不亦君子乎？</p>";
    for (int p = 0; p < 12; ++p) body += "<p>子曰：温故而知新，可以为师矣。君子不器。学而不思则罔，思而不学则殆。</p>";
    if (i == 19) body += "<p>孔子曰：不知命，无以为君子也；不知礼，无以立也；不知言，无以知人也。</p>";
    out.push_back({"c" + std::to_string(i + 1) + ".xhtml", title, body});
  }
  return out;
}

TEST_F(ReaderTest, ConvertedClassicOpensAndItsLastChapterIsFound) {
  const std::string source = sandbox.str() + "/论语.epub";
  testsupport::WriteFile(source, converttest::MakeZip(converttest::EpubEntries(3, "论语", "孔子弟子", Analects())));
  const std::string folder = sandbox.str() + "/books/2000000123";
  ASSERT_EQ(convert::ConvertOwnFile(source, folder, "2000000123"), "");
  const std::string path = folder + "/2000000123.lxb";
  const auto id = Register(path, "论语", "孔子弟子", 2000000123);
  auto* reader = OpenAndLoad(std::to_string(id), path);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(main->opener().Reader()->loadResult(), 0);
  backend.FindWindow("reader")->ClearCalls();

  ToReader("Search", "无以知人");
  ASSERT_TRUE(WaitFor([&] {
    auto calls = ReaderCalls();
    return !calls.empty() && calls.back() == bridge::BuildCallUtf8("searchComplete");
  }));
  const auto calls = ReaderCalls();
  ASSERT_EQ(calls.size(), 2u) << "one hit, then the end";
  std::smatch page;
  ASSERT_TRUE(std::regex_search(calls[0], page, std::regex("pageNum=&quot;([0-9]+)&quot;"))) << calls[0];
  lxb::PagedBook book;
  ASSERT_EQ(lxb::LoadPagedBook(path, book), 0);
  // Hits count content pages; the reader's pages have the cover before them.
  EXPECT_EQ(std::stoi(page[1]), book.pageIndex.pageTotal - 1) << "the last chapter ends the book";

  backend.FindWindow("reader")->ClearCalls();
  ToReader("searchHightLight", "<hightlightRequest pageNo=\"" + std::to_string(book.pageIndex.pageTotal) + "\"/>");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  // A typeset page's content text has one run per paragraph: the answer names the
  // hit's paragraph on that page (the movie finds the glyphs in the drawn lines).
  const std::string answer = ReaderCalls()[0];  // the match points into it
  std::smatch box;
  ASSERT_TRUE(std::regex_search(answer, box,
                                std::regex("xmin=&quot;([0-9.]+)&quot; ymin=&quot;([0-9.]+)&quot; xmax=&quot;([0-9.]+)"
                                           "&quot; ymax=&quot;([0-9.]+)&quot; pageno=&quot;([0-9]+)")))
      << answer;
  EXPECT_GE(std::stod(box[1]), 48);
  EXPECT_LE(std::stod(box[3]), 552);
  EXPECT_LT(std::stod(box[2]), std::stod(box[4]));
  EXPECT_EQ(std::stoi(box[5]), book.pageIndex.pageTotal);
}

// The text of each reader page of the book file (the cover's is empty).
std::vector<std::string> PageTexts(const std::string& path) {
  std::string content;
  lxb::PagedBook book;
  EXPECT_EQ(lxb::LoadPagedBook(path, book,
                               [&](std::string&& text) {
                                 content = std::move(text);
                                 return true;
                               }),
            0);
  TiXmlDocument doc;
  doc.Parse(content.c_str(), nullptr, TIXML_ENCODING_UTF8);
  std::vector<std::string> out(2);
  for (auto* page = doc.RootElement()->FirstChildElement("page"); page; page = page->NextSiblingElement("page")) {
    std::string text;
    for (auto* tag = page->FirstChildElement("tag"); tag; tag = tag->NextSiblingElement("tag"))
      if (const char* c = tag->Attribute("content")) text += c;
    out.push_back(text);
  }
  return out;
}

// Characters [from, from + n) of the book's text (all pages in order).
std::string Words(const std::vector<std::string>& pages, std::uint64_t from, std::uint64_t n) {
  std::string all;
  for (const auto& p : pages) all += p;
  std::size_t i = 0;
  auto skip = [&](std::uint64_t count) {
    for (std::uint64_t c = 0; c < count && i < all.size(); ++c) do
        ++i;
      while (i < all.size() && (static_cast<unsigned char>(all[i]) & 0xC0) == 0x80);
  };
  skip(from);
  const std::size_t start = i;
  skip(n);
  return all.substr(start, i - start);
}

// A converted book with a bookmark, a note and a line on page 50 and the reader there, at
// size 20, changed to 28 and back to 20 through the movie's setTextSize: the database's
// pages and places move with the text (the anchors say which words), the last-read page
// holds the same text, and a search finds and highlights the same words in each layout.
TEST_F(ReaderTest, TextSizeMovesMarksWithTheirWords) {
  std::string text;
  for (int i = 1; i <= 1400; ++i)
    text += "Sentence " + std::to_string(i) + " tells how the river ran past mill " + std::to_string(i * 7) +
            " and the miller counted his sacks." + (i % 6 == 0 ? "\n" : " ");
  const std::string source = sandbox.str() + "/river.txt";
  testsupport::WriteFile(source, text);
  const std::string folder = sandbox.str() + "/books/2000000124";
  ASSERT_EQ(convert::ConvertOwnFile(source, folder, "2000000124"), "");
  const std::string path = folder + "/2000000124.lxb";
  const auto id = Register(path, "river", "", 2000000124);
  main->services.reflowBook = [](const lxb::ReflowRequest& r, const std::function<bool(double)>& going) {
    return convert::ReflowBook(r, going);
  };
  ASSERT_NE(OpenAndLoad(std::to_string(id), path), nullptr);
  const auto at20 = PageTexts(path);
  ASSERT_GT(at20.size(), 60u);

  const std::string book = std::to_string(id);
  ToReader("saveLabel", "<label pageno=\"50\"/>");
  ToReader("saveRemark",
           "<addmark><remark pageno=\"50\" markid=\"1\" markx=\"50\" marky=\"30\" text=\"n\"/></addmark>");
  ToReader("drawLine", "<line bookid=\"" + book +
                           "\" page=\"50\" id=\"1\" x=\"20.00\" y=\"40.00\" width=\"30.00\" style=\"solid\" "
                           "color=\"#e0463c\"/>");
  // The hit of a search on page 50.
  const std::size_t at = at20[50].find("Sentence ", at20[50].size() / 2);
  ASSERT_NE(at, std::string::npos);
  const std::string phrase = at20[50].substr(at, at20[50].find(' ', at + 9) - at + 1);

  auto change = [&](int size) {
    backend.FindWindow("reader")->ClearCalls();
    std::uint32_t page = 0;
    EXPECT_EQ(library.GetCurPage(id, page), 0);
    ToReader("setTextSize",
             "<pxp size=\"" + std::to_string(size) + "\" page=\"" + std::to_string(page == 0 ? 50 : page) + "\"/>");
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& c : ReaderCalls())
        if (c.find("\"bookInfo\"") != std::string::npos) return true;
      return false;
    }));
    EXPECT_EQ(main->settings.textSize, size);
    EXPECT_EQ(lxb::ReflowSizeOf(path), (lxb::TextSize{size, 1, 1}));
    const std::string info = ReaderCalls().back();
    EXPECT_NE(info.find("<string>" + std::to_string(size) + ",1,1</string>"), std::string::npos) << info;
  };
  struct Seen {
    std::uint32_t label = 0, remark = 0, line = 0, cur = 0;
    std::string labelWords, remarkWords, lineWords, curWords;
    int remarkX = 0, remarkY = 0;
    std::string lineX;
  };
  auto seen = [&] {
    Seen s;
    const auto pages = PageTexts(path);
    std::vector<library::LabelRecord> labels;
    std::vector<library::RemarkRecord> remarks;
    std::vector<library::LineRecord> lines;
    EXPECT_EQ(library.ListLabels(id, labels), 0);
    EXPECT_EQ(library.ListRemarks(id, remarks), 0);
    EXPECT_EQ(library.ListLines(id, lines), 0);
    EXPECT_EQ(labels.size(), 1u);
    EXPECT_EQ(remarks.size(), 1u);
    EXPECT_EQ(lines.size(), 1u);
    std::vector<library::LibraryDb::TextAnchor> a[3];
    library::LibraryDb::TextAnchor cur;
    EXPECT_EQ(library.ListLabelAnchors(id, a[0]), 0);
    EXPECT_EQ(library.ListRemarkAnchors(id, a[1]), 0);
    EXPECT_EQ(library.ListLineAnchors(id, a[2]), 0);
    EXPECT_EQ(library.GetCurPageAnchor(id, cur), 0);
    if (labels.empty() || remarks.empty() || lines.empty() || a[0].empty() || a[1].empty() || a[2].empty()) return s;
    s.label = labels[0].page;
    s.remark = remarks[0].page;
    s.line = lines[0].pageno;
    EXPECT_EQ(library.GetCurPage(id, s.cur), 0);
    EXPECT_EQ(a[0][0].page, s.label);
    EXPECT_EQ(a[1][0].page, s.remark);
    EXPECT_EQ(a[2][0].page, s.line);
    EXPECT_EQ(cur.page, s.cur);
    s.labelWords = Words(pages, a[0][0].offset, 8);
    s.remarkWords = Words(pages, a[1][0].offset, 8);
    s.lineWords = Words(pages, a[2][0].offset, a[2][0].length);
    s.curWords = Words(pages, cur.offset, 8);
    // Each mark's page shows its words.
    EXPECT_NE(pages.at(s.label).find(s.labelWords), std::string::npos) << s.labelWords;
    EXPECT_NE(pages.at(s.remark).find(s.remarkWords), std::string::npos) << s.remarkWords;
    EXPECT_NE(pages.at(s.line).find(s.lineWords), std::string::npos) << s.lineWords;
    EXPECT_NE(pages.at(s.cur).find(s.curWords), std::string::npos) << s.curWords;
    s.remarkX = remarks[0].markx;
    s.remarkY = remarks[0].marky;
    s.lineX = lines[0].x;
    return s;
  };
  // The page of the search hit, and the highlight answer's page there.
  auto searched = [&] {
    backend.FindWindow("reader")->ClearCalls();
    ToReader("Search", phrase);
    EXPECT_TRUE(WaitFor([&] {
      auto calls = ReaderCalls();
      return !calls.empty() && calls.back() == bridge::BuildCallUtf8("searchComplete");
    }));
    std::smatch m;
    const std::string first = ReaderCalls().at(0);
    EXPECT_TRUE(std::regex_search(first, m, std::regex("pageNum=&quot;([0-9]+)&quot;"))) << first;
    const int page = std::stoi(m[1]) + 1;
    backend.FindWindow("reader")->ClearCalls();
    ToReader("searchHightLight", "<hightlightRequest pageNo=\"" + std::to_string(page) + "\"/>");
    EXPECT_EQ(ReaderCalls().size(), 1u);
    EXPECT_NE(ReaderCalls().at(0).find("pageno=&quot;" + std::to_string(page) + "&quot;"), std::string::npos);
    EXPECT_NE(PageTexts(path).at(page).find(phrase), std::string::npos) << phrase << " on " << page;
    ToReader("SearchCancel");
    return page;
  };
  EXPECT_EQ(searched(), 50);

  change(20);  // the same size: nothing to lay out, the anchors are still to be made
  change(28);
  const Seen s28 = seen();
  EXPECT_GT(s28.label, 50u);
  EXPECT_GT(s28.remark, 50u);
  EXPECT_GT(s28.line, 50u);
  EXPECT_EQ(s28.cur, s28.label) << "the reader's page and the bookmark held the same first words";
  EXPECT_GT(searched(), 50);
  lxb::BookInfo info;
  ASSERT_EQ(lxb::ReadBookInfo(folder + "/", info), 0);
  EXPECT_EQ(info.pagenum, static_cast<int>(PageTexts(path).size()) - 1 + 0) << "swfbook.xml has the new total";

  change(20);
  const Seen s20 = seen();
  EXPECT_EQ(s20.label, 50u);
  EXPECT_EQ(s20.remark, 50u);
  EXPECT_EQ(s20.line, 50u);
  EXPECT_EQ(s20.cur, 50u);
  EXPECT_EQ(PageTexts(path), at20) << "back to the first layout";
  EXPECT_EQ(s20.labelWords, s28.labelWords);
  EXPECT_EQ(s20.remarkWords, s28.remarkWords);
  EXPECT_EQ(s20.lineWords, s28.lineWords);
  EXPECT_EQ(s20.curWords, s28.curWords);
  EXPECT_EQ(s20.labelWords.substr(0, 8), at20[50].substr(0, 8)) << "the bookmark's page starts as it did";
  EXPECT_NEAR(s20.remarkX, 50, 3);
  EXPECT_NEAR(s20.remarkY, 30, 3);
  EXPECT_NEAR(std::stod(s20.lineX), 20, 3);
  EXPECT_EQ(searched(), 50);
}

// A change of size cut short once the book was written (the program ended before the
// marks were moved) leaves the marks placed for the layout before; the next opening
// moves them, reading the places without anchors in that layout made again.
TEST_F(ReaderTest, MarksLeftInTheLayoutBeforeAreMovedWhenTheBookOpens) {
  std::string text;
  for (int i = 1; i <= 1400; ++i)
    text += "Line " + std::to_string(i) + " of the river runs past mill " + std::to_string(i * 7) +
            " where the miller counts." + (i % 6 == 0 ? "\n" : " ");
  const std::string source = sandbox.str() + "/mill.txt";
  testsupport::WriteFile(source, text);
  const std::string folder = sandbox.str() + "/books/2000000126";
  ASSERT_EQ(convert::ConvertOwnFile(source, folder, "2000000126"), "");
  const std::string path = folder + "/2000000126.lxb";
  const auto id = Register(path, "mill", "", 2000000126);
  main->services.reflowBook = [](const lxb::ReflowRequest& r, const std::function<bool(double)>& going) {
    return convert::ReflowBook(r, going);
  };
  auto bookInfoCalled = [&] {
    return WaitFor([&] {
      for (const auto& c : ReaderCalls())
        if (c.find("\"bookInfo\"") != std::string::npos) return true;
      return false;
    });
  };
  ASSERT_NE(OpenAndLoad(std::to_string(id), path), nullptr);
  ToReader("saveLabel", "<label pageno=\"50\"/>");
  backend.FindWindow("reader")->ClearCalls();
  ToReader("setTextSize", "<pxp size=\"28\" page=\"50\"/>");
  ASSERT_TRUE(bookInfoCalled());
  std::vector<library::LibraryDb::TextAnchor> anchored;
  ASSERT_EQ(library.ListLabelAnchors(id, anchored), 0);
  ASSERT_EQ(anchored.size(), 1u);
  const auto at28 = PageTexts(path);
  const std::string first = Words(at28, anchored[0].offset, 8);
  // A bookmark set since, without an anchor, on page 60 of the layout at 28.
  ASSERT_EQ(library.AddLabel(id, 60), 0);
  const std::string sixty = at28[60].substr(0, 8);
  ToReader("closeWindow");
  ASSERT_TRUE(WaitFor([&] { return main->opener().Reader() == nullptr; }));

  // Laid out at 20 and written, and then nothing more.
  ASSERT_EQ(convert::ReflowBook({path, {20, 1, 1}, {}, {}}).result, 0);
  main->settings.textSize = 20;
  ASSERT_NE(OpenAndLoad(std::to_string(id), path), nullptr);
  ASSERT_TRUE(bookInfoCalled());
  const auto at20 = PageTexts(path);
  std::vector<library::LabelRecord> labels;
  ASSERT_EQ(library.ListLabels(id, labels), 0);
  ASSERT_EQ(labels.size(), 2u);
  std::vector<library::LibraryDb::TextAnchor> now;
  ASSERT_EQ(library.ListLabelAnchors(id, now), 0);
  ASSERT_EQ(now.size(), 2u);
  std::set<std::string> words;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(now[i].page, labels[i].page);
    const std::string w = Words(at20, now[i].offset, 8);
    words.insert(w);
    EXPECT_NE(at20.at(labels[i].page).find(w.substr(0, 4)), std::string::npos) << w << " on " << labels[i].page;
  }
  EXPECT_EQ(words, (std::set<std::string>{first, sixty}));
}

// The size chosen applies to every converted book: one laid out in another opens and is
// laid out again in the chosen one, the reader told with bookInfo.
TEST_F(ReaderTest, AConvertedBookOpensInTheChosenSize) {
  std::string text;
  for (int i = 1; i <= 200; ++i) text += "第" + std::to_string(i) + "句：江水流过磨坊。\n";
  const std::string source = sandbox.str() + "/短.txt";
  testsupport::WriteFile(source, text);
  const std::string folder = sandbox.str() + "/books/2000000125";
  ASSERT_EQ(convert::ConvertOwnFile(source, folder, "2000000125"), "");
  const std::string path = folder + "/2000000125.lxb";
  const auto id = Register(path, "短", "", 2000000125);
  main->services.reflowBook = [](const lxb::ReflowRequest& r, const std::function<bool(double)>& going) {
    return convert::ReflowBook(r, going);
  };
  main->settings.textSize = 36;
  main->settings.margins = 0;
  ASSERT_NE(OpenAndLoad(std::to_string(id), path), nullptr);
  EXPECT_TRUE(WaitFor([&] { return lxb::ReflowSizeOf(path) == lxb::TextSize{36, 1, 0}; }));
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& c : ReaderCalls())
      if (c.find("<string>36,1,0</string>") != std::string::npos) return true;
    return false;
  }));
  // The library's page total follows the new layout.
  library::BookRecord record;
  ASSERT_EQ(library.GetBook(id, &record), 0);
  EXPECT_EQ(record.totalpages, static_cast<std::uint32_t>(PageTexts(path).size() - 1));
}

}  // namespace
}  // namespace readertest

// A public-domain classic made into an EPUB here, converted, opened in the reader on
// the headless backend and searched: the phrase of its last chapter is found on the
// last page and highlighted there.
#include <gtest/gtest.h>

#include <regex>

#include "EpubMaker.h"
#include "bookfile/lxb/PagedBook.h"
#include "convert/OwnFile.h"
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

}  // namespace
}  // namespace readertest

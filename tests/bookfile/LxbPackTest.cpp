// Writing books and reading them back: the writer's pieces, and the lxbpack tool.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unzip.h>

#include <map>
#include <set>

#include "LxbTestBooks.h"
#include "bookfile/BookFile.h"
#include "bookfile/lxb/PagedBook.h"
#include "support/Child.h"

using namespace lxb;

namespace {

// Page texts of a content text document (the runs of each page joined).
std::vector<std::string> PageTexts(const std::string& content, std::vector<int>* runCounts = nullptr) {
  TiXmlDocument doc;
  // Naming the encoding here makes TinyXML read the text as UTF-8 whatever an XML declaration in
  // it might say.
  doc.Parse(content.c_str(), nullptr, TIXML_ENCODING_UTF8);
  std::vector<std::string> pages;
  const TiXmlElement* root = doc.RootElement();
  // Text without a root element gives an empty list, so a caller that goes on to index the result
  // should check its size first.
  if (!root) return pages;
  for (auto* page = root->FirstChildElement("page"); page; page = page->NextSiblingElement("page")) {
    std::string text;
    int runs = 0;
    for (auto* tag = page->FirstChildElement("tag"); tag; tag = tag->NextSiblingElement("tag")) {
      float x0, x1, y0, y1;
      // The matrix holds both x edges first and then both y edges, not two corner points.
      EXPECT_EQ(std::sscanf(tag->Attribute("matrix"), "%f,%f,%f,%f", &x0, &x1, &y0, &y1), 4);
      int fontsize = 0, fontcount = 0;
      tag->QueryIntAttribute("fontsize", &fontsize);
      tag->QueryIntAttribute("fontcount", &fontcount);
      // The font size is the width of one character cell, so ten characters at size 12 need a box
      // 120 wide. Comparing floats exactly works because the layout uses whole numbers small
      // enough for a float to hold.
      EXPECT_EQ(x1 - x0, float(fontsize * fontcount)) << "a run's box is as wide as its characters";
      text += tag->Attribute("content");
      ++runs;
    }
    pages.push_back(text);
    // The counts are appended page by page, so entry i of runCounts belongs to entry i of the
    // returned texts.
    if (runCounts) runCounts->push_back(runs);
  }
  return pages;
}

class PackTest : public testsupport::SandboxTest {};

TEST_F(PackTest, WrittenBookReadsBack) {
  const PagedBookSpec spec = lxbtest::SmallSpec();
  PagedBookParts parts;
  const std::string bytes = BuildPagedBook(spec, &parts);
  const std::string path = (sandbox / "book.lxb").string();
  testsupport::WriteFile(path, bytes);
  EXPECT_EQ(bookfile::BookVersion(path.c_str()), 1000);

  std::string content;
  PagedBook book;
  // The content text is handed to the callback rather than stored in the book. The lambda moves it
  // out first and then checks its own copy, because the parameter may no longer hold the text
  // after the move.
  ASSERT_EQ(LoadPagedBook(path, book,
                          [&](std::string&& text) {
                            content = std::move(text);
                            return CheckContentText(content);
                          }),
            0);
  EXPECT_EQ(content, parts.contentText);
  // The total counts the cover as well: five written pages plus the cover make 6, and two pages
  // per block make 3 blocks.
  EXPECT_EQ(book.pageIndex.pageTotal, 6);
  ASSERT_EQ(book.pageIndex.blocks.size(), 3u);
  // A block's endpage is the first page after it, so it must equal the next block's startpage. The
  // three blocks run 1 to 3, 3 to 5 and 5 to 7, which leaves next at 7.
  int32_t next = 1;
  for (size_t i = 0; i < 3; ++i) {
    const PageBlock& b = book.pageIndex.blocks[i];
    EXPECT_EQ(b.startpage, next);
    next = b.endpage;
    std::string block;
    ASSERT_EQ(GetBlock(book.pageIndex, path, static_cast<int>(i), block), 0);
    // Blocks come back byte for byte as the writer made them, which shows that the offsets and
    // lengths in the page index match the payload.
    EXPECT_EQ(block, parts.blocks[i]);
    EXPECT_EQ(block.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_FALSE(IsLegacyBlock(block));
    for (int32_t p = b.startpage; p < b.endpage; ++p) {
      EXPECT_NE(block.find("id=\"p" + std::to_string(p) + "\""), std::string::npos) << "page " << p;
    }
  }
  EXPECT_EQ(next, 7) << "blocks cover pages 1 to the total";
  EXPECT_NE(parts.blocks[0].find("测试之书"), std::string::npos) << "page 1 is the cover";

  const auto texts = PageTexts(content);
  // The cover has no entry in the content text, so there are five texts for six pages and texts[0]
  // belongs to page 2 of the book.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "第一页的文字，春天来了。第二行") << "lines join without separators";
  // The heading and the paragraph of the HTML source are joined without a separator, and "&amp;"
  // comes back as a plain "&" after passing through both HTML and XML.
  EXPECT_EQ(texts[1], "第二页江水 & 山色");
  EXPECT_EQ(texts[4], "第五页：冬天的雪");
}

TEST(Writer, LongLinesAreCutIntoRuns) {
  std::string line;
  // The test character takes three bytes in UTF-8, so a limit counted in bytes instead of
  // characters would cut the line in other places and change the number of runs.
  for (int i = 0; i < kCharsPerLine * 2 + 3; ++i) line += "字";
  std::vector<int> runs;
  const auto texts = PageTexts(BuildContentText({PageFromText(line + "\n\nab<&>\"c")}), &runs);
  ASSERT_EQ(runs.size(), 1u);
  // Two full runs and one of three characters come from the long line, and the short line adds the
  // fourth. The blank line between them adds none.
  EXPECT_EQ(runs[0], 4);
  EXPECT_EQ(texts[0], line + "ab<&>\"c");
}

// The block draws every run of the content text at the run's own box, one cell per
// character, and a run holds characters of one UTF-8 length only: the byte arithmetic
// of the highlights then lands on whole cells.
TEST(Writer, BlockAndContentComeFromOneLayout) {
  PagedBookSpec spec;
  spec.title = "t";
  // Three pages and the cover fill exactly one block of four, so the single block built below
  // holds all the layouts that are compared with it.
  spec.pagesPerBlock = 4;
  spec.pages.push_back(PageFromHtml("<h2>第二章 春江</h2><p>江面 river 春江花月夜<br>潮水　连海平</p>"));
  spec.pages.push_back(PageFromText("Latin words wrap whole: internationalisation internationalisation x"));
  // Forty empty lines push the text below the normal page height, for the height checks at the
  // end.
  spec.pages.push_back(PageFromText(std::string(40, '\n') + "far down"));
  const std::string block = BuildBlockHtml(spec, 1, 4);
  for (size_t p = 0; p < spec.pages.size(); ++p) {
    // Index 0 of spec.pages is page 2 of the book, since page 1 is the cover.
    SCOPED_TRACE("page " + std::to_string(p + 2));
    const PageLayout layout = LayoutPage(spec.pages[p]);
    std::string joined;
    for (const TextRun& run : layout.runs) {
      joined += run.text;
      EXPECT_EQ(run.xmax - run.xmin, run.fontsize * run.fontcount);
      EXPECT_LE(run.fontcount, kCharsPerLine);
      std::set<size_t> lengths;
      for (size_t i = 0; i < run.text.size();) {
        const auto lead = static_cast<unsigned char>(run.text[i]);
        // The lead byte of a UTF-8 character tells its length: below 0x80 one byte, below 0xE0
        // two, below 0xF0 three, otherwise four. This relies on a run starting and ending on whole
        // characters.
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        lengths.insert(len);
        i += len;
      }
      EXPECT_EQ(lengths.size(), 1u) << run.text;
      // Characters of three or four bytes fill a square cell, shorter ones half of it. In a
      // heading of size 28 a Chinese character is 28 wide and a Latin letter 14.
      EXPECT_EQ(run.fontsize, *lengths.begin() >= 3 ? run.size : run.size / 2) << run.text;
      EXPECT_LE(run.xmax, kPageWidth) << run.text;
      // The writer has to print the position in exactly this form, with left before top and no
      // blanks, or the search below finds nothing.
      const std::string at = "left:" + std::to_string(run.xmin) + "px;top:" + std::to_string(run.ymin) + "px";
      EXPECT_NE(block.find(at), std::string::npos) << run.text << " drawn at " << at;
    }
    std::string lines = spec.pages[p].text;
    // Runs carry no line breaks, so these are removed from the page text before it is compared
    // with the joined runs.
    std::erase(lines, '\n');
    EXPECT_EQ(joined, lines) << "the runs hold the page's lines, joined";
  }
  const PageLayout html = LayoutPage(spec.pages[0]);
  ASSERT_FALSE(html.runs.empty());
  // The heading "第二章 春江" is split at its space: the space is one byte long and the characters
  // around it are three, so they cannot share a run.
  EXPECT_EQ(html.runs[0].text, "第二章");
  EXPECT_EQ(html.runs[0].size, 28) << "a heading is drawn larger";
  EXPECT_TRUE(html.runs[0].bold);
  EXPECT_EQ(PageTexts(BuildContentText(spec.pages))[0], "第二章 春江江面 river 春江花月夜潮水　连海平");
  // No word is cut at the end of a line: the Latin page's lines are whole words.
  std::map<int, std::string> lineTexts;
  // Runs with the same ymin stand on one line. They are appended in layout order, which puts
  // together again a line that was split by character length.
  for (const TextRun& run : LayoutPage(spec.pages[1]).runs) lineTexts[run.ymin] += run.text;
  ASSERT_GE(lineTexts.size(), 2u);
  for (const auto& [y, text] : lineTexts) {
    // The check looks for the tail of a cut word: a break after "inter" would leave a line with
    // "nationalisation" but not the whole word, and that line fails.
    EXPECT_TRUE(text.rfind("internationalisation") != std::string::npos || text.find("nation") == std::string::npos)
        << text;
  }
  const PageLayout tall = LayoutPage(spec.pages[2]);
  EXPECT_GT(tall.height, kPageHeight) << "a page whose text runs further is taller";
  EXPECT_NE(block.find("data-height=\"" + std::to_string(tall.height) + "\""), std::string::npos);
}

// In a line with CJK characters, Latin, Greek and Cyrillic words (and what stands
// between their letters) are kept out of the letter spacing; elsewhere nothing is.
TEST(Writer, LatinRunsOfMixedLinesAreNotSpaced) {
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  // The pairs are byte offsets, with the end just past the run. "介绍了 " takes 3 * 3 + 1 = 10 bytes
  // and "Debian" six, which gives {10, 16}. In the row with Greek and Russian, the spaces between
  // the words stay inside one run, 9 to 43.
  const struct {
    std::string text;
    Runs runs;
  } cases[] = {
      {"介绍了 Debian 的", {{10, 16}}},
      {"工具 dpkg-buildpackage 以及", {{7, 24}}},
      {"在 GNU/Linux 系统", {{4, 13}}},
      {"使用 dpkg。", {{7, 11}}},
      {"第12句 Ελληνικά и русский 词", {{3, 5}, {9, 43}}},
      {"第 3 章 a", {}},     // one character alone has no gap inside
      {"Café au lait", {}},  // no CJK: a line of its own script
      {"子曰：学而时习之", {}},
      {"——", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UnspacedRuns(c.text), c.runs) << c.text;

  // Drawn in <n> inside the line's style and link tags, on spread lines only.
  auto set = std::make_shared<SetPage>();
  SetLine mixed;
  mixed.text = "工具 dpkg-buildpackage 以及 lintian 等";
  mixed.spacing = 2.5;
  // A style span is a byte offset and a length: "工具 " takes seven bytes and "dpkg" four. It ends
  // inside the unspaced run "dpkg-buildpackage", so the writer has to split that run.
  mixed.styles = {{7, 4, StyledSpan::kBold}};  // "dpkg"
  // This line is spread too but has no CJK character, so its word keeps the letter spacing and
  // gets no <n>.
  SetLine latin;
  latin.text = "internationalisation";
  latin.spacing = 1.5;
  SetLine unspread = mixed;
  unspread.text = "另一 Debian 行";
  unspread.spacing = 0;
  unspread.styles.clear();
  set->lines = {mixed, latin, unspread};
  PagedBookSpec spec;
  spec.title = "t";
  spec.fontFamily = "serif";
  BookPage page;
  page.set = set;
  spec.pages.push_back(page);
  // The arguments are the first page and the number of pages. Starting at page 2 leaves out the
  // cover, so the block holds just the page with these three lines.
  const std::string block = BuildBlockHtml(spec, 2, 1);
  EXPECT_NE(block.find(".lxb-set n{letter-spacing:0}"), std::string::npos);
  // The unspaced run is closed and opened again at the end of the bold span, because <n> and <b>
  // must nest and may not overlap.
  EXPECT_NE(block.find("工具 <b><n>dpkg</n></b><n>-buildpackage</n> 以及 "
                       "<n>lintian</n> 等"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find(">internationalisation</p>"), std::string::npos) << block;
  EXPECT_NE(block.find(">另一 Debian 行</p>"), std::string::npos) << block;
}

// Pictures travel inside the block as data addresses; one the block would have to
// fetch is left out.
TEST(Writer, PicturesAreDrawnFromDataAddressesOnly) {
  PagedBookSpec spec;
  spec.title = "t";
  spec.pages.push_back(
      PageFromHtml("<p>图前</p><IMG alt='x' SRC='data:image/png;base64,iVBORw0K'>"
                   "<img src=\"http://example.invalid/a.png\"><p>图后</p>"));
  const PageLayout layout = LayoutPage(spec.pages[0]);
  ASSERT_EQ(layout.pictures.size(), 1u);
  EXPECT_EQ(layout.pictures[0].src, "data:image/png;base64,iVBORw0K");
  // The picture spans the page between its two margins.
  EXPECT_EQ(layout.pictures[0].width, kPageWidth - 2 * kMargin);
  ASSERT_EQ(layout.runs.size(), 2u);
  EXPECT_GE(layout.runs[1].ymin, layout.pictures[0].y + layout.pictures[0].height)
      << "text after the picture is below it";
  EXPECT_EQ(spec.pages[0].text, "图前\n图后");
  const std::string block = BuildBlockHtml(spec, 1, 2);
  EXPECT_NE(block.find("src=\"data:image/png;base64,iVBORw0K\""), std::string::npos);
  EXPECT_EQ(block.find("example.invalid"), std::string::npos);
}

TEST(Writer, HtmlToText) {
  // The rows also fix the less obvious rules: a run of blanks and line breaks becomes one space,
  // numeric entities work in decimal and in hex, an unknown entity such as "&bogus;" stays as
  // written, and an unclosed tag is dropped with the blank before it.
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>甲</p><p>乙</p>", "甲\n乙"},
      {"a <b>b</b>\n  c", "a b c"},
      {"x<br>y<br/>z", "x\ny\nz"},
      {"<style>p{}</style><script>var a='<p>';</script>文", "文"},
      {"&lt;&amp;&gt;&quot;&#20013;&#x6587;&nbsp;&bogus;", "<&>\"中文 &bogus;"},
      {"<!-- 注释 -->正文", "正文"},
      {"unclosed <tag", "unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.html;
}

TEST(Writer, LegacyBlocks) {
  // FWS and CWS open plain and compressed Flash files. Two bytes are too few to decide, so "FW" is
  // not taken for one.
  EXPECT_TRUE(IsLegacyBlock("FWS\x0a"));
  EXPECT_TRUE(IsLegacyBlock("CWS\x0a"));
  EXPECT_FALSE(IsLegacyBlock("FW"));
  EXPECT_FALSE(IsLegacyBlock("<!DOCTYPE html>"));
}

std::map<std::string, std::string> Unzip(const std::string& path) {
  std::map<std::string, std::string> files;
  unzFile zf = unzOpen(path.c_str());
  // A zip that cannot be opened gives an empty map, which the caller's check of the number of
  // entries then reports.
  if (!zf) return files;
  for (int rc = unzGoToFirstFile(zf); rc == UNZ_OK; rc = unzGoToNextFile(zf)) {
    // Entry names have to be shorter than this buffer, since minizip ends the name with a zero
    // only where there is room for it.
    char name[512];
    unz_file_info info;
    unzGetCurrentFileInfo(zf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    // The buffer has the full unpacked size, so one read can fetch the whole entry.
    std::string data(info.uncompressed_size, '\0');
    unzOpenCurrentFile(zf);
    unzReadCurrentFile(zf, data.data(), static_cast<unsigned>(data.size()));
    unzCloseCurrentFile(zf);
    files[name] = data;
  }
  unzClose(zf);
  return files;
}

int RunPack(const std::vector<std::string>& args) {
  testsupport::Child child(LXBPACK, args, {});
  // Input is closed so that the tool cannot wait for it, and output is read to its end before Wait
  // so that a full pipe cannot block the tool. Without an exit code the result is -1.
  child.CloseInput();
  while (child.ReadLine()) {
  }
  return child.Wait().value_or(-1);
}

TEST_F(PackTest, ToolPacksAFolderOfPages) {
  const auto pages = sandbox / "pages";
  // The number in front sets the page order across the three file types. The .md file must be
  // passed over, or the page total below would be 5.
  testsupport::WriteFile(pages / "01.txt", "第一页\n文字");
  testsupport::WriteFile(pages / "02.html", "<p>第二页</p>");
  testsupport::WriteFile(pages / "03.htm", "<p>第三页</p>");
  testsupport::WriteFile(pages / "notes.md", "not a page");
  // With block-pages=2, three pages and the cover make two blocks. The title here differs from the
  // one on the command line so that the test can tell which was used.
  testsupport::WriteFile(sandbox / "book.meta", "# comment\ntitle=元数据书名\nauthor=某人\nblock-pages=2\n");
  const auto out = sandbox / "out";
  ASSERT_EQ(RunPack({"paged", "--meta", (sandbox / "book.meta").string(), "--title", "春江", "--pages", pages.string(),
                     "--resid", "1203", "--out", out.string(), "--zip"}),
            0);
  const std::string lxbPath = (out / "1203" / "1203.lxb").string();
  PagedBook book;
  std::string content;
  ASSERT_EQ(LoadPagedBook(lxbPath, book,
                          [&](std::string&& t) {
                            content = t;
                            return true;
                          }),
            0);
  EXPECT_EQ(book.pageIndex.pageTotal, 4);
  EXPECT_EQ(book.pageIndex.blocks.size(), 2u);
  EXPECT_EQ(PageTexts(content), (std::vector<std::string>{"第一页文字", "第二页", "第三页"}));

  BookInfo info;
  ASSERT_EQ(ReadBookInfo((out / "1203").string() + "/", info), 0);
  EXPECT_EQ(info.bookname, "春江") << "the later option wins over the meta file";
  EXPECT_EQ(info.author, "某人");
  EXPECT_EQ(info.pagenum, 4);
  // The bytes value in swfbook.xml is the size of the finished .lxb file, not of the text in it.
  EXPECT_EQ(info.bytes, static_cast<int32_t>(testsupport::ReadFile(lxbPath).size()));
  EXPECT_EQ(testsupport::ReadFile(out / "1203" / "swfbook.xml").rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0),
            0u);

  // Names in the zip begin with the resid folder, so unpacking gives the same layout as the output
  // folder.
  const auto zipped = Unzip((out / "1203.zip").string());
  ASSERT_EQ(zipped.size(), 2u);
  EXPECT_EQ(zipped.at("1203/1203.lxb"), testsupport::ReadFile(lxbPath));
  EXPECT_EQ(zipped.at("1203/swfbook.xml"), testsupport::ReadFile(out / "1203" / "swfbook.xml"));
}

TEST_F(PackTest, ToolWrapsADocument) {
  // There are two page objects, one of them written without a blank before "/Page". The "/Type
  // /Pages" node begins with the same letters and must not be counted as a third.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Pages /Count 2 >>\n2 0 obj << /Type /Page >>\n"
      "3 0 obj << /Type/Page >>\n%%EOF\n";
  testsupport::WriteFile(sandbox / "in.pdf", pdf);
  const auto out = sandbox / "out";
  ASSERT_EQ(RunPack({"document", "--pdf", (sandbox / "in.pdf").string(), "--resid", "77", "--out", out.string(),
                     "--title", "文档", "--author", "甲", "--publisher", "乙"}),
            0);
  const std::string path = (out / "77" / "77.lxb").string();
  EXPECT_EQ(bookfile::BookVersion(path.c_str()), bookfile::kDocumentVersion);
  char title[256], author[64], publisher[128];
  int32_t pages = 0, size = 0, resid = 0;
  ASSERT_EQ(bookfile::BookMetadata(path.c_str(), title, author, publisher, &pages, &size, &resid), 0);
  EXPECT_STREQ(title, "文档");
  EXPECT_EQ(pages, 2) << "counted from the page objects";
  EXPECT_EQ(resid, 77);
  // The size from the metadata is the length of the wrapped PDF, and offset 0 of BookReadAt is the
  // PDF's first byte rather than the start of the .lxb file. Reading size bytes from 0 therefore
  // gives back the input.
  std::string back(static_cast<size_t>(size), '\0');
  ASSERT_EQ(bookfile::BookReadAt(path.c_str(), 0, static_cast<uint32_t>(size), back.data()), 0);
  EXPECT_EQ(back, pdf);
  PagedBook book;
  EXPECT_EQ(LoadPagedBook(path, book), -20010) << "a document book is no container";
}

TEST_F(PackTest, ToolRefusesBadInput) {
  testsupport::WriteFile(sandbox / "x.pdf", "not a pdf");
  testsupport::WriteFile(sandbox / "pages" / "1.txt", "页");
  const std::string out = (sandbox / "out").string();
  const std::string pages = (sandbox / "pages").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"unknown mode", {"pack", "--resid", "1", "--out", out}},
      {"resid with a path", {"paged", "--pages", pages, "--resid", "../1", "--out", out}},
      {"no pages folder", {"paged", "--pages", (sandbox / "none").string(), "--resid", "1", "--out", out}},
      {"not a PDF", {"document", "--pdf", (sandbox / "x.pdf").string(), "--resid", "1", "--out", out}},
      {"unknown option", {"paged", "--pages", pages, "--resid", "1", "--out", out, "--colour", "red"}},
      {"bad block size", {"paged", "--pages", pages, "--resid", "1", "--out", out, "--block-pages", "0"}},
  };
  for (const auto& c : cases) EXPECT_NE(RunPack(c.args), 0) << c.name;
  // The resid "../1" joined to the output folder would lead to the sandbox's own folder "1", so
  // that is where a stray write would show.
  EXPECT_FALSE(std::filesystem::exists(sandbox / "1")) << "nothing written outside the output folder";
  EXPECT_EQ(RunPack({"--help"}), 0);
}

}  // namespace

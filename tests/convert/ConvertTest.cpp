// A reader's own files turned into paged books: plain text in its character sets,
// EPUB 2 and 3, and the files that must be refused without leaving anything behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "EpubMaker.h"
#include "bookfile/BookInfo.h"
#include "bookfile/lxb/PagedBook.h"
#include "convert/Epub.h"
#include "convert/OwnFile.h"
#include "convert/Pages.h"
#include "convert/TextFile.h"
#include "platform/System.h"
#include "support/Sandbox.h"

namespace converttest {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// What the reader would get of a converted book.
struct Converted {
  // Empty when the conversion worked, otherwise the converter's reason for refusing. After a
  // refusal the other fields keep their defaults, so a test should assert on this one before it
  // looks at them.
  std::string message;
  std::string content;  // the content text document
  int pages = 0;        // reader pages, the cover included
  lxb::BookInfo info;
};

// Each conversion goes through the sandbox: the input is written below `in`, the book goes to
// `books/7001`, and what is checked is read back from the written files. The book folder outlives
// a single conversion, so a test that converts several times removes it in between; otherwise a
// later refusal would find the earlier book's folder and fail the check in `Convert`.
class ConvertTest : public testsupport::SandboxTest {
 protected:
  // Writes `bytes` as the reader's file, converts it and loads the result back the way the reader
  // would. The name matters: its extension picks the kind of file, and for plain text the stem
  // becomes the book's title. Two rules are checked here for all callers: the source keeps its
  // bytes, and a refusal leaves no book folder.
  Converted Convert(const std::string& name, const std::string& bytes) {
    const fs::path source = sandbox / "in" / name;
    WriteFile(source, bytes);
    Converted out;
    out.message = convert::ConvertOwnFile(source.string(), folder(), "7001");
    EXPECT_EQ(ReadFile(source), bytes) << "the original is only read";
    if (!out.message.empty()) {
      EXPECT_FALSE(fs::exists(folder())) << "a refused file leaves no folder: " << out.message;
      return out;
    }
    lxb::PagedBook book;
    // The content document comes through the callback rather than in `book`, so it is moved out
    // here; returning true reports that it was accepted.
    const int rc = lxb::LoadPagedBook(folder() + "/7001.lxb", book, [&](std::string&& text) {
      out.content = std::move(text);
      return true;
    });
    EXPECT_EQ(rc, 0);
    out.pages = book.pageIndex.pageTotal;
    EXPECT_EQ(lxb::ReadBookInfo(folder() + "/", out.info), 0);
    return out;
  }
  // The last part matches the id "7001" given to the converter, which also names the book file
  // inside, `7001.lxb`.
  std::string folder() const { return (sandbox / "books/7001").string(); }

  // Files below the sandbox outside the input folder and the book folder.
  std::set<std::string> Strays() const {
    // `rfind(prefix, 0) == 0` is a starts-with test, so everything below the two expected folders
    // is skipped along with the folders themselves. `books` is left out separately because it is
    // the parent of the book folder and may remain after a refusal.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sandbox.path())) {
      const std::string p = e.path().string();
      if (p.rfind((sandbox / "in").string(), 0) == 0 || p.rfind(folder(), 0) == 0) continue;
      if (p != (sandbox / "books").string()) out.insert(p);
    }
    return out;
  }
};

// One text in seven byte forms must give the same book. The expected three pages come from the two
// 回 headings: the cover, one page for the first chapter and one for the second. If a line end were
// not recognised, the headings would not stand on lines of their own and the count would change.
TEST_F(ConvertTest, TextInItsCharacterSets) {
  const std::string text =
      "第一回 宴桃园豪杰三结义\n滚滚长江东逝水，浪花淘尽英雄。\n\n第二回 张翼德怒鞭督邮\n是非成败转头空。\n";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-8", text},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + text},
      {"GB18030", platform::ConvertCharset(text, "UTF-8", "GB18030").value()},
      {"UTF-16 with its mark", "\xFF\xFE" + platform::ConvertCharset(text, "UTF-8", "UTF-16LE").value()},
      {"GB18030 with a stray control byte", platform::ConvertCharset(text, "UTF-8", "GB18030").value() + "\x01"},
      {"old Mac line ends",
       [&] {
         // A lone carriage return replaces each line feed, so no line feed is left in the file to
         // split on.
         std::string cr = text;
         std::replace(cr.begin(), cr.end(), '\n', '\r');
         return cr;
       }()},
      {"DOS line ends",
       [&] {
         std::string crlf;
         for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must start without a book folder, as the conversion before it left one behind.
    fs::remove_all(folder());
    const Converted book = Convert("三国演义.txt", c.bytes);
    ASSERT_EQ(book.message, "");
    EXPECT_NE(book.content.find("滚滚长江东逝水"), std::string::npos);
    EXPECT_NE(book.content.find("是非成败转头空"), std::string::npos);
    EXPECT_EQ(book.pages, 3) << "the cover, then one page per chapter";
    // Plain text names no title, so the book takes the file's name without its extension.
    EXPECT_EQ(book.info.bookname, "三国演义");
  }
}

// Refused are control bytes including NUL, bytes that form no text, and a file with nothing but
// blanks and line ends. The first two strings carry an explicit length; without it the first would
// end at its leading NUL and be empty. The last check shows that the extension decides too:
// "hello" is good text, but not under `.doc`.
TEST_F(ConvertTest, TextThatIsNotTextIsRefused) {
  for (const std::string& bytes :
       {std::string("\x00\x01\x02garbage", 10), std::string("\x80\xFF\xFE\x81", 4), std::string("\n\n  \n")}) {
    EXPECT_NE(Convert("bad.txt", bytes).message, "");
  }
  EXPECT_EQ(Convert("book.doc", "hello").message, "不支持的文件类型");
}

// The same sentences in every set the converter reads, made here with iconv: each
// must come back as it was, in the set it was written in, without a guess.
TEST_F(ConvertTest, EverySetReadsBackTheSameText) {
  const std::string zh =
      "第一回 宴桃园豪杰三结义\n滚滚长江东逝水，浪花淘尽英雄。是非成败转头空。\n青山依旧在，几度夕阳红。\n";
  const std::string tw = "滾滾長江東逝水，浪花淘盡英雄。是非成敗轉頭空。青山依舊在，幾度夕陽紅。\n";
  // Cantonese words such as 喺 need the Hong Kong supplement; plain Big5 has no code for them,
  // which is what lets this sample tell the two sets apart.
  const std::string hk = "佢哋喺度食緊嘢，我哋一齊去啦。滾滾長江東逝水，浪花淘盡英雄。\n";
  const std::string ja = "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。\n";
  const std::string ko = "나는 고양이로소이다. 이름은 아직 없다. 어디서 태어났는지 전혀 모르겠다.\n";
  const std::string latin1 = "Un café au lait coûte trois euros à Noël, dit l'élève : « très cher » !\n";
  // The curly quotes, the euro sign, the dash and the ellipsis lie in 0x80 to 0x9F in
  // Windows-1252, where ISO-8859-1 has only control codes. The Latin-1 sample above stays out of
  // that range, so the two must be reported under different names.
  const std::string cp1252 =
      "\u201cSmart quotes\u201d cost \u20ac5 \u2014 it\u2019s true\u2026 na\u00efve caf\u00e9.\n";
  // `value()` throws when iconv cannot write the text in the set, so a sample with a character its
  // set lacks fails here and not as a decoding error.
  auto in = [](const std::string& text, const char* set) {
    return platform::ConvertCharset(text, "UTF-8", set).value();
  };
  const struct {
    const char* what;
    std::string text, bytes;
    // The name expected from the decoder, which need not be the set used for writing: the GBK row
    // expects GB18030, a superset that reads the same bytes the same way.
    const char* charset;
  } cases[] = {
      {"GB18030", zh, in(zh, "GB18030"), "GB18030"},
      {"GBK", zh, in(zh, "GBK"), "GB18030"},
      {"Big5", tw, in(tw, "BIG5"), "Big5"},
      {"Big5-HKSCS", hk, in(hk, "BIG5-HKSCS"), "Big5-HKSCS"},
      {"Shift_JIS", ja, in(ja, "SHIFT_JIS"), "Shift_JIS"},
      {"EUC-JP", ja, in(ja, "EUC-JP"), "EUC-JP"},
      {"EUC-KR", ko, in(ko, "EUC-KR"), "EUC-KR"},
      {"Latin-1", latin1, in(latin1, "ISO-8859-1"), "ISO-8859-1"},
      {"Windows-1252", cp1252, in(cp1252, "WINDOWS-1252"), "Windows-1252"},
      {"UTF-8", ja, ja, "UTF-8"},
      {"UTF-8 with its mark", ko, "\xEF\xBB\xBF" + ko, "UTF-8"},
      {"UTF-16LE with its mark", ja, "\xFF\xFE" + in(ja, "UTF-16LE"), "UTF-16LE"},
      {"UTF-16BE with its mark", zh, "\xFE\xFF" + in(zh, "UTF-16BE"), "UTF-16BE"},
      {"UTF-16LE without", zh, in(zh, "UTF-16LE"), "UTF-16LE"},
      {"UTF-16BE without", ko, in(ko, "UTF-16BE"), "UTF-16BE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = convert::DecodeText(c.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, c.text);
    EXPECT_EQ(decoded->charset, c.charset);
    // A correct text is not enough. `sure` must hold as well, or the user would be shown a note
    // about a guess; the note is printed on failure because it names the other candidates.
    EXPECT_TRUE(decoded->sure) << convert::GuessNote(*decoded);
  }
}

// Too little text to tell its set: the book still goes in, the note says which set was
// taken and which others would do, and converting again in one of those reads it right.
TEST_F(ConvertTest, AGuessedSetIsToldAndAnotherCanBeChosen) {
  // Three syllables make six bytes in EUC-KR, and those bytes are also valid GB18030. That is too
  // little to decide on, so the guess goes to GB18030 and EUC-KR has to appear among the
  // alternatives.
  const std::string korean = platform::ConvertCharset("한국어", "UTF-8", "EUC-KR").value();
  const fs::path source = sandbox / "in" / "짧은.txt";
  WriteFile(source, korean);
  std::string note;
  ASSERT_EQ(convert::ConvertOwnFile(source.string(), folder(), "7001", &note), "");
  // Only the start of the note is fixed, up to the list of other sets; the order and number of
  // those sets are left open, and the next check asks just for the one that is right here.
  EXPECT_EQ(note.rfind("未能确定文本的编码，已按 GB18030 读取（也可能是 ", 0), 0u) << note;
  EXPECT_NE(note.find("EUC-KR"), std::string::npos) << note;

  fs::remove_all(folder());
  ASSERT_EQ(convert::ConvertOwnFileInEncoding(source.string(), folder(), "7001", "EUC-KR", &note), "");
  // `note` still holds the text of the first conversion, so this also proves that the converter
  // clears it when the set was chosen and nothing was guessed.
  EXPECT_EQ(note, "");
  EXPECT_NE(ReadFile(folder() + "/7001.lxb").find("한국어"), std::string::npos);
  fs::remove_all(folder());
  // A chosen set is binding: these bytes are not valid UTF-8, and the answer is a refusal naming
  // that set, not a quiet return to guessing. The note argument may be left out.
  EXPECT_EQ(convert::ConvertOwnFileInEncoding(source.string(), folder(), "7001", "UTF-8"), "无法按 UTF-8 读取文本文件");
}

// `HeadingRankOf` judges one line by itself; what stands around it is the next test's matter. The
// rows come in near pairs that mark the border: "第一章：归来" style titles count while "第一章就这样结束了。" is
// a sentence, "CHAPTER 1. Loomings." counts while "Chapter 4 was the hardest to write." does not,
// and lower-case "chapter 4" is refused. When a rule is loosened, check that both halves of a pair
// still hold.
TEST_F(ConvertTest, ChapterHeadings) {
  using Rank = convert::HeadingRank;
  struct Case {
    const char* line;
    Rank rank;
  };
  const Case cases[] = {
      {"第一回 宴桃园豪杰三结义", Rank::kChapter},
      {"　　第十二章", Rank::kChapter},
      {"第3节 起", Rank::kSection},
      {"第一千零一章：归来", Rank::kChapter},
      {"第二卷 风起", Rank::kVolume},
      {"第五章好险", Rank::kChapter},
      {"序章", Rank::kChapter},
      {"楔子　一场雨", Rank::kChapter},
      {"番外二 旧事", Rank::kChapter},
      {"后记", Rank::kChapter},
      {"Chapter 4", Rank::kChapter},
      {"CHAPTER 1. Loomings.", Rank::kChapter},
      {"CHAPTER XII", Rank::kChapter},
      {"Chapter Twenty-One: The Storm", Rank::kChapter},
      {"Book I", Rank::kVolume},
      {"PART ONE", Rank::kVolume},
      {"Prologue", Rank::kChapter},
      {"Epilogue: Ten Years Later", Rank::kChapter},
      // Sentences and words that only start like headings.
      {"第一次见面时他说", Rank::kNone},
      {"第", Rank::kNone},
      {"第一二三四五六七八九十回", Rank::kNone},
      {"第一章就这样结束了。", Rank::kNone},
      {"第一章里，他终于明白了", Rank::kNone},
      {"第三章 他走进门来，看见桌上放着一封信，信封上写着他的名字，他拆开来读了很久很久。", Rank::kNone},
      {"序列号", Rank::kNone},
      {"前言不搭后语", Rank::kNone},
      {"Chapters of life", Rank::kNone},
      {"Chapter 4 was the hardest to write.", Rank::kNone},
      {"Part of the plan failed", Rank::kNone},
      {"Introduction to the theory", Rank::kNone},
      {"Bookkeeping", Rank::kNone},
      {"chapter 4", Rank::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(convert::HeadingRankOf(c.line), c.rank) << c.line;
}

// Which lines of a whole text are its headings: one alone on its line, not one inside
// a paragraph wrapped by hand, not a contents list in the text, not a text where
// nearly every line "is" one.
TEST_F(ConvertTest, HeadingsStandAloneAndAreFew) {
  // `wrapped` is a four-line paragraph broken by hand. The line numbers expected below depend on
  // that four, so changing the loop shifts all of them.
  std::string wrapped;
  const std::string filler = "It was a long sentence that went on and on, as sentences in old books do.";
  for (int i = 0; i < 4; ++i) wrapped += filler + "\n";
  const std::string contents =
      "CONTENTS\n\nCHAPTER 1. Loomings.\n\nCHAPTER 2. The Carpet-Bag.\n\nCHAPTER 3. Of the Less Erroneous Pictures of "
      "Whales, and the True Pictures of Whaling Scenes.\n\n";
  // The contents list (lines 0-6), a note before the text, the first chapter (13),
  // paragraphs that start like headings (20, 26), the other two chapters (32, 39).
  const std::string wrappedBook =
      contents + wrapped + "\nCHAPTER 1. Loomings.\n\n" + wrapped + filler + "\n" + "Chapter 2 The Log\n" + wrapped +
      "\nBOOK I. (Folio), CHAPTER I. (Sperm Whale).--This whale, among the English\n" + wrapped +
      "\nCHAPTER 2. The Carpet-Bag.\n\n" + wrapped +
      "\nCHAPTER 3. Of the Less Erroneous Pictures of Whales, and the True\nPictures of Whaling Scenes.\n\n" + wrapped;
  std::string list;
  // Eight headings, each with one short line under it, make half of the sixteen lines headings.
  // Such a text is taken for a list of steps, and none of its lines may become a chapter.
  for (int i = 1; i <= 8; ++i) list += "第" + std::to_string(i) + "章 步骤\n说明\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::size_t> headings;
  };
  const Case cases[] = {
      {"one paragraph a line", "第一卷 起\n第一章 雨\n　　雨下了一夜。\n第二章 晴\n　　天晴了。\n", {0, 1, 3}},
      {"wrapped by hand, with its own contents list", wrappedBook, {13, 32, 39}},
      {"more headings than text", list, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert::FindHeadings(c.text), c.headings) << c.what;

  // A title wrapped onto a second line is one heading, in the contents as on the page.
  convert::PageBuilder pages;
  auto toc = convert::TextToPages(wrappedBook, pages);
  (void)pages.Finish();
  ASSERT_EQ(toc.size(), 3u);
  EXPECT_EQ(toc[2].title,
            "CHAPTER 3. Of the Less Erroneous Pictures of Whales, and the True Pictures of Whaling Scenes.");
}

// A text's headings become its contents, each leading to the page it starts, nested by
// rank; the reader's page 1 is the cover.
TEST_F(ConvertTest, TextHeadingsMakeTheContents) {
  // One volume and three chapters give four entries, the volume at level 1 and the chapters at
  // level 2. Thirty paragraphs per chapter are there to make each one spill over several pages, so
  // that a wrong page number cannot pass by luck.
  std::string text = "第一卷 春\n";
  for (int chapter = 1; chapter <= 3; ++chapter) {
    text += "第" + std::to_string(chapter) + "章 第" + std::to_string(chapter) + "场雨\n";
    for (int i = 0; i < 30; ++i) text += "　　雨一直下，从早到晚，街上的行人撑着伞匆匆走过，谁也不说话。\n";
  }
  const Converted book = Convert("雨.txt", text);
  ASSERT_EQ(book.message, "");
  ASSERT_EQ(book.info.toc.size(), 4u);
  EXPECT_EQ(book.info.toc[0].title, "第一卷 春");
  EXPECT_EQ(book.info.toc[0].level, 1);
  EXPECT_EQ(book.info.toc[1].title, "第1章 第1场雨");
  EXPECT_EQ(book.info.toc[1].level, 2);
  // Page 1 is the cover, so the volume heading lands on 2. The first chapter starts a new page
  // even though the volume has no text of its own, hence 3.
  EXPECT_EQ(book.info.toc[0].page, 2);
  EXPECT_EQ(book.info.toc[1].page, 3) << "the volume's heading has a page of its own";
  // Greater than the start plus one means that the first chapter takes at least two pages.
  EXPECT_GT(book.info.toc[2].page, book.info.toc[1].page + 1) << "a chapter of several pages";
  EXPECT_GT(book.info.toc[3].page, book.info.toc[2].page);
  // The same as at most `book.pages`: the last chapter must begin on a page that exists.
  EXPECT_LT(book.info.toc[3].page, book.pages + 1);

  fs::remove_all(folder());
  EXPECT_TRUE(Convert("plain.txt", "一段没有章节的文字。\n又一段。\n").info.toc.empty());
}

// Drives the page builder directly, with a paragraph much longer than a page. Two properties are
// checked: no page holds more lines than fit, and the pages joined together give back the input,
// so nothing is dropped, repeated or reordered at a page break.
TEST_F(ConvertTest, LongParagraphsGoOnOnTheNextPageWithNothingLost) {
  convert::PageBuilder pages;
  std::string paragraph;
  // Each seventh character is a Latin letter, from index 0 to 1995, so 286 of the 2000. The mix
  // cuts lines into many runs, which is why the check below counts distinct line positions.
  for (int i = 0; i < 2000; ++i) paragraph += i % 7 ? "字" : "a";
  pages.Paragraph(paragraph);
  pages.Paragraph("末");
  const auto out = pages.Finish();
  ASSERT_GT(out.size(), 3u);
  std::string joined;
  // The whole lines that fit between the top and bottom margins; integer division drops a partial
  // line.
  const int rowsPerPage = (lxb::kPageHeight - 2 * lxb::kMargin) / lxb::kLineHeight;
  for (const auto& page : out) {
    // A line holds runs of one kind of character each: count the lines, not the runs.
    std::set<int> rows;
    for (const auto& run : lxb::LayoutRuns(page.text)) rows.insert(run.ymin);
    EXPECT_LE(static_cast<int>(rows.size()), rowsPerPage);
    std::string flat = page.text;
    // Line breaks in a page's text come from the layout, as the input has none, so they are
    // removed before comparing.
    std::erase(flat, '\n');
    joined += flat;
  }
  EXPECT_EQ(joined, paragraph + "末");
}

TEST_F(ConvertTest, Epub2And3GiveSpineOrderTitlesTextAndPictures) {
  // The eight-byte PNG signature and four filler characters; the length is given explicitly. The
  // converter embeds these twelve bytes as they are, which makes the sixteen base64 characters
  // looked for at the end: "iVBORw0KGgow" for the first nine bytes and "MDAw" for the last three.
  const std::string png("\x89PNG\r\n\x1a\n0000", 12);
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    fs::remove_all(folder());
    auto entries =
        EpubEntries(version, "呐喊", "鲁迅",
                    {{"text/one.xhtml", "自序", "<h1>自序</h1><p>我在年青时候也曾经做过许多梦。</p>"},
                     {"text/two.xhtml", "狂人日记", "<p>今天晚上，很好的月光。</p><img src=\"../img/a%20b.png\"/>"},
                     {"text/three.xhtml", "孔乙己", "<div><p>鲁镇的酒店的格局，</p></div>"}});
    // The chapter asks for `../img/a%20b.png`. Taken from `OEBPS/text/` and with the escape
    // decoded, that is this entry with a real blank in its name; a converter that skips either
    // step finds no picture.
    entries.push_back({"OEBPS/img/a b.png", png});
    const Converted book = Convert("nahan.epub", MakeZip(entries));
    ASSERT_EQ(book.message, "");
    const auto at = [&](const char* s) { return book.content.find(s); };
    ASSERT_NE(at("我在年青时候"), std::string::npos);
    // `EpubEntries` lists the manifest backwards, so reading in manifest order would put the third
    // chapter first and fail here.
    EXPECT_LT(at("我在年青时候"), at("今天晚上")) << "spine order, not manifest order";
    EXPECT_LT(at("今天晚上"), at("鲁镇的酒店"));
    EXPECT_EQ(at("狂人日记"), std::string::npos) << "the navigation's title names its chapter in the contents only";
    EXPECT_EQ(book.content.find("自序", at("自序") + 1), std::string::npos) << "a chapter that names itself once";
    EXPECT_EQ(book.info.bookname, "呐喊");
    EXPECT_EQ(book.info.author, "鲁迅");
    // Cut from the date 1905-01-01 that `EpubEntries` writes into each package.
    EXPECT_EQ(book.info.year, "1905");
    // cover, 自序, 狂人日记 with its picture in the flow, 孔乙己
    EXPECT_EQ(book.pages, 4);
    ASSERT_EQ(book.info.toc.size(), 3u);
    EXPECT_EQ(book.info.toc[1].title, "狂人日记");
    EXPECT_EQ(book.info.toc[1].page, 3) << "a chapter without a heading still starts a page";
    EXPECT_NE(ReadFile(folder() + "/7001.lxb").find("data:image/png;base64,iVBORw0KGgowMDAw"), std::string::npos);
  }
}

// The contents come from the navigation document (EPUB 3) or the NCX (EPUB 2), nested
// as given; each entry leads to the page its chapter's, or its fragment's, first words
// are on, and the book's record keeps them for the reader.
TEST_F(ConvertTest, ContentsLeadToThePagesTheirTextIsOn) {
  // Forty paragraphs come before the section with id `s2`, so that its page differs from its
  // chapter's. An entry that ignored its fragment would then show the wrong number.
  std::string longChapter = "<h1>第一章</h1>";
  for (int i = 0; i < 40; ++i)
    longChapter += "<p>这是第一章里很长的一段文字，它要占满好几页才能把后面的小节推到别的页上。</p>";
  longChapter += "<h2 id=\"s2\">第二节</h2><p>第二节的开头在这里。</p>";
  const std::vector<Chapter> chapters = {
      {"text/a.xhtml", "第一章", longChapter},
      {"text/b.xhtml", "第二章", "<p>第二章的开头在这里。</p>"},
  };
  // Besides the real contents this holds three traps: a landmarks list placed first, which must
  // not be taken for the contents; a link to the fragment `top`, which the chapter does not have;
  // and a link to a file that is not in the book, whose entry must be left out.
  const std::string nav =
      "<nav epub:type=\"landmarks\"><ol><li><a href=\"text/b.xhtml\">不是目录</a></li></ol></nav>"
      "<nav epub:type=\"toc\"><h1>目录</h1><ol>"
      "<li><a href=\"text/a.xhtml\">第一章</a><ol>"
      "<li><a href=\"text/a.xhtml#top\">第一节</a></li>"
      "<li><a href=\"text/a.xhtml#s2\">第二节</a></li></ol></li>"
      "<li><a href=\"text/b.xhtml\">第二章</a></li>"
      "<li><a href=\"text/gone.xhtml\">不在书里</a></li></ol></nav>";
  // Builds one NCX entry; `inner` takes finished entries, so nesting calls nests the contents. The
  // result mirrors the navigation document apart from the landmarks, and both versions can share
  // one expected list.
  auto point = [](const std::string& label, const std::string& src, const std::string& inner = "") {
    return "<navPoint><navLabel><text>" + label + "</text></navLabel><content src=\"" + src + "\"/>" + inner +
           "</navPoint>";
  };
  const std::string ncx =
      "<?xml version=\"1.0\"?><ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\"><navMap>" +
      point("第一章", "text/a.xhtml", point("第一节", "text/a.xhtml#top") + point("第二节", "text/a.xhtml#s2")) +
      point("第二章", "text/b.xhtml") + point("不在书里", "text/gone.xhtml") + "</navMap></ncx>";
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    fs::remove_all(folder());
    auto entries = EpubEntries(version, "书", "某", chapters);
    // Only one of the two names exists in a given version, so exactly one contents document is
    // replaced.
    for (auto& e : entries) {
      if (e.name == "OEBPS/nav.xhtml") e.data = Xhtml(nav);
      if (e.name == "OEBPS/toc.ncx") e.data = ncx;
    }
    const std::string bytes = MakeZip(entries);
    const Converted book = Convert("toc.epub", bytes);
    ASSERT_EQ(book.message, "");
    // The book is read a second time, from the file that `Convert` left below `in`, because only
    // `ReadEpub` gives the text page by page. The expected page numbers are looked up in it
    // instead of being written down, so they follow a change in the layout.
    convert::EpubBook read;
    ASSERT_EQ(convert::ReadEpub((sandbox / "in/toc.epub").string(), read), "");
    // The reader's page (the cover is page 1) whose text holds `words` first.
    auto pageOf = [&](const char* words) {
      // `read.pages` does not include the cover: index 0 is the reader's page 2, hence the added
      // 2. Zero means the words were not found, and no entry has that page.
      for (std::size_t i = 0; i < read.pages.size(); ++i)
        if (read.pages[i].text.find(words) != std::string::npos) return static_cast<int>(i) + 2;
      return 0;
    };
    const struct {
      int level;
      const char* title;
      int page;
    } expected[] = {
        {1, "第一章", pageOf("这是第一章")},
        {2, "第一节", pageOf("这是第一章")},  // its fragment is nowhere: the chapter's start
        {2, "第二节", pageOf("第二节的开头")},
        {1, "第二章", pageOf("第二章的开头")},
    };
    // Guards the test itself: were both on one page, the comparison below would hold even if
    // fragments were ignored.
    ASSERT_GT(expected[2].page, expected[0].page) << "the section lies pages into its chapter";
    ASSERT_EQ(book.info.toc.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      SCOPED_TRACE(expected[i].title);
      EXPECT_EQ(book.info.toc[i].title, expected[i].title);
      EXPECT_EQ(book.info.toc[i].level, expected[i].level);
      EXPECT_EQ(book.info.toc[i].page, expected[i].page);
    }
  }
  // A book without contents has none in its record.
  fs::remove_all(folder());
  const Converted plain = Convert("plain.txt", "一段文字。\n");
  ASSERT_EQ(plain.message, "");
  EXPECT_TRUE(plain.info.toc.empty());
  // Looks at the raw record too, since an empty contents element would read back as an empty list
  // just the same.
  EXPECT_EQ(ReadFile(folder() + "/swfbook.xml").find("<toc"), std::string::npos);
}

// The cover prints what the file names; what it does not name stays off the cover and
// is "未知" in the book's record, as the library keeps it.
TEST_F(ConvertTest, CoverLeavesOutWhatTheFileDoesNotName) {
  // The year on the two EPUB covers is the fixed date of `EpubEntries`, which writes no publisher
  // at all; an empty author still leaves an empty creator element in the package. The text file
  // names none of them, so its cover has the title alone.
  const std::vector<Chapter> one = {{"a.xhtml", "一", "<p>正文</p>"}};
  const struct {
    const char* what;
    std::string name, bytes, cover, author;
  } cases[] = {
      {"EPUB with an author, no publisher", "a.epub", MakeZip(EpubEntries(3, "呐喊", "鲁迅", one)),
       "<h1>呐喊</h1><p>鲁迅</p><p>1905</p>", "鲁迅"},
      {"EPUB with neither", "b.epub", MakeZip(EpubEntries(2, "无名", "", one)), "<h1>无名</h1><p>1905</p>", "未知"},
      {"text file", "记事.txt", "第一回 起\n正文。\n", "<h1>记事</h1>", "未知"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    const Converted book = Convert(c.name, c.bytes);
    ASSERT_EQ(book.message, "");
    const std::string file = ReadFile(folder() + "/7001.lxb");
    const std::string open = "<div class=\"lxb-cover\">";
    const auto at = file.find(open);
    ASSERT_NE(at, std::string::npos);
    // Takes what lies between the opening tag and the next `</div>` and compares it whole, so that
    // an empty paragraph for a missing author would be noticed.
    EXPECT_EQ(file.substr(at + open.size(), file.find("</div>", at) - at - open.size()), c.cover);
    EXPECT_EQ(book.info.author, c.author);
    EXPECT_EQ(book.info.publish, "未知");
  }
}

// Only a new chapter starts a page, a heading of lower rank within it does not. The navigation's
// title differs from the chapter's own on purpose, to show which one reaches the text.
TEST_F(ConvertTest, HeadingsInsideAChapterKeepItsPage) {
  const Converted book =
      Convert("sections.epub",
              MakeZip(EpubEntries(3, "书", "某",
                                  {{"a.xhtml", "另一个名字", "<h1>第一章</h1><p>甲</p><h2>一节</h2><p>乙</p>"}})));
  ASSERT_EQ(book.message, "");
  EXPECT_EQ(book.pages, 2) << "the cover and one page: the chapter's heading and its section";
  EXPECT_EQ(book.content.find("另一个名字"), std::string::npos) << "the navigation's title is not put in the text";
  EXPECT_LT(book.content.find("甲"), book.content.find("一节"));
}

// Bold, italic and underlined words are drawn so in the written page; the content
// text the reader searches stays plain, with no blank doubled where a style begins.
TEST_F(ConvertTest, BoldItalicAndUnderlineReachThePage) {
  // `em` and `strong` come out as `i` and `b`, and nested styles are closed and reopened rather
  // than overlapped. A blank at a style border is kept once, on the side that comes first: "
  // Spaced " followed by " out." becomes "Spaced " in bold and then "out.".
  const Converted book = Convert(
      "styled.epub", MakeZip(EpubEntries(3, "Styled", "Someone",
                                         {{"a.xhtml", "One",
                                           "<p>Plain <b>bold words</b> and <em>italic <strong>both</strong></em> and "
                                           "<u>under</u>.</p><p><b> Spaced </b> out.</p>"}})));
  ASSERT_EQ(book.message, "");
  const std::string file = ReadFile(folder() + "/7001.lxb");
  for (const char* drawn :
       {"Plain <b>bold words</b> and <i>italic </i><b><i>both</i></b> and <u>under</u>.", "<b>Spaced </b>out."})
    EXPECT_NE(file.find(drawn), std::string::npos) << drawn;
  EXPECT_NE(book.content.find("Plain bold words and italic both and under."), std::string::npos) << book.content;
  EXPECT_NE(book.content.find("Spaced out."), std::string::npos) << book.content;
}

TEST_F(ConvertTest, BrokenXhtmlIsReadAsForgivingHtml) {
  auto entries = EpubEntries(3, "残本", "某", {{"a.xhtml", "一", "<p>前面&nbsp;的话<p>没有闭合<b>的段落"}});
  // `EpubEntries` adds the chapters last, so `back()` is the only chapter's page. The new data is
  // whole, without the XML frame: unclosed tags, an entity XML itself does not know, and stray
  // characters after the end. The sentence must read through the place where the bold begins.
  entries.back().data = "<html><body><p>前面&nbsp;的话<p>没有闭合<b>的段落</html>&&<<";
  const Converted book = Convert("broken.epub", MakeZip(entries));
  ASSERT_EQ(book.message, "");
  EXPECT_NE(book.content.find("没有闭合的段落"), std::string::npos);
}

// A chapter that is not well-formed is read in the set its page declares.
TEST_F(ConvertTest, BrokenChapterIsReadInItsDeclaredSet) {
  // Both samples are written in UTF-8 here and turned into the declared set below. The Big5 page
  // is broken by an open `<br>` and not by the words 未闭合, because 闭 is a simplified character that
  // Big5 cannot write and the conversion would give no value.
  const std::string zh = "滚滚长江东逝水，浪花淘尽英雄。", tw = "滾滾長江東逝水，浪花淘盡英雄。";
  const struct {
    const char* what;
    std::string page, set, text;
  } cases[] = {
      {"http-equiv, GBK",
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\"></head><body><p>" + zh +
           "<p>未闭合",
       "GBK", zh},
      {"meta charset, Big5", "<html><head><meta charset='big5'><title>t</title></head><body><p>" + tw + "<br>", "BIG5",
       tw},
      {"XML declaration, GB2312",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><html><body><p>" + zh + "<p>未闭合</html>&&", "GB2312", zh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    auto entries = EpubEntries(3, "书", "某", {{"a.xhtml", "一", "<p>x</p>"}});
    // The page's bytes now agree with its own declaration and with nothing else in the book, so
    // only a reader that looks for the declaration gets the sentence back.
    entries.back().data = platform::ConvertCharset(c.page, "UTF-8", c.set.c_str()).value();
    const Converted book = Convert("gbk.epub", MakeZip(entries));
    ASSERT_EQ(book.message, "");
    EXPECT_NE(book.content.find(c.text), std::string::npos) << book.content;
  }
}

// EPUB 2 pages name the XHTML DTD and use its entities; the words around them stay apart
// whether the page is well-formed or not.
TEST_F(ConvertTest, NamedEntitiesAreRead) {
  // Of these, XML itself knows only `&amp;`, `&lt;` and the numeric form; `eacute`, `nbsp` and
  // `mdash` are defined by the XHTML DTD. The second page leaves a paragraph open, so the same
  // entities are read by the forgiving path too.
  const std::string body = "<p>Caf&eacute; au&nbsp;lait costs&nbsp;3&mdash;cheap &amp; &#x4E2D;&lt;</p>";
  const std::string doctype =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n";
  for (const std::string& page : {doctype +
                                      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title>"
                                      "</head><body>" +
                                      body + "</body></html>",
                                  "<html><body>" + body + "<p>unclosed"}) {
    SCOPED_TRACE(page);
    fs::remove_all(folder());
    auto entries = EpubEntries(2, "Café", "A", {{"a.xhtml", "One", "<p>x</p>"}});
    entries.back().data = page;
    const Converted book = Convert("e.epub", MakeZip(entries));
    ASSERT_EQ(book.message, "");
    // The page text runs one after the other, whatever cells the layout cut them into.
    std::string text;
    // Collects the value of each `content` attribute; 9 is the length of `content="`. The
    // ampersand and the less-than sign are expected in escaped form because the values are
    // compared as they stand in the document, undecoded.
    for (std::size_t at = book.content.find("content=\""); at != std::string::npos;
         at = book.content.find("content=\"", at + 1))
      text += book.content.substr(at + 9, book.content.find('"', at + 9) - at - 9);
    EXPECT_NE(text.find("Café au\u00A0lait costs\u00A03—cheap &amp; 中&lt;"), std::string::npos) << text;
  }
}

TEST_F(ConvertTest, EveryAuthorIsKept) {
  // The author is pasted into the package unescaped, so closing and reopening the element inside
  // it yields three creators. They are joined with 、 in the order given, and the repeated name is
  // kept once.
  const Converted book = Convert(
      "two.epub", MakeZip(EpubEntries(3, "书", "鲁迅</dc:creator><dc:creator>周作人</dc:creator><dc:creator>鲁迅",
                                      {{"a.xhtml", "一", "<p>正文</p>"}})));
  ASSERT_EQ(book.message, "");
  EXPECT_EQ(book.info.author, "鲁迅、周作人");
}

TEST_F(ConvertTest, HostileAndBrokenEpubsAreRefusedCleanly) {
  const std::vector<Chapter> one = {{"a.xhtml", "一", "<p>正文</p>"}};
  // Appends an entry to an otherwise good book, so that the extra entry alone decides the outcome.
  auto withEntry = [&](ZipEntry extra) {
    auto e = EpubEntries(3, "书", "某", one);
    e.push_back(std::move(extra));
    return MakeZip(e);
  };
  // Swaps out one entry of the good book and keeps its place. `by` is moved from, which works
  // because the name occurs once in the archive.
  auto replacing = [&](const std::string& name, ZipEntry by) {
    auto e = EpubEntries(3, "书", "某", one);
    for (auto& entry : e)
      if (entry.name == name) entry = std::move(by);
    return MakeZip(e);
  };
  std::vector<ZipEntry> many = EpubEntries(3, "书", "某", one);
  // Empty entries, so only their number can be the reason for refusing; it still fits the 16-bit
  // count in the zip's end record.
  for (int i = 0; i < 10001; ++i) many.push_back({"x/" + std::to_string(i), ""});

  struct Case {
    const char* what;
    std::string bytes;
    // Not all of these are refused. An entry with a path leading out that the package never
    // mentions, and encryption that covers fonts only, must leave the book readable; the refusals
    // should not grow to take these in.
    bool converts;
  };
  const Case cases[] = {
      {"not a zip", "PK\x03\x04 not really", false},
      {"no container", MakeZip({{"mimetype", "application/epub+zip"}}), false},
      {"missing spine", MakeZip(EpubEntries(3, "书", "某", one, false)), false},
      {"package that does not parse", replacing("OEBPS/content.opf", {"OEBPS/content.opf", "<package><"}), false},
      {"chapter claiming 1 GB", replacing("OEBPS/a.xhtml", {"OEBPS/a.xhtml", Xhtml("<p>x</p>"), 1u << 30}), false},
      {"too many entries", MakeZip(many), false},
      {"DRM",
       withEntry({"META-INF/encryption.xml",
                  "<encryption><EncryptedData><EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/"
                  "xmlenc#aes128-cbc\"/></EncryptedData></encryption>"}),
       false},
      {"only a spine part outside the root",
       replacing(
           "OEBPS/content.opf",
           {"OEBPS/content.opf",
            "<package xmlns=\"http://www.idpf.org/2007/opf\"><manifest><item id=\"e\" href=\"../../../evil.xhtml\" "
            "media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"e\"/></spine></package>"}),
       false},
      {"zip-slip entry besides the book", withEntry({"../../escaped.xhtml", Xhtml("<p>x</p>")}), true},
      {"fonts obfuscated only",
       withEntry({"META-INF/encryption.xml",
                  "<encryption><EncryptedData><EncryptionMethod "
                  "Algorithm=\"http://www.idpf.org/2008/embedding\"/></EncryptedData>"
                  "</encryption>"}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    const Converted book = Convert("x.epub", c.bytes);
    EXPECT_EQ(book.message.empty(), c.converts) << book.message;
    // Checked for converted and refused books alike: neither an escaped entry nor a leftover
    // working file may lie outside the input and book folders.
    EXPECT_EQ(Strays(), std::set<std::string>{});
  }
}

// The opposite of the rule in `Convert`: cleaning up after a refusal may remove only what the
// conversion itself made. The converter is therefore called directly, as the helper expects the
// folder to be gone.
TEST_F(ConvertTest, AFolderThatWasThereSurvivesARefusal) {
  WriteFile(folder() + "/7001.lxb", "earlier book");
  EXPECT_NE(convert::ConvertOwnFile((sandbox / "missing.epub").string(), folder(), "7001"), "");
  EXPECT_EQ(ReadFile(folder() + "/7001.lxb"), "earlier book");
  EXPECT_NE(convert::ConvertOwnFile((sandbox / "in.txt").string(), folder(), "../x"), "") << "not a resource id";
}

}  // namespace
}  // namespace converttest

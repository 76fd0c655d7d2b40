// The typesetter on a small corpus made here, one book per script: Chinese, English,
// Arabic, Hebrew and vertical Chinese. For each: no line starts with closing
// punctuation, Latin words are not cut, prose fills its pages, the lines join to the
// text, right-to-left paragraphs are marked so, and the book stays within three times
// its text. The figures are printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bookfile/lxb/LxbWriter.h"
#include "convert/Pages.h"
#include "convert/Typeset.h"
#include "platform/Utf.h"

namespace converttest {
namespace {

std::u32string U32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto step = platform::DecodeUtf8(s, i);
    out += step.codePoint;
    i += step.length;
  }
  return out;
}

bool IsClosing(char32_t c) {
  static const std::u32string kClosing = U"，。、；：？！）」』》〉】”’,.;:!?)]}»،؛؟";
  return kClosing.find(c) != std::u32string::npos;
}

bool IsLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c < 0x250); }

// Text made of `sentences` picked in a fixed pseudo-random order, `perParagraph` to a
// paragraph; `sep` joins sentences.
std::vector<std::string> Prose(const std::vector<std::string>& sentences, int paragraphs, int perParagraph,
                               const std::string& sep) {
  std::vector<std::string> out;
  unsigned seed = 7;
  for (int p = 0; p < paragraphs; ++p) {
    std::string para;
    for (int s = 0; s < perParagraph; ++s) {
      seed = seed * 1103515245u + 12345u;
      if (!para.empty()) para += sep;
      para += sentences[(seed >> 16) % sentences.size()];
    }
    out.push_back(para);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> paragraphs;
  bool vertical = false;
  bool rtl = false;
  bool latin = false;
  // The book's bytes for each byte of its text: a mixed book's Latin runs each add a
  // tag pair (7 bytes) to keep them out of the letter spacing.
  double sizeRatio = 3.0;
};

std::vector<Case> Corpus() {
  std::vector<Case> out;
  out.push_back({"chinese",
                 Prose({"子曰：学而时习之，不亦说乎？", "有朋自远方来，不亦乐乎！", "人不知而不愠，不亦君子乎。",
                        "他说：“温故而知新，可以为师矣。”", "吾日三省吾身：为人谋而不忠乎？与朋友交而不信乎？",
                        "（君子不器）", "《论语》曰：“学而不思则罔，思而不学则殆。”", "三人行，必有我师焉。"},
                       60, 7, ""),
                 false, false, false});
  out.back().paragraphs[0] = "\xE3\x80\x80\xE3\x80\x80" + out.back().paragraphs[0];  // its own indent, dropped
  out.push_back(
      {"english",
       Prose({"Call me Ishmael.", "Some years ago, never mind how long precisely, having little money in my purse,",
              "and nothing particular to interest me on shore, I thought I would sail about a little.",
              "It is a way I have of driving off the spleen and regulating the circulation.",
              "Whenever I find myself growing grim about the mouth;",
              "whenever it is a damp, drizzly November in my soul;",
              "then, I account it high time to get to sea as soon as I can.",
              "There is nothing surprising in this, extraordinarily considered."},
             80, 6, " "),
       false, false, true});
  out.push_back({"arabic",
                 Prose({"كان يا ما كان في قديم الزمان،", "وسالف العصر والأوان، كان هناك ملك عظيم.",
                        "وكانت له حديقة واسعة فيها أشجار كثيرة وأزهار جميلة.", "وفي عام 1001 سافر التاجر إلى بغداد.",
                        "قال الحكيم: العلم نور والجهل ظلام؛", "فهل تعرف الطريق إلى المدينة؟"},
                       60, 6, " "),
                 false, true, false});
  out.push_back({"hebrew",
                 Prose({"בראשית ברא אלהים את השמים ואת הארץ.", "והארץ היתה תהו ובהו, וחשך על פני תהום;",
                        "ורוח אלהים מרחפת על פני המים.", "ויאמר אלהים: יהי אור, ויהי אור.",
                        "וירא אלהים את האור כי טוב, ויבדל אלהים בין האור ובין החשך."},
                       60, 6, " "),
                 false, true, false});
  out.push_back({"vertical", out[0].paragraphs, true, false, false});
  // Chinese with Latin words, whose runs are drawn apart from the letter spacing.
  out.push_back({"mixed",
                 Prose({"第一章介绍了 Debian 的打包工具 dpkg-buildpackage 以及 lintian 和 debhelper 等常用程序，",
                        "维护者可以在任何 GNU/Linux 系统上使用 dpkg。", "版本 2.1 起支持 Python 3 与 Perl 5。",
                        "参见 Debian Policy Manual 第 4.9 节。"},
                       60, 6, ""),
                 false, false, false, 3.3});
  return out;
}

TEST(TypesetTest, EveryScriptBreaksFillsAndStaysSmall) {
  for (const auto& c : Corpus()) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    convert::PageBuilder builder;
    builder.SetVertical(c.vertical);
    builder.Heading("第一章 One");
    std::string text;
    for (const auto& p : c.paragraphs) {
      builder.Paragraph(p);
      text += p;
    }
    lxb::PagedBookSpec spec;
    spec.title = c.name;
    spec.pages = builder.Finish();
    const auto& look = builder.BookLook();
    spec.fontFamily = look.fontFamily;
    spec.vertical = look.vertical;
    spec.rightToLeft = look.rightToLeft;
    spec.indent = look.indent;
    lxb::PagedBookParts whole;
    const std::string book = lxb::BuildPagedBook(spec, &whole);
    std::size_t tags = 0;
    for (auto at = whole.contentText.find("<tag "); at != std::string::npos;
         at = whole.contentText.find("<tag ", at + 1))
      ++tags;
    EXPECT_EQ(tags, spec.pages.size()) << "a typeset page is one run of the content text";
    // A block's style sheet holds only the letter spacings its own lines use.
    lxb::PagedBookParts parts;
    lxb::PagedBookSpec onePerBlock = spec;
    onePerBlock.pagesPerBlock = 1;
    (void)lxb::BuildPagedBook(onePerBlock, &parts);
    for (const auto& block : parts.blocks) {
      const std::size_t body = block.find("<body>");
      for (std::size_t at = block.find(".lxb-set p.s"); at < body; at = block.find(".lxb-set p.s", at + 1)) {
        const std::string name = block.substr(at + 11, block.find('{', at) - at - 11);
        EXPECT_TRUE(block.find(" " + name + "\"", body) != std::string::npos ||
                    block.find("\"" + name + "\"", body) != std::string::npos)
            << name << " is not used in its block";
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(look.vertical, c.vertical);
    EXPECT_EQ(look.rightToLeft, c.rtl || c.vertical) << "spreads turn right to left";

    int lines = 0, closingStarts = 0, breaks = 0, cuts = 0;
    std::vector<double> fills;
    std::string joined;
    std::size_t pageCount = 0;
    for (const auto& page : spec.pages) {
      ASSERT_TRUE(page.set);
      ++pageCount;
      const auto& set = page.set->lines;
      for (std::size_t i = 0; i < set.size(); ++i) {
        const auto line = U32(set[i].text);
        ASSERT_FALSE(line.empty());
        ++lines;
        if (IsClosing(line[0])) ++closingStarts;
        if (!set[i].last && i + 1 < set.size()) {
          ++breaks;
          const auto next = U32(set[i + 1].text);
          if (IsLetter(line.back()) && IsLetter(next[0])) ++cuts;
        }
        if (set[i].size == lxb::kFontSize) {
          EXPECT_EQ(set[i].rtl, c.rtl) << "the paragraph's direction";
          if (i == 0 || set[i - 1].last) {
            EXPECT_NE(set[i].text.substr(0, 3), "\xE3\x80\x80") << "the source's own indent is dropped";
          }
        }
      }
      std::string runs, flat;
      for (const auto& run : page.set->runs) runs += run.text;
      for (const auto& line : set) flat += line.text;
      EXPECT_EQ(flat, runs) << "the content text holds what the page draws";
      joined += runs;
      // Fill along the direction lines advance in.
      const auto& last = set.back();
      const double used =
          c.vertical ? (lxb::kPageWidth - lxb::kMargin - last.x) : (last.y + last.height - lxb::kMargin);
      const double room = c.vertical ? lxb::kPageWidth - 2 * lxb::kMargin : lxb::kPageHeight - 2 * lxb::kMargin;
      if (&page != &spec.pages.back()) fills.push_back(used / room);
    }
    std::sort(fills.begin(), fills.end());
    const double median = fills.empty() ? 1 : fills[fills.size() / 2];
    const double ratio = static_cast<double>(book.size()) / static_cast<double>(text.size());
    std::printf("%-9s pages %3zu lines %5d closing-starts %d word-cuts %d/%d median-fill %.3f size/text %.2f %.3f s\n",
                c.name, pageCount, lines, closingStarts, cuts, breaks, median, ratio, seconds);
    EXPECT_EQ(closingStarts, 0);
    if (c.latin) {
      EXPECT_LE(cuts * 200, breaks) << "at most 0.5 % of line breaks inside a word";
    }
    EXPECT_GE(median, 0.85);
    EXPECT_LE(ratio, c.sizeRatio);
    EXPECT_NE(joined.find(c.paragraphs.back()), std::string::npos) << "nothing lost";
  }
}

// The typesetter's lines never run past the line: every line of a paragraph set
// 504 pixels wide measures at most that in the same fonts.
TEST(TypesetTest, LinesFitTheirWidthInTheSameFonts) {
  convert::Typesetter ts("Noto Serif,Noto Serif CJK SC,Noto Sans Arabic,Noto Serif Hebrew,serif");
  const std::string text =
      "Whenever I find myself growing grim about the mouth; whenever it is a damp, drizzly November in my soul; "
      "whenever I find myself involuntarily pausing before coffin warehouses, and bringing up the rear of every "
      "funeral I meet. Antidisestablishmentarianism and floccinaucinihilipilification are long words.";
  const convert::TextStyle style{20, false};
  const auto lines = ts.Lines(text, style, 504, 30);
  ASSERT_GT(lines.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = text.substr(lines[i].start, lines[i].length);
    joined += line;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    EXPECT_LE(ts.Width(line, style), (i == 0 ? 474 : 504) + 0.5) << line;
  }
  EXPECT_EQ(joined, text);
  const auto glyphs = ts.Glyphs("Call me", style);
  ASSERT_EQ(glyphs.size(), 7u);
  for (std::size_t i = 1; i < glyphs.size(); ++i) EXPECT_NEAR(glyphs[i].x0, glyphs[i - 1].x1, 0.01);
  EXPECT_LT(glyphs[1].x1 - glyphs[1].x0, glyphs[0].x1 - glyphs[0].x0 + 1) << "proportional: a is not wider than C";
}

// An Arabic book's letters and every mark over or under them come from one font of the
// book's list (the marks of the extended block too): a mark from a second font sits
// apart from its letter.
TEST(TypesetTest, ArabicLettersAndMarksShareOneFont) {
  convert::PageBuilder builder;
  builder.Paragraph("كلّ مؤلّفة");
  (void)builder.Finish();
  convert::Typesetter ts(builder.BookLook().fontFamily);
  const std::string marked = "كلّ مؤلّفة ٱلْحَمْدُ لِلَّهِ رَبِّ ٱلْعَٰلَمِينَ \u0628\u08D3\u0628\u08E3\u0628\u08FF";
  EXPECT_EQ(ts.Families(marked, {20, false}), std::vector<std::string>{"Noto Sans Arabic"})
      << builder.BookLook().fontFamily;
}

// However many lines come before it, a heading inside a chapter has a blank line above
// it (unless it opens a page) and never ends a page: the text it heads follows it.
TEST(TypesetTest, HeadingsHaveSpaceAboveAndStayWithTheirText) {
  const std::string line = "A short paragraph of one line.";
  for (bool vertical : {false, true}) {
    for (int before = 1; before <= 40; ++before) {
      SCOPED_TRACE((vertical ? "vertical, " : "") + std::to_string(before) + " paragraphs before");
      convert::PageBuilder builder;
      builder.SetVertical(vertical);
      for (int i = 0; i < before; ++i) builder.Paragraph(vertical ? "短短的一段话。" : line);
      builder.Subheading(vertical ? "一节" : "A Section");
      builder.Paragraph(vertical ? "短短的一段话。" : line);
      const auto pages = builder.Finish();
      bool seen = false;
      for (const auto& page : pages) {
        ASSERT_TRUE(page.set);
        const auto& lines = page.set->lines;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].size != 24) continue;
          seen = true;
          EXPECT_TRUE(lines[i].bold);
          EXPECT_LT(i + 1, lines.size()) << "a heading at the foot of a page";
          if (i == 0) continue;
          const int gap = vertical ? lines[i - 1].x - (lines[i].x + lines[i].width)
                                   : lines[i].y - (lines[i - 1].y + lines[i - 1].height);
          EXPECT_GE(gap, lxb::kLineHeight) << "space above the heading";
        }
      }
      EXPECT_TRUE(seen);
    }
  }
}

// A paragraph's bold and italic stretches are measured in their own fonts: set all in
// bold it takes more lines than plain, and every line, measured as the page draws it,
// still fits its box.
TEST(TypesetTest, StyledStretchesAreMeasuredAsDrawn) {
  std::string words;
  for (int i = 0; i < 12; ++i) words += "Whenever I find myself growing grim about the mouth, I go to sea. ";
  const struct {
    unsigned char style;
  } cases[] = {
      {0}, {lxb::StyledSpan::kBold}, {lxb::StyledSpan::kItalic}, {lxb::StyledSpan::kBold | lxb::StyledSpan::kItalic}};
  std::size_t plainLines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.style));
    convert::PageBuilder builder;
    builder.Paragraph("Start " + convert::StyleMark(c.style) + words + convert::StyleMark(0) + "end.");
    const auto pages = builder.Finish();
    ASSERT_EQ(pages.size(), 1u);
    convert::Typesetter ts(builder.BookLook().fontFamily);
    const auto& lines = pages[0].set->lines;
    std::string joined;
    std::size_t styled = 0;
    for (const auto& line : lines) {
      joined += line.text;
      for (const auto& span : line.styles) {
        EXPECT_EQ(span.style, c.style);
        styled += span.length;
      }
      // A line's closing blank hangs past its end.
      std::string_view drawn = line.text;
      while (drawn.ends_with(' ')) drawn.remove_suffix(1);
      EXPECT_LE(ts.Width(drawn, {lxb::kFontSize, false}, line.styles), line.width + 0.5) << line.text;
    }
    EXPECT_EQ(joined, "Start " + words + "end.");
    EXPECT_EQ(styled, c.style ? words.size() : 0);
    if (!c.style) plainLines = lines.size();
    if (c.style & lxb::StyledSpan::kBold) {
      EXPECT_GT(lines.size(), plainLines);
    }
  }
}

}  // namespace
}  // namespace converttest

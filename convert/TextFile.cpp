#include "convert/TextFile.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "platform/Utf.h"

namespace convert {

namespace {

// Longest heading line, in code points, and longest title after a heading's number.
constexpr std::size_t kMaxHeading = 120, kMaxTitle = 30;
// Lines a heading of a text wrapped by hand may take.
constexpr std::size_t kMaxHeadingLines = 3;

std::u32string Decode(std::string_view line) {
  std::u32string out;
  for (std::size_t i = 0; i < line.size();) {
    const auto step = platform::DecodeUtf8(line, i);
    out += step.codePoint;
    i += step.length;
  }
  return out;
}

bool IsBlank(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000 || c == 0xA0 || c == '\r'; }

std::u32string_view Trimmed(std::u32string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool In(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// What may stand between a heading's number and its title.
bool IsSeparator(char32_t c) { return IsBlank(c) || In(U"：:、.．·-—–_|", c); }

// The title after a heading's number (or its word): nothing, or a short title after a
// separator; without one (Chinese runs words together), a shorter one with no
// punctuation at all. A sentence is never a title.
bool ChineseTitleFits(std::u32string_view rest) {
  if (rest.empty()) return true;
  const bool separated = IsSeparator(rest.front());
  while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return true;
  if (rest.find(U'。') != std::u32string_view::npos) return false;
  if (separated) return rest.size() <= kMaxTitle && !In(U"，,；;", rest.back());
  return rest.size() <= kMaxTitle / 2 && rest.find_first_of(U"，,。！？!?；;：:“”\"") == std::u32string_view::npos;
}

HeadingRank ChineseRank(std::u32string_view line) {
  static constexpr std::u32string_view kNumerals =
      U"0123456789０１２３４５６７８９零〇一二三四五六七八九十百千万两壹贰叁肆伍陆柒捌玖拾佰仟";
  if (line.front() == U'第') {
    std::size_t i = 1;
    while (i < line.size() && In(kNumerals, line[i])) ++i;
    if (i == 1 || i > 10 || i >= line.size()) return HeadingRank::kNone;
    HeadingRank rank = HeadingRank::kNone;
    if (In(U"卷部集篇", line[i])) rank = HeadingRank::kVolume;
    if (In(U"章回话話幕", line[i])) rank = HeadingRank::kChapter;
    if (In(U"节節", line[i])) rank = HeadingRank::kSection;
    if (rank == HeadingRank::kNone) return rank;
    return ChineseTitleFits(line.substr(i + 1)) ? rank : HeadingRank::kNone;
  }
  // The parts of a book before and after its chapters; 番外 may be numbered.
  static constexpr std::array<std::u32string_view, 19> kWords = {
      U"序章", U"序言", U"序幕", U"自序", U"楔子",   U"引子", U"引言",     U"前言", U"尾声", U"尾聲",
      U"后记", U"後記", U"终章", U"終章", U"大结局", U"番外", U"完本感言", U"跋",   U"序"};
  for (const auto word : kWords) {
    if (line.substr(0, word.size()) != word) continue;
    std::u32string_view rest = line.substr(word.size());
    if (word == U"番外") {
      while (!rest.empty() && (In(kNumerals, rest.front()) || rest.front() == U'篇')) rest.remove_prefix(1);
    } else if (!rest.empty() && !IsSeparator(rest.front())) {
      return HeadingRank::kNone;  // 序列, 前言不搭后语
    }
    return ChineseTitleFits(rest) ? HeadingRank::kChapter : HeadingRank::kNone;
  }
  return HeadingRank::kNone;
}

bool IsAsciiUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(char32_t c) { return c >= 'a' && c <= 'z'; }

// "Chapter", "CHAPTER": the word as written at the start of `line`, title case or
// capitals; the length taken, or 0.
std::size_t WordAt(std::u32string_view line, std::string_view word) {
  if (line.size() < word.size()) return 0;
  bool title = true, upper = true;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char32_t c = line[i], w = static_cast<unsigned char>(word[i]);
    const char32_t up = IsAsciiLower(w) ? w - 32 : w;
    title = title && c == (i == 0 ? up : w);
    upper = upper && c == up;
  }
  if (!title && !upper) return 0;
  if (line.size() > word.size() && (IsAsciiUpper(line[word.size()]) || IsAsciiLower(line[word.size()]))) return 0;
  return word.size();
}

// A number as chapters are numbered: digits, Roman numerals, or a number in words
// ("Twelve", "Twenty-One", "TWO"); the length taken, or 0.
std::size_t NumberAt(std::u32string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i) return i <= 4 ? i : 0;
  while (i < s.size() && In(U"IVXLCDM", s[i])) ++i;
  if (i == 0)
    while (i < s.size() && In(U"ivxlcdm", s[i])) ++i;
  if (i && (i == s.size() || !(IsAsciiUpper(s[i]) || IsAsciiLower(s[i])))) return i;
  static constexpr std::array<std::string_view, 28> kWords = {
      "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",     "ten",
      "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
      "thirty", "forty",  "fifty",    "sixty",    "seventy", "eighty",  "ninety",    "hundred"};
  std::size_t taken = 0;
  for (;;) {
    std::size_t best = 0;
    for (const auto word : kWords) {
      if (s.size() - taken < word.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < word.size() && same; ++k) {
        const char32_t c = s[taken + k];
        same = (IsAsciiUpper(c) ? c + 32 : c) == static_cast<unsigned char>(word[k]);
      }
      const std::size_t end = taken + word.size();
      if (same && (end == s.size() || !(IsAsciiUpper(s[end]) || IsAsciiLower(s[end]))))
        best = std::max(best, word.size());
    }
    if (!best) break;
    taken += best;
    if (taken + 1 < s.size() && s[taken] == '-') {
      ++taken;
      continue;
    }
    break;
  }
  if (taken && s[taken - 1] == '-') --taken;
  return taken;
}

// The title after an English heading's number: nothing, or one that starts as a title
// does (a capital, a digit, a quote), not as the rest of a sentence ("Chapter 4 was
// the hardest").
bool EnglishTitleFits(std::u32string_view rest) {
  if (rest.empty()) return true;
  if (!IsSeparator(rest.front())) return false;
  while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return true;
  return !IsAsciiLower(rest.front());
}

HeadingRank EnglishRank(std::u32string_view line) {
  struct Word {
    std::string_view word;
    HeadingRank rank;
    bool numbered;
  };
  static constexpr std::array<Word, 14> kWords = {{
      {"chapter", HeadingRank::kChapter, true},
      {"book", HeadingRank::kVolume, true},
      {"part", HeadingRank::kVolume, true},
      {"volume", HeadingRank::kVolume, true},
      {"section", HeadingRank::kSection, true},
      {"prologue", HeadingRank::kChapter, false},
      {"epilogue", HeadingRank::kChapter, false},
      {"preface", HeadingRank::kChapter, false},
      {"foreword", HeadingRank::kChapter, false},
      {"introduction", HeadingRank::kChapter, false},
      {"afterword", HeadingRank::kChapter, false},
      {"interlude", HeadingRank::kChapter, false},
      {"conclusion", HeadingRank::kChapter, false},
      {"postscript", HeadingRank::kChapter, false},
  }};
  for (const auto& w : kWords) {
    const std::size_t n = WordAt(line, w.word);
    if (!n) continue;
    std::u32string_view rest = line.substr(n);
    if (w.numbered) {
      if (rest.empty() || rest.front() != ' ') return HeadingRank::kNone;
      rest.remove_prefix(1);
      const std::size_t number = NumberAt(rest);
      if (!number) return HeadingRank::kNone;
      rest.remove_prefix(number);
    }
    return EnglishTitleFits(rest) ? w.rank : HeadingRank::kNone;
  }
  return HeadingRank::kNone;
}

struct Lines {
  std::vector<std::string_view> lines;
  std::vector<bool> blank;
};

// Lines end at "\n", "\r\n" or a lone "\r" (texts from old Macs).
Lines SplitLines(std::string_view text) {
  Lines out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    out.lines.push_back(line);
    bool blank = true;
    for (std::size_t i = 0; i < line.size() && blank;) {
      const auto step = platform::DecodeUtf8(line, i);
      blank = IsBlank(step.codePoint);
      i += step.length;
    }
    out.blank.push_back(blank);
    if (end == text.size()) break;
    pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += platform::DecodeUtf8(text, i).length) ++n;
  return n;
}

std::string HeadingTitle(std::string_view line) {
  const std::u32string points = Decode(CleanText(line));
  std::string out;
  for (char32_t c : Trimmed(points)) platform::AppendUtf8(out, c);
  return out;
}

}  // namespace

std::optional<DecodedText> DecodeText(std::string_view bytes, std::string_view encoding) {
  return DecodeBytes(bytes, TextKind::kPlain, encoding);
}

HeadingRank HeadingRankOf(std::string_view line) {
  if (line.size() > 4 * kMaxHeading) return HeadingRank::kNone;
  const std::u32string points = Decode(line);
  const std::u32string_view trimmed = Trimmed(points);
  if (trimmed.empty() || trimmed.size() > kMaxHeading) return HeadingRank::kNone;
  const HeadingRank rank = ChineseRank(trimmed);
  return rank != HeadingRank::kNone ? rank : EnglishRank(trimmed);
}

namespace {

struct Heading {
  std::size_t line, span;
};

// What a heading is, without its title: "第一回", "CHAPTER 1", "Epilogue" (a contents
// list may shorten the titles).
std::u32string HeadingKey(std::string_view line) {
  const std::u32string points = Decode(line);
  std::u32string_view text = Trimmed(points);
  std::size_t end = 0;
  // The word, a blank, the number (or the word alone), up to the first separator after.
  while (end < text.size() && !IsSeparator(text[end])) ++end;
  if (end + 1 < text.size() && text[end] == ' ') {
    if (const std::size_t number = NumberAt(text.substr(end + 1))) end += 1 + number;
  }
  return std::u32string(text.substr(0, end));
}

std::vector<Heading> HeadingsIn(const Lines& split) {
  const auto& lines = split.lines;
  const auto& blank = split.blank;
  // A text wrapped by hand, as PageBuilder tells it (lines of 45 to 80 characters,
  // paragraphs between blank lines): a heading there has a blank line beside it, and a
  // line inside a paragraph that starts like one is not one.
  std::size_t filled = 0, blanks = 0, wrapped = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (blank[i]) {
      if (filled) ++blanks;
      continue;
    }
    ++filled;
    const std::size_t n = CodePoints(lines[i]);
    if (n >= 45 && n <= 80) ++wrapped;
  }
  const bool byHand = blanks > 0 && filled >= 2 * blanks && wrapped * 2 >= filled;

  struct Found {
    std::size_t line;
    HeadingRank rank;
    std::size_t span;  // lines it takes (a title wrapped by hand)
  };
  std::vector<Found> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (blank[i]) continue;
    const HeadingRank rank = HeadingRankOf(lines[i]);
    if (rank == HeadingRank::kNone) continue;
    std::size_t span = 1;
    if (byHand) {
      // A paragraph of its own: one line, or a title wrapped onto a line or two more;
      // never the first line of a paragraph of text ("BOOK I. (Folio), CHAPTER I.
      // (Sperm Whale).—This whale, among the" …).
      const bool before = i == 0 || blank[i - 1];
      while (i + span < lines.size() && !blank[i + span] && span <= kMaxHeadingLines) ++span;
      if (span > 1 && (!before || span > kMaxHeadingLines)) continue;
    }
    found.push_back({i, rank, span});
  }

  // Headings with no text between them are a volume's over its first chapter's, or a
  // contents list in the text ("CHAPTER 1. Loomings." "CHAPTER 2. The Carpet-Bag." …)
  // before the first chapter: the last of a run (text follows it) is kept, and each
  // before it only while it sits above the one it is kept with.
  // Where each heading's kind ("CHAPTER 2", "第一回") is last found.
  std::unordered_map<std::u32string, std::size_t> lastAt;
  for (std::size_t k = 0; k < found.size(); ++k) lastAt[HeadingKey(lines[found[k].line])] = k;
  std::vector<Heading> out;
  for (std::size_t a = 0; a < found.size();) {
    std::size_t b = a + 1;
    for (; b < found.size(); ++b) {
      bool between = false;
      for (std::size_t l = found[b - 1].line + 1; l < found[b].line && !between; ++l) between = !blank[l];
      if (between) break;
    }
    std::size_t first = b - 1;
    while (first > a && found[first - 1].rank < found[first].rank) --first;
    // The last entries of a contents list stand before the text that follows it too;
    // the same heading further on shows what they are.
    const bool list = first > a;
    for (std::size_t k = first; k < b; ++k) {
      const bool again = list && lastAt[HeadingKey(lines[found[k].line])] >= b;
      if (!again) out.push_back({found[k].line, found[k].span});
    }
    a = b;
  }
  // Chapters of fewer than two paragraphs on average: lines that only look like
  // headings (a numbered list), not a book's chapters.
  if (out.size() > 3 && out.size() * 3 > filled) out.clear();
  return out;
}

}  // namespace

std::vector<std::size_t> FindHeadings(std::string_view text) {
  std::vector<std::size_t> out;
  for (const auto& h : HeadingsIn(SplitLines(text))) out.push_back(h.line);
  return out;
}

std::vector<lxb::TocItem> TextToPages(std::string_view text, PageBuilder& pages) {
  const Lines split = SplitLines(text);
  const std::vector<Heading> headings = HeadingsIn(split);
  std::vector<lxb::TocItem> toc;
  std::array<bool, 4> present{};
  std::size_t next = 0;
  for (std::size_t number = 0; number < split.lines.size(); ++number) {
    const std::string_view line = split.lines[number];
    if (next < headings.size() && headings[next].line == number) {
      // A title wrapped by hand is one heading.
      std::string heading(line);
      for (std::size_t k = 1; k < headings[next].span; ++k) heading += " " + std::string(split.lines[number + k]);
      number += headings[next].span - 1;
      ++next;
      const HeadingRank rank = HeadingRankOf(line);
      present[static_cast<std::size_t>(rank)] = true;
      toc.push_back({static_cast<int>(rank), static_cast<int32_t>(pages.Mark()), HeadingTitle(heading)});
      pages.Heading(heading);
    } else {
      pages.Paragraph(line);
    }
  }
  // Levels from 1 down, counting only the ranks the book uses: a book of chapters
  // alone has them at the top.
  for (auto& item : toc) {
    int level = 0;
    for (int r = 1; r <= item.level; ++r) level += present[static_cast<std::size_t>(r)] ? 1 : 0;
    item.level = std::max(level, 1);
  }
  return toc;
}

void ResolveContents(std::vector<lxb::TocItem>& toc, const PageBuilder& pages) {
  const auto& marks = pages.MarkPages();
  for (auto& item : toc) {
    const auto mark = static_cast<std::size_t>(item.page);
    item.page = mark < marks.size() ? marks[mark] + 2 : 1;
  }
}

}  // namespace convert

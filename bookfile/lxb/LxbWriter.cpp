#include "bookfile/lxb/LxbWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "bookfile/LittleEndian.h"
#include "platform/AsciiCase.h"
#include "platform/System.h"
#include "platform/Utf.h"

namespace lxb {

namespace {

using bookfile::Put16;
using bookfile::Put32;
using bookfile::Put64;

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for stray bytes).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  platform::AppendUtf8(out, cp);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

const char* const kBlockTags[] = {"p",  "br", "div", "h1", "h2", "h3",    "h4",      "h5",         "h6",
                                  "li", "tr", "ul",  "ol", "hr", "table", "section", "blockquote", "pre"};

std::string Num(int64_t v) { return std::to_string(v); }

}  // namespace

// ---- the container ----

std::string EncodeHeader(const HeaderValues& values, uint16_t entryCount) {
  std::string out = "LXB";
  Put16(out, values.value16);
  Put32(out, values.value32);
  Put64(out, values.value64);
  Put16(out, entryCount);
  return out;
}

std::string EncodeRecord(uint16_t id, uint64_t offset, uint64_t size) {
  std::string out;
  Put16(out, id);
  Put64(out, offset);
  Put64(out, size);
  return out;
}

std::string BuildContainer(const std::vector<WriterEntry>& entries, std::string_view payload, HeaderValues values) {
  uint64_t offset = PayloadOffset(entries.size()) + payload.size();
  uint64_t total = offset;
  for (const auto& e : entries) total += 10 + e.data.size();
  if (values.value64 == 0) values.value64 = total;
  std::string out = EncodeHeader(values, static_cast<uint16_t>(entries.size()));
  out.reserve(total);
  for (const auto& e : entries) {
    out += EncodeRecord(e.id, offset, 10 + e.data.size());
    offset += 10 + e.data.size();
  }
  out.append(payload);
  for (const auto& e : entries) {
    // The 10 skipped bytes: the id and the data length, for anyone looking at a dump.
    Put16(out, e.id);
    Put64(out, e.data.size());
    out += e.data;
  }
  return out;
}

// ---- pages and their text ----

namespace {

struct LineStyle {
  int size;
  int lineHeight;
  bool bold;
};

LineStyle StyleOf(int level) {
  if (level == 1 || level == 2) return {28, 44, true};
  if (level >= 3) return {24, 36, true};
  return {kFontSize, kLineHeight, false};
}

bool IsWordByte(unsigned char c) { return c > ' ' && c < 0x80; }

// Control characters cannot be written into the content text; tabs become blanks.
std::string CleanLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    if (c == '\t')
      out += ' ';
    else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
      out += c;
  }
  return out;
}

// The value of attribute `name` in the inside of a tag (after its name), quoted or
// not; empty when it is missing. Character references in it are left as they are.
std::string AttributeOf(std::string_view tag, std::string_view name) {
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (IsSpace(tag[i]) || tag[i] == '/')) ++i;
    const size_t start = i;
    while (i < tag.size() && !IsSpace(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
    const std::string_view key = tag.substr(start, i - start);
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    std::string_view value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && IsSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const char quote = tag[i++];
        const size_t end = tag.find(quote, i);
        value = tag.substr(i, (end == std::string_view::npos ? tag.size() : end) - i);
        i = end == std::string_view::npos ? tag.size() : end + 1;
      } else {
        const size_t v = i;
        while (i < tag.size() && !IsSpace(tag[i])) ++i;
        value = tag.substr(v, i - v);
      }
    }
    if (key.empty()) {
      ++i;
      continue;
    }
    if (platform::EqualsNoCase(key, name)) return std::string(value);
  }
  return {};
}

}  // namespace

PageLayout LayoutLines(const std::vector<StyledLine>& lines) {
  constexpr int kWidth = kPageWidth - 2 * kMargin;
  PageLayout layout;
  int y = kMargin;  // top of the current line box
  for (const auto& styled : lines) {
    if (!styled.picture.empty()) {
      // A picture takes the width between the margins; the last thing on a page takes
      // the rest of the page, anything else a third of it.
      const bool last = &styled == &lines.back();
      const int bottom = kPageHeight - kMargin;
      const int height = last && bottom - y >= 160 ? bottom - y : (kPageHeight - 2 * kMargin) / 3;
      layout.pictures.push_back({styled.picture, kMargin, y, kWidth, height});
      // The gap below a picture only separates it from what follows: a last picture
      // ends at the bottom margin, so its page is as tall as a page of text.
      y += height + (last ? 0 : kLineHeight / 2);
      continue;
    }
    const LineStyle style = StyleOf(styled.level);
    const std::string line = CleanLine(styled.text);
    if (line.empty()) {
      y += style.lineHeight;
      continue;
    }
    int x = 0;
    TextRun* run = nullptr;
    size_t runBytes = 0;  // UTF-8 length of the current run's characters
    auto newLine = [&] {
      y += style.lineHeight;
      x = 0;
      run = nullptr;
    };
    size_t i = 0;
    while (i < line.size()) {
      const auto lead = static_cast<unsigned char>(line[i]);
      const size_t len = std::min(line.size() - i, SequenceLength(lead));
      const bool full = len >= 3;
      const int cell = full ? style.size : style.size / 2;
      if (lead == ' ') {
        // Blanks may hang past the right margin (they draw nothing), not past the page.
        if (x + cell > kWidth + kMargin) newLine();
      } else {
        int need = cell;
        const bool wordStart = IsWordByte(lead) && (i == 0 || !IsWordByte(static_cast<unsigned char>(line[i - 1])));
        if (wordStart) {
          size_t e = i;
          while (e < line.size() && IsWordByte(static_cast<unsigned char>(line[e]))) ++e;
          const int word = static_cast<int>(e - i) * cell;
          if (word <= kWidth) need = word;  // longer words are cut where the line ends
        }
        if (x > 0 && x + need > kWidth) newLine();
      }
      if (!run || runBytes != len || run->fontcount >= kCharsPerLine) {
        TextRun next;
        next.fontsize = cell;
        next.size = style.size;
        next.bold = style.bold;
        next.xmin = kMargin + x;
        next.ymin = y + (style.lineHeight - style.size) / 2;
        next.ymax = next.ymin + style.size;
        layout.runs.push_back(std::move(next));
        run = &layout.runs.back();
        runBytes = len;
      }
      run->text.append(line, i, len);
      ++run->fontcount;
      run->xmax = run->xmin + run->fontsize * run->fontcount;
      x += cell;
      i += len;
    }
    y += style.lineHeight;
  }
  layout.height = std::max(kPageHeight, y + kMargin);
  return layout;
}

std::vector<TextRun> LayoutRuns(std::string_view text) {
  std::vector<StyledLine> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({std::string(line), 0, {}});
    if (nl == text.size()) break;
    pos = nl + 1;
  }
  return LayoutLines(lines).runs;
}

std::vector<StyledLine> HtmlLines(std::string_view html) {
  std::vector<StyledLine> lines;
  StyledLine current;
  int heading = 0;
  bool pendingSpace = false;
  auto breakLine = [&] {
    while (!current.text.empty() && current.text.back() == ' ') current.text.pop_back();
    if (!current.text.empty()) lines.push_back(std::move(current));
    current = StyledLine{};
    pendingSpace = false;
  };
  auto emit = [&](std::string_view s) {
    if (current.text.empty()) current.level = heading;
    if (pendingSpace && !current.text.empty()) current.text += ' ';
    pendingSpace = false;
    current.text.append(s);
  };
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        const size_t e = html.find("-->", i + 4);
        i = e == std::string_view::npos ? html.size() : e + 3;
        continue;
      }
      const size_t close = html.find('>', i + 1);
      if (close == std::string_view::npos) break;
      size_t n = i + 1;
      const bool endTag = n < close && html[n] == '/';
      if (endTag) ++n;
      size_t nameEnd = n;
      while (nameEnd < close && !IsSpace(html[nameEnd]) && html[nameEnd] != '/' && html[nameEnd] != '>') ++nameEnd;
      std::string name(html.substr(n, nameEnd - n));
      for (auto& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      i = close + 1;
      if ((name == "script" || name == "style") && !endTag) {
        // Skip to the matching end tag.
        size_t e = i;
        while (e < html.size() && !(html[e] == '<' && platform::HasNoCaseAt(html, e, "</" + name))) ++e;
        const size_t gt = html.find('>', e);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
        continue;
      }
      if (name == "img" && !endTag) {
        const std::string src = AttributeOf(html.substr(nameEnd, close - nameEnd), "src");
        if (platform::HasNoCaseAt(src, 0, "data:image/")) {
          breakLine();
          StyledLine picture;
          picture.picture = src;
          lines.push_back(std::move(picture));
        }
        continue;
      }
      if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        breakLine();
        heading = endTag ? 0 : name[1] - '0';
        continue;
      }
      for (const char* tag : kBlockTags) {
        if (name == tag) {
          breakLine();
          break;
        }
      }
      continue;
    }
    if (c == '&') {
      const size_t semi = html.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 10) {
        const std::string_view ref = html.substr(i + 1, semi - i - 1);
        std::string decoded;
        if (ref == "amp")
          decoded = "&";
        else if (ref == "lt")
          decoded = "<";
        else if (ref == "gt")
          decoded = ">";
        else if (ref == "quot")
          decoded = "\"";
        else if (ref == "apos")
          decoded = "'";
        else if (ref == "nbsp")
          decoded = " ";
        else if (ref.size() > 1 && ref[0] == '#') {
          const bool hex = ref[1] == 'x' || ref[1] == 'X';
          const std::string digits(ref.substr(hex ? 2 : 1));
          char* end = nullptr;
          const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
          if (!digits.empty() && end && *end == '\0')
            AppendCodePoint(decoded, static_cast<uint32_t>(std::min(cp, 0x110000ul)));
        }
        if (!decoded.empty()) {
          emit(decoded);
          i = semi + 1;
          continue;
        }
      }
      emit("&");
      ++i;
      continue;
    }
    if (IsSpace(c)) {
      pendingSpace = true;
      ++i;
      continue;
    }
    const size_t len = std::min(html.size() - i, SequenceLength(static_cast<unsigned char>(c)));
    emit(html.substr(i, len));
    i += len;
  }
  breakLine();
  return lines;
}

std::string HtmlToText(std::string_view html) {
  std::string out;
  for (const auto& line : HtmlLines(html)) {
    if (!line.picture.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line.text;
  }
  return out;
}

PageLayout LayoutPage(const BookPage& page) {
  if (page.set) {
    PageLayout layout;
    layout.runs = page.set->runs;
    layout.set = page.set.get();
    return layout;
  }
  if (!page.html.empty()) return LayoutLines(HtmlLines(page.html));
  std::vector<TextRun> runs = LayoutRuns(page.text);
  PageLayout layout;
  for (const auto& run : runs) layout.height = std::max(layout.height, run.ymax + kMargin);
  layout.runs = std::move(runs);
  return layout;
}

BookPage PageFromText(std::string_view text) {
  BookPage page;
  page.text = std::string(text);
  while (!page.text.empty() && (page.text.back() == '\n' || page.text.back() == '\r')) page.text.pop_back();
  return page;
}

BookPage PageFromHtml(std::string_view fragment) {
  BookPage page;
  page.html = std::string(fragment);
  page.text = HtmlToText(fragment);
  return page;
}

namespace {

// `light`: only what XML needs escaped, for a set book's text, so its apostrophes and
// line breaks do not grow it (breaks are dropped there, as other control characters).
std::string EscapeXml(std::string_view text, bool light) {
  std::string out;
  out.reserve(text.size() + (light ? 16 : text.size() / 8));
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      default:
        break;
    }
    if (!light) {
      if (c == '\'') {
        out += "&apos;";
        continue;
      }
      if (c == '\n' || c == '\r' || c == '\t') {
        out += c == '\n' ? "&#10;" : c == '\r' ? "&#13;" : "&#9;";
        continue;
      }
    }
    // Other control characters cannot appear in XML 1.0 at all.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

}  // namespace

std::string XmlEscape(std::string_view text) { return EscapeXml(text, false); }

// ---- the paged book ----

namespace {

std::vector<PageLayout> LayoutAll(const std::vector<BookPage>& pages) {
  std::vector<PageLayout> layouts;
  layouts.reserve(pages.size());
  for (const auto& page : pages) layouts.push_back(LayoutPage(page));
  return layouts;
}

// Text for a double-quoted attribute or a text node.
std::string LightEscape(std::string_view text) { return EscapeXml(text, true); }

std::string ContentTextOf(const std::vector<PageLayout>& layouts) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<content pages=\"" + Num(layouts.size()) + "\">\n";
  for (const auto& layout : layouts) {
    out += "<page>";
    if (layout.set && !layout.runs.empty()) {
      // A typeset page is one run: the reader finds a hit's glyphs in the drawn lines,
      // so a box per paragraph would only cost a tag each (a book of short lines, verse
      // or tables, twice its text).
      TextRun page = layout.runs.front();
      for (std::size_t i = 1; i < layout.runs.size(); ++i) {
        const auto& run = layout.runs[i];
        page.text += run.text;
        page.xmin = std::min(page.xmin, run.xmin);
        page.xmax = std::max(page.xmax, run.xmax);
        page.ymin = std::min(page.ymin, run.ymin);
        page.ymax = std::max(page.ymax, run.ymax);
      }
      out += "<tag content=\"" + LightEscape(page.text) + "\" matrix=\"" + Num(page.xmin) + "," + Num(page.xmax) + "," +
             Num(page.ymin) + "," + Num(page.ymax) + "\" fontsize=\"" + Num(page.xmax - page.xmin) +
             "\" fontcount=\"1\"/>";
      out += "</page>\n";
      continue;
    }
    for (const auto& run : layout.runs) {
      out += "<tag content=\"" + XmlEscape(run.text) + "\" matrix=\"" + Num(run.xmin) + "," + Num(run.xmax) + "," +
             Num(run.ymin) + "," + Num(run.ymax) + "\" fontsize=\"" + Num(run.fontsize) + "\" fontcount=\"" +
             Num(run.fontcount) + "\"/>";
    }
    out += "</page>\n";
  }
  out += "</content>\n";
  return out;
}

}  // namespace

std::string BuildContentText(const std::vector<BookPage>& pages) { return ContentTextOf(LayoutAll(pages)); }

bool IsCjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

namespace {

// Letters and digits of the Latin, Greek and Cyrillic scripts, and their combining marks.
bool IsWordChar(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  return (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x300 && c <= 0x52F) ||
         (c >= 0x1E00 && c <= 0x1FFF);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> UnspacedRuns(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  bool cjk = false;
  // The run being gathered: from its first word character to the end of its last. A
  // lone letter or digit has no gap inside to keep and is left spaced.
  std::size_t start = std::string_view::npos, end = 0, characters = 0;
  auto close = [&] {
    if (characters > 1) runs.emplace_back(start, end);
    start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto step = platform::DecodeUtf8(text, i);
    if (IsCjk(step.codePoint)) {
      cjk = true;
      if (start != std::string_view::npos) close();
    } else if (IsWordChar(step.codePoint)) {
      if (start == std::string_view::npos) start = i, characters = 0;
      end = i + step.length;
      ++characters;
    }
    i += step.length;
  }
  if (start != std::string_view::npos) close();
  if (!cjk) runs.clear();
  return runs;
}

namespace {

// Every character sits in a cell of its own (full-width: 1em, others: half of it), so
// the page draws its runs exactly where the content text says they are; half-width
// cells use a font whose Latin letters are half an em wide.
constexpr const char* kBlockStyle =
    "html,body{margin:0;padding:0;background:#f4f1ea}"
    ".lxb-page{display:none;position:relative;box-sizing:border-box;width:600px;height:800px;margin:0 auto;"
    "background:#fffdf8;color:#222;overflow:hidden;"
    "font-family:\"Noto Serif CJK SC\",\"Noto Sans CJK SC\",\"WenQuanYi Micro Hei\",serif}"
    ".lxb-page:target,body:not(:has(.lxb-page:target)) .lxb-page:first-of-type{display:block}"
    ".lxb-run{position:absolute;white-space:pre;font-size:20px;line-height:1;height:1em}"
    ".lxb-run i{display:inline-block;vertical-align:top;width:1em;height:1em;text-align:center;font-style:normal}"
    ".lxb-run.h i{width:.5em}"
    ".lxb-run.h{font-family:\"Noto Sans Mono CJK SC\",\"WenQuanYi Zen Hei Mono\",monospace}"
    ".lxb-run.b{font-weight:bold}"
    ".lxb-pic{position:absolute;object-fit:contain}"
    ".lxb-cover-pic{display:block;width:600px;height:800px;object-fit:contain}"
    ".lxb-cover{display:flex;flex-direction:column;justify-content:center;align-items:center;text-align:center;"
    "height:800px;padding:48px;box-sizing:border-box}"
    ".lxb-cover h1{font-size:36px;margin:0 0 32px}.lxb-cover p{font-size:20px;margin:8px 0;color:#555}";

std::string PageSection(int number, int height, const std::string& inner, const char* extraClass = nullptr) {
  std::string out = "<section class=\"lxb-page";
  if (extraClass) out += std::string(" ") + extraClass;
  out += "\" id=\"p" + Num(number) + "\" data-page=\"" + Num(number) + "\" data-height=\"" + Num(height) + "\"";
  if (height != kPageHeight) out += " style=\"height:" + Num(height) + "px\"";
  out += ">" + inner + "</section>\n";
  return out;
}

std::string CoverInner(const PagedBookSpec& spec) {
  std::string out = "<div class=\"lxb-cover\"><h1>" + XmlEscape(spec.title) + "</h1>";
  if (!spec.author.empty()) out += "<p>" + XmlEscape(spec.author) + "</p>";
  if (!spec.publisher.empty()) out += "<p>" + XmlEscape(spec.publisher) + "</p>";
  if (!spec.year.empty()) out += "<p>" + XmlEscape(spec.year) + "</p>";
  return out + "</div>";
}

std::string RunsInner(const PageLayout& layout) {
  std::string out;
  for (const auto& picture : layout.pictures) {
    out += "<img class=\"lxb-pic\" alt=\"\" src=\"" + XmlEscape(picture.src) + "\" style=\"left:" + Num(picture.x) +
           "px;top:" + Num(picture.y) + "px;width:" + Num(picture.width) + "px;height:" + Num(picture.height) + "px\">";
  }
  for (const auto& run : layout.runs) {
    const bool full = run.fontsize == run.size;
    out += std::string("<div class=\"lxb-run ") + (full ? "f" : "h") + (run.bold ? " b" : "") +
           "\" style=\"left:" + Num(run.xmin) + "px;top:" + Num(run.ymin) + "px";
    if (run.size != kFontSize) out += ";font-size:" + Num(run.size) + "px";
    out += "\">";
    size_t i = 0;
    while (i < run.text.size()) {
      const size_t len = std::min(run.text.size() - i, SequenceLength(static_cast<unsigned char>(run.text[i])));
      out += "<i>" + XmlEscape(std::string_view(run.text).substr(i, len)) + "</i>";
      i += len;
    }
    out += "</div>";
  }
  return out;
}

// The style of a set book's lines. They flow down the page (columns: right to left)
// one line box each, as the typesetter placed them, and are justified to the line (a
// paragraph's last line to its start side), in the fonts they were measured in; a
// gap the typesetter left is the line's margin.
// The class of a line's spacing, in hundredths of a pixel ("s15"; none below one): a
// book's CJK lines need only a few.
std::string SpacingClass(double spacing) {
  const long hundredths = std::lround(spacing * 100);
  return hundredths > 0 ? "s" + std::to_string(hundredths) : std::string();
}

// A set line's box inside the column: its distance from the start and the end edge.
std::pair<int, int> LineOffsets(const SetLine& line, bool vertical, const PageGeometry& g) {
  const int column = kPageWidth - 2 * g.margin;
  if (vertical) return {line.y - g.margin, kPageHeight - g.margin - (line.y + line.height)};
  const int left = line.x - g.margin, right = g.margin + column - (line.x + line.width);
  return line.rtl ? std::pair{right, left} : std::pair{left, right};
}

// `pages`: the typeset pages of the block, whose spacing and margin classes alone it
// carries (a CJK book uses hundreds of them in all).
std::string SetStyle(const PagedBookSpec& spec, const std::vector<const SetPage*>& pages) {
  std::set<std::string> spacings;
  // Margins of lines kept in from the column's edges, as classes: a<start>, z<end>.
  std::set<int> starts, ends;
  for (const SetPage* page : pages)
    for (const auto& line : page->lines) {
      spacings.insert(SpacingClass(line.spacing));
      if (line.placed) continue;
      const auto [start, end] = LineOffsets(line, spec.vertical, spec.geometry);
      if (start > 0 && !(start == spec.indent && end == 0)) starts.insert(start);
      if (end > 0) ends.insert(end);
    }
  std::string margins;
  for (int start : starts) margins += ".lxb-set p.a" + Num(start) + "{margin-inline-start:" + Num(start) + "px}";
  for (int end : ends) margins += ".lxb-set p.z" + Num(end) + "{margin-inline-end:" + Num(end) + "px}";
  std::string spaced;
  for (const auto& c : spacings)
    if (!c.empty()) {
      const int hundredths = std::stoi(c.substr(1));
      char px[32];
      std::snprintf(px, sizeof px, "%d.%02d", hundredths / 100, hundredths % 100);
      spaced += ".lxb-set p." + c + "{letter-spacing:" + px + "px}";
    }
  const PageGeometry& g = spec.geometry;
  return ".lxb-set{font-family:" + spec.fontFamily + ";font-size:" + Num(g.fontSize) + "px;padding:" + Num(g.margin) +
         "px}"
         ".lxb-set p{margin:0;padding:0;block-size:" +
         Num(g.lineHeight) + "px;line-height:" + Num(g.lineHeight) +
         "px;white-space:nowrap;text-align:justify;text-align-last:justify}"
         ".lxb-set p.e{text-align-last:auto}.lxb-set p.i{padding-inline-start:" +
         Num(spec.indent) +
         "px}"
         ".lxb-set p.h{font-weight:bold;font-size:" +
         Num(g.ChapterSize()) + "px;block-size:" + Num(g.ChapterLineHeight()) +
         "px;line-height:" + Num(g.ChapterLineHeight()) +
         "px}"
         ".lxb-set p.k{font-weight:bold;font-size:" +
         Num(g.SectionSize()) + "px;block-size:" + Num(g.SectionLineHeight()) +
         "px;line-height:" + Num(g.SectionLineHeight()) +
         "px}"
         ".lxb-set.v{writing-mode:vertical-rl}"
         ".lxb-set p.l{text-align:start;text-align-last:auto}"
         ".lxb-set p.c{text-align:center;text-align-last:center}"
         ".lxb-set p.r{text-align:end;text-align-last:end}"
         ".lxb-set p.m{white-space:pre;text-align:start;text-align-last:auto;font-family:" +
         std::string(kMonoFamily) +
         "}"
         ".lxb-set p[data-m]{position:relative}"
         ".lxb-set p[data-m]::before{content:attr(data-m);position:absolute;inset-block-start:0;"
         "inset-inline-start:-40px;inline-size:34px;text-align:end;text-align-last:end;font-weight:normal}"
         // A line spread by letter spacing keeps its blanks as they are.
         ".lxb-set p[class^=s],.lxb-set p[class*=\" s\"]{text-align:start;text-align-last:auto}"
         ".lxb-set n{letter-spacing:0}"
         ".lxb-set a{color:#1d5fa8;text-decoration:none;border-bottom:1px solid rgba(29,95,168,.45)}" +
         margins + spaced;
}

// A vertical page draws CJK punctuation in its vertical forms (the comma and full stop
// in the top right of their square, brackets turned), which the web view does not pick
// itself; each stays one UTF-16 unit, so the reader finds hits at the same offsets.
std::string VerticalForms(std::string_view text) {
  static constexpr std::pair<char32_t, char32_t> kForms[] = {
      {0x3001, 0xFE11}, {0x3002, 0xFE12}, {0x3008, 0xFE3F}, {0x3009, 0xFE40}, {0x300A, 0xFE3D}, {0x300B, 0xFE3E},
      {0x300C, 0xFE41}, {0x300D, 0xFE42}, {0x300E, 0xFE43}, {0x300F, 0xFE44}, {0x3010, 0xFE3B}, {0x3011, 0xFE3C},
      {0x3014, 0xFE39}, {0x3015, 0xFE3A}, {0x3016, 0xFE17}, {0x3017, 0xFE18}, {0xFF01, 0xFE15}, {0xFF08, 0xFE35},
      {0xFF09, 0xFE36}, {0xFF0C, 0xFE10}, {0xFF1A, 0xFE13}, {0xFF1B, 0xFE14}, {0xFF1F, 0xFE16}, {0xFF3B, 0xFE47},
      {0xFF3D, 0xFE48}, {0xFF3F, 0xFE33}, {0xFF5B, 0xFE37}, {0xFF5D, 0xFE38}};
  std::string out(text);
  // All of them are three bytes long in UTF-8, before and after.
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(out[i]);
    if (b0 != 0xE3 && b0 != 0xEF) continue;
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(out[i + 1]) & 0x3F) << 6) |
                       char32_t(static_cast<unsigned char>(out[i + 2]) & 0x3F);
    for (const auto& [from, to] : kForms) {
      if (from != c) continue;
      out[i] = static_cast<char>(0xE0 | (to >> 12));
      out[i + 1] = static_cast<char>(0x80 | ((to >> 6) & 0x3F));
      out[i + 2] = static_cast<char>(0x80 | (to & 0x3F));
      break;
    }
    i += 2;
  }
  return out;
}

// A line's text with its bold, italic and underlined stretches in <b>, <i> and <u>;
// the tags add no text, so the line's text nodes still join to its text.
// A link's stretch goes in <a data-go="reader page">, outside the style tags; a stretch
// where links and styles overlap is cut at every edge of either.
// A spread line's Latin runs go in <n> (kept short: a technical book has many), inside
// the others, drawn without its letter spacing.
std::string StyledText(const SetLine& line, bool vertical) {
  const std::string text = vertical ? VerticalForms(line.text) : line.text;
  const auto unspaced =
      SpacingClass(line.spacing).empty() ? std::vector<std::pair<std::size_t, std::size_t>>{} : UnspacedRuns(text);
  if (line.styles.empty() && line.links.empty() && unspaced.empty()) return LightEscape(text);
  std::vector<std::size_t> edges = {0, text.size()};
  auto addEdges = [&](std::size_t start, std::size_t length) {
    if (start >= text.size() || !length) return;
    edges.push_back(start);
    edges.push_back(std::min(text.size(), start + length));
  };
  for (const auto& span : line.styles) addEdges(span.start, span.length);
  for (const auto& link : line.links) addEdges(link.start, link.length);
  for (const auto& [from, to] : unspaced) addEdges(from, to - from);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::string out;
  for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
    const std::size_t a = edges[e], b = edges[e + 1];
    unsigned char style = 0;
    for (const auto& span : line.styles)
      if (span.start <= a && span.start + span.length >= b) style |= span.style;
    const LinkSpan* link = nullptr;
    for (const auto& l : line.links)
      if (l.start <= a && l.start + l.length >= b) link = &l;
    if (link) out += "<a data-go=\"" + Num(link->page + 2) + "\">";
    if (style & StyledSpan::kBold) out += "<b>";
    if (style & StyledSpan::kItalic) out += "<i>";
    if (style & StyledSpan::kUnderline) out += "<u>";
    const bool natural = std::any_of(unspaced.begin(), unspaced.end(),
                                     [&](const auto& run) { return run.first <= a && run.second >= b; });
    if (natural) out += "<n>";
    out += LightEscape(std::string_view(text).substr(a, b - a));
    if (natural) out += "</n>";
    if (style & StyledSpan::kUnderline) out += "</u>";
    if (style & StyledSpan::kItalic) out += "</i>";
    if (style & StyledSpan::kBold) out += "</b>";
    if (link) out += "</a>";
  }
  return out;
}

std::string SetInner(const SetPage& page, bool vertical, int indent, const PageGeometry& g) {
  std::string out;
  for (const auto& picture : page.pictures) {
    out += "<img class=\"lxb-pic\" alt=\"\" src=\"" + LightEscape(picture.src) + "\" style=\"left:" + Num(picture.x) +
           "px;top:" + Num(picture.y) + "px;width:" + Num(picture.width) + "px;height:" + Num(picture.height) + "px\">";
  }
  // Where the next line starts in the flow: y, or the right edge of a column.
  int flow = vertical ? kPageWidth - g.margin : g.margin;
  for (const auto& line : page.lines) {
    const auto [start, end] = LineOffsets(line, vertical, g);
    std::string cls;
    auto add = [&](const char* c) {
      if (!cls.empty()) cls += ' ';
      cls += c;
    };
    if (line.last) add("e");
    const bool indented = !line.placed && start == indent && end == 0;
    if (indented) add("i");
    if (line.bold && line.size == g.ChapterSize()) add("h");
    if (line.bold && line.size == g.SectionSize()) add("k");
    if (line.mono) add("m");
    if (line.align == SetLine::kStart) add("l");
    if (line.align == SetLine::kCenter) add("c");
    if (line.align == SetLine::kEnd) add("r");
    if (!line.placed && !indented && start > 0) add(("a" + Num(start)).c_str());
    if (!line.placed && end > 0) add(("z" + Num(end)).c_str());
    const std::string spacing = SpacingClass(line.spacing);
    if (!spacing.empty()) add(spacing.c_str());
    out += "<p";
    if (!cls.empty()) out += " class=\"" + cls + "\"";
    if (line.rtl) out += " dir=\"rtl\"";
    if (!line.marker.empty()) out += " data-m=\"" + LightEscape(line.marker) + "\"";
    std::string style;
    if (line.placed) {
      style = "position:absolute;left:" + Num(line.x) + "px;top:" + Num(line.y) + "px;width:" + Num(line.width) +
              "px;height:" + Num(line.height) + "px";
    } else {
      const int gap = vertical ? flow - (line.x + line.width) : line.y - flow;
      if (gap > 0) style = "margin-block-start:" + Num(gap) + "px";
      flow = vertical ? line.x : line.y + line.height;
    }
    if (!style.empty()) out += " style=\"" + style + "\"";
    out += ">" + StyledText(line, vertical) + "</p>";
  }
  return out;
}

}  // namespace

namespace {

// Block of the reader's pages [startpage, startpage + count); `layouts` are those of
// the content pages (reader page n is content page n - 1).
std::string BlockHtmlOf(const PagedBookSpec& spec, const std::vector<PageLayout>& layouts, int startpage, int count) {
  std::vector<const SetPage*> set;
  for (int p = std::max(startpage, 2); p < startpage + count; ++p) {
    const size_t content = static_cast<size_t>(p - 2);
    if (content < layouts.size() && layouts[content].set) set.push_back(layouts[content].set);
  }
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"lxb-block\" content=\"startpage=" +
      Num(startpage) + ";pages=" + Num(count) + (spec.rightToLeft ? ";progression=rtl" : "") + "\">\n<title>" +
      XmlEscape(spec.title) + "</title>\n<style>" + kBlockStyle + (spec.fontFamily.empty() ? "" : SetStyle(spec, set)) +
      "</style></head>\n<body>\n";
  for (int p = startpage; p < startpage + count; ++p) {
    if (p == 1) {
      out += PageSection(p, kPageHeight,
                         spec.coverPicture.empty()
                             ? CoverInner(spec)
                             : "<img class=\"lxb-cover-pic\" alt=\"\" src=\"" + LightEscape(spec.coverPicture) + "\">",
                         "lxb-cover-page");
      continue;
    }
    const size_t content = static_cast<size_t>(p - 2);
    if (content >= layouts.size()) break;
    if (layouts[content].set) {
      out += PageSection(p, kPageHeight, SetInner(*layouts[content].set, spec.vertical, spec.indent, spec.geometry),
                         spec.vertical ? "lxb-set v" : "lxb-set");
      continue;
    }
    out += PageSection(p, layouts[content].height, RunsInner(layouts[content]));
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace

std::string BuildBlockHtml(const PagedBookSpec& spec, int startpage, int count) {
  return BlockHtmlOf(spec, LayoutAll(spec.pages), startpage, count);
}

std::string BuildPagedBook(const PagedBookSpec& spec, PagedBookParts* parts) {
  const size_t entryCount = 2 + spec.extraEntries.size();
  const int perBlock = spec.pagesPerBlock > 0 ? spec.pagesPerBlock : 1;
  const int total = PageTotal(spec);
  std::string payload;
  std::string index = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<body page=\"" + Num(total - 1) + "\"" +
                      (spec.rightToLeft ? " progression=\"rtl\"" : "") + ">\n";
  PagedBookParts local;
  // Each page is laid out once; its block and its content runs come from that layout.
  const std::vector<PageLayout> layouts = LayoutAll(spec.pages);
  for (int start = 1; start <= total; start += perBlock) {
    const int count = std::min(perBlock, total - start + 1);
    std::string block = BlockHtmlOf(spec, layouts, start, count);
    index += "<block startpage=\"" + Num(start) + "\" pages=\"" + Num(count) + "\" datalen=\"" + Num(block.size()) +
             "\" offset=\"" + Num(PayloadOffset(entryCount) + payload.size()) + "\"/>\n";
    payload += block;
    if (parts) local.blocks.push_back(std::move(block));
  }
  index += "</body>\n";
  std::vector<WriterEntry> entries(entryCount);
  entries[0] = {kContentTextEntry, ContentTextOf(layouts)};
  entries[1] = {kPageIndexEntry, index};
  for (size_t i = 0; i < spec.extraEntries.size(); ++i) entries[2 + i] = spec.extraEntries[i];
  HeaderValues values;
  values.value32 = static_cast<uint32_t>(total);
  std::string out = BuildContainer(entries, payload, values);
  if (parts) {
    local.contentText = std::move(entries[0].data);
    local.pageIndex = std::move(entries[1].data);
    *parts = std::move(local);
  }
  return out;
}

std::string BuildBookInfoXml(const BookInfo& info) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<book>\n  <info bookname=\"" + XmlEscape(info.bookname) +
         "\" author=\"" + XmlEscape(info.author) + "\" publish=\"" + XmlEscape(info.publish) + "\" year=\"" +
         XmlEscape(info.year) + "\" bytes=\"" + Num(info.bytes) + "\" chapter=\"" + Num(info.chapter) +
         "\" pagenum=\"" + Num(info.pagenum) + "\" price=\"" + Num(info.price) + "\"/>\n" + TocXml(info.toc) +
         "</book>\n";
}

std::string TocXml(const std::vector<TocItem>& toc) {
  if (toc.empty()) return {};
  std::string out = "  <toc>\n";
  for (const TocItem& item : toc)
    out += "    <item level=\"" + Num(item.level) + "\" page=\"" + Num(item.page) + "\" title=\"" +
           XmlEscape(item.title) + "\"/>\n";
  return out + "  </toc>\n";
}

BookInfo BookInfoFor(const PagedBookSpec& spec, uint64_t lxbBytes) {
  BookInfo info;
  info.bookname = spec.title;
  info.author = spec.author;
  info.publish = spec.publisher;
  info.year = spec.year;
  info.bytes = static_cast<int32_t>(std::min<uint64_t>(lxbBytes, 0x7FFFFFFF));
  info.chapter = 1;  // where reading starts
  info.pagenum = PageTotal(spec);
  info.price = spec.price;
  info.toc = spec.toc;
  return info;
}

// ---- files ----

bool WriteFileAtomically(const std::string& path, std::string_view bytes) {
  return platform::WriteFileAtomically(path, bytes);
}

std::string WriteBookFolder(const std::string& outDir, const std::string& resid, std::string_view lxbBytes,
                            const BookInfo& info, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return std::string();
  };
  if (!ValidResourceId(resid)) return fail("invalid resource id: " + resid);
  const std::filesystem::path folder = std::filesystem::path(outDir) / resid;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
  if (!WriteFileAtomically((folder / (resid + ".lxb")).string(), lxbBytes)) return fail("cannot write the book file");
  if (!WriteFileAtomically((folder / kBookInfoFile).string(), BuildBookInfoXml(info))) {
    return fail("cannot write swfbook.xml");
  }
  return folder.string();
}

bool ValidResourceId(std::string_view resid) {
  if (resid.empty() || resid.size() > 18) return false;
  for (const char c : resid) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int32_t CountPdfPages(std::string_view pdf) {
  int32_t pages = 0;
  for (size_t at = pdf.find("/Type"); at != std::string_view::npos; at = pdf.find("/Type", at + 5)) {
    size_t i = at + 5;
    while (i < pdf.size() && IsSpace(pdf[i])) ++i;
    if (pdf.compare(i, 5, "/Page") != 0) continue;
    i += 5;
    // "/Pages" is the page tree, not a page.
    if (i < pdf.size() && (std::isalnum(static_cast<unsigned char>(pdf[i])))) continue;
    ++pages;
  }
  return pages;
}

}  // namespace lxb

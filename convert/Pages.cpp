#include "convert/Pages.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "convert/Typeset.h"
#include "platform/Thread.h"
#include "platform/Utf.h"

namespace convert {

namespace {

// Byte offsets of the code points of `text` (and its end).
std::vector<std::size_t> CodePointStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    i += platform::DecodeUtf8(text, i).length;
  }
  starts.push_back(text.size());
  return starts;
}

std::string Base64(std::string_view bytes) {
  static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Trim(std::string_view text) {
  // Blanks, and the ideographic blank Chinese texts indent with, at both ends.
  auto blankAt = [&](std::size_t i) -> std::size_t {
    if (text[i] == ' ') return 1;
    if (text.compare(i, 3, "\xE3\x80\x80") == 0) return 3;
    return 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = blankAt(start);
    if (!n) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    if (text[end - 1] == ' ') {
      --end;
    } else if (end - start >= 3 && text.compare(end - 3, 3, "\xE3\x80\x80") == 0) {
      end -= 3;
    } else {
      break;
    }
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = platform::DecodeUtf8(text, i);
    const char32_t c = step.codePoint;
    if (c == '\t') {
      out += ' ';
    } else if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && c != 0xFEFF) {
      platform::AppendUtf8(out, c);
    }
    i += step.length;
  }
  return out;
}

namespace {
constexpr char32_t kMarkBase = 0xF8F0;   // private use: U+F8F0 to U+F8F7
constexpr char32_t kLinkEnd = 0xF8F8;    // private use
constexpr char32_t kLinkBase = 0xF0000;  // supplementary private use A: a link's number
constexpr std::size_t kMaxLinks = 0xFFFE;

bool IsMark(char32_t c) { return (c >= kMarkBase && c <= kLinkEnd) || (c >= kLinkBase && c < kLinkBase + kMaxLinks); }
}  // namespace

std::string StyleMark(unsigned char style) {
  std::string out;
  platform::AppendUtf8(out, kMarkBase + (style & 7));
  return out;
}

std::string Unmarked(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = platform::DecodeUtf8(text, i);
    if (!IsMark(step.codePoint)) out.append(text.substr(i, step.length));
    i += step.length;
  }
  return out;
}

namespace {

// The text without its marks, its styled stretches and its links (numbered as their
// marks say); a blank the marks left doubled is dropped.
std::string TakeStyles(std::string_view text, std::vector<lxb::StyledSpan>& spans,
                       std::vector<lxb::LinkSpan>* links = nullptr) {
  std::string out;
  unsigned char style = 0;
  std::size_t from = 0;
  int link = -1;
  std::size_t linkFrom = 0;
  auto close = [&] {
    if (style && out.size() > from) spans.push_back({from, out.size() - from, style});
  };
  auto closeLink = [&] {
    if (link >= 0 && links && out.size() > linkFrom) links->push_back({linkFrom, out.size() - linkFrom, link});
    link = -1;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto step = platform::DecodeUtf8(text, i);
    i += step.length;
    if (step.codePoint == kLinkEnd || (step.codePoint >= kLinkBase && step.codePoint < kLinkBase + kMaxLinks)) {
      closeLink();
      if (step.codePoint != kLinkEnd) {
        link = static_cast<int>(step.codePoint - kLinkBase);
        linkFrom = out.size();
      }
      continue;
    }
    if (step.codePoint >= kMarkBase && step.codePoint <= kMarkBase + 7) {
      const auto next = static_cast<unsigned char>(step.codePoint - kMarkBase);
      if (next == style) continue;
      close();
      style = next;
      from = out.size();
      if (!out.empty() && out.back() == ' ' && i < text.size() && text[i] == ' ') ++i;
      continue;
    }
    out.append(text.substr(i - step.length, step.length));
  }
  close();
  closeLink();
  return out;
}

std::vector<lxb::LinkSpan> LinksIn(const std::vector<lxb::LinkSpan>& links, std::size_t start, std::size_t length) {
  std::vector<lxb::LinkSpan> out;
  const std::size_t end = start + length;
  for (const auto& l : links) {
    const std::size_t a = std::max(l.start, start), b = std::min(l.start + l.length, end);
    if (a < b) out.push_back({a - start, b - a, l.page});
  }
  return out;
}

// Spans of `spans` moved `by` bytes back, those before it cut off.
template <class Span>
std::vector<Span> Shifted(const std::vector<Span>& spans, std::size_t by, std::size_t length) {
  std::vector<Span> out;
  for (Span s : spans) {
    const std::size_t a = std::max(s.start, by), b = std::min(s.start + s.length, by + length);
    if (a >= b) continue;
    s.start = a - by;
    s.length = b - a;
    out.push_back(s);
  }
  return out;
}

// Spans kept inside [start, start + length), from `start` on.
std::vector<lxb::StyledSpan> SpansIn(const std::vector<lxb::StyledSpan>& spans, std::size_t start, std::size_t length) {
  std::vector<lxb::StyledSpan> out;
  const std::size_t end = start + length;
  for (const auto& s : spans) {
    const std::size_t a = std::max(s.start, start), b = std::min(s.start + s.length, end);
    if (a < b) out.push_back({a - start, b - a, s.style});
  }
  return out;
}

}  // namespace

bool IsPictureType(std::string_view t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp" || t == "image/svg+xml";
}

namespace {

constexpr const char* kLatinFonts = "Noto Serif,Noto Serif CJK SC,Noto Sans Arabic,Noto Serif Hebrew,serif";
constexpr const char* kCjkFonts = "Noto Serif CJK SC,Noto Serif,Noto Sans Arabic,Noto Serif Hebrew,serif";

bool IsRtlLetter(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// Leading blanks of a paragraph: ASCII, ideographic and no-break spaces.
std::string_view StripLeading(std::string_view text) {
  for (;;) {
    if (!text.empty() && text[0] == ' ') {
      text.remove_prefix(1);
    } else if (text.substr(0, 3) == "\xE3\x80\x80") {
      text.remove_prefix(3);
    } else if (text.substr(0, 2) == "\xC2\xA0") {
      text.remove_prefix(2);
    } else {
      return text;
    }
  }
}

struct Style {
  TextStyle text;
  int lineHeight;
};

// The page's measures for one geometry: its text column, the styles of body text
// and headings, a paragraph's indent.
struct Metrics {
  explicit Metrics(const lxb::PageGeometry& g)
      : margin(g.margin),
        column(lxb::kPageWidth - 2 * g.margin),
        bottom(lxb::kPageHeight - g.margin),
        size(g.fontSize),
        body{{g.fontSize, false}, g.lineHeight},
        chapter{{g.ChapterSize(), true}, g.ChapterLineHeight()},
        section{{g.SectionSize(), true}, g.SectionLineHeight()} {}
  // Two ems for CJK text, one and a half for the rest.
  int Indent(bool cjk) const { return cjk ? 2 * size : 3 * size / 2; }
  int margin, column, bottom, size;
  Style body, chapter, section;
};
// Bytes of text set between two reports of Finish's progress.
constexpr std::size_t kGoingEvery = 64 << 10;
// A book is measured on several threads once it has this much text for each.
constexpr std::size_t kPartBytes = 256 << 10;

std::size_t MeasuringThreads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

// A line's text as the web view draws it: the blanks a line ends in are not drawn
// (white-space collapses them at the line's end).
std::string_view Drawn(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Whether a justified line is spread by letter spacing rather than at its blanks: the
// web view widens only blanks, so a line without any needs it, and so does one with CJK
// characters, whose few blanks would otherwise take all the spare width. Latin lines
// are widened at their blanks.
bool SpreadByLetters(std::string_view text) {
  if (text.find(' ') == std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = platform::DecodeUtf8(text, i);
    if (lxb::IsCjk(step.codePoint)) return true;
    i += step.length;
  }
  return false;
}

// What a line of `used` pixels set `room` wide needs after each of its spaced
// characters: all but those of its Latin runs, which keep their natural width, and the
// last, whose spacing lies past the line's end.
double Spacing(std::string_view text, double used, double room) {
  const auto unspaced = lxb::UnspacedRuns(text);
  std::size_t gaps = 0, run = 0;
  bool lastSpaced = false;
  for (std::size_t i = 0; i < text.size(); i += platform::DecodeUtf8(text, i).length) {
    while (run < unspaced.size() && unspaced[run].second <= i) ++run;
    lastSpaced = run == unspaced.size() || i < unspaced[run].first;
    gaps += lastSpaced;
  }
  if (lastSpaced) --gaps;
  if (!gaps || used >= room) return 0;
  return (room - used) / static_cast<double>(gaps);
}

// The typesetter's measures the setter asks for. Live: the typesetter itself. A long
// book is measured ahead on several threads, each recording what its part of the book
// asks on a tape of its own, and the setter then plays the tapes back in order: the
// measures of a paragraph do not depend on where on the page it lands.
class Measure {
 public:
  virtual ~Measure() = default;
  virtual std::vector<LineSpan> Lines(std::string_view text, const TextStyle& style, int width, int indent,
                                      const std::vector<lxb::StyledSpan>& styles = {}) = 0;
  virtual double Width(std::string_view text, const TextStyle& style,
                       const std::vector<lxb::StyledSpan>& styles = {}) = 0;
  virtual std::vector<bool> BreakBefore(std::string_view text) = 0;
};

struct Tape {
  std::vector<std::vector<LineSpan>> lines;
  std::vector<double> widths;
  std::vector<std::vector<bool>> breaks;
};

class LiveMeasure final : public Measure {
 public:
  explicit LiveMeasure(Typesetter& ts, Tape* record = nullptr) : ts_(ts), tape_(record) {}
  std::vector<LineSpan> Lines(std::string_view text, const TextStyle& style, int width, int indent,
                              const std::vector<lxb::StyledSpan>& styles) override {
    auto out = ts_.Lines(text, style, width, indent, styles);
    if (tape_) tape_->lines.push_back(out);
    return out;
  }
  double Width(std::string_view text, const TextStyle& style, const std::vector<lxb::StyledSpan>& styles) override {
    const double w = ts_.Width(text, style, styles);
    if (tape_) tape_->widths.push_back(w);
    return w;
  }
  std::vector<bool> BreakBefore(std::string_view text) override {
    auto out = ts_.BreakBefore(text);
    if (tape_) tape_->breaks.push_back(out);
    return out;
  }

 private:
  Typesetter& ts_;
  Tape* tape_;
};

class TapeMeasure final : public Measure {
 public:
  TapeMeasure(std::vector<Tape>& tapes, Measure& live) : tapes_(tapes), live_(live) {}
  // A call the tape does not hold (the setter asked what the dry run did not) is
  // measured live.
  std::vector<LineSpan> Lines(std::string_view text, const TextStyle& style, int width, int indent,
                              const std::vector<lxb::StyledSpan>& styles) override {
    if (line_ >= tapes_[tape_].lines.size()) return live_.Lines(text, style, width, indent, styles);
    return std::move(tapes_[tape_].lines[line_++]);
  }
  double Width(std::string_view text, const TextStyle& style, const std::vector<lxb::StyledSpan>& styles) override {
    if (width_ >= tapes_[tape_].widths.size()) return live_.Width(text, style, styles);
    return tapes_[tape_].widths[width_++];
  }
  std::vector<bool> BreakBefore(std::string_view text) override {
    if (break_ >= tapes_[tape_].breaks.size()) return live_.BreakBefore(text);
    return std::move(tapes_[tape_].breaks[break_++]);
  }
  // The next part of the book: its tape.
  void NextTape() {
    ++tape_;
    line_ = width_ = break_ = 0;
  }

 private:
  std::vector<Tape>& tapes_;
  Measure& live_;
  std::size_t tape_ = 0, line_ = 0, width_ = 0, break_ = 0;
};

// Cuts the items into pages, horizontal lines top to bottom or vertical columns right
// to left.
class Setter {
 public:
  Setter(Measure& ts, const Metrics& m, bool vertical, bool cjk)
      : ts_(ts), m_(m), vertical_(vertical), cjk_(cjk), position_(m.margin) {}

  void Add(std::string_view text, const Style& style, bool heading, const std::vector<lxb::StyledSpan>& styles = {},
           const BlockShape& shape = {}, const std::vector<lxb::LinkSpan>& links = {}) {
    if (vertical_)
      AddColumns(text, style, heading, styles, shape, links);
    else
      AddLines(text, style, heading, styles, shape, links);
  }
  // Space of one blank line, when not at the top of a page.
  void Blank() {
    if (!AtTop()) advance_ += m_.body.lineHeight;
  }
  bool AtTop() const { return !page_ || (page_->lines.empty() && page_->pictures.empty()); }
  // A heading of `lines` lines is kept with what follows it: it goes on a fresh page
  // unless the blank above it, its lines, the blank below and one line of text fit.
  void KeepWithNext(std::size_t lines, const Style& style) {
    if (AtTop()) return;
    const int step = m_.body.lineHeight + static_cast<int>(lines) * style.lineHeight + 2 * m_.body.lineHeight;
    NewPageIfFull(step);
  }
  void Flush() {
    EndPiece();
    if (!AtTop()) {
      lxb::BookPage out;
      for (const auto& run : page_->runs) {
        if (!out.text.empty()) out.text += '\n';
        out.text += run.text;
      }
      made_.push_back(page_);
      out.set = std::move(page_);
      pages_.push_back(std::move(out));
    }
    page_.reset();
    advance_ = 0;
  }
  // A page of its own: the picture scaled to the page's area, centred.
  void AddWholePicture(const std::string& src, int width, int height) {
    Flush();
    const int area = m_.bottom - m_.margin;
    lxb::PagePicture picture{src, m_.margin, m_.margin, m_.column, area};
    if (width > 0 && height > 0) {
      const double scale = std::min(static_cast<double>(m_.column) / width, static_cast<double>(area) / height);
      picture.width = std::max(1, static_cast<int>(width * scale));
      picture.height = std::max(1, static_cast<int>(height * scale));
      picture.x = m_.margin + (m_.column - picture.width) / 2;
      picture.y = m_.margin + (area - picture.height) / 2;
    }
    Page().pictures.push_back(std::move(picture));
    Land(static_cast<int>(pages_.size()));
    Flush();
  }
  // A picture in the flow, centred across it; shrunk to what is left of the page when
  // most of it fits there, else on the next page.
  void AddFigure(const std::string& src, int width, int height, const BlockShape& shape) {
    EndPiece();
    const int area = m_.bottom - m_.margin;
    const int across = vertical_ ? area : std::max(m_.column / 2, m_.column - Clamp(shape.start) - Clamp(shape.end));
    const int along = vertical_ ? m_.column : area;
    // Sizes in the flow's terms: `a` across the lines, `l` along the flow.
    double a = vertical_ ? height : width, l = vertical_ ? width : height;
    if (a <= 0 || l <= 0) {
      a = across;
      l = area / 3.0;
    }
    double scale = std::min({1.0, across / a, along / l});
    const int gap = AtTop() ? 0 : m_.body.lineHeight / 2;
    const int room = (vertical_ ? Next() - m_.margin : m_.bottom - Next()) - gap;
    if (l * scale > room && !AtTop()) {
      if (room >= l * scale * 2 / 3)
        scale = room / l;
      else
        Flush();
    }
    const int fa = std::max(1, static_cast<int>(a * scale)), fl = std::max(1, static_cast<int>(l * scale));
    Page();
    const int at = AtTop() ? Next() : (vertical_ ? Next() - gap : Next() + gap);
    lxb::PagePicture picture;
    picture.src = src;
    if (vertical_) {
      picture.x = at - fl;
      picture.y = m_.margin + (area - fa) / 2;
      picture.width = fl;
      picture.height = fa;
      position_ = picture.x;
    } else {
      picture.x = m_.margin + Clamp(shape.start) + (across - fa) / 2;
      picture.y = at;
      picture.width = fa;
      picture.height = fl;
      position_ = picture.y + fl;
    }
    Land(static_cast<int>(pages_.size()));
    page_->pictures.push_back(std::move(picture));
    advance_ = m_.body.lineHeight / 2;
  }
  // Cells in columns across the text width, wrapped in them; false (nothing set) when
  // the columns do not fit, for the caller to set the rows as lines.
  bool AddTable(const TableRows& rows, const BlockShape& shape) {
    std::size_t columns = 0;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    if (vertical_ || columns == 0 || columns > kMaxColumns) return false;
    const int across = std::max(m_.column / 2, m_.column - Clamp(shape.start) - Clamp(shape.end));
    const int avail = across - kCellGap * static_cast<int>(columns - 1);
    struct Cell {
      std::string text;
      std::vector<lxb::StyledSpan> styles;
    };
    std::vector<std::vector<Cell>> cells;
    std::vector<double> least(columns, 1), most(columns, 1);
    for (const auto& row : rows) {
      cells.emplace_back();
      for (std::size_t c = 0; c < row.size(); ++c) {
        Cell cell;
        cell.text = TakeStyles(CleanText(row[c].text), cell.styles);
        if (row[c].header && !cell.text.empty()) cell.styles = {{0, cell.text.size(), lxb::StyledSpan::kBold}};
        // The widest piece no line break may cut, and the whole text on one line.
        const auto breaks = ts_.BreakBefore(cell.text);
        std::size_t from = 0;
        for (std::size_t i = 1; i <= cell.text.size(); ++i) {
          if (i < cell.text.size() && !breaks[i]) continue;
          least[c] = std::max(
              least[c],
              ts_.Width(cell.text.substr(from, i - from), m_.body.text, Shifted(cell.styles, from, i - from)) + 1);
          from = i;
        }
        most[c] = std::max(most[c], ts_.Width(cell.text, m_.body.text, cell.styles) + 1);
        cells.back().push_back(std::move(cell));
      }
    }
    double sumLeast = 0, sumMost = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      sumLeast += least[c];
      sumMost += most[c];
    }
    if (sumLeast > avail) return false;
    std::vector<int> widths(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      const double w = sumMost <= avail
                           ? most[c] + (avail - sumMost) * most[c] / sumMost
                           : least[c] + (avail - sumLeast) * (most[c] - least[c]) / std::max(1.0, sumMost - sumLeast);
      widths[c] = static_cast<int>(w);
    }
    // The last column takes what rounding left, so the table ends at the column's edge.
    int used = 0;
    for (std::size_t c = 0; c + 1 < columns; ++c) used += widths[c];
    widths[columns - 1] = std::max(1, avail - used);
    // Every row must fit a page; a table with a taller one is set as lines.
    std::vector<std::vector<std::vector<LineSpan>>> set(cells.size());
    std::vector<int> heights(cells.size());
    for (std::size_t r = 0; r < cells.size(); ++r) {
      std::size_t most = 0;
      for (std::size_t c = 0; c < cells[r].size(); ++c) {
        set[r].push_back(cells[r][c].text.empty()
                             ? std::vector<LineSpan>{}
                             : ts_.Lines(cells[r][c].text, m_.body.text, widths[c], 0, cells[r][c].styles));
        most = std::max(most, set[r].back().size());
      }
      heights[r] = static_cast<int>(most) * m_.body.lineHeight;
      if (heights[r] > m_.bottom - m_.margin) return false;
    }
    EndPiece();
    for (std::size_t r = 0; r < cells.size(); ++r) {
      if (!heights[r]) continue;
      NewPageIfFull(heights[r]);
      Page();
      const int top = Next();
      int x = m_.margin + Clamp(shape.start);
      for (std::size_t c = 0; c < cells[r].size(); ++c) {
        const Cell& cell = cells[r][c];
        for (std::size_t i = 0; i < set[r][c].size(); ++i) {
          const LineSpan& span = set[r][c][i];
          lxb::SetLine line;
          line.text = cell.text.substr(span.start, span.length);
          line.x = x;
          line.y = top + static_cast<int>(i) * m_.body.lineHeight;
          line.width = widths[c];
          line.height = m_.body.lineHeight;
          line.size = m_.body.text.size;
          line.last = true;
          line.rtl = RightToLeft(cell.text);
          line.align = lxb::SetLine::kStart;
          line.placed = true;
          line.styles = SpansIn(cell.styles, span.start, span.length);
          Place(std::move(line), m_.body.lineHeight, true);
        }
        EndPiece();
        x += widths[c] + kCellGap;
      }
      position_ = top + heights[r];
      advance_ = kRowGap;
    }
    return true;
  }
  // `mark` takes the page the next line or picture goes on.
  void Mark(std::size_t mark, std::vector<int>& pages) {
    marks_ = &pages;
    waiting_.push_back(mark);
  }
  std::vector<lxb::BookPage> Take() {
    Flush();
    Land(std::max(0, static_cast<int>(pages_.size()) - 1));
    return std::move(pages_);
  }
  // The pages made, to resolve their links once every anchor has its page.
  const std::vector<std::shared_ptr<lxb::SetPage>>& Made() const { return made_; }

 private:
  static constexpr std::size_t kMaxColumns = 8;
  static constexpr int kCellGap = 16;
  static constexpr int kRowGap = 6;

  // A margin kept to a third of the column.
  int Clamp(int margin) const { return std::clamp(margin, 0, m_.column / 3); }

  // Where the next line goes: y for lines, the right edge of the next column for columns
  // (a blank space moves it left).
  int Next() const { return vertical_ ? position_ - advance_ : position_ + advance_; }

  lxb::SetPage& Page() {
    if (!page_) {
      page_ = std::make_shared<lxb::SetPage>();
      position_ = vertical_ ? lxb::kPageWidth - m_.margin : m_.margin;
    }
    return *page_;
  }

  void Land(int page) {
    for (std::size_t mark : waiting_) (*marks_)[mark] = page;
    waiting_.clear();
  }

  // `fixed`: the line keeps its box (a table cell's) and leaves the flow's position.
  void Place(lxb::SetLine line, int step, bool fixed = false) {
    auto& page = Page();
    Land(static_cast<int>(pages_.size()));
    if (fixed) {
    } else if (vertical_) {
      line.x = Next() - step;
      position_ = line.x;
    } else {
      line.y = Next();
      position_ = line.y + step;
    }
    if (!fixed) advance_ = 0;
    if (!piece_) {
      lxb::TextRun run;
      run.xmin = vertical_ || fixed ? line.x : m_.margin;
      run.xmax = vertical_ || fixed ? line.x + line.width : m_.margin + m_.column;
      run.ymin = vertical_ ? m_.margin : line.y;
      run.ymax = vertical_ ? m_.bottom : line.y + line.height;
      page.runs.push_back(std::move(run));
      piece_ = true;
    }
    auto& run = page.runs.back();
    run.text += line.text;
    if (vertical_)
      run.xmin = line.x;
    else
      run.ymax = line.y + line.height;
    run.fontsize = run.xmax - run.xmin;
    run.fontcount = 1;
    run.size = line.size;
    page.lines.push_back(std::move(line));
  }

  bool Fits(int step) const {
    if (!page_) return true;
    return vertical_ ? Next() - step >= m_.margin : Next() + step <= m_.bottom;
  }

  void NewPageIfFull(int step) {
    if (Fits(step)) return;
    Flush();
  }

  void EndPiece() { piece_ = false; }

  // The shape's margins and first-line indent for a text `room` pixels long per line.
  struct Box {
    int start, end, room, indent;
  };
  Box BoxOf(const BlockShape& shape, bool heading, int length) const {
    Box box;
    box.start = Clamp(shape.start);
    box.end = Clamp(shape.end);
    box.room = length - box.start - box.end;
    const bool plain = !heading && shape.marker.empty() && !shape.mono && shape.align != lxb::SetLine::kCenter &&
                       shape.align != lxb::SetLine::kEnd;
    int indent = heading || !shape.marker.empty() ? 0 : shape.indent ? *shape.indent : plain ? m_.Indent(cjk_) : 0;
    box.indent = std::clamp(indent, -box.start, box.room / 2);
    return box;
  }

  void AddLines(std::string_view text, const Style& style, bool heading, const std::vector<lxb::StyledSpan>& styles,
                const BlockShape& shape, const std::vector<lxb::LinkSpan>& links) {
    const Box box = BoxOf(shape, heading, m_.column);
    const bool rtl = RightToLeft(text);
    TextStyle measure = style.text;
    measure.mono = shape.mono;
    const auto spans = ts_.Lines(text, measure, box.room - std::min(box.indent, 0), box.indent, styles);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      NewPageIfFull(style.lineHeight);
      lxb::SetLine line;
      line.text = std::string(text.substr(spans[i].start, spans[i].length));
      const int in = i == 0 ? box.indent : 0;
      line.width = box.room - in;
      line.x = rtl ? m_.margin + m_.column - (box.start + in) - line.width : m_.margin + box.start + in;
      line.height = style.lineHeight;
      line.size = style.text.size;
      line.bold = style.text.bold;
      line.last = heading || i + 1 == spans.size();
      line.rtl = rtl;
      line.align = shape.align;
      line.mono = shape.mono;
      if (i == 0) line.marker = shape.marker;
      line.styles = SpansIn(styles, spans[i].start, spans[i].length);
      line.links = LinksIn(links, spans[i].start, spans[i].length);
      // Measured only for a line spread by letters: the rest need no spacing, and
      // measuring shapes the line a second time.
      const std::string_view drawn = Drawn(line.text);
      if (!line.last && !line.mono && line.align == lxb::SetLine::kJustify && SpreadByLetters(drawn))
        line.spacing = Spacing(drawn, ts_.Width(drawn, measure, line.styles), line.width);
      Place(std::move(line), style.lineHeight);
    }
    EndPiece();
  }

  // Columns of characters, each as tall as its advance (CJK: one em), broken where
  // the line-breaking rules allow.
  // (Stretches in bold or italic are drawn so; their advances down the column are
  // measured plain.)
  void AddColumns(std::string_view text, const Style& style, bool heading, const std::vector<lxb::StyledSpan>& styles,
                  const BlockShape& shape, const std::vector<lxb::LinkSpan>& links) {
    const Box box = BoxOf(shape, heading, m_.bottom - m_.margin);
    const auto breaks = ts_.BreakBefore(text);
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
      const int in = first ? box.indent : 0;
      const double room = box.room - in;
      double used = 0;
      std::size_t i = start, lastBreak = start;
      while (i < text.size()) {
        const auto step = platform::DecodeUtf8(text, i);
        const double advance = Advance(text.substr(i, step.length), style);
        if (used + advance > room + 0.01 && i > start) break;
        used += advance;
        i += step.length;
        if (i < text.size() && breaks[i]) lastBreak = i;
      }
      std::size_t end = i;
      if (i < text.size() && lastBreak > start) end = lastBreak;
      NewPageIfFull(style.lineHeight);
      lxb::SetLine line;
      line.text = std::string(text.substr(start, end - start));
      line.y = m_.margin + box.start + in;
      line.height = box.room - in;
      line.width = style.lineHeight;
      line.size = style.text.size;
      line.bold = style.text.bold;
      line.last = heading || end == text.size();
      line.align = shape.align;
      if (first) line.marker = shape.marker;
      line.styles = SpansIn(styles, start, end - start);
      line.links = LinksIn(links, start, end - start);
      if (!line.last && line.align == lxb::SetLine::kJustify && line.text.find(' ') == std::string::npos)
        line.spacing = Spacing(line.text, Advance(text.substr(start, end - start), style), line.height);
      Place(std::move(line), style.lineHeight);
      start = end;
      first = false;
    }
    EndPiece();
  }

  // Down a column: CJK characters take one em, the rest their width on a line.
  double Advance(std::string_view text, const Style& style) {
    double used = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto step = platform::DecodeUtf8(text, i);
      used += lxb::IsCjk(step.codePoint) ? style.text.size : ts_.Width(text.substr(i, step.length), style.text);
      i += step.length;
    }
    return used;
  }

  Measure& ts_;
  const Metrics& m_;
  bool vertical_, cjk_;
  std::shared_ptr<lxb::SetPage> page_;
  std::vector<lxb::BookPage> pages_;
  std::vector<std::shared_ptr<lxb::SetPage>> made_;
  int position_;
  int advance_ = 0;
  bool piece_ = false;
  std::vector<std::size_t> waiting_;  // marks before the next line
  std::vector<int>* marks_ = nullptr;
};

}  // namespace

PageBuilder::PageBuilder() = default;
PageBuilder::~PageBuilder() = default;

void PageBuilder::NewPage() { items_.push_back({Item::kNewPage, {}, 0, {}}); }

std::size_t PageBuilder::Mark() {
  items_.push_back({Item::kMark, {}, marks_, {}});
  return marks_++;
}

void PageBuilder::Anchor(const std::string& name) {
  if (name.empty() || anchors_.count(name)) return;
  anchors_.emplace(name, Mark());
}

std::string PageBuilder::LinkStart(const std::string& anchor) {
  if (links_.size() >= kMaxLinks) return {};
  std::string out;
  platform::AppendUtf8(out, kLinkBase + static_cast<char32_t>(links_.size()));
  links_.push_back(anchor);
  return out;
}

std::string PageBuilder::LinkEnd() {
  std::string out;
  platform::AppendUtf8(out, kLinkEnd);
  return out;
}

void PageBuilder::Heading(std::string_view text, const BlockShape& shape) {
  std::string line = Trim(CleanText(Unmarked(text)));
  if (line.empty()) return;
  characters_ += CodePointStarts(line).size() - 1;
  BlockShape aligned;
  aligned.align = shape.align;
  items_.push_back({Item::kHeading, std::move(line), 0, {}, aligned});
}

void PageBuilder::Subheading(std::string_view text, const BlockShape& shape) {
  std::string line = Trim(CleanText(Unmarked(text)));
  if (line.empty()) return;
  characters_ += CodePointStarts(line).size() - 1;
  BlockShape aligned;
  aligned.align = shape.align;
  items_.push_back({Item::kSubheading, std::move(line), 0, {}, aligned});
}

void PageBuilder::Paragraph(std::string_view text, const BlockShape& shape) {
  std::vector<lxb::StyledSpan> styles;
  std::vector<lxb::LinkSpan> links;
  const std::string clean = TakeStyles(CleanText(text), styles, &links);
  if (shape.mono) {
    // Preformatted: blanks kept; an empty line is a line of space.
    std::string line = clean;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) {
      items_.push_back({Item::kGap, {}, 0, {}});
      return;
    }
    characters_ += CodePointStarts(line).size() - 1;
    styles = Shifted(styles, 0, line.size());
    links = Shifted(links, 0, line.size());
    items_.push_back({Item::kParagraph, std::move(line), 0, std::move(styles), shape, std::move(links)});
    return;
  }
  const std::string_view kept = StripLeading(clean);
  const std::size_t cut = clean.size() - kept.size();
  std::string line(kept);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (cut || line.size() < kept.size()) {
    styles = Shifted(styles, cut, line.size());
    links = Shifted(links, cut, line.size());
  }
  if (line.empty()) {
    // Kept to tell the paragraphs of a text wrapped by hand apart (see Unwrap).
    if (!items_.empty() && items_.back().kind == Item::kParagraph) items_.push_back({Item::kBlank, {}, 0, {}});
    return;
  }
  characters_ += CodePointStarts(line).size() - 1;
  items_.push_back({Item::kParagraph, std::move(line), 0, std::move(styles), shape, std::move(links)});
}

void PageBuilder::Table(const TableRows& rows, const BlockShape& shape) {
  Item item{Item::kTable, {}, 0, {}, shape};
  for (const auto& row : rows) {
    std::vector<TableCell> cells;
    for (const auto& cell : row) {
      std::string text = Trim(CleanText(cell.text));
      characters_ += CodePointStarts(Unmarked(text)).size() - 1;
      cells.push_back({std::move(text), cell.header});
    }
    while (!cells.empty() && Unmarked(cells.back().text).empty()) cells.pop_back();
    if (!cells.empty()) item.rows.push_back(std::move(cells));
  }
  if (!item.rows.empty()) items_.push_back(std::move(item));
}

std::string DataAddress(std::string_view mediaType, std::string_view bytes) {
  return "data:" + std::string(mediaType) + ";base64," + Base64(bytes);
}

bool PageBuilder::Picture(std::string_view mediaType, std::string_view bytes, int width, int height) {
  if (!IsPictureType(mediaType) || bytes.empty()) return false;
  Item item{Item::kPicture, DataAddress(mediaType, bytes), 0, {}};
  item.width = width;
  item.height = height;
  items_.push_back(std::move(item));
  ++pictures_;
  return true;
}

bool PageBuilder::Figure(std::string_view mediaType, std::string_view bytes, int width, int height,
                         const BlockShape& shape) {
  if (!IsPictureType(mediaType) || bytes.empty()) return false;
  Item item{Item::kFigure, DataAddress(mediaType, bytes), 0, {}, shape};
  item.width = width;
  item.height = height;
  items_.push_back(std::move(item));
  ++pictures_;
  return true;
}

// A text wrapped by hand (lines of 45 to 80 characters, paragraphs between blank
// lines, as plain-text editions of books come) has its lines joined into paragraphs.
// Preformatted lines are never joined.
void PageBuilder::Unwrap() {
  std::size_t lines = 0, blanks = 0, wrapped = 0;
  for (const auto& item : items_) {
    if (item.kind == Item::kBlank) ++blanks;
    if (item.kind != Item::kParagraph || item.shape.mono) continue;
    ++lines;
    const std::size_t n = CodePointStarts(item.text).size() - 1;
    if (n >= 45 && n <= 80) ++wrapped;
  }
  const bool join = blanks > 0 && lines >= 2 * blanks && wrapped * 2 >= lines;
  std::vector<Item> out;
  out.reserve(items_.size());
  bool open = false;  // the last item out is a paragraph that goes on
  for (auto& item : items_) {
    if (item.kind == Item::kBlank) {
      open = false;
      continue;
    }
    if (join && open && item.kind == Item::kParagraph && !item.shape.mono) {
      std::string& into = out.back().text;
      const bool cjk =
          (static_cast<unsigned char>(into.back()) & 0x80) && (static_cast<unsigned char>(item.text[0]) & 0x80);
      if (!cjk) into += ' ';
      for (auto span : item.styles) {
        span.start += into.size();
        out.back().styles.push_back(span);
      }
      for (auto link : item.links) {
        link.start += into.size();
        out.back().links.push_back(link);
      }
      into += item.text;
      continue;
    }
    open = item.kind == Item::kParagraph && !item.shape.mono;
    out.push_back(std::move(item));
  }
  items_ = std::move(out);
}

std::vector<lxb::BookPage> PageBuilder::Finish(const std::function<bool(double done)>& going) {
  Unwrap();
  // The book's script picks its fonts: CJK text in a CJK face (whose Latin is
  // proportional), everything else in a Latin face with fallbacks.
  std::size_t cjk = 0, rtl = 0, letters = 0, bytes = 0;
  auto count = [&](const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
      const auto step = platform::DecodeUtf8(text, i);
      if (step.codePoint > ' ') {
        ++letters;
        if (lxb::IsCjk(step.codePoint)) ++cjk;
        if (IsRtlLetter(step.codePoint)) ++rtl;
      }
      i += step.length;
    }
  };
  for (const auto& item : items_) {
    bytes += item.text.size();
    if (item.kind == Item::kPicture || item.kind == Item::kFigure) continue;
    count(item.text);
    for (const auto& row : item.rows)
      for (const auto& cell : row) count(cell.text);
  }
  const bool isCjk = cjk * 10 >= letters * 3 && cjk > 0;
  look_.fontFamily = isCjk ? kCjkFonts : kLatinFonts;
  look_.vertical = vertical_ && isCjk;
  look_.rightToLeft = rightToLeft_ || look_.vertical || (rtl * 2 > letters);
  const Metrics m(geometry_);
  look_.indent = m.Indent(isCjk);

  markPages_.assign(marks_, 0);
  // One item into the pages; a dry run only measures (it asks what the real one will).
  auto setOne = [&](Setter& setter, Measure& ts, const Item& item, bool dry, std::vector<int>& marks) {
    switch (item.kind) {
      case Item::kHeading:
        setter.Flush();
        setter.Add(item.text, m.chapter, true, {}, item.shape);
        setter.Blank();
        break;
      case Item::kSubheading:
        setter.KeepWithNext(look_.vertical ? ts.Lines(item.text, m.section.text, m.bottom - m.margin, 0).size()
                                           : ts.Lines(item.text, m.section.text, m.column, 0).size(),
                            m.section);
        setter.Blank();
        setter.Add(item.text, m.section, true, {}, item.shape);
        setter.Blank();
        break;
      case Item::kParagraph:
        setter.Add(item.text, m.body, false, item.styles, item.shape, item.links);
        break;
      case Item::kGap:
        setter.Blank();
        break;
      case Item::kTable:
        if (!setter.AddTable(item.rows, item.shape)) {
          // Too wide or too tall for columns: a line per row, its cells told apart.
          BlockShape shape = item.shape;
          shape.align = lxb::SetLine::kStart;
          shape.indent = 0;
          for (const auto& row : item.rows) {
            std::string text;
            for (const auto& cell : row) {
              if (!text.empty()) text += " | ";
              text += cell.header ? StyleMark(lxb::StyledSpan::kBold) + cell.text + StyleMark(0) : cell.text;
            }
            std::vector<lxb::StyledSpan> styles;
            const std::string clean = TakeStyles(text, styles);
            setter.Add(clean, m.body, false, styles, shape);
          }
        }
        break;
      case Item::kNewPage:
        setter.Flush();
        break;
      case Item::kPicture:
        if (!dry) setter.AddWholePicture(item.text, item.width, item.height);
        break;
      case Item::kFigure:
        if (!dry) setter.AddFigure(item.text, item.width, item.height, item.shape);
        break;
      case Item::kMark:
        if (!dry) setter.Mark(item.mark, marks);
        break;
      case Item::kBlank:
        break;
    }
  };

  // A long book is measured in parts on several threads first (the first part on this
  // one, which also tells `going`).
  const std::size_t parts =
      bytes < kPartBytes ? 1 : std::clamp<std::size_t>(bytes / kPartBytes, 1, threads_ ? threads_ : MeasuringThreads());
  std::vector<std::size_t> bounds{0};
  for (std::size_t i = 0, acc = 0; i < items_.size() && bounds.size() < parts; ++i) {
    acc += items_[i].text.size();
    if (acc >= bytes * bounds.size() / parts) bounds.push_back(i + 1);
  }
  bounds.push_back(items_.size());
  std::vector<Tape> tapes(bounds.size() - 1);
  std::atomic<bool> stop{false};
  const std::size_t total = bytes;
  auto measurePart = [&](std::size_t part, const std::function<bool(double)>& tell) {
    Typesetter ts(look_.fontFamily);
    LiveMeasure live(ts, &tapes[part]);
    Setter dry(live, m, look_.vertical, isCjk);
    std::vector<int> marks(marks_, 0);
    std::size_t set = 0, told = 0;
    for (std::size_t i = bounds[part]; i < bounds[part + 1] && !stop.load(std::memory_order_relaxed); ++i) {
      set += items_[i].text.size();
      if (tell && set - told >= kGoingEvery) {
        told = set;
        if (!tell(static_cast<double>(set) / static_cast<double>(total))) stop = true;
      }
      setOne(dry, live, items_[i], true, marks);
    }
  };
  if (tapes.size() > 1) {
    std::vector<std::thread> threads;
    for (std::size_t part = 1; part < tapes.size(); ++part)
      threads.push_back(platform::StartThread("lx-layout", [&, part] { measurePart(part, {}); }));
    // This thread's part is the first, so `going` sees its share grow from the start.
    measurePart(0, going ? [&](double done) { return going(done * static_cast<double>(tapes.size())); }
                         : std::function<bool(double)>());
    for (auto& t : threads) t.join();
    if (stop) {
      items_.clear();
      return {};
    }
  }

  Typesetter ts(look_.fontFamily);
  LiveMeasure live(ts);
  TapeMeasure played(tapes, live);
  Measure& measure = tapes.size() > 1 ? static_cast<Measure&>(played) : live;
  Setter setter(measure, m, look_.vertical, isCjk);
  std::size_t set = 0, told = 0, part = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    while (tapes.size() > 1 && i == bounds[part + 1]) {
      played.NextTape();
      ++part;
    }
    auto& item = items_[i];
    set += item.text.size();
    if (going && tapes.size() == 1 && set - told >= kGoingEvery) {
      told = set;
      if (!going(static_cast<double>(set) / static_cast<double>(bytes))) {
        items_.clear();
        return {};
      }
    }
    setOne(setter, measure, item, false, markPages_);
  }
  items_.clear();
  std::vector<lxb::BookPage> pages = setter.Take();
  // Every anchor has its page now: links name the page they lead to, or are dropped.
  for (const auto& page : setter.Made()) {
    for (auto& line : page->lines) {
      std::vector<lxb::LinkSpan> kept;
      for (auto link : line.links) {
        if (link.page < 0 || static_cast<std::size_t>(link.page) >= links_.size()) continue;
        const auto anchor = anchors_.find(links_[static_cast<std::size_t>(link.page)]);
        if (anchor == anchors_.end()) continue;
        link.page = markPages_[anchor->second];
        kept.push_back(link);
      }
      line.links = std::move(kept);
    }
  }
  return pages;
}

}  // namespace convert

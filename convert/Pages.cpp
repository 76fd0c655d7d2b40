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
constexpr char32_t kMarkBase = 0xF8F0;  // private use: U+F8F0 to U+F8F7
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
    if (step.codePoint < kMarkBase || step.codePoint > kMarkBase + 7) out.append(text.substr(i, step.length));
    i += step.length;
  }
  return out;
}

namespace {

// The text without its marks, and its styled stretches; a blank the marks left doubled
// is dropped.
std::string TakeStyles(std::string_view text, std::vector<lxb::StyledSpan>& spans) {
  std::string out;
  unsigned char style = 0;
  std::size_t from = 0;
  auto close = [&] {
    if (style && out.size() > from) spans.push_back({from, out.size() - from, style});
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto step = platform::DecodeUtf8(text, i);
    i += step.length;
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

constexpr const char* kLatinFonts = "Noto Serif,Noto Serif CJK SC,Noto Naskh Arabic,Noto Serif Hebrew,serif";
constexpr const char* kCjkFonts = "Noto Serif CJK SC,Noto Serif,Noto Naskh Arabic,Noto Serif Hebrew,serif";

bool IsCjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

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

// What a justified line of `used` pixels set `room` wide needs between its characters
// when it has no blanks for the web view to widen; nothing for a line that has some.
double Spacing(std::string_view text, double used, double room) {
  if (text.find(' ') != std::string_view::npos) return 0;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); i += platform::DecodeUtf8(text, i).length) ++characters;
  if (characters < 2 || used >= room) return 0;
  return (room - used) / static_cast<double>(characters - 1);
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

  void Add(std::string_view text, const Style& style, bool heading, const std::vector<lxb::StyledSpan>& styles = {}) {
    if (vertical_)
      AddColumns(text, style, heading, styles);
    else
      AddLines(text, style, heading, styles);
  }
  // Space of one blank line, when not at the top of a page.
  void Blank() {
    if (!AtTop()) advance_ += m_.body.lineHeight;
  }
  bool AtTop() const { return !page_ || page_->lines.empty(); }
  // A heading of `lines` lines is kept with what follows it: it goes on a fresh page
  // unless the blank above it, its lines, the blank below and one line of text fit.
  void KeepWithNext(std::size_t lines, const Style& style) {
    if (AtTop()) return;
    const int step = m_.body.lineHeight + static_cast<int>(lines) * style.lineHeight + 2 * m_.body.lineHeight;
    NewPageIfFull(step);
  }
  void Flush() {
    EndPiece();
    if (page_ && !page_->lines.empty()) {
      lxb::BookPage out;
      for (const auto& run : page_->runs) {
        if (!out.text.empty()) out.text += '\n';
        out.text += run.text;
      }
      out.set = std::move(page_);
      pages_.push_back(std::move(out));
    }
    page_.reset();
    advance_ = 0;
  }
  void AddPage(lxb::BookPage page) {
    Flush();
    Land(static_cast<int>(pages_.size()));
    pages_.push_back(std::move(page));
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

 private:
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

  void Place(lxb::SetLine line, int step) {
    auto& page = Page();
    Land(static_cast<int>(pages_.size()));
    if (vertical_) {
      line.x = Next() - step;
      position_ = line.x;
    } else {
      line.y = Next();
      position_ = line.y + step;
    }
    advance_ = 0;
    if (!piece_) {
      lxb::TextRun run;
      run.xmin = vertical_ ? line.x : m_.margin;
      run.xmax = vertical_ ? line.x + line.width : m_.margin + m_.column;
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

  void AddLines(std::string_view text, const Style& style, bool heading, const std::vector<lxb::StyledSpan>& styles) {
    const int indent = heading ? 0 : m_.Indent(cjk_);
    const bool rtl = RightToLeft(text);
    const auto spans = ts_.Lines(text, style.text, m_.column, indent, styles);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      NewPageIfFull(style.lineHeight);
      lxb::SetLine line;
      line.text = std::string(text.substr(spans[i].start, spans[i].length));
      const int in = i == 0 ? indent : 0;
      line.x = m_.margin + (rtl ? 0 : in);
      line.width = m_.column - in;
      line.height = style.lineHeight;
      line.size = style.text.size;
      line.bold = style.text.bold;
      line.last = heading || i + 1 == spans.size();
      line.rtl = rtl;
      line.styles = SpansIn(styles, spans[i].start, spans[i].length);
      if (!line.last) line.spacing = Spacing(line.text, ts_.Width(line.text, style.text, line.styles), line.width);
      Place(std::move(line), style.lineHeight);
    }
    EndPiece();
  }

  // Columns of characters, each as tall as its advance (CJK: one em), broken where
  // the line-breaking rules allow.
  // (Stretches in bold or italic are drawn so; their advances down the column are
  // measured plain.)
  void AddColumns(std::string_view text, const Style& style, bool heading, const std::vector<lxb::StyledSpan>& styles) {
    const int height = m_.bottom - m_.margin;
    const int indent = heading ? 0 : m_.Indent(true);
    const auto breaks = ts_.BreakBefore(text);
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
      const double room = height - (first ? indent : 0);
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
      line.y = m_.margin + (first ? indent : 0);
      line.height = height - (first ? indent : 0);
      line.width = style.lineHeight;
      line.size = style.text.size;
      line.bold = style.text.bold;
      line.last = heading || end == text.size();
      line.styles = SpansIn(styles, start, end - start);
      if (!line.last) line.spacing = Spacing(line.text, Advance(text.substr(start, end - start), style), line.height);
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
      used += IsCjk(step.codePoint) ? style.text.size : ts_.Width(text.substr(i, step.length), style.text);
      i += step.length;
    }
    return used;
  }

  Measure& ts_;
  const Metrics& m_;
  bool vertical_, cjk_;
  std::shared_ptr<lxb::SetPage> page_;
  std::vector<lxb::BookPage> pages_;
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

void PageBuilder::Heading(std::string_view text) {
  std::string line = Trim(CleanText(Unmarked(text)));
  if (line.empty()) return;
  characters_ += CodePointStarts(line).size() - 1;
  items_.push_back({Item::kHeading, std::move(line), 0, {}});
}

void PageBuilder::Subheading(std::string_view text) {
  std::string line = Trim(CleanText(Unmarked(text)));
  if (line.empty()) return;
  characters_ += CodePointStarts(line).size() - 1;
  items_.push_back({Item::kSubheading, std::move(line), 0, {}});
}

void PageBuilder::Paragraph(std::string_view text) {
  std::vector<lxb::StyledSpan> styles;
  const std::string clean = TakeStyles(CleanText(text), styles);
  const std::string_view kept = StripLeading(clean);
  const std::size_t cut = clean.size() - kept.size();
  std::string line(kept);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (cut || line.size() < kept.size()) {
    std::vector<lxb::StyledSpan> in;
    for (const auto& s : SpansIn(styles, cut, line.size())) in.push_back(s);
    styles = std::move(in);
  }
  if (line.empty()) {
    // Kept to tell the paragraphs of a text wrapped by hand apart (see Unwrap).
    if (!items_.empty() && items_.back().kind == Item::kParagraph) items_.push_back({Item::kBlank, {}, 0, {}});
    return;
  }
  characters_ += CodePointStarts(line).size() - 1;
  items_.push_back({Item::kParagraph, std::move(line), 0, std::move(styles)});
}

bool PageBuilder::Picture(std::string_view mediaType, std::string_view bytes) {
  if (!IsPictureType(mediaType) || bytes.empty()) return false;
  const int height = lxb::kPageHeight - 2 * lxb::kMargin;
  std::string html =
      "<div style=\"text-align:center\"><img alt=\"\" style=\"max-width:100%;max-height:" + std::to_string(height) +
      "px\" src=\"data:" + std::string(mediaType) + ";base64," + Base64(bytes) + "\"></div>";
  items_.push_back({Item::kPicture, std::move(html), 0, {}});
  ++pictures_;
  return true;
}

// A text wrapped by hand (lines of 45 to 80 characters, paragraphs between blank
// lines, as plain-text editions of books come) has its lines joined into paragraphs.
void PageBuilder::Unwrap() {
  std::size_t lines = 0, blanks = 0, wrapped = 0;
  for (const auto& item : items_) {
    if (item.kind == Item::kBlank) ++blanks;
    if (item.kind != Item::kParagraph) continue;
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
    if (join && open && item.kind == Item::kParagraph) {
      std::string& into = out.back().text;
      const bool cjk =
          (static_cast<unsigned char>(into.back()) & 0x80) && (static_cast<unsigned char>(item.text[0]) & 0x80);
      if (!cjk) into += ' ';
      for (auto span : item.styles) {
        span.start += into.size();
        out.back().styles.push_back(span);
      }
      into += item.text;
      continue;
    }
    open = item.kind == Item::kParagraph;
    out.push_back(std::move(item));
  }
  items_ = std::move(out);
}

std::vector<lxb::BookPage> PageBuilder::Finish(const std::function<bool(double done)>& going) {
  Unwrap();
  // The book's script picks its fonts: CJK text in a CJK face (whose Latin is
  // proportional), everything else in a Latin face with fallbacks.
  std::size_t cjk = 0, rtl = 0, letters = 0, bytes = 0;
  for (const auto& item : items_) {
    bytes += item.text.size();
    if (item.kind == Item::kPicture) continue;
    std::size_t i = 0;
    while (i < item.text.size()) {
      const auto step = platform::DecodeUtf8(item.text, i);
      if (step.codePoint > ' ') {
        ++letters;
        if (IsCjk(step.codePoint)) ++cjk;
        if (IsRtlLetter(step.codePoint)) ++rtl;
      }
      i += step.length;
    }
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
        setter.Add(item.text, m.chapter, true);
        setter.Blank();
        break;
      case Item::kSubheading:
        setter.KeepWithNext(look_.vertical ? ts.Lines(item.text, m.section.text, m.bottom - m.margin, 0).size()
                                           : ts.Lines(item.text, m.section.text, m.column, 0).size(),
                            m.section);
        setter.Blank();
        setter.Add(item.text, m.section, true);
        setter.Blank();
        break;
      case Item::kParagraph:
        setter.Add(item.text, m.body, false, item.styles);
        break;
      case Item::kNewPage:
        setter.Flush();
        break;
      case Item::kPicture:
        if (!dry) setter.AddPage(lxb::PageFromHtml(item.text));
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
  return setter.Take();
}

}  // namespace convert

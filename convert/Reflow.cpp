#include "convert/Reflow.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "bookfile/BookInfo.h"
#include "bookfile/lxb/LxbContainer.h"
#include "convert/Pages.h"
#include "convert/Typeset.h"
#include "convert/Varint.h"
#include "platform/Utf.h"

namespace convert {

namespace {

// The most a stored document or map may claim to unpack to.
constexpr std::uint64_t kMaxUnpacked = 512ull << 20;

void PutPacked(std::string& out, std::string_view bytes, int level) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string packed(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), level) != Z_OK)
    length = 0;
  packed.resize(length);
  PutVarint(out, bytes.size());
  PutText(out, packed);
}

bool TakePacked(Cursor& in, std::string& out) {
  std::uint64_t size = 0;
  std::string_view packed;
  if (!in.Varint(size) || size > kMaxUnpacked || !in.Bytes(packed)) return false;
  // Deflate packs at most about 1032 to 1: a claim beyond that is no packed data.
  if (size > packed.size() * 1032 + 64) return false;
  out.assign(size, '\0');
  uLongf length = static_cast<uLongf>(size);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK ||
      length != size)
    return false;
  return true;
}

std::uint64_t CountCharacters(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsCjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

struct Entry {
  lxb::TextSize size;
  ReflowBookInfo info;
  std::string document;
  std::string packedDocument;  // as stored, for the next entry
  std::string map;
};

bool ParseEntry(std::string_view bytes, Entry& out) {
  const auto size = lxb::ParseReflowHeader(bytes);
  if (!size) return false;
  out.size = *size;
  Cursor in(bytes.substr(lxb::kReflowHeaderSize));
  unsigned char flags = 0;
  std::uint64_t toc = 0;
  if (!in.Byte(flags) || !in.Text(out.info.fontFamily) || !in.Text(out.info.title) || !in.Text(out.info.author) ||
      !in.Text(out.info.publisher) || !in.Text(out.info.year) || !in.Text(out.info.coverPicture) || !in.Count(toc, 3))
    return false;
  out.info.vertical = flags & 1;
  for (std::uint64_t i = 0; i < toc; ++i) {
    ReflowBookInfo::Toc item;
    std::uint64_t mark = 0;
    if (!in.Int(item.level, 16) || !in.Varint(mark) || !in.Text(item.title)) return false;
    item.mark = static_cast<std::size_t>(mark);
    out.info.toc.push_back(std::move(item));
  }
  const std::size_t from = in.At();
  if (!TakePacked(in, out.document)) return false;
  out.packedDocument.assign(bytes.substr(lxb::kReflowHeaderSize + from, in.At() - from));
  return TakePacked(in, out.map) && in.Done();
}

}  // namespace

// ---- the map ----

LayoutMap LayoutMap::Of(const std::vector<lxb::BookPage>& pages, bool vertical) {
  LayoutMap map;
  map.vertical_ = vertical;
  for (const auto& page : pages) {
    std::uint32_t count = 0;
    if (page.set) {
      for (const auto& l : page.set->lines) {
        Line line;
        line.bytes = static_cast<std::uint32_t>(l.text.size());
        line.chars = static_cast<std::uint32_t>(CountCharacters(l.text));
        line.x = l.x;
        line.y = l.y;
        line.width = l.width;
        line.height = l.height;
        line.size = l.size;
        line.bold = l.bold;
        line.rtl = l.rtl;
        line.last = l.last;
        line.mono = l.mono;
        line.align = l.align;
        line.spacing = static_cast<int>(std::lround(l.spacing * 100));
        map.text_ += l.text;
        map.lines_.push_back(line);
        ++count;
      }
    }
    map.pageLines_.push_back(count);
  }
  map.Derive();
  return map;
}

void LayoutMap::Derive() {
  firstLine_.assign(pageLines_.size(), 0);
  std::uint64_t bytes = 0, chars = 0;
  std::size_t at = 0;
  for (std::size_t p = 0; p < pageLines_.size(); ++p) {
    firstLine_[p] = static_cast<std::uint32_t>(at);
    for (std::uint32_t i = 0; i < pageLines_[p]; ++i, ++at) {
      Line& line = lines_[at];
      line.startByte = bytes;
      line.startChar = chars;
      line.page = static_cast<std::uint32_t>(p + 2);
      bytes += line.bytes;
      chars += line.chars;
    }
  }
  characters_ = chars;
}

std::string LayoutMap::Encode() const {
  std::string out;
  PutVarint(out, pageLines_.size());
  for (std::uint32_t n : pageLines_) PutVarint(out, n);
  for (const Line& l : lines_) {
    PutVarint(out, l.bytes);
    PutVarint(out, l.chars);
    for (int v : {l.x, l.y, l.width, l.height, l.size}) PutVarint(out, static_cast<std::uint64_t>(std::max(0, v)));
    out +=
        static_cast<char>((l.bold ? 1 : 0) | (l.rtl ? 2 : 0) | (l.last ? 4 : 0) | (l.align << 3) | (l.mono ? 32 : 0));
    PutVarint(out, static_cast<std::uint64_t>(std::max(0, l.spacing)));
  }
  return out;
}

bool LayoutMap::Decode(std::string_view bytes, bool vertical) {
  *this = LayoutMap();
  vertical_ = vertical;
  Cursor in(bytes);
  std::uint64_t pages = 0, total = 0;
  if (!in.Count(pages, 1)) return false;
  std::vector<std::uint32_t> counts;
  for (std::uint64_t p = 0; p < pages; ++p) {
    std::uint64_t n = 0;
    if (!in.Varint(n) || n > bytes.size()) return false;
    counts.push_back(static_cast<std::uint32_t>(n));
    total += n;
  }
  // A line takes at least ten bytes.
  if (total > bytes.size() / 10) return false;
  std::vector<Line> lines;
  lines.reserve(total);
  for (std::uint64_t i = 0; i < total; ++i) {
    Line l;
    int b = 0, c = 0;
    unsigned char flags = 0;
    if (!in.Int(b) || !in.Int(c) || !in.Int(l.x, 10000) || !in.Int(l.y, 10000) || !in.Int(l.width, 10000) ||
        !in.Int(l.height, 10000) || !in.Int(l.size, 1000) || !in.Byte(flags) || !in.Int(l.spacing, 100000))
      return false;
    if (c > b) return false;
    l.bytes = static_cast<std::uint32_t>(b);
    l.chars = static_cast<std::uint32_t>(c);
    l.bold = flags & 1;
    l.rtl = flags & 2;
    l.last = flags & 4;
    l.align = static_cast<lxb::SetLine::Align>((flags >> 3) & 3);
    l.mono = flags & 32;
    lines.push_back(l);
  }
  if (!in.Done()) return false;
  lines_ = std::move(lines);
  pageLines_ = std::move(counts);
  Derive();
  return true;
}

bool LayoutMap::SetText(std::string text) {
  if (lines_.empty() ? !text.empty() : lines_.back().startByte + lines_.back().bytes != text.size()) return false;
  for (const Line& l : lines_) {
    // Each line starts on a character and holds as many as it says.
    if (l.startByte < text.size() && (static_cast<unsigned char>(text[l.startByte]) & 0xC0) == 0x80) return false;
  }
  if (CountCharacters(text) != characters_) return false;
  text_ = std::move(text);
  return true;
}

std::uint64_t LayoutMap::PageStart(std::uint32_t page) const {
  if (page < 2) return 0;
  for (std::size_t p = page - 2; p < pageLines_.size(); ++p)
    if (pageLines_[p]) return lines_[firstLine_[p]].startChar;
  return characters_;
}

std::uint32_t LayoutMap::PageOf(std::uint64_t offset) const {
  if (lines_.empty()) return PageTotal();
  auto it = std::upper_bound(lines_.begin(), lines_.end(), offset,
                             [](std::uint64_t o, const Line& l) { return o < l.startChar; });
  if (it == lines_.begin()) return lines_.front().page;
  return std::prev(it)->page;
}

// The start of each character's cell along the line (x for lines, y for columns), and
// the end of the last: the typesetter's measure, widened as the reader's page draws it
// (letter spacing after every character, justified lines' blanks stretched).
std::vector<double> LayoutMap::Starts(Typesetter& ts, const Line& line) const {
  std::vector<double> out;
  if (text_.size() < line.startByte + line.bytes) {
    // A map without its text (a layout whose text came out otherwise, as a table set
    // as lines in one and in columns in the other): its characters spread evenly.
    const double from = vertical_ ? line.y : line.x, room = vertical_ ? line.height : line.width;
    for (std::uint32_t i = 0; i <= line.chars; ++i)
      out.push_back(from + room * i / std::max<std::uint32_t>(1, line.chars));
    return out;
  }
  const std::string_view text = std::string_view(text_).substr(line.startByte, line.bytes);
  const TextStyle style{line.size, line.bold};
  const double spacing = line.spacing / 100.0;
  out.reserve(line.chars + 1);
  if (vertical_) {
    double y = line.y;
    for (std::size_t i = 0; i < text.size();) {
      const auto step = platform::DecodeUtf8(text, i);
      out.push_back(y);
      y += (IsCjk(step.codePoint) ? line.size : ts.Width(text.substr(i, step.length), style)) + spacing;
      i += step.length;
    }
    out.push_back(y);
    return out;
  }
  const auto glyphs = ts.Glyphs(text, style);
  const double natural = ts.Width(text, style);
  std::size_t blanks = 0;
  for (char c : text) blanks += c == ' ';
  const bool justified = line.align == lxb::SetLine::kJustify && !line.last && !line.mono;
  const double stretch = justified && blanks && natural < line.width ? (line.width - natural) / blanks : 0;
  // Where the text starts: a centred or end-aligned line is pushed in by what it leaves;
  // a right-to-left line ends at the right edge, its first character rightmost.
  const double left = justified ? 0 : std::max(0.0, line.width - natural);
  const double pushed = line.align == lxb::SetLine::kCenter ? left / 2 : line.align == lxb::SetLine::kEnd ? left : 0;
  const double from = line.rtl
                          ? line.x + line.width - pushed - (justified ? std::max<double>(natural, line.width) : natural)
                          : line.x + pushed;
  std::size_t before = 0;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const double x = line.rtl ? glyphs[i].x1 : glyphs[i].x0;
    out.push_back(from + x + static_cast<double>(i) * spacing + static_cast<double>(before) * stretch);
    if (text[glyphs[i].offset] == ' ') ++before;
  }
  out.push_back(line.rtl ? from
                         : from + natural + static_cast<double>(glyphs.size()) * spacing +
                               static_cast<double>(before) * stretch);
  return out;
}

double LayoutMap::LineEnd(Typesetter& ts, const Line& line) const { return Starts(ts, line).back(); }

std::uint64_t LayoutMap::OffsetAt(Typesetter& ts, std::uint32_t page, double x, double y) const {
  if (page < 2 || page - 2 >= pageLines_.size() || !pageLines_[page - 2]) return PageStart(page);
  const std::size_t first = firstLine_[page - 2], count = pageLines_[page - 2];
  // The line (column) across the point, else the nearest.
  const Line* best = nullptr;
  double distance = 1e18;
  for (std::size_t i = first; i < first + count; ++i) {
    const Line& l = lines_[i];
    const double lo = vertical_ ? l.x : l.y, hi = lo + (vertical_ ? l.width : l.height), at = vertical_ ? x : y;
    const double d = at < lo ? lo - at : at >= hi ? at - hi + 0.5 : 0;
    if (d < distance) {
      distance = d;
      best = &l;
    }
  }
  const auto starts = Starts(ts, *best);
  // A place read back from its percentages lands a hair off the cell's edge: it counts
  // as inside the cell it starts.
  const double along = (vertical_ ? y : x) + (!vertical_ && best->rtl ? -0.01 : 0.01);
  // The character whose cell holds the point, else the nearest cell.
  std::size_t chosen = 0;
  double nearest = 1e18;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    const double a = std::min(starts[i], starts[i + 1]), b = std::max(starts[i], starts[i + 1]);
    const double d = along < a ? a - along : along >= b ? along - b + 0.5 : 0;
    if (d < nearest) {
      nearest = d;
      chosen = i;
    }
  }
  return best->startChar + chosen;
}

LayoutMap::Place LayoutMap::PlaceOf(Typesetter& ts, std::uint64_t offset) const {
  Place place;
  if (lines_.empty()) {
    place.page = PageTotal();
    return place;
  }
  auto it = std::upper_bound(lines_.begin(), lines_.end(), offset,
                             [](std::uint64_t o, const Line& l) { return o < l.startChar; });
  const Line& line = it == lines_.begin() ? lines_.front() : *std::prev(it);
  const auto starts = Starts(ts, line);
  const std::size_t i = std::min<std::uint64_t>(offset - std::min(offset, line.startChar), starts.size() - 1);
  place.page = line.page;
  place.line = &line;
  place.x = vertical_ ? line.x : starts[i];
  place.y = vertical_ ? starts[i] : line.y;
  return place;
}

// ---- the entry ----

namespace {

// The entry with the document already packed (a layout again keeps the bytes it read).
lxb::WriterEntry EntryWith(const lxb::TextSize& size, const ReflowBookInfo& info, std::string_view packedDocument,
                           const std::vector<lxb::BookPage>& pages) {
  std::string out = lxb::ReflowHeader(size);
  out += static_cast<char>(info.vertical ? 1 : 0);
  for (const std::string* t :
       {&info.fontFamily, &info.title, &info.author, &info.publisher, &info.year, &info.coverPicture})
    PutText(out, *t);
  PutVarint(out, info.toc.size());
  for (const auto& item : info.toc) {
    PutVarint(out, static_cast<std::uint64_t>(std::max(0, item.level)));
    PutVarint(out, item.mark);
    PutText(out, item.title);
  }
  out += packedDocument;
  // The map is made anew at every change of size: packed quickly.
  PutPacked(out, LayoutMap::Of(pages, info.vertical).Encode(), 1);
  return {lxb::kReflowEntry, std::move(out)};
}

}  // namespace

lxb::WriterEntry ReflowEntry(const lxb::TextSize& size, const ReflowBookInfo& info, const std::string& document,
                             const std::vector<lxb::BookPage>& pages) {
  std::string packed;
  PutPacked(packed, document, 6);
  return EntryWith(size, info, packed, pages);
}

namespace {

constexpr double kPage[2] = {lxb::kPageWidth, lxb::kPageHeight};

// The mark at its new place, from its anchor.
void Place(const LayoutMap& map, Typesetter& ts, lxb::MarkPlace& mark) {
  using K = lxb::MarkPlace;
  switch (mark.kind) {
    case K::kLabel:
    case K::kCurPage:
      mark.page = map.PageOf(mark.offset);
      return;
    case K::kSearch:
      mark.page = map.PageOf(mark.offset);
      mark.x = static_cast<double>(mark.offset - std::min(mark.offset, map.PageStart(mark.page)));
      return;
    case K::kRemark:
    case K::kLine: {
      const auto at = map.PlaceOf(ts, mark.offset);
      mark.page = at.page;
      if (!at.line) return;
      mark.x = at.x / kPage[0] * 100;
      if (mark.kind == K::kRemark) {
        mark.y = at.y / kPage[1] * 100;
        return;
      }
      // The stroke under the words, from the first to the last of them on its line.
      const auto after = map.PlaceOf(ts, mark.offset + std::max<std::uint64_t>(mark.length, 1));
      const double right = after.line == at.line ? after.x : map.LineEnd(ts, *at.line);
      mark.y = (at.y + at.line->height * 0.8) / kPage[1] * 100;
      mark.width = std::abs(right - at.x) / kPage[0] * 100;
      mark.x = std::min(right, at.x) / kPage[0] * 100;
      return;
    }
  }
}

// The mark's words in the layout it was set on.
void Anchor(const LayoutMap& map, Typesetter& ts, lxb::MarkPlace& mark) {
  using K = lxb::MarkPlace;
  const double x = mark.x / 100 * kPage[0], y = mark.y / 100 * kPage[1];
  switch (mark.kind) {
    case K::kLabel:
    case K::kCurPage:
      mark.offset = map.PageStart(mark.page);
      mark.length = 0;
      break;
    case K::kSearch:
      mark.offset = std::min(map.Characters(), map.PageStart(mark.page) + static_cast<std::uint64_t>(mark.x));
      mark.length = 0;
      break;
    case K::kRemark:
      mark.offset = map.OffsetAt(ts, mark.page, x, y);
      mark.length = 0;
      break;
    case K::kLine: {
      const std::uint64_t a = map.OffsetAt(ts, mark.page, x, y);
      const std::uint64_t b = map.OffsetAt(ts, mark.page, x + std::max(0.0, mark.width / 100 * kPage[0]) - 0.5, y);
      mark.offset = std::min(a, b);
      mark.length = (std::max(a, b) - mark.offset) + 1;
      break;
    }
  }
  mark.anchored = true;
}

}  // namespace

lxb::ReflowResult ReflowBook(const lxb::ReflowRequest& request, const std::function<bool(double done)>& going) {
  lxb::ReflowResult result;
  result.result = -1;
  namespace fs = std::filesystem;
  Entry entry;
  {
    auto container = lxb::LxbContainer::Open(std::make_unique<lxb::BookSource>(request.bookPath));
    lxb::LxbEntry* stored = nullptr;
    if (!container || container->ReadHeaderAndTable() != 0 || container->LoadEntry(lxb::kReflowEntry, &stored) != 0 ||
        !ParseEntry(stored->data, entry))
      return result;
  }
  LayoutMap old;
  if (request.marksIn && !(lxb::ClampTextSize(*request.marksIn) == entry.size)) {
    PageBuilder before;
    if (!before.LoadDocument(entry.document)) return result;
    before.SetGeometry(lxb::GeometryOf(*request.marksIn));
    const auto pages = before.Finish(going);
    if (pages.empty()) return result;
    old = LayoutMap::Of(pages, before.BookLook().vertical);
  } else if (!old.Decode(entry.map, entry.info.vertical)) {
    return result;
  }

  PageBuilder builder;
  if (!builder.LoadDocument(entry.document)) return result;
  const lxb::TextSize size = lxb::ClampTextSize(request.size);
  builder.SetGeometry(lxb::GeometryOf(size));
  std::vector<lxb::BookPage> pages = builder.Finish(going);
  if (pages.empty()) return result;
  const Look& look = builder.BookLook();
  LayoutMap now = LayoutMap::Of(pages, look.vertical);
  // The old map reads its places in the same text; when its text came out otherwise
  // (a table set as lines at one size, in columns at the other) it reads them evenly.
  (void)old.SetText(now.Text());

  Typesetter ts(look.fontFamily);
  result.marks = request.marks;
  for (auto& mark : result.marks) {
    if (!mark.anchored) Anchor(old, ts, mark);
    mark.offset = std::min(mark.offset, now.Characters());
    Place(now, ts, mark);
  }

  lxb::PagedBookSpec spec;
  spec.resid = fs::path(request.bookPath).stem().string();
  spec.title = entry.info.title;
  spec.author = entry.info.author;
  spec.publisher = entry.info.publisher;
  spec.year = entry.info.year;
  spec.fontFamily = look.fontFamily;
  spec.coverPicture = entry.info.coverPicture;
  spec.vertical = look.vertical;
  spec.rightToLeft = look.rightToLeft;
  spec.indent = look.indent;
  spec.geometry = builder.Geometry();
  for (const auto& item : entry.info.toc) {
    if (item.mark >= builder.MarkPages().size()) continue;
    spec.toc.push_back({item.level, builder.MarkPages()[item.mark] + 2, item.title});
  }
  ReflowBookInfo info = entry.info;
  info.fontFamily = look.fontFamily;
  spec.pages = std::move(pages);
  spec.extraEntries.push_back(EntryWith(size, info, entry.packedDocument, spec.pages));
  const std::string bytes = lxb::BuildPagedBook(spec);
  if (going && !going(1.0)) return result;

  // The new file is renamed over the old one: a reader of the book sees the one or the
  // other, never a part. swfbook.xml follows; until it has, its contents point at the
  // old pages.
  if (!lxb::WriteFileAtomically(request.bookPath, bytes)) return result;
  const std::string folder = fs::path(request.bookPath).parent_path().string();
  lxb::BookInfo described;
  if (lxb::ReadBookInfo(folder + "/", described) == 0) {
    described.pagenum = lxb::PageTotal(spec);
    described.bytes = static_cast<std::int32_t>(std::min<std::uint64_t>(bytes.size(), 0x7FFFFFFF));
    described.toc = spec.toc;
    (void)lxb::WriteFileAtomically((fs::path(folder) / lxb::kBookInfoFile).string(), lxb::BuildBookInfoXml(described));
  }
  result.pageTotal = lxb::PageTotal(spec);
  result.result = 0;
  return result;
}

int PlaceMarks(const std::string& bookPath, const lxb::TextSize& layout, std::vector<lxb::MarkPlace>& marks) {
  Entry entry;
  {
    auto container = lxb::LxbContainer::Open(std::make_unique<lxb::BookSource>(bookPath));
    lxb::LxbEntry* stored = nullptr;
    if (!container || container->ReadHeaderAndTable() != 0 || container->LoadEntry(lxb::kReflowEntry, &stored) != 0 ||
        !ParseEntry(stored->data, entry))
      return -1;
  }
  const lxb::TextSize size = lxb::ClampTextSize(layout);
  // Pages alone come from the stored map; a place within a page needs the text, which
  // only a setting of the document gives.
  const bool pagesOnly = std::all_of(marks.begin(), marks.end(), [](const lxb::MarkPlace& m) {
    return m.kind == lxb::MarkPlace::kLabel || m.kind == lxb::MarkPlace::kCurPage;
  });
  LayoutMap map;
  std::string fontFamily = entry.info.fontFamily;
  if (pagesOnly && size == entry.size) {
    if (!map.Decode(entry.map, entry.info.vertical)) return -1;
  } else {
    PageBuilder builder;
    if (!builder.LoadDocument(entry.document)) return -1;
    builder.SetGeometry(lxb::GeometryOf(size));
    const auto pages = builder.Finish({});
    if (pages.empty()) return -1;
    map = LayoutMap::Of(pages, builder.BookLook().vertical);
    fontFamily = builder.BookLook().fontFamily;
  }
  Typesetter ts(fontFamily);
  for (auto& mark : marks) {
    if (mark.anchored) {
      mark.offset = std::min(mark.offset, map.Characters());
      Place(map, ts, mark);
    } else {
      Anchor(map, ts, mark);
    }
  }
  return 0;
}

}  // namespace convert

#include "convert/Reflow.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "bookfile/BookInfo.h"
#include "bookfile/lxb/LxbContainer.h"
#include "bookfile/lxb/PagedBook.h"
#include "convert/OwnFile.h"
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

// A picture of the document: where the book's pages draw it (`drawn` the count of
// pictures drawn before it in the blocks, front to back, plus one, and the checksum of
// its data address), or its data address when no page draws it.
struct PictureRef {
  std::uint64_t drawn = 0;
  std::uint32_t check = 0;
  std::string address;
};

struct Entry {
  int version = lxb::kReflowVersion;
  lxb::TextSize size;
  ReflowBookInfo info;  // coverPicture: in version 2 the cover's number among the pictures
  std::vector<PictureRef> refs;
  std::vector<std::string> pictures;  // the data addresses, once read from the pages
  std::string document;               // version 2: its pictures by number
  std::string packedDocument;         // as stored, for the next entry
  std::string map;
};

std::uint32_t Checksum(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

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
  out.version = static_cast<unsigned char>(bytes[4]);
  for (std::uint64_t i = 0; i < toc; ++i) {
    ReflowBookInfo::Toc item;
    std::uint64_t mark = 0;
    if (!in.Int(item.level, 16) || !in.Varint(mark) || !in.Text(item.title)) return false;
    item.mark = static_cast<std::size_t>(mark);
    out.info.toc.push_back(std::move(item));
  }
  if (out.version >= 2) {
    std::uint64_t count = 0;
    if (!in.Count(count, 1)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      PictureRef ref;
      if (!in.Varint(ref.drawn)) return false;
      if (ref.drawn == 0) {
        if (!in.Text(ref.address)) return false;
      } else {
        unsigned char b[4];
        for (auto& c : b)
          if (!in.Byte(c)) return false;
        ref.check = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
      }
      out.refs.push_back(std::move(ref));
    }
    const std::string& cover = out.info.coverPicture;
    if (!cover.empty() && (cover.size() > 9 || cover.find_first_not_of("0123456789") != std::string::npos ||
                           std::stoull(cover) >= out.refs.size()))
      return false;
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

namespace {

// A map's line as its nine numbers, in the stored order.
std::array<std::int64_t, 9> FieldsOf(const LayoutMap::Line& l) {
  const int flags = (l.bold ? 1 : 0) | (l.rtl ? 2 : 0) | (l.last ? 4 : 0) | (l.align << 3) | (l.mono ? 32 : 0);
  return {l.bytes,
          l.chars,
          std::max(0, l.x),
          std::max(0, l.y),
          std::max(0, l.width),
          std::max(0, l.height),
          std::max(0, l.size),
          flags,
          std::max(0, l.spacing)};
}

}  // namespace

// Each line's numbers as their difference from the line before's (zigzag-coded): the
// lines of a page differ in y alone, which packs to next to nothing.
std::string LayoutMap::Encode() const {
  std::string out;
  PutVarint(out, pageLines_.size());
  for (std::uint32_t n : pageLines_) PutVarint(out, n);
  std::array<std::int64_t, 9> before{};
  for (const Line& l : lines_) {
    const auto fields = FieldsOf(l);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const std::int64_t d = fields[k] - before[k];
      PutVarint(out, (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63));
    }
    before = fields;
  }
  return out;
}

bool LayoutMap::Decode(std::string_view bytes, bool vertical, bool differences) {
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
  // A line takes at least nine bytes.
  if (total > bytes.size() / 9) return false;
  static constexpr std::int64_t kMax[9] = {0x7FFFFFFF, 0x7FFFFFFF, 10000, 10000, 10000, 10000, 1000, 255, 100000};
  std::vector<Line> lines;
  lines.reserve(total);
  std::array<std::int64_t, 9> f{};
  for (std::uint64_t i = 0; i < total; ++i) {
    for (std::size_t k = 0; k < f.size(); ++k) {
      std::uint64_t v = 0;
      if (k == 7 && !differences) {
        unsigned char b = 0;
        if (!in.Byte(b)) return false;
        v = b;
      } else if (!in.Varint(v)) {
        return false;
      }
      if (differences) {
        const std::int64_t d = static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
        if (d < -kMax[k] || d > kMax[k]) return false;
        f[k] += d;
      } else {
        f[k] = static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1ull << 40));
      }
      if (f[k] < 0 || f[k] > kMax[k]) return false;
    }
    if (f[1] > f[0]) return false;
    Line l;
    l.bytes = static_cast<std::uint32_t>(f[0]);
    l.chars = static_cast<std::uint32_t>(f[1]);
    l.x = static_cast<int>(f[2]);
    l.y = static_cast<int>(f[3]);
    l.width = static_cast<int>(f[4]);
    l.height = static_cast<int>(f[5]);
    l.size = static_cast<int>(f[6]);
    const auto flags = static_cast<unsigned char>(f[7]);
    l.spacing = static_cast<int>(f[8]);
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
  // Whether the character at byte `at` gets the letter spacing: a Latin run of a spread
  // line keeps its natural width.
  const auto unspaced = spacing > 0 ? lxb::UnspacedRuns(text) : std::vector<std::pair<std::size_t, std::size_t>>{};
  auto spaced = [&](std::size_t at) {
    return std::none_of(unspaced.begin(), unspaced.end(),
                        [at](const auto& r) { return r.first <= at && at < r.second; });
  };
  out.reserve(line.chars + 1);
  if (vertical_) {
    double y = line.y;
    for (std::size_t i = 0; i < text.size();) {
      const auto step = platform::DecodeUtf8(text, i);
      out.push_back(y);
      y += (lxb::IsCjk(step.codePoint) ? line.size : ts.Width(text.substr(i, step.length), style)) +
           (spaced(i) ? spacing : 0);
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
  // A line spread by letter spacing keeps its blanks as they are.
  const double stretch =
      justified && blanks && spacing == 0 && natural < line.width ? (line.width - natural) / blanks : 0;
  // Where the text starts: a centred or end-aligned line is pushed in by what it leaves;
  // a right-to-left line ends at the right edge, its first character rightmost.
  const double left = justified ? 0 : std::max(0.0, line.width - natural);
  const double pushed = line.align == lxb::SetLine::kCenter ? left / 2 : line.align == lxb::SetLine::kEnd ? left : 0;
  const double from = line.rtl
                          ? line.x + line.width - pushed - (justified ? std::max<double>(natural, line.width) : natural)
                          : line.x + pushed;
  std::size_t before = 0, spacedBefore = 0;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const double x = line.rtl ? glyphs[i].x1 : glyphs[i].x0;
    out.push_back(from + x + static_cast<double>(spacedBefore) * spacing + static_cast<double>(before) * stretch);
    if (text[glyphs[i].offset] == ' ') ++before;
    spacedBefore += spaced(glyphs[i].offset);
  }
  out.push_back(line.rtl ? from
                         : from + natural + static_cast<double>(spacedBefore) * spacing +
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

// The pictures the blocks of a book made of `pages` draw, front to back: the cover's,
// then each page's (as lxb::BuildPagedBook writes them). `held` keeps the layouts of
// the author's pages the views point into.
std::vector<std::string_view> DrawnPictures(const std::string& cover, const std::vector<lxb::BookPage>& pages,
                                            std::vector<lxb::PageLayout>& held) {
  std::vector<std::string_view> out;
  if (!cover.empty()) out.push_back(cover);
  held.reserve(pages.size());
  for (const auto& page : pages) {
    if (page.set) {
      for (const auto& picture : page.set->pictures) out.push_back(picture.src);
    } else if (page.html.find("data:") != std::string::npos) {
      held.push_back(lxb::LayoutPage(page));
      for (const auto& picture : held.back().pictures) out.push_back(picture.src);
    }
  }
  return out;
}

// The pictures drawn in the blocks of the book at `path`, up to the `count`th, as the
// reader's pages hold them; fewer when the book draws fewer.
std::vector<std::string> ReadDrawnPictures(const std::string& path, std::uint64_t count) {
  std::vector<std::string> out;
  lxb::PagedBook book;
  if (count == 0 || lxb::OpenPagedBook(path, book) != 0) return out;
  std::string block;
  for (std::size_t b = 0; b < book.pageIndex.blocks.size() && out.size() < count; ++b) {
    if (lxb::GetBlock(book.pageIndex, path, static_cast<int>(b), block) != 0) return out;
    // Text on a page has its '<' escaped: a tag of the writer's own starts here.
    static constexpr std::string_view kImg = "<img class=\"lxb-";
    static constexpr std::string_view kSrc = "src=\"";
    for (std::size_t at = block.find(kImg); at != std::string::npos && out.size() < count;
         at = block.find(kImg, at + 1)) {
      const std::size_t tagEnd = block.find('>', at);
      const std::size_t src = block.find(kSrc, at);
      if (src == std::string::npos || src > tagEnd) continue;
      const std::size_t from = src + kSrc.size(), to = block.find('"', from);
      if (to == std::string::npos) break;
      out.emplace_back(block, from, to - from);
    }
  }
  return out;
}

// The data addresses of a version 2 entry's pictures, from the book's pages; false when
// a page no longer holds the picture the entry says it does.
bool ReadPictures(const std::string& path, Entry& entry) {
  std::uint64_t last = 0;
  for (const auto& ref : entry.refs) last = std::max(last, ref.drawn);
  const auto drawn = ReadDrawnPictures(path, last);
  entry.pictures.clear();
  for (auto& ref : entry.refs) {
    if (ref.drawn == 0) {
      entry.pictures.push_back(ref.address);
      continue;
    }
    if (ref.drawn > drawn.size() || Checksum(drawn[ref.drawn - 1]) != ref.check) return false;
    entry.pictures.push_back(drawn[ref.drawn - 1]);
  }
  if (!entry.info.coverPicture.empty()) entry.info.coverPicture = entry.pictures[std::stoull(entry.info.coverPicture)];
  return true;
}

// The entry with the document already packed, its pictures by number in `pictures`
// (a layout again keeps the bytes it read).
lxb::WriterEntry EntryWith(const lxb::TextSize& size, const ReflowBookInfo& info, std::string_view packedDocument,
                           std::vector<std::string> pictures, const std::vector<lxb::BookPage>& pages) {
  std::string out = lxb::ReflowHeader(size);
  out += static_cast<char>(info.vertical ? 1 : 0);
  // The cover is one of the pictures.
  std::string cover;
  if (!info.coverPicture.empty()) {
    auto it = std::find(pictures.begin(), pictures.end(), info.coverPicture);
    cover = std::to_string(it - pictures.begin());
    if (it == pictures.end()) pictures.push_back(info.coverPicture);
  }
  const std::string& coverNumber = cover;
  for (const std::string* t : {&info.fontFamily, &info.title, &info.author, &info.publisher, &info.year, &coverNumber})
    PutText(out, *t);
  PutVarint(out, info.toc.size());
  for (const auto& item : info.toc) {
    PutVarint(out, static_cast<std::uint64_t>(std::max(0, item.level)));
    PutVarint(out, item.mark);
    PutText(out, item.title);
  }
  // Each picture where the pages draw it first; one no page draws (a table's, or one
  // set aside) is kept here.
  std::unordered_map<std::string_view, std::uint64_t> drawn;
  std::vector<lxb::PageLayout> held;
  const auto onPages = DrawnPictures(info.coverPicture, pages, held);
  for (std::size_t i = 0; i < onPages.size(); ++i) drawn.try_emplace(onPages[i], i + 1);
  PutVarint(out, pictures.size());
  for (const auto& address : pictures) {
    const auto it = drawn.find(address);
    if (it == drawn.end()) {
      PutVarint(out, 0);
      PutText(out, address);
      continue;
    }
    PutVarint(out, it->second);
    const std::uint32_t check = Checksum(address);
    for (int k = 0; k < 4; ++k) out += static_cast<char>((check >> (8 * k)) & 0xFF);
  }
  out += packedDocument;
  // The map is made anew at every change of size; its differences pack small and fast.
  PutPacked(out, LayoutMap::Of(pages, info.vertical).Encode(), 6);
  return {lxb::kReflowEntry, std::move(out)};
}

}  // namespace

lxb::WriterEntry ReflowEntry(const lxb::TextSize& size, const ReflowBookInfo& info, const std::string& document,
                             const std::vector<lxb::BookPage>& pages) {
  // The pictures come out of the document: the pages hold them already.
  PageBuilder builder;
  std::vector<std::string> pictures;
  std::string packed;
  if (builder.LoadDocument(document)) {
    pictures = builder.TakePictures();
    PutPacked(packed, builder.Document(), 6);
  } else {
    PutPacked(packed, document, 6);
  }
  return EntryWith(size, info, packed, std::move(pictures), pages);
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
  if (entry.version >= 2 && !ReadPictures(request.bookPath, entry)) return result;
  LayoutMap old;
  if (request.marksIn && !(lxb::ClampTextSize(*request.marksIn) == entry.size)) {
    PageBuilder before;
    if (!before.LoadDocument(entry.document)) return result;
    before.SetGeometry(lxb::GeometryOf(*request.marksIn));
    const auto pages = before.Finish(going);
    if (pages.empty()) return result;
    old = LayoutMap::Of(pages, before.BookLook().vertical);
  } else if (!old.Decode(entry.map, entry.info.vertical, entry.version >= 2)) {
    return result;
  }

  PageBuilder builder;
  if (!builder.LoadDocument(entry.document)) return result;
  if (entry.version >= 2 && !builder.GivePictures(entry.pictures)) return result;
  // A book of the first form keeps its pictures in its document; the new entry keeps
  // them once, where the pages draw them.
  if (entry.version < 2) {
    PageBuilder taken;
    if (!taken.LoadDocument(entry.document)) return result;
    entry.pictures = taken.TakePictures();
    entry.packedDocument.clear();
    PutPacked(entry.packedDocument, taken.Document(), 6);
  }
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
  spec.pagesPerBlock = kConvertedPagesPerBlock;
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
  spec.extraEntries.push_back(EntryWith(size, info, entry.packedDocument, entry.pictures, spec.pages));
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
    if (!map.Decode(entry.map, entry.info.vertical, entry.version >= 2)) return -1;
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

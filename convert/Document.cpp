// The page builder's document in a compact form: what a converted book keeps to be laid
// out again at another text size without reading its source file again.
//
//   "LXDOC2"             magic
//   byte                 bit 0 vertical, bit 1 right to left
//   varint × 3           characters, pictures, marks
//   varint               items, then per item:
//     byte               kind (PageBuilder::Item::Kind)
//     text               text (UTF-8; a picture's data address, or in a book's
//                        reflow entry its number there: PageBuilder::TakePictures)
//     varint             mark number (kMark items)
//     varint             styled stretches, each: varint start, varint length, byte style
//     shape              byte alignment, byte 1 and a signed indent or byte 0 (unset),
//                        signed start, signed end, text marker, byte monospace
//     varint             links, each: varint start, varint length, signed link number
//     signed × 2         a picture's width and height
//     varint             table rows, each: varint cells, each: text, byte header
//   varint               link targets (by link number), each a text
//   varint               anchors, each: text name, varint mark
//
// Varints and texts as convert/Varint.h; signed numbers zigzag-coded into varints.
#include <cstdint>
#include <unordered_map>

#include "convert/Pages.h"
#include "convert/Varint.h"
#include "platform/Utf.h"

namespace convert {

namespace {

constexpr std::string_view kMagic = "LXDOC2";

void PutSigned(std::string& out, std::int64_t v) {
  PutVarint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

bool TakeSigned(Cursor& in, int& out) {
  std::uint64_t v = 0;
  if (!in.Varint(v)) return false;
  const std::int64_t n = static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  if (n < -1000000 || n > 1000000) return false;
  out = static_cast<int>(n);
  return true;
}

bool WellFormed(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = platform::DecodeUtf8(text, i);
    if (!step.wellFormed) return false;
    i += step.length;
  }
  return true;
}

}  // namespace

std::string PageBuilder::Document() {
  // The lines of a text wrapped by hand are joined once, here or in Finish: the
  // document holds the paragraphs as they are set.
  Unwrap();
  std::string out(kMagic);
  out += static_cast<char>((vertical_ ? 1 : 0) | (rightToLeft_ ? 2 : 0));
  PutVarint(out, characters_);
  PutVarint(out, pictures_);
  PutVarint(out, marks_);
  PutVarint(out, items_.size());
  for (const auto& item : items_) {
    out += static_cast<char>(item.kind);
    PutText(out, item.text);
    PutVarint(out, item.mark);
    PutVarint(out, item.styles.size());
    for (const auto& s : item.styles) {
      PutVarint(out, s.start);
      PutVarint(out, s.length);
      out += static_cast<char>(s.style);
    }
    out += static_cast<char>(item.shape.align);
    out += static_cast<char>(item.shape.indent ? 1 : 0);
    if (item.shape.indent) PutSigned(out, *item.shape.indent);
    PutSigned(out, item.shape.start);
    PutSigned(out, item.shape.end);
    PutText(out, item.shape.marker);
    out += static_cast<char>(item.shape.mono ? 1 : 0);
    PutVarint(out, item.links.size());
    for (const auto& l : item.links) {
      PutVarint(out, l.start);
      PutVarint(out, l.length);
      PutSigned(out, l.page);
    }
    PutSigned(out, item.width);
    PutSigned(out, item.height);
    PutVarint(out, item.rows.size());
    for (const auto& row : item.rows) {
      PutVarint(out, row.size());
      for (const auto& cell : row) {
        PutText(out, cell.text);
        out += static_cast<char>(cell.header ? 1 : 0);
      }
    }
  }
  PutVarint(out, links_.size());
  for (const auto& target : links_) PutText(out, target);
  PutVarint(out, anchors_.size());
  for (const auto& [name, mark] : anchors_) {
    PutText(out, name);
    PutVarint(out, mark);
  }
  return out;
}

bool PageBuilder::LoadDocument(std::string_view bytes) {
  items_.clear();
  links_.clear();
  anchors_.clear();
  characters_ = pictures_ = marks_ = 0;
  if (bytes.substr(0, kMagic.size()) != kMagic) return false;
  Cursor in(bytes.substr(kMagic.size()));
  unsigned char flags = 0;
  std::uint64_t characters = 0, pictures = 0, marks = 0, count = 0;
  // An item takes at least fourteen bytes.
  if (!in.Byte(flags) || !in.Varint(characters) || !in.Varint(pictures) || !in.Varint(marks) || !in.Count(count, 14))
    return false;
  std::vector<Item> items;
  items.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char kind = 0, byte = 0;
    Item item{Item::kBlank, {}, 0, {}};
    std::uint64_t mark = 0, n = 0;
    if (!in.Byte(kind) || kind > Item::kGap || !in.Text(item.text) || !in.Varint(mark) || !in.Count(n, 3)) return false;
    item.kind = static_cast<Item::Kind>(kind);
    // Text the typesetter is handed is well-formed, as the builder makes it.
    if (!WellFormed(item.text)) return false;
    if (item.kind == Item::kMark && mark >= marks) return false;
    item.mark = static_cast<std::size_t>(mark);
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t start = 0, length = 0;
      unsigned char style = 0;
      if (!in.Varint(start) || !in.Varint(length) || !in.Byte(style)) return false;
      if (start > item.text.size() || length > item.text.size() - start) return false;
      item.styles.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(length), style});
    }
    if (!in.Byte(byte) || byte > lxb::SetLine::kEnd) return false;
    item.shape.align = static_cast<lxb::SetLine::Align>(byte);
    if (!in.Byte(byte) || byte > 1) return false;
    if (byte) {
      int indent = 0;
      if (!TakeSigned(in, indent)) return false;
      item.shape.indent = indent;
    }
    if (!TakeSigned(in, item.shape.start) || !TakeSigned(in, item.shape.end) || !in.Text(item.shape.marker) ||
        !WellFormed(item.shape.marker) || !in.Byte(byte) || byte > 1)
      return false;
    item.shape.mono = byte;
    if (!in.Count(n, 3)) return false;
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t start = 0, length = 0;
      lxb::LinkSpan link;
      if (!in.Varint(start) || !in.Varint(length) || !TakeSigned(in, link.page)) return false;
      if (start > item.text.size() || length > item.text.size() - start) return false;
      link.start = static_cast<std::size_t>(start);
      link.length = static_cast<std::size_t>(length);
      item.links.push_back(link);
    }
    if (!TakeSigned(in, item.width) || !TakeSigned(in, item.height) || !in.Count(n, 1)) return false;
    for (std::uint64_t r = 0; r < n; ++r) {
      std::uint64_t cells = 0;
      if (!in.Count(cells, 2)) return false;
      item.rows.emplace_back();
      for (std::uint64_t c = 0; c < cells; ++c) {
        TableCell cell;
        if (!in.Text(cell.text) || !WellFormed(cell.text) || !in.Byte(byte) || byte > 1) return false;
        cell.header = byte;
        item.rows.back().push_back(std::move(cell));
      }
    }
    items.push_back(std::move(item));
  }
  std::vector<std::string> links;
  std::map<std::string, std::size_t> anchors;
  if (!in.Count(count, 1)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string target;
    if (!in.Text(target)) return false;
    links.push_back(std::move(target));
  }
  if (!in.Count(count, 2)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name;
    std::uint64_t mark = 0;
    if (!in.Text(name) || !in.Varint(mark) || mark >= marks) return false;
    anchors[name] = static_cast<std::size_t>(mark);
  }
  if (!in.Done()) return false;
  items_ = std::move(items);
  links_ = std::move(links);
  anchors_ = std::move(anchors);
  vertical_ = flags & 1;
  rightToLeft_ = flags & 2;
  characters_ = static_cast<std::size_t>(characters);
  pictures_ = static_cast<std::size_t>(pictures);
  marks_ = static_cast<std::size_t>(marks);
  return true;
}

std::vector<std::string> PageBuilder::TakePictures() {
  std::vector<std::string> pictures;
  std::unordered_map<std::string, std::size_t> numbers;
  for (auto& item : items_) {
    if (item.kind != Item::kPicture && item.kind != Item::kFigure) continue;
    const auto [it, added] = numbers.try_emplace(item.text, pictures.size());
    if (added) pictures.push_back(item.text);
    item.text = std::to_string(it->second);
  }
  return pictures;
}

bool PageBuilder::GivePictures(const std::vector<std::string>& pictures) {
  std::vector<std::size_t> numbers;
  for (const auto& item : items_) {
    if (item.kind != Item::kPicture && item.kind != Item::kFigure) continue;
    std::size_t n = 0;
    if (item.text.empty() || item.text.size() > 9) return false;
    for (char c : item.text) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n >= pictures.size()) return false;
    numbers.push_back(n);
  }
  std::size_t at = 0;
  for (auto& item : items_)
    if (item.kind == Item::kPicture || item.kind == Item::kFigure) item.text = pictures[numbers[at++]];
  return true;
}

}  // namespace convert

// The page builder's document in a compact form: what a converted book keeps to be laid
// out again at another text size without reading its source file again.
//
//   "LXDOC1"             magic
//   byte                 bit 0 vertical, bit 1 right to left
//   varint × 3           characters, pictures, marks
//   varint               items, then per item:
//     byte               kind (PageBuilder::Item::Kind)
//     varint + bytes     text (UTF-8; a picture page's HTML)
//     varint             mark number (kMark items)
//     varint             styled stretches, each: varint start, varint length, byte style
//
// Varints as convert/Varint.h.
#include <cstdint>

#include "convert/Pages.h"
#include "convert/Varint.h"

namespace convert {

namespace {

constexpr std::string_view kMagic = "LXDOC1";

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
    PutVarint(out, item.text.size());
    out += item.text;
    PutVarint(out, item.mark);
    PutVarint(out, item.styles.size());
    for (const auto& s : item.styles) {
      PutVarint(out, s.start);
      PutVarint(out, s.length);
      out += static_cast<char>(s.style);
    }
  }
  return out;
}

bool PageBuilder::LoadDocument(std::string_view bytes) {
  items_.clear();
  characters_ = pictures_ = marks_ = 0;
  if (bytes.substr(0, kMagic.size()) != kMagic) return false;
  Cursor in(bytes.substr(kMagic.size()));
  unsigned char flags = 0;
  std::uint64_t characters = 0, pictures = 0, marks = 0, count = 0;
  // An item takes at least four bytes.
  if (!in.Byte(flags) || !in.Varint(characters) || !in.Varint(pictures) || !in.Varint(marks) || !in.Count(count, 4))
    return false;
  std::vector<Item> items;
  items.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char kind = 0;
    Item item{Item::kBlank, {}, 0, {}};
    std::uint64_t mark = 0, spans = 0;
    if (!in.Byte(kind) || kind > Item::kMark || !in.Text(item.text) || !in.Varint(mark) || !in.Count(spans, 3))
      return false;
    item.kind = static_cast<Item::Kind>(kind);
    // Text the typesetter is handed is well-formed and clean, as the builder makes it.
    if (item.kind != Item::kPicture && CleanText(item.text) != item.text) return false;
    if (item.kind == Item::kMark && mark >= marks) return false;
    item.mark = static_cast<std::size_t>(mark);
    for (std::uint64_t k = 0; k < spans; ++k) {
      std::uint64_t start = 0, length = 0;
      unsigned char style = 0;
      if (!in.Varint(start) || !in.Varint(length) || !in.Byte(style)) return false;
      if (start > item.text.size() || length > item.text.size() - start) return false;
      item.styles.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(length), style});
    }
    items.push_back(std::move(item));
  }
  if (!in.Done()) return false;
  items_ = std::move(items);
  vertical_ = flags & 1;
  rightToLeft_ = flags & 2;
  characters_ = static_cast<std::size_t>(characters);
  pictures_ = static_cast<std::size_t>(pictures);
  marks_ = static_cast<std::size_t>(marks);
  return true;
}

}  // namespace convert

#include "bookfile/lxb/Reflow.h"

#include <algorithm>
#include <memory>

#include "bookfile/lxb/LxbContainer.h"

namespace lxb {

TextSize ClampTextSize(TextSize size) {
  size.size = std::clamp(size.size, kMinTextSize, kMaxTextSize);
  size.spacing = std::clamp(size.spacing, 0, kSpacingSteps - 1);
  size.margins = std::clamp(size.margins, 0, kMarginSteps - 1);
  return size;
}

PageGeometry GeometryOf(const TextSize& chosen) {
  static constexpr int kLineTenths[kSpacingSteps] = {14, 16, 19};
  static constexpr int kMargins[kMarginSteps] = {32, 48, 72};
  const TextSize s = ClampTextSize(chosen);
  PageGeometry g;
  g.fontSize = s.size;
  g.lineHeight = (s.size * kLineTenths[s.spacing] + 5) / 10;
  g.margin = kMargins[s.margins];
  return g;
}

std::string ReflowHeader(const TextSize& chosen) {
  const TextSize s = ClampTextSize(chosen);
  std::string out = "LXRF";
  out += static_cast<char>(kReflowVersion);
  out += static_cast<char>(s.size);
  out += static_cast<char>(s.spacing);
  out += static_cast<char>(s.margins);
  return out;
}

std::optional<TextSize> ParseReflowHeader(std::string_view bytes) {
  if (bytes.size() < kReflowHeaderSize || bytes.substr(0, 4) != "LXRF" || bytes[4] < 1 || bytes[4] > kReflowVersion)
    return std::nullopt;
  TextSize s{static_cast<unsigned char>(bytes[5]), static_cast<unsigned char>(bytes[6]),
             static_cast<unsigned char>(bytes[7])};
  if (!(ClampTextSize(s) == s)) return std::nullopt;
  return s;
}

std::string LayoutKey(const TextSize& size) {
  return std::to_string(size.size) + "," + std::to_string(size.spacing) + "," + std::to_string(size.margins);
}

std::optional<TextSize> ParseLayoutKey(std::string_view key) {
  TextSize s;
  int* fields[] = {&s.size, &s.spacing, &s.margins};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = key.find(',', at);
    if (end == std::string_view::npos) end = key.size();
    if (end == at || end - at > 3) return std::nullopt;
    int v = 0;
    for (char c : key.substr(at, end - at)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    *fields[i] = v;
    at = end + 1;
    if ((i < 2) != (end < key.size())) return std::nullopt;
  }
  if (!(ClampTextSize(s) == s)) return std::nullopt;
  return s;
}

std::optional<TextSize> ReflowSizeOf(const std::string& bookPath) {
  auto source = std::make_unique<BookSource>(bookPath);
  BookSource* raw = source.get();
  auto container = LxbContainer::Open(std::move(source), 1 << 20);
  if (!container || container->ReadHeaderAndTable() != 0) return std::nullopt;
  for (const LxbEntry& entry : container->Entries()) {
    if (entry.id != kReflowEntry) continue;
    if (entry.size < kEntrySkip + kReflowHeaderSize) return std::nullopt;
    char header[kReflowHeaderSize];
    if (raw->Seek(entry.offset + kEntrySkip) < 0 ||
        container->ReadExactly(header, kReflowHeaderSize) != static_cast<int64_t>(kReflowHeaderSize))
      return std::nullopt;
    return ParseReflowHeader(std::string_view(header, kReflowHeaderSize));
  }
  return std::nullopt;
}

}  // namespace lxb

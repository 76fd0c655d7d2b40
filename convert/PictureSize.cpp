/*
 * Finds a picture's width and height from its leading bytes, choosing a parser by the media type
 * given, not by sniffing the data. The binary parsers check a signature, pick the size fields out
 * through the small byte readers and hand them to one range check; SVG is searched as text, its
 * numbers tested before they reach that check. Whatever a parser cannot make out ends as a size of
 * 0 by 0. There is no shared state.
 */
#include "convert/PictureSize.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace convert {

namespace {

// Past the end a byte reads as 0, so the parsers may index beyond their own length checks.
std::uint32_t Byte(std::string_view b, std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0; }
std::uint32_t Be16(std::string_view b, std::size_t i) { return Byte(b, i) << 8 | Byte(b, i + 1); }
std::uint32_t Be32(std::string_view b, std::size_t i) { return Be16(b, i) << 16 | Be16(b, i + 2); }
std::uint32_t Le16(std::string_view b, std::size_t i) { return Byte(b, i) | Byte(b, i + 1) << 8; }
std::uint32_t Le24(std::string_view b, std::size_t i) { return Le16(b, i) | Byte(b, i + 2) << 16; }

// Compared while still unsigned, so a huge value such as 0xFFFFFFFF cannot turn negative in the
// cast to int.
PictureSize Checked(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) return {};
  return {static_cast<int>(width), static_cast<int>(height)};
}

PictureSize Png(std::string_view b) {
  if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return {};
  return Checked(Be32(b, 16), Be32(b, 20));
}

PictureSize Gif(std::string_view b) {
  if (b.size() < 10 || (b.compare(0, 6, "GIF87a") != 0 && b.compare(0, 6, "GIF89a") != 0)) return {};
  return Checked(Le16(b, 6), Le16(b, 8));
}

// The frame header (SOFn) after the segments before it.
PictureSize Jpeg(std::string_view b) {
  if (b.size() < 4 || Byte(b, 0) != 0xFF || Byte(b, 1) != 0xD8) return {};
  std::size_t i = 2;
  // The frame's width ends at i + 8, so a header found inside the loop is complete.
  while (i + 9 < b.size()) {
    if (Byte(b, i) != 0xFF) return {};
    const std::uint32_t marker = Byte(b, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone with no length field; reading one would take the following bytes
    // for a length.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    const std::uint32_t length = Be16(b, i + 2);
    if (length < 2) return {};
    // C4, C8 and CC lie in the same range but carry no frame size.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // Height is stored before width.
    if (frame) return Checked(Be16(b, i + 7), Be16(b, i + 5));
    i += 2 + length;
  }
  return {};
}

PictureSize Webp(std::string_view b) {
  if (b.size() < 30 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WEBP") != 0) return {};
  // The upper two bits of each field are a scaling hint, not size.
  if (b.compare(12, 4, "VP8 ") == 0) return Checked(Le16(b, 26) & 0x3FFF, Le16(b, 28) & 0x3FFF);
  if (b.compare(12, 4, "VP8L") == 0 && Byte(b, 20) == 0x2F) {
    // Two 14-bit fields, each one less than the side: 599 stands for 600.
    const std::uint32_t bits = Byte(b, 21) | Byte(b, 22) << 8 | Byte(b, 23) << 16 | Byte(b, 24) << 24;
    return Checked((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (b.compare(12, 4, "VP8X") == 0) return Checked(Le24(b, 24) + 1, Le24(b, 27) + 1);
  return {};
}

// An attribute of the root <svg ...> tag, found in the tag's text.
std::string SvgAttribute(std::string_view tag, const char* name) {
  std::size_t at = 0;
  while ((at = tag.find(name, at)) != std::string_view::npos) {
    const bool starts =
        at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\n' || tag[at - 1] == '\t' || tag[at - 1] == '\r');
    std::size_t i = at + std::string_view(name).size();
    // Moved on before the tests, so each retry makes progress: in stroke-width="2" width="600" the
    // first hit follows a '-' and is passed over, the second gives 600.
    at = i;
    if (!starts) continue;
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const char quote = tag[i];
    const std::size_t end = tag.find(quote, i + 1);
    if (end == std::string_view::npos) return {};
    return std::string(tag.substr(i + 1, end - i - 1));
  }
  return {};
}

// A plain number of pixels ("600", "600px"); 0 for anything else (percentages, ems).
double SvgLength(const std::string& value) {
  if (value.empty() || value.size() > 32) return 0;
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  if (end == value.c_str() || !std::isfinite(v) || v <= 0) return 0;
  const std::string unit(end);
  return unit.empty() || unit == "px" ? v : 0;
}

PictureSize Svg(std::string_view b) {
  const std::size_t open = b.substr(0, 64 << 10).find("<svg");
  if (open == std::string_view::npos) return {};
  const std::size_t close = b.find('>', open);
  if (close == std::string_view::npos) return {};
  const std::string_view tag = b.substr(open, close - open);
  double width = SvgLength(SvgAttribute(tag, "width")), height = SvgLength(SvgAttribute(tag, "height"));
  // If either side is unusable both come from the viewBox, so "0 0 800 600" gives 800 by 600.
  if (width <= 0 || height <= 0) {
    const std::string box = SvgAttribute(tag, "viewBox");
    double v[4] = {0, 0, 0, 0};
    const char* p = box.c_str();
    for (double& x : v) {
      char* end = nullptr;
      x = std::strtod(p, &end);
      if (end == p) return {};
      p = end;
      while (*p == ' ' || *p == ',') ++p;
    }
    width = v[2];
    height = v[3];
  }
  // Tested as doubles first, since casting one out of range is undefined; fractions are then cut
  // off, 600.7 to 600.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > kMaxPictureSide ||
      height > kMaxPictureSide)
    return {};
  return Checked(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

}  // namespace

PictureSize SizeOfPicture(std::string_view mediaType, std::string_view bytes) {
  if (mediaType == "image/png") return Png(bytes);
  if (mediaType == "image/jpeg") return Jpeg(bytes);
  if (mediaType == "image/gif") return Gif(bytes);
  if (mediaType == "image/webp") return Webp(bytes);
  if (mediaType == "image/svg+xml") return Svg(bytes);
  return {};
}

}  // namespace convert

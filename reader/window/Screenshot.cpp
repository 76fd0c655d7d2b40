#include "reader/window/Screenshot.h"

#include <cstdio>

namespace reader {
namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

ScreenImage FixedScreenImage() {
  ScreenImage image;
  image.width = 4;
  image.height = 2;
  image.bitsPerPixel = 24;
  image.stride = 12;
  // Bottom row blue to red, top row grey to white.
  image.pixels = {0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,
                  0x80, 0x80, 0x80, 0xC0, 0xC0, 0xC0, 0xFF, 0xFF, 0xFF, 0x40, 0x40, 0x40};
  return image;
}

std::optional<ScreenImage> CaptureScreen(platform::Backend& backend, const platform::Rect& rect) {
  auto pixels = backend.Desktop().CaptureScreen(rect);
  if (!pixels) return std::nullopt;
  // The picture file wants rows from the bottom, blue-green-red, rows padded to 4 bytes.
  reader::ScreenImage image;
  image.width = pixels->width;
  image.height = pixels->height;
  image.bitsPerPixel = 24;
  image.stride = (pixels->width * 3 + 3) & ~3;
  image.pixels.assign(static_cast<size_t>(image.stride) * image.height, 0);
  for (int row = 0; row < image.height; ++row) {
    const std::uint8_t* src = pixels->rgb.data() + static_cast<size_t>(image.height - 1 - row) * image.width * 3;
    std::uint8_t* dst = image.pixels.data() + static_cast<size_t>(row) * image.stride;
    for (int col = 0; col < image.width; ++col) {
      dst[col * 3] = src[col * 3 + 2];
      dst[col * 3 + 1] = src[col * 3 + 1];
      dst[col * 3 + 2] = src[col * 3];
    }
  }
  return image;
}

int BitmapDepth(int bitsPerPixel, int planes) {
  int bits = bitsPerPixel * planes;
  if (bits <= 1) return 1;
  if (bits <= 4) return 4;
  if (bits <= 8) return 8;
  if (bits <= 24) return 24;
  return 32;
}

std::vector<std::uint8_t> EncodeBmp(const ScreenImage& image) {
  int depth = BitmapDepth(image.bitsPerPixel, 1);
  if (image.width <= 0 || image.height <= 0) return {};
  std::uint64_t rowBytes = ((static_cast<std::uint64_t>(image.width) * depth + 31) & ~std::uint64_t{31}) / 8;
  if (static_cast<std::uint64_t>(image.stride) < rowBytes) return {};
  std::uint64_t imageBytes = rowBytes * static_cast<std::uint64_t>(image.height);
  if (static_cast<std::uint64_t>(image.stride) * image.height > image.pixels.size() || imageBytes > 0x7FFFFFFF)
    return {};
  std::uint32_t colours = depth <= 8 ? (1u << depth) : 0;
  std::uint32_t offset = 14 + 40 + colours * 4;

  std::vector<std::uint8_t> out;
  out.reserve(offset + imageBytes);
  out.push_back('B');
  out.push_back('M');
  Put32(out, offset + static_cast<std::uint32_t>(imageBytes));
  Put16(out, 0);
  Put16(out, 0);
  Put32(out, offset);

  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(image.width));
  Put32(out, static_cast<std::uint32_t>(image.height));
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(depth));
  Put32(out, 0);  // no compression
  Put32(out, static_cast<std::uint32_t>(imageBytes));
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, colours);
  Put32(out, 0);
  // A grey ramp for the palette depths; the screen is never read at those depths here.
  for (std::uint32_t i = 0; i < colours; ++i) {
    auto v = static_cast<std::uint8_t>(colours > 1 ? i * 255 / (colours - 1) : 0);
    out.insert(out.end(), {v, v, v, 0});
  }
  for (int row = 0; row < image.height; ++row) {
    auto begin = image.pixels.begin() + static_cast<std::ptrdiff_t>(row) * image.stride;
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(rowBytes));
  }
  return out;
}

bool WriteBmpFile(const std::string& path, const ScreenImage& image) {
  auto bytes = EncodeBmp(image);
  if (bytes.empty()) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace reader

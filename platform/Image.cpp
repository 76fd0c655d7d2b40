/*
 * Reads a picture's width and height from the first 26 bytes of a BMP file, without touching its
 * pixels.
 */
#include "platform/Image.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace platform {

std::optional<Point> BmpSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[26] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h) || h[0] != 'B' || h[1] != 'M') return std::nullopt;
  // Joins four bytes, lowest first, whatever the machine's byte order: 80 02 00 00 gives 0x280,
  // which is 640. A set top bit gives a negative number.
  auto le32 = [&](int at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(h[at]) | (static_cast<std::uint32_t>(h[at + 1]) << 8) |
                                     (static_cast<std::uint32_t>(h[at + 2]) << 16) |
                                     (static_cast<std::uint32_t>(h[at + 3]) << 24));
  };
  int width = le32(18);
  int height = std::abs(le32(22));  // negative: rows stored top-down
  if (width <= 0 || height <= 0 || width > 10000 || height > 10000) return std::nullopt;
  return Point{width, height};
}

}  // namespace platform

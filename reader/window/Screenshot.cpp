/*
 * Turns a screen area into a bottom-up, blue-green-red ScreenImage, encodes such an image as BMP
 * or PNG bytes, and proposes a file name for the picture. Both encoders check the image's sizes
 * against its pixel buffer before reading a row and answer with an empty vector when they refuse.
 * WriteBmpFile passes that refusal on as false, before it opens the file.
 */
#include "reader/window/Screenshot.h"

#include <zlib.h>

#include <cstdio>

namespace reader {
namespace {

// Low byte first whatever the host's byte order, as BMP requires; 0x1234 is stored as 34 12. Bits
// above the sixteenth are dropped, which lets Put32 pass its upper half shifted down.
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
  // Rounds the row up to a multiple of 4: 5 pixels take 15 bytes, and (15 + 3) & ~3 gives 16. The
  // padding bytes keep the zero that assign gives them.
  image.stride = (pixels->width * 3 + 3) & ~3;
  image.pixels.assign(static_cast<size_t>(image.stride) * image.height, 0);
  for (int row = 0; row < image.height; ++row) {
    // The captured rows are top-down and unpadded, so the two sides step by different row sizes
    // and the source row is mirrored: with height 2, row 0 reads source row 1.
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

// Rounds up to the next of the depths 1, 4, 8, 24 and 32; 5 bits become 8, and anything above 24
// becomes 32.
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
  // The row size in the file, padded to whole 32-bit words: 5 pixels at 24 bits are 120 bits,
  // rounded up to 128, so 16 bytes.
  std::uint64_t rowBytes = ((static_cast<std::uint64_t>(image.width) * depth + 31) & ~std::uint64_t{31}) / 8;
  if (static_cast<std::uint64_t>(image.stride) < rowBytes) return {};
  std::uint64_t imageBytes = rowBytes * static_cast<std::uint64_t>(image.height);
  // Keeps the row copies below inside the pixel buffer, and the sizes within the header's 32-bit
  // fields.
  if (static_cast<std::uint64_t>(image.stride) * image.height > image.pixels.size() || imageBytes > 0x7FFFFFFF)
    return {};
  std::uint32_t colours = depth <= 8 ? (1u << depth) : 0;
  // File header, info header and four bytes per palette entry: 54 at 24 bits, 1078 at 8 bits.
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
  // A positive height declares bottom-up rows, the order ScreenImage already has, so rows are
  // copied without flipping.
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
    // Spreads the entries evenly from 0 to 255; with 16 colours each step is 17.
    auto v = static_cast<std::uint8_t>(colours > 1 ? i * 255 / (colours - 1) : 0);
    out.insert(out.end(), {v, v, v, 0});
  }
  for (int row = 0; row < image.height; ++row) {
    auto begin = image.pixels.begin() + static_cast<std::ptrdiff_t>(row) * image.stride;
    // Only rowBytes are taken from each row, so a wider stride leaves no extra bytes in the file.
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
  // fclose stands first so that the file is closed even after a short write; its result counts
  // because buffered data may fail only at that point.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

namespace {

void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// The length field counts the data alone while the checksum also covers the type, so start is
// taken between the two. The type must have four characters.
void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  PutBig32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  PutBig32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const ScreenImage& image) {
  if (image.width <= 0 || image.height <= 0 || (image.bitsPerPixel != 24 && image.bitsPerPixel != 32)) return {};
  const int bytesPerPixel = image.bitsPerPixel / 8;
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(image.width) * bytesPerPixel;
  if (static_cast<std::uint64_t>(image.stride) < rowBytes ||
      static_cast<std::uint64_t>(image.stride) * image.height > image.pixels.size() ||
      static_cast<std::uint64_t>(image.width) * 3 * image.height > 0x3FFFFFFF)
    return {};
  // Rows top-down, red-green-blue, each after its filter byte.
  std::vector<std::uint8_t> raw;
  // PNG rows have one filter byte and no padding: a 4 by 2 image needs (4 * 3 + 1) * 2 = 26 bytes.
  raw.reserve((static_cast<std::size_t>(image.width) * 3 + 1) * image.height);
  for (int row = image.height - 1; row >= 0; --row) {
    raw.push_back(0);
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(row) * image.stride;
    for (int col = 0; col < image.width; ++col) {
      const std::uint8_t* px = src + static_cast<std::size_t>(col) * bytesPerPixel;
      // Swaps blue and red; at 32 bits the fourth byte is left out.
      raw.insert(raw.end(), {px[2], px[1], px[0]});
    }
  }
  // The worst-case size lets a single compress2 call suffice; that call replaces packedSize with
  // the real length, to which the buffer is then cut.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  packed.resize(packedSize);

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  PutBig32(header, static_cast<std::uint32_t>(image.width));
  PutBig32(header, static_cast<std::uint32_t>(image.height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filter 0, no interlace
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", {});
  return out;
}

std::string ScreenshotSuggestion(const std::string& picturesDir, const std::string& title, std::time_t when) {
  std::string name;
  for (const char c : title) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or higher. Compared as a signed char they
    // would fall below 0x20 and turn into underscores.
    const auto u = static_cast<unsigned char>(c);
    name += (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
             c == '>' || c == '|')
                ? '_'
                : c;
  }
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  // Reached by an empty title or one of only dots and spaces; a title of "/" has already become
  // "_" and is kept.
  if (name.empty()) name = "截图";
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, " %Y-%m-%d %H%M%S", &local);
  std::string folder = picturesDir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // An empty folder gives a bare file name, and the root gets no second slash.
  return (folder.empty() ? std::string() : folder + (folder == "/" ? "" : "/")) + name + stamp + ".png";
}

}  // namespace reader

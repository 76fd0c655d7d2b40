// Screenshots of the reader window, as PNG files or uncompressed Windows bitmaps.
//
// PNG: 8-bit RGB, no interlace, every row with filter 0, one zlib stream.
//
// Bitmap:
// Layout written: a 14-byte file header ("BM", file size, two zero words, offset of
// the pixels), a 40-byte information header (width, height > 0 so rows run
// bottom-up, 1 plane, the depth, no compression, the pixel bytes, resolution 0, the
// number of colour-table entries, 0 important), a colour table of 2^depth entries for
// depths up to 8 bits, then the rows, each padded to a multiple of 4 bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "reader/open/ReaderHost.h"

namespace reader {

// The depth written for a display of bitsPerPixel x planes: rounded up to 1, 4, 8,
// 24 or 32.
int BitmapDepth(int bitsPerPixel, int planes);

// The whole file for the picture. Empty when the picture's rows do not hold the
// bytes its size says.
std::vector<std::uint8_t> EncodeBmp(const ScreenImage& image);

// Writes EncodeBmp(image) to path; false when the file cannot be written.
bool WriteBmpFile(const std::string& path, const ScreenImage& image);

// The picture as a PNG file. Empty when the picture's rows do not hold the bytes its
// size says.
std::vector<std::uint8_t> EncodePng(const ScreenImage& image);

// Where the save dialog opens and the name it suggests: the pictures folder, the title
// (characters a file name cannot hold replaced) and the local time, ".png".
std::string ScreenshotSuggestion(const std::string& picturesDir, const std::string& title, std::time_t when);

}  // namespace reader

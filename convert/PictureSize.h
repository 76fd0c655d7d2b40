// The pixel size a picture declares in its header (PNG, JPEG, GIF, WebP) or on its
// root element (SVG: width and height, else the viewBox), read without decoding it,
// so a picture in the text flow is given its room. Outside data: every read is bounded.
//
// Threads: any.
#pragma once

#include <string_view>

namespace convert {

struct PictureSize {
  int width = 0, height = 0;  // 0 when not known
};

// Sizes above kMaxPictureSide on a side are not believed (0 is returned).
inline constexpr int kMaxPictureSide = 100000;

PictureSize SizeOfPicture(std::string_view mediaType, std::string_view bytes);

}  // namespace convert

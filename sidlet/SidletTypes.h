// Plain types the companion library's parts share. Texts are UTF-8 inside the
// library; the exports convert from and to UTF-16 at the boundary.
#pragma once

#include <cstdint>
#include <string>

namespace sidlet {

// An X11 window id as the exports hand it over (32-bit); 0 is none.
using WindowId = std::uint32_t;

// Screen rectangle, right and bottom exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  int width = 0;
  int height = 0;
};

// One book handed over by the main program.
struct SharedItem {
  std::string title;
  std::string cover;        // normally a file:/// address of the cover image
  std::string link;         // the book's store address
  std::int32_t hidden = 0;  // non-zero: counted in the layout, left out of the page
};

}  // namespace sidlet

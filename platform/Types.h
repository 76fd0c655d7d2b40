// Plain value types shared by every platform interface. No toolkit type appears here.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// Identifies a window for the whole life of the process; ids are never reused, so a
// message or timer aimed at a destroyed window can be recognised and dropped.
using WindowId = std::uint32_t;
inline constexpr WindowId kNoWindow = 0;

}  // namespace platform

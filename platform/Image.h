// Reading the size of the program's pictures without a toolkit.
#pragma once

#include <optional>
#include <string>

#include "platform/Types.h"

namespace platform {

// Width and height (as x and y) from a BMP file's header; nothing when the file is
// not a BMP or its size is not a sensible one (1 to 10000 pixels each way).
std::optional<Point> BmpSize(const std::string& path);

}  // namespace platform

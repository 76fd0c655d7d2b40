// Helpers shared by the GUI tests: display checks, artifacts, picture checks.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>

namespace guitest {

// Empty when a display is there; otherwise the reason to skip.
std::string NoDisplayReason();

// ${LEXORA_BUILD_DIR}/artifacts, created on demand: screenshots for a human to look at.
std::filesystem::path ArtifactsDir();

// Pixels of the picture within `tolerance` (per channel) of the colour 0xRRGGBB.
long CountPixelsNear(const GdkPixbuf* picture, unsigned rgb, int tolerance);

}  // namespace guitest

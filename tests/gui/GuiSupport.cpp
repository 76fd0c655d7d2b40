/*
 * Decides from the environment whether GUI tests can run, creates the folder their pictures go to,
 * and counts pixels near a colour in a picture held in memory.
 */
#include "gui/GuiSupport.h"

#include <cstdlib>

#include "support/Sandbox.h"

namespace guitest {

std::string NoDisplayReason() {
  const char* display = std::getenv("DISPLAY");
  // A DISPLAY that is set but empty counts as missing too. Nothing is opened here.
  if (!display || !*display) return "no DISPLAY is set (the GUI tests run under xvfb-run)";
  return {};
}

std::filesystem::path ArtifactsDir() {
  const char* build = std::getenv("LEXORA_BUILD_DIR");
  std::filesystem::path dir = (build && *build ? std::filesystem::path(build) : testsupport::BuildDir()) / "artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

long CountPixelsNear(const GdkPixbuf* picture, unsigned rgb, int tolerance) {
  int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  // 0x2f6fde gives 47, 111 and 222; with tolerance 8, red may run from 39 to 55.
  int want[3] = {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                 static_cast<int>(rgb & 0xFF)};
  long count = 0;
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, so step by stride.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + x * channels;
      if (std::abs(p[0] - want[0]) <= tolerance && std::abs(p[1] - want[1]) <= tolerance &&
          std::abs(p[2] - want[2]) <= tolerance)
        ++count;
    }
  }
  return count;
}

}  // namespace guitest

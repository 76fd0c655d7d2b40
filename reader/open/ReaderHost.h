// What opening a book and the reader window need the main window itself to do; the
// shared services (backend, settings, library, page service, ...) come from
// app::AppServices. The main window implements it (a fake does in tests) and owns the
// BookOpener that uses it.
//
// Threads: every call comes from the user-interface thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Backend.h"

namespace reader {

// A screen capture: rows bottom-up, each `stride` bytes (a multiple of 4), pixels in
// blue-green-red(-x) order as a Windows bitmap stores them.
struct ScreenImage {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 24;  // 24 or 32
  int stride = 0;
  std::vector<std::uint8_t> pixels;
};

// The fixed 4 x 2 picture that stands in for the screen where none can be read
// (headless runs): a capture of any rectangle gives these pixels.
ScreenImage FixedScreenImage();

// The pixels of a screen rectangle as the picture file wants them; nothing when they
// cannot be read.
std::optional<ScreenImage> CaptureScreen(platform::Backend& backend, const platform::Rect& rect);

class ReaderHost {
 public:
  virtual ~ReaderHost() = default;

  // The main window; its id is where the reader's messages go.
  virtual platform::Window* MainWindow() = 0;
  platform::WindowId MainWindowId() {
    auto* w = MainWindow();
    return w ? w->Id() : platform::kNoWindow;
  }

  // The main window's opening state.
  virtual bool Opening() = 0;
  virtual void SetOpening(bool on) = 0;
  virtual std::string CurrentBookPath() = 0;  // UTF-8, empty when none
  virtual void SetCurrentBookPath(const std::string& path) = 0;

  // The main movie's hasReader call with "true" or "false".
  virtual void CallHasReader(bool open) = 0;
  // Sends the book list of category 0 to the main movie again (bookResult).
  virtual void SendBookList() = 0;
};

}  // namespace reader

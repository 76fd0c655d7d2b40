// What the companion needs of the window system: the foreground window, class names
// and children of windows, their places, the clipboard and a simulated Ctrl+V.
// Sidlet.so has an X11 implementation (gtk/X11Desktop.cpp); tests use a fake.
//
// Thread: the host's user-interface thread only. A window may vanish at any moment:
// every query of a vanished window answers empty instead of failing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sidlet/SidletTypes.h"

namespace sidlet {

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual WindowId ForegroundWindow() = 0;  // 0 when there is none
  virtual WindowId DesktopWindow() = 0;     // the desktop window
  virtual std::string ClassName(WindowId window) = 0;
  // Direct children in the platform's order.
  virtual std::vector<WindowId> Children(WindowId window) = 0;
  // The window's screen rectangle; nothing when it is gone or not shown.
  virtual std::optional<Rect> WindowRect(WindowId window) = 0;
  virtual Size ScreenSize() = 0;
  // The clipboard's text, empty when it holds none; nothing when it cannot be read.
  virtual std::optional<std::string> ClipboardText() = 0;
  // False when the text cannot be put on the clipboard.
  virtual bool SetClipboardText(const std::string& utf8) = 0;
  // Control down, V down, Control up, V up, to the window with the input focus.
  virtual void SendPasteKeys() = 0;
};

}  // namespace sidlet

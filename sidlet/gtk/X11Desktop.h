// The window system on X11, through the X connection of the host's GDK display.
// Every X request runs inside a GDK error trap: a window that vanishes between two
// requests answers empty and never ends the host with an X error.
#pragma once

#include <gdk/gdk.h>

#include "sidlet/Desktop.h"

namespace sidlet {

class X11Desktop final : public Desktop {
 public:
  // `display` must be an X11 display (GDK_IS_X11_DISPLAY).
  explicit X11Desktop(GdkDisplay* display);

  WindowId ForegroundWindow() override;
  WindowId DesktopWindow() override;
  std::string ClassName(WindowId window) override;
  std::vector<WindowId> Children(WindowId window) override;
  std::optional<Rect> WindowRect(WindowId window) override;
  Size ScreenSize() override;
  std::optional<std::string> ClipboardText() override;
  bool SetClipboardText(const std::string& utf8) override;
  void SendPasteKeys() override;

 private:
  GdkDisplay* display_;
};

}  // namespace sidlet

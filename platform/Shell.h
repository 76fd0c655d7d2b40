// Desktop shell pieces: tray icon with its menu, screen geometry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace platform {

struct MenuItem {
  int command = 0;  // 0 with separator = true for a separator
  std::u16string text;
  bool separator = false;
  bool isDefault = false;  // shown bold
};

// Mouse messages of the tray callback (low word of lparam of the tray message).
inline constexpr std::intptr_t kTrayLeftDoubleClick = 0x203;
inline constexpr std::intptr_t kTrayRightButtonUp = 0x205;

// A picture of a screen area: rows from the top, 3 bytes (red, green, blue) a pixel.
struct ScreenPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Adds the tray icon. Mouse events are posted to `owner` as `callbackMessage` with
  // wparam = id and lparam = the mouse message. Where the desktop only offers a menu
  // of its own (indicators), `menu` is shown there and a chosen item is posted to
  // `owner` as kMsgCommand.
  virtual void AddTrayIcon(WindowId owner, int id, std::uint32_t callbackMessage, const std::string& iconPath,
                           const std::u16string& tip, const std::vector<MenuItem>& menu) = 0;
  virtual void RemoveTrayIcon(WindowId owner, int id) = 0;
  // Whether the desktop shows tray icons at all (a status-notifier host or a system
  // tray). Without one a hidden window could not be brought back.
  virtual bool TrayAvailable() const { return true; }
  // Shows a popup menu at the pointer; returns the chosen command, 0 if none.
  virtual int PopupMenu(WindowId owner, const std::vector<MenuItem>& items) = 0;

  // The desktop work area (the screen without panels) and the whole screen.
  virtual Rect WorkArea() const = 0;
  virtual Rect ScreenSize() const = 0;
  virtual Point CursorPos() const = 0;
  // The pixels of a screen rectangle (cut to the screen); nothing when they cannot be
  // read. The headless screen is a fixed 4 x 2 picture.
  virtual std::optional<ScreenPixels> CaptureScreen(const Rect& rect) = 0;
};

}  // namespace platform

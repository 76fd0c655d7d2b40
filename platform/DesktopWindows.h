// Other programs' top-level windows on the desktop: listing them with their class,
// title and process, and bringing one to the front. The IM client detection uses it.
// gtk backend on X11: the window manager's client list (or the root's children);
// without X11 windows (the headless backend, Wayland without XWayland) there is none.
//
// Thread: the user-interface thread. A window may vanish at any moment; queries of a
// vanished window answer empty and never end the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct TopLevelWindow {
  std::uint64_t id = 0;
  std::string className;  // WM_CLASS class part
  std::string title;      // UTF-8
  int pid = 0;            // 0 when the window does not say
  bool visible = false;
  bool minimized = false;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  virtual std::vector<TopLevelWindow> TopLevels() = 0;
  // Class names of the window's descendants, depth first, at most `depth` levels down.
  virtual std::vector<std::string> DescendantClasses(std::uint64_t id, int depth) = 0;
  // Shows the window if hidden, restores it if minimised, raises it and gives it the focus.
  virtual void Activate(std::uint64_t id) = 0;
};

}  // namespace platform

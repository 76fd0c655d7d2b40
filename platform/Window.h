// Top-level windows. Each host window of the program owns one platform::Window and
// receives its input through a WindowDelegate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Types.h"

namespace platform {

class MovieControl;
class WebView;

enum class WindowContent {
  kNone,   // plain window (the about box draws a picture)
  kMovie,  // hosts an HTML5 movie speaking the bridge protocol
  kWeb,    // hosts store pages (no movie bridge)
};

struct WindowSpec {
  // Role of the window, also its name on the automation channel: main, reader,
  // loading, prompt, search, shidu, webbanner, weblib, mybook, help, login, about.
  std::string role;
  std::u16string title;
  Rect rect{0, 0, 975, 696};
  WindowContent content = WindowContent::kMovie;
  bool taskbar = true;     // has a taskbar button
  bool decorated = false;  // our movie windows draw their own frame
  WindowId owner = kNoWindow;
  // A notice in a screen corner: undecorated, above every other window, out of the
  // taskbar, and it never takes the keyboard focus (shown without activating).
  bool popup = false;
  // A document window's page count (-1 for other windows): the automation channel
  // reports it with the title when the window is shown.
  int pageCount = -1;
  // A view inside this window rather than a window of its own: `rect` is then relative
  // to the parent's client area, and the view moves, hides and minimizes with its
  // parent (it is on screen only while the parent is). Web and movie content can be
  // child views, and a child view can hold child views of its own (the store library
  // page holds its toolbar strip).
  WindowId parent = kNoWindow;
  // A child web view whose browser engine starts only when it is first shown; the
  // addresses it is given before that are kept, and the last one loads then.
  bool createWhenShown = false;
  // A hidden child web view whose page does its work once (the sign-in page): its
  // browser engine is let go once the page has loaded and stayed quiet this long, so
  // its web process can end; the next address starts it again. 0: kept for good.
  unsigned releaseWhenIdleMs = 0;
};

enum class SysCommand { kMinimize, kRestore, kMaximize, kClose };

enum class Key { kEnter, kEscape, kOther };

// Input of a window, delivered on the user-interface thread. The defaults do nothing.
class WindowDelegate : public MessageHandler {
 public:
  std::intptr_t OnMessage(Message&) override { return 0; }
  // The system close command (title bar, window manager, automation "close").
  virtual void OnClose() {}
  // Before the default handling of a system command.
  virtual void OnSysCommand(SysCommand) {}
  // The window's size changed (by the user, the window manager or Move), in pixels.
  virtual void OnSize(int width, int height) {
    (void)width;
    (void)height;
  }
  // Pointer position in screen coordinates while the mouse is captured or over the window.
  virtual void OnMouseMove(Point) {}
  virtual void OnLeftButtonUp() {}
  virtual void OnLeftButtonDown() {}
  // Return true to drop the key before the window's default processing.
  virtual bool OnKey(Key) { return false; }
  // Return true to drop a right-button press on the content (no context menu).
  virtual bool OnRightButtonDown() { return true; }
  // Files or folders dropped on the window from outside the program (local paths,
  // UTF-8), in the order the drag gave them.
  virtual void OnDropFiles(const std::vector<std::string>& paths) { (void)paths; }
};

class Window {
 public:
  virtual ~Window() = default;  // destroying the object destroys the window

  virtual WindowId Id() const = 0;
  virtual const std::string& Role() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimize() = 0;
  virtual void Restore() = 0;
  virtual bool IsVisible() const = 0;
  virtual bool IsMinimized() const = 0;

  virtual void Move(const Rect& rect) = 0;  // position and size, in screen pixels
  virtual void SetSize(int width, int height) = 0;
  virtual Rect GetRect() const = 0;
  virtual void SetTopmost(bool topmost) = 0;
  virtual void BringToFront() = 0;
  virtual void SetForeground() = 0;
  virtual void SetTitle(const std::u16string& title) = 0;
  virtual void SetIcon(const std::string& iconPath) = 0;
  // Rounded window corners of the given radius (the opening-progress window).
  virtual void SetRoundedCorners(int radius) = 0;

  virtual void CaptureMouse() = 0;
  virtual void ReleaseMouse() = 0;

  // Paints a picture over the whole client area with a text at (x, y) in white.
  // Returns false when the picture cannot be loaded. Used by the about box.
  virtual bool ShowPicture(const std::string& imagePath, const std::u16string& text, Point textAt) = 0;

  // The content control, or null when the window was created with other content.
  virtual MovieControl* Movie() = 0;
  virtual WebView* Web() = 0;
};

}  // namespace platform

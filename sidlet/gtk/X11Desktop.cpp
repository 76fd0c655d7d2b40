/*
 * Answers questions about other programs' windows over GDK's X connection, and handles the
 * clipboard through GTK and the paste keys through XTest. Those windows can vanish between two
 * calls, and an untrapped X error would end the host, so requests on them run inside Trapped. A
 * window that is gone shows up as 0, an empty result or nullopt.
 */
#include "sidlet/gtk/X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace sidlet {
namespace {

// Runs one group of X requests with errors trapped; false when one failed.
template <class Fn>
bool Trapped(GdkDisplay* display, Fn&& fn) {
  gdk_x11_display_error_trap_push(display);
  fn();
  // Popping the trap waits for the server, so errors of requests that have no reply are counted
  // too.
  return gdk_x11_display_error_trap_pop(display) == 0;
}

}  // namespace

X11Desktop::X11Desktop(GdkDisplay* display) : display_(display) {}

WindowId X11Desktop::DesktopWindow() {
  return static_cast<WindowId>(DefaultRootWindow(gdk_x11_display_get_xdisplay(display_)));
}

WindowId X11Desktop::ForegroundWindow() {
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  Window root = DefaultRootWindow(dpy);
  Window active = 0;
  Trapped(display_, [&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Atom prop = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    if (XGetWindowProperty(dpy, root, prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
      // Xlib delivers 32-bit property items as longs, which is the size of Window, so the item is
      // read as a Window and not as a 32-bit integer.
      if (type == XA_WINDOW && format == 32 && count == 1) active = *reinterpret_cast<Window*>(data);
      XFree(data);
    }
  });
  if (active) return static_cast<WindowId>(active);
  // Without a window manager that names the active window: the top-level window
  // holding the input focus.
  Window focus = 0;
  int revert = 0;
  if (!Trapped(display_, [&] { XGetInputFocus(dpy, &focus, &revert); })) return 0;
  // None and PointerRoot are special values rather than windows, and the root has no top-level
  // window above it.
  if (focus == None || focus == PointerRoot || focus == root) return 0;
  // Climbs until the parent is the root: with focus in C, inside B, inside A, inside the root, the
  // answer is A. The bound stops the climb if the tree keeps changing.
  for (int depth = 0; depth < 64; ++depth) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    bool ok = Trapped(display_, [&] {
      if (!XQueryTree(dpy, focus, &r, &parent, &kids, &n)) parent = 0;
      if (kids) XFree(kids);
    });
    if (!ok || !parent) return 0;
    if (parent == root) return static_cast<WindowId>(focus);
    focus = parent;
  }
  return 0;
}

std::string X11Desktop::ClassName(WindowId window) {
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  std::string name;
  Trapped(display_, [&] {
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(dpy, window, &hint)) {
      if (hint.res_class) name = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  });
  return name;
}

std::vector<WindowId> X11Desktop::Children(WindowId window) {
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  std::vector<WindowId> children;
  Trapped(display_, [&] {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, window, &root, &parent, &kids, &n)) {
      // The X server lists children from the bottom of the stack to the top, and that order is
      // kept.
      for (unsigned int i = 0; i < n; ++i) children.push_back(static_cast<WindowId>(kids[i]));
    }
    if (kids) XFree(kids);
  });
  return children;
}

std::optional<Rect> X11Desktop::WindowRect(WindowId window) {
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  std::optional<Rect> rect;
  bool ok = Trapped(display_, [&] {
    XWindowAttributes attrs;
    // A window that is unmapped, or has an unmapped ancestor, counts as having no rectangle.
    if (!XGetWindowAttributes(dpy, window, &attrs) || attrs.map_state != IsViewable) return;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, so the origin is translated to the
    // root: a window at 10,5 in a frame at 200,100 starts at 210,105.
    if (!XTranslateCoordinates(dpy, window, attrs.root, 0, 0, &x, &y, &child)) return;
    rect = Rect{x, y, x + attrs.width, y + attrs.height};
  });
  return ok ? rect : std::nullopt;
}

Size X11Desktop::ScreenSize() {
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  int screen = DefaultScreen(dpy);
  return {DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
}

std::optional<std::string> X11Desktop::ClipboardText() {
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display_, GDK_SELECTION_CLIPBOARD);
  // Runs the main loop while waiting for the clipboard's owner, so timers and events can fire
  // before it returns. A clipboard without text gives an empty string, not nullopt.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

bool X11Desktop::SetClipboardText(const std::string& utf8) {
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display_, GDK_SELECTION_CLIPBOARD);
  if (utf8.empty()) {
    gtk_clipboard_clear(clipboard);
    return true;
  }
  gtk_clipboard_set_text(clipboard, utf8.c_str(), static_cast<gint>(utf8.size()));
  return true;
}

void X11Desktop::SendPasteKeys() {
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) return;
  KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
  KeyCode v = XKeysymToKeycode(dpy, XK_v);
  if (!control || !v) return;
  // Control goes down before V so that V arrives as Ctrl+V. The events name no window: they reach
  // whichever one has the input focus.
  Trapped(display_, [&] {
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XTestFakeKeyEvent(dpy, v, True, CurrentTime);
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XTestFakeKeyEvent(dpy, v, False, CurrentTime);
    XFlush(dpy);
  });
}

}  // namespace sidlet

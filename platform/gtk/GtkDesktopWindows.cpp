// Other programs' windows on X11, through the X connection of GDK's display. Every
// request runs in a GDK error trap, so a window that vanishes midway is skipped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include "platform/DesktopWindows.h"
#include "platform/gtk/GtkBackend.h"

namespace platform::gtk {
namespace {

// Lists, inspects and activates windows by their X ids, which may name a window already gone when
// they are used. TopLevels takes its ids from ClientWindows and reads most details through
// Property, while DescendantClasses walks the window tree through Collect. The backend creates one
// such object on first use and keeps it; the object borrows the display and its X connection and
// closes neither.
class X11Windows final : public DesktopWindows {
 public:
  explicit X11Windows(GdkDisplay* display) : display_(display), dpy_(gdk_x11_display_get_xdisplay(display)) {}

  std::vector<TopLevelWindow> TopLevels() override {
    std::vector<TopLevelWindow> out;
    for (::Window w : ClientWindows()) {
      TopLevelWindow t;
      t.id = w;
      gdk_x11_display_error_trap_push(display_);
      XClassHint hint{nullptr, nullptr};
      // On success the caller owns both strings and must release each with XFree.
      if (XGetClassHint(dpy_, w, &hint)) {
        if (hint.res_class) t.className = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      t.title = Property(w, "_NET_WM_NAME", XInternAtom(dpy_, "UTF8_STRING", False));
      if (t.title.empty()) t.title = Property(w, "WM_NAME", XA_STRING);
      std::string pid = Property(w, "_NET_WM_PID", XA_CARDINAL, 32);
      // The size check makes sure a whole long is there before the cast; without the property the
      // pid is left untouched.
      if (pid.size() >= sizeof(long)) t.pid = static_cast<int>(*reinterpret_cast<const long*>(pid.data()));
      XWindowAttributes attrs;
      if (XGetWindowAttributes(dpy_, w, &attrs)) t.visible = attrs.map_state == IsViewable;
      std::string state = Property(w, "WM_STATE", XInternAtom(dpy_, "WM_STATE", False), 32);
      // The first item of WM_STATE is the state itself; a window without the property counts as
      // not minimized.
      t.minimized = state.size() >= sizeof(long) && *reinterpret_cast<const long*>(state.data()) == IconicState;
      // This pop waits for the server, so an error caught by this trap is known here and the
      // half-filled entry is dropped.
      bool ok = gdk_x11_display_error_trap_pop(display_) == 0;
      if (ok) out.push_back(std::move(t));
    }
    return out;
  }

  std::vector<std::string> DescendantClasses(std::uint64_t id, int depth) override {
    std::vector<std::string> out;
    Collect(static_cast<::Window>(id), depth, out);
    return out;
  }

  void Activate(std::uint64_t id) override {
    ::Window w = static_cast<::Window>(id);
    ::Window root = DefaultRootWindow(dpy_);
    gdk_x11_display_error_trap_push(display_);
    // Mapping comes first, as a minimized or unmapped window has to be shown before it can be
    // active.
    XMapRaised(dpy_, w);
    Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    if (gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display_),
                                            gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = active;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // from a pager-like source: honoured without a user time
      ev.xclient.data.l[1] = CurrentTime;
      // The event goes to the root with the masks a window manager listens for there, so the
      // manager receives it and decides about the activation.
      XSendEvent(dpy_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
      // Without that support the focus is set directly; the server answers with an error if the
      // window is not viewable, which the trap absorbs.
      XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    }
    // No reply is awaited after the request, so it could otherwise stay in Xlib's buffer.
    XFlush(dpy_);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

 private:
  std::vector<::Window> ClientWindows() {
    std::vector<::Window> out;
    ::Window root = DefaultRootWindow(dpy_);
    std::string list = Property(root, "_NET_CLIENT_LIST", XA_WINDOW, 32);
    if (!list.empty()) {
      for (size_t i = 0; i + sizeof(long) <= list.size(); i += sizeof(long))
        out.push_back(static_cast<::Window>(*reinterpret_cast<const unsigned long*>(list.data() + i)));
      return out;
    }
    // No window manager keeps a list: the root's children are the top-level windows.
    gdk_x11_display_error_trap_push(display_);
    ::Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, root, &r, &parent, &kids, &n)) out.assign(kids, kids + n);
    if (kids) XFree(kids);
    gdk_x11_display_error_trap_pop_ignored(display_);
    return out;
  }

  // A property's raw items (format 32 items as longs, as Xlib gives them).
  std::string Property(::Window w, const char* name, Atom type, int format = 8) {
    std::string out;
    gdk_x11_display_error_trap_push(display_);
    Atom actual = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units whatever the format: at most 16384 bytes of text or 4096
    // format 32 items are read.
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 4096, False, type, &actual, &actualFormat,
                           &count, &after, &data) == Success &&
        data) {
      // A missing property, or one of another type or format, gives the same empty string.
      if (actual == type && actualFormat == format) {
        size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        // On a 64-bit system three format 32 items fill 24 bytes here, not 12, and callers must
        // step by sizeof(long).
        out.assign(reinterpret_cast<const char*>(data), count * unit);
      }
      XFree(data);
    }
    gdk_x11_display_error_trap_pop_ignored(display_);
    return out;
  }

  void Collect(::Window w, int depth, std::vector<std::string>& out) {
    // Depth 1 gives the direct children only, 2 adds theirs; the starting window's own class is
    // not listed.
    if (depth <= 0) return;
    ::Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    gdk_x11_display_error_trap_push(display_);
    bool ok = XQueryTree(dpy_, w, &r, &parent, &kids, &n) != 0;
    // The ids are copied so that Xlib's array is freed before the recursion starts.
    std::vector<::Window> children;
    if (ok && kids) children.assign(kids, kids + n);
    if (kids) XFree(kids);
    gdk_x11_display_error_trap_pop_ignored(display_);
    for (::Window c : children) {
      gdk_x11_display_error_trap_push(display_);
      XClassHint hint{nullptr, nullptr};
      std::string cls;
      if (XGetClassHint(dpy_, c, &hint)) {
        if (hint.res_class) cls = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      gdk_x11_display_error_trap_pop_ignored(display_);
      // A child without a class, or one gone since the query, still adds an empty string. Each
      // child comes before its own descendants.
      out.push_back(cls);
      Collect(c, depth - 1, out);
    }
  }

  GdkDisplay* display_;
  Display* dpy_;
};

}  // namespace

DesktopWindows* GtkBackend::Windows() {
  if (!desktopWindows_) {
    GdkDisplay* display = gdk_display_get_default();
    // A failed attempt stores nothing, so a later call tests the display again.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    desktopWindows_ = std::make_unique<X11Windows>(display);
  }
  return desktopWindows_.get();
}

}  // namespace platform::gtk

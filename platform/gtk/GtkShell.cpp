// Desktop shell of the gtk backend: the tray icon (an indicator where the desktop
// offers one, a GtkStatusIcon otherwise), popup menus and screen geometry.
#include <gdk/gdk.h>
#include <gio/gio.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstring>

#include "platform/gtk/GtkBackend.h"

#ifdef LEXORA_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace platform::gtk {

namespace {

// Menu texts use "&" for the mnemonic ("打开(&O)"); GTK uses "_".
std::string MnemonicText(const std::u16string& text) {
  std::string in = ToUtf8(text), out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '&' && i + 1 < in.size() && in[i + 1] == '&') {
      out += '&';
      ++i;
    } else if (in[i] == '&') {
      out += '_';
    } else if (in[i] == '_') {
      out += "__";
    } else {
      out += in[i];
    }
  }
  return out;
}

// Builds a GtkMenu; `onActivate` gets each chosen command.
GtkWidget* BuildMenu(const std::vector<MenuItem>& items, std::function<void(int)>* onActivate) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      std::string label = MnemonicText(item.text);
      widget = gtk_menu_item_new_with_mnemonic(label.c_str());
      if (item.isDefault) {
        gchar* escaped = g_markup_escape_text(label.c_str(), -1);
        gchar* markup = g_strdup_printf("<b>%s</b>", escaped);
        gtk_label_set_markup_with_mnemonic(GTK_LABEL(gtk_bin_get_child(GTK_BIN(widget))), markup);
        g_free(markup);
        g_free(escaped);
      }
      g_object_set_data(G_OBJECT(widget), "lexora-command", GINT_TO_POINTER(item.command));
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "lexora-command"));
                         (*static_cast<std::function<void(int)>*>(data))(command);
                       }),
                       onActivate);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return menu;
}

#ifdef LEXORA_HAVE_APPINDICATOR
// An indicator is only shown when a status-notifier host runs on the session bus.
// The bus is not autolaunched for this question.
bool IndicatorHostRuns() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  bool haveBus = (address && *address);
  if (!haveBus && runtime) {
    gchar* socket = g_build_filename(runtime, "bus", nullptr);
    haveBus = g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
  }
  if (!haveBus) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}
#endif

// A system tray of the XEmbed kind owns the selection _NET_SYSTEM_TRAY_S<screen>;
// GtkStatusIcon shows only there.
bool SystemTrayRuns() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkScreen* screen = gdk_display_get_default_screen(display);
  gchar* name = g_strdup_printf("_NET_SYSTEM_TRAY_S%d", gdk_x11_screen_get_screen_number(screen));
  G_GNUC_END_IGNORE_DEPRECATIONS
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, name);
  g_free(name);
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
#else
  return false;
#endif
}

struct TrayIcon {
  EventLoop* loop = nullptr;
  WindowId owner = kNoWindow;
  int id = 0;
  std::uint32_t callbackMessage = 0;
  std::function<void(int)> onCommand;
  GtkWidget* menu = nullptr;  // the indicator's menu
  GtkStatusIcon* status = nullptr;
#ifdef LEXORA_HAVE_APPINDICATOR
  AppIndicator* indicator = nullptr;
#endif

  void PostMouse(std::intptr_t mouseMessage) const {
    Message msg;
    msg.id = callbackMessage;
    msg.wparam = id;
    msg.lparam = mouseMessage;
    loop->Post(owner, std::move(msg));
  }

  ~TrayIcon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status) {
      g_signal_handlers_disconnect_by_data(status, this);
      gtk_status_icon_set_visible(status, FALSE);
      g_object_unref(status);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
#ifdef LEXORA_HAVE_APPINDICATOR
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
#endif
    if (menu) gtk_widget_destroy(menu);
  }
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkBackend& backend) : backend_(backend) {}

  void AddTrayIcon(WindowId owner, int id, std::uint32_t callbackMessage, const std::string& iconPath,
                   const std::u16string& tip, const std::vector<MenuItem>& menu) override {
    RemoveTrayIcon(owner, id);
    auto tray = std::make_unique<TrayIcon>();
    tray->loop = &backend_.Loop();
    tray->owner = owner;
    tray->id = id;
    tray->callbackMessage = callbackMessage;
    EventLoop* loop = tray->loop;
    tray->onCommand = [loop, owner](int command) {
      Message msg;
      msg.id = kMsgCommand;
      msg.wparam = command;
      loop->Post(owner, std::move(msg));
    };
    std::string tipText = ToUtf8(tip);
#ifdef LEXORA_HAVE_APPINDICATOR
    if (IndicatorHostRuns()) {
      gchar* dir = g_path_get_dirname(iconPath.c_str());
      gchar* base = g_path_get_basename(iconPath.c_str());
      if (char* dot = std::strrchr(base, '.')) *dot = '\0';
      std::string indicatorId = "lexora-" + std::to_string(id);
      tray->indicator =
          app_indicator_new_with_path(indicatorId.c_str(), base, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir);
      g_free(dir);
      g_free(base);
      app_indicator_set_title(tray->indicator, tipText.c_str());
      tray->menu = BuildMenu(menu, &tray->onCommand);
      g_object_ref_sink(tray->menu);
      app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
      app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
      trays_[{owner, id}] = std::move(tray);
      return;
    }
#endif
    (void)menu;  // the status icon posts mouse messages; the owner shows its own menu
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray->status = g_file_test(iconPath.c_str(), G_FILE_TEST_EXISTS)
                       ? gtk_status_icon_new_from_file(iconPath.c_str())
                       : gtk_status_icon_new_from_icon_name("application-x-executable");
    gtk_status_icon_set_tooltip_text(tray->status, tipText.c_str());
    gtk_status_icon_set_title(tray->status, tipText.c_str());
    g_signal_connect(tray->status, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       static_cast<TrayIcon*>(data)->PostMouse(kTrayRightButtonUp);
                     }),
                     tray.get());
    g_signal_connect(tray->status, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                       if (event->type == GDK_2BUTTON_PRESS && event->button == 1)
                         static_cast<TrayIcon*>(data)->PostMouse(kTrayLeftDoubleClick);
                       return FALSE;
                     }),
                     tray.get());
    gtk_status_icon_set_visible(tray->status, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    trays_[{owner, id}] = std::move(tray);
  }

  void RemoveTrayIcon(WindowId owner, int id) override { trays_.erase({owner, id}); }

  bool TrayAvailable() const override {
#ifdef LEXORA_HAVE_APPINDICATOR
    if (IndicatorHostRuns()) return true;
#endif
    return SystemTrayRuns();
  }

  int PopupMenu(WindowId owner, const std::vector<MenuItem>& items) override {
    int chosen = 0;
    bool done = false;
    std::function<void(int)> onActivate = [&chosen](int command) { chosen = command; };
    GtkWidget* menu = BuildMenu(items, &onActivate);
    g_object_ref_sink(menu);
    // GTK deactivates the menu before it activates the chosen item, so the loop ends
    // one turn later, after the item has been seen.
    auto alive = std::make_shared<bool>(true);
    std::function<void()> onDeactivate = [this, &done, alive] {
      backend_.Loop().PostTask("popup-menu-done", [&done, alive] {
        if (*alive) done = true;
      });
    };
    g_signal_connect(menu, "deactivate",
                     G_CALLBACK(+[](GtkMenuShell*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
                     &onDeactivate);

    GdkWindow* anchor = nullptr;
    if (GtkWindow* ownerWindow = backend_.NativeWindow(owner);
        ownerWindow && gtk_widget_get_mapped(GTK_WIDGET(ownerWindow)))
      anchor = gtk_widget_get_window(GTK_WIDGET(ownerWindow));
    if (!anchor) anchor = gdk_get_default_root_window();
    Point cursor = CursorPos();
    int ox = 0, oy = 0;
    gdk_window_get_origin(anchor, &ox, &oy);
    GdkRectangle at{cursor.x - ox, cursor.y - oy, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), anchor, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    if (gtk_widget_get_visible(menu)) {
      backend_.Loop().RunUntil([&done] { return done; });
    }
    *alive = false;
    g_signal_handlers_disconnect_by_data(menu, &onDeactivate);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return chosen;
  }

  Rect WorkArea() const override { return MonitorRect(true); }
  Rect ScreenSize() const override { return MonitorRect(false); }

  Point CursorPos() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return {x, y};
  }

  std::optional<ScreenPixels> CaptureScreen(const Rect& rect) override {
    GdkWindow* root = gdk_get_default_root_window();
    if (!root) return std::nullopt;
    int rootW = gdk_window_get_width(root);
    int rootH = gdk_window_get_height(root);
    int x = std::max(0, rect.x);
    int y = std::max(0, rect.y);
    int w = std::min(rect.x + rect.width, rootW) - x;
    int h = std::min(rect.y + rect.height, rootH) - y;
    if (w <= 0 || h <= 0) return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, x, y, w, h);
    if (!pixbuf) return std::nullopt;
    ScreenPixels out;
    out.width = gdk_pixbuf_get_width(pixbuf);
    out.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    for (int row = 0; row < out.height; ++row) {
      const guchar* src = data + static_cast<size_t>(row) * stride;
      std::uint8_t* dst = out.rgb.data() + static_cast<size_t>(row) * out.width * 3;
      for (int col = 0; col < out.width; ++col) {
        dst[col * 3] = src[col * channels];
        dst[col * 3 + 1] = src[col * channels + 1];
        dst[col * 3 + 2] = src[col * channels + 2];
      }
    }
    g_object_unref(pixbuf);
    return out;
  }

 private:
  static Rect MonitorRect(bool workArea) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle r;
    if (workArea) {
      gdk_monitor_get_workarea(monitor, &r);
    } else {
      gdk_monitor_get_geometry(monitor, &r);
    }
    return {r.x, r.y, r.width, r.height};
  }

  GtkBackend& backend_;
  std::map<std::pair<WindowId, int>, std::unique_ptr<TrayIcon>> trays_;
};

}  // namespace

std::unique_ptr<Shell> CreateGtkShell(GtkBackend& backend) { return std::make_unique<GtkShell>(backend); }

}  // namespace platform::gtk

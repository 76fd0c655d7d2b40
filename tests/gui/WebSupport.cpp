#include "gui/WebSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace guitest {

std::string Utf8(const std::u16string& text) {
  gchar* s = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()), nullptr,
                             nullptr, nullptr);
  std::string out = s ? s : "<invalid UTF-16>";
  g_free(s);
  return out;
}

std::u16string Utf16(const std::string& text) {
  gunichar2* s = g_utf8_to_utf16(text.c_str(), -1, nullptr, nullptr, nullptr);
  std::u16string out = s ? reinterpret_cast<const char16_t*>(s) : u"";
  g_free(s);
  return out;
}

std::u16string Call(const std::string& name, const std::vector<std::string>& args) {
  std::string text = "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments>";
  for (const auto& arg : args) text += "<string>" + arg + "</string>";
  return Utf16(text + "</arguments></invoke>");
}

bool WaitFor(platform::Backend& backend, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  guint heartbeat = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  backend.Loop().RunUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
  g_source_remove(heartbeat);
  return done();
}

namespace {

WebKitWebView* FindView(GtkWidget* widget, const std::string& role) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return role == gtk_widget_get_name(widget) ? WEBKIT_WEB_VIEW(widget) : nullptr;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = FindView(GTK_WIDGET(l->data), role);
  g_list_free(children);
  return found;
}

}  // namespace

WebKitWebView* ViewOf(const std::string& role) {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (WebKitWebView* view = FindView(GTK_WIDGET(l->data), role)) found = view;
  g_list_free(toplevels);
  return found;
}

GtkWindow* WindowOf(const std::string& role) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    const char* r = gtk_window_get_role(GTK_WINDOW(l->data));
    if (r && role == r) found = GTK_WINDOW(l->data);
  }
  g_list_free(toplevels);
  return found;
}

void PressKey(platform::Backend& backend, const std::string& role, guint keyval) {
  GtkWindow* window = WindowOf(role);
  if (!window || !gtk_widget_get_window(GTK_WIDGET(window))) return;
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 keycode = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
    keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gdkWindow));
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, keyboard);
    gdk_display_put_event(display, event);
    gdk_event_free(event);
  }
  // Lets GTK hand both events on before the caller looks at the effect.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  WaitFor(backend, [&] { return std::chrono::steady_clock::now() > until; });
}

void Click(platform::Backend& backend, const std::string& role, int x, int y) {
  GtkWidget* movie = GTK_WIDGET(ViewOf(role));
  GdkWindow* target = movie ? gtk_widget_get_window(movie) : nullptr;
  if (!target) return;
  // A widget without a window of its own draws in its parent's, at its allocation.
  if (!gtk_widget_get_has_window(movie)) {
    GtkAllocation a;
    gtk_widget_get_allocation(movie, &a);
    x += a.x;
    y += a.y;
  }
  int ox = 0, oy = 0;
  gdk_window_get_origin(target, &ox, &oy);
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(target));
      event->motion.x = x;
      event->motion.y = y;
      event->motion.x_root = ox + x;
      event->motion.y_root = oy + y;
      event->motion.time = GDK_CURRENT_TIME;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.button = 1;
      event->button.x = x;
      event->button.y = y;
      event->button.x_root = ox + x;
      event->button.y_root = oy + y;
      event->button.time = GDK_CURRENT_TIME;
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    gdk_event_set_device(event, pointer);
    gdk_display_put_event(display, event);
    gdk_event_free(event);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  WaitFor(backend, [&] { return std::chrono::steady_clock::now() > until; });
}

namespace {

// A script's result as text ("<error: ...>" when it failed); takes both references.
std::string ResultText(JSCValue* value, GError* error) {
  std::string result;
  if (value) {
    gchar* text = jsc_value_to_string(value);
    result = text ? text : "";
    g_free(text);
    g_object_unref(value);
  } else {
    result = std::string("<error: ") + (error ? error->message : "?") + ">";
  }
  if (error) g_error_free(error);
  return result;
}

}  // namespace

std::string Eval(platform::Backend& backend, WebKitWebView* view, const std::string& script) {
  struct State {
    bool done = false;
    std::string result;
  } state;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        s->result = ResultText(value, error);
        s->done = true;
      },
      &state);
  WaitFor(backend, [&] { return state.done; });
  return state.result;
}

std::string CallAsync(platform::Backend& backend, WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        s->result = ResultText(value, error);
        s->done = true;
      },
      &state);
  WaitFor(backend, [&] { return state.done; });
  return state.result;
}

std::string WorstContrastScript(const std::string& skip) {
  return R"JS(
    (function (skip) {
      function rgba(text) {
        var m = /rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)/.exec(text);
        return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : [0, 0, 0, 0];
      }
      function over(top, under) {
        var a = top[3];
        return [0, 1, 2].map(function (i) { return top[i] * a + under[i] * (1 - a); }).concat([1]);
      }
      function background(el) {
        var layers = [];
        for (var e = el; e && e.nodeType === 1; e = e.parentElement) {
          var c = rgba(getComputedStyle(e).backgroundColor);
          if (c[3] > 0) layers.push(c);
          if (c[3] >= 1) break;
        }
        var colour = [255, 255, 255, 1];
        for (var i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
        return colour;
      }
      // Relative luminance and contrast ratio as WCAG 2 defines them.
      function luminance(c) {
        var l = c.map(function (v) {
          v /= 255;
          return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        });
        return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
      }
      function contrast(a, b) {
        var la = luminance(a), lb = luminance(b);
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
      }
      var worst = { ratio: 99, what: '' };
      document.querySelectorAll('body *').forEach(function (el) {
        if ((skip && el.closest(skip)) || el.disabled || !el.getClientRects().length) return;
        var own = Array.from(el.childNodes).some(function (n) { return n.nodeType === 3 && n.textContent.trim(); });
        if (!own || getComputedStyle(el).visibility === 'hidden') return;
        var fg = over(rgba(getComputedStyle(el).color), background(el));
        var ratio = contrast(fg.slice(0, 3), background(el).slice(0, 3));
        if (ratio < worst.ratio) worst = { ratio: ratio, what: (el.id || el.className || el.tagName) + ' "' + el.textContent.trim().slice(0, 12) + '"' };
      });
      return worst.ratio.toFixed(2) + ' ' + worst.what;
    })(')JS" +
         skip + "')";
}

std::string ControlBoxesScript() {
  return R"JS(
    (function () {
      function rgba(text) {
        var m = /rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)/.exec(text);
        return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : [0, 0, 0, 0];
      }
      // The accent as the engine writes colours.
      var probe = document.createElement('i');
      probe.style.color = getComputedStyle(document.documentElement).getPropertyValue('--accent');
      document.body.appendChild(probe);
      var accent = rgba(getComputedStyle(probe).color);
      probe.remove();
      function isAccent(c) { return c[3] > 0 && [0, 1, 2].every(function (i) { return Math.abs(c[i] - accent[i]) < 2; }); }
      // Drawn in the accent: its own background is the accent, or what shows through
      // a background that is at most a tint (under half opaque) is.
      function onAccent(el) {
        for (var e = el; e && e.nodeType === 1; e = e.parentElement) {
          var c = rgba(getComputedStyle(e).backgroundColor);
          if (isAccent(c)) return true;
          if (c[3] >= 0.5) return false;
        }
        return false;
      }
      function name(el) { return el.id || (el.tagName + '.' + String(el.className).split(' ')[0]); }
      var lines = [];
      function add(r, what) {
        var left = Math.max(0, r.left), top = Math.max(0, r.top);
        var right = Math.min(innerWidth, r.right), bottom = Math.min(innerHeight, r.bottom);
        if (right - left >= 6 && bottom - top >= 6)
          lines.push([Math.round(left), Math.round(top), Math.round(right - left), Math.round(bottom - top), what].join(' '));
      }
      var controls = 'input, select, textarea, button, .menu, .dialog, .popover, .toast';
      document.querySelectorAll(controls).forEach(function (el) {
        if (el.matches('.swatch') || !el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') return;
        if (onAccent(el)) return;
        add(el.getBoundingClientRect(), name(el));
      });
      // Scroll bars: the strip beside the content of everything that scrolls.
      document.querySelectorAll('body *').forEach(function (el) {
        var bar = el.offsetWidth - el.clientWidth - parseFloat(getComputedStyle(el).borderLeftWidth) -
          parseFloat(getComputedStyle(el).borderRightWidth);
        if (!el.getClientRects().length || el.scrollHeight <= el.clientHeight || bar < 6) return;
        var r = el.getBoundingClientRect();
        add({ left: r.right - bar - parseFloat(getComputedStyle(el).borderRightWidth), top: r.top, right: r.right, bottom: r.bottom },
            'scroll bar of ' + name(el));
      });
      return lines.join('\n');
    })()
  )JS";
}

std::string LightControls(const GdkPixbuf* picture, const std::string& boxes, double maxLuminance) {
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  auto linear = [](int v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  std::string out;
  std::istringstream lines(boxes);
  for (std::string line; std::getline(lines, line);) {
    int x = 0, y = 0, w = 0, h = 0, used = 0;
    if (std::sscanf(line.c_str(), "%d %d %d %d %n", &x, &y, &w, &h, &used) < 4) continue;
    std::vector<double> values;
    for (int row = std::max(0, y + 2); row < std::min(height, y + h - 2); ++row) {
      for (int col = std::max(0, x + 2); col < std::min(width, x + w - 2); ++col) {
        const guchar* p = pixels + static_cast<std::ptrdiff_t>(row) * stride + col * channels;
        values.push_back(0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]));
      }
    }
    if (values.empty()) continue;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    const double median = values[values.size() / 2];
    if (median <= maxLuminance) continue;
    char figure[16];
    std::snprintf(figure, sizeof figure, "%.2f", median);
    out += (out.empty() ? "" : "; ") + line.substr(used) + " " + figure;
  }
  return out;
}

GdkPixbuf* Snapshot(platform::Backend& backend, WebKitWebView* view, const std::filesystem::path& png) {
  struct State {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } state;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        s->done = true;
      },
      &state);
  WaitFor(backend, [&] { return state.done; });
  if (!state.surface) return nullptr;
  cairo_surface_write_to_png(state.surface, png.c_str());
  GdkPixbuf* picture = gdk_pixbuf_get_from_surface(state.surface, 0, 0, cairo_image_surface_get_width(state.surface),
                                                   cairo_image_surface_get_height(state.surface));
  cairo_surface_destroy(state.surface);
  return picture;
}

}  // namespace guitest

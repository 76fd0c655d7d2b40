// The document window on a real display (Xvfb in the test run): it opens with the
// book's title and its pages drawn, searches, reports back to the program, and
// reopens a document where the reader left it. With LEXORA_SHOTS set to a folder, the
// screen is saved there at each step for a person to look at.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MakePdf.h"
#include "bookfile/BookFile.h"
#include "reader/open/PluginAbi.h"

namespace {

std::vector<uint32_t> posted;
void Record(void*, uint32_t message) { posted.push_back(message); }

void Pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(5000);
  }
}

bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    g_usleep(5000);
  }
  return done();
}

GtkWidget* Find(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = Find(GTK_WIDGET(c->data), match);
  g_list_free(children);
  return found;
}

GtkWidget* ButtonLabelled(GtkWidget* root, const char* label) {
  return Find(root, [&](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
           std::string(gtk_button_get_label(GTK_BUTTON(w))) == label;
  });
}

GtkWindow* WindowTitled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

// Dark pixels in the window: the page's text has been drawn.
int DarkPixels(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 60, w, h - 60);
  if (!shot) return 0;
  int dark = 0, stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = px + y * stride + x * n;
      if (p[0] < 60 && p[1] < 60 && p[2] < 60) ++dark;
    }
  g_object_unref(shot);
  return dark;
}

void Shot(const char* name) {
  const char* folder = std::getenv("LEXORA_SHOTS");
  if (!folder) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  std::string file = std::string(folder) + "/" + name + ".png";
  if (shot) gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  if (shot) g_object_unref(shot);
}

// A key pressed in the window, as the window system would deliver it.
void Press(GtkWindow* window, guint key, GdkModifierType state = GdkModifierType(0)) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->key.keyval = key;
  event->key.state = state;
  event->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(GTK_WIDGET(window), event);
  gdk_event_free(event);
}

// A click with the pointer in the middle of a button, as GTK gets it from the window
// system: a press and a release on the button's input window.
void Click(GtkWidget* button) {
  ASSERT_NE(button, nullptr);
  GdkWindow* window = gtk_button_get_event_window(GTK_BUTTON(button));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.button = 1;
    event->button.x = gtk_widget_get_allocated_width(button) / 2.0;
    event->button.y = gtk_widget_get_allocated_height(button) / 2.0;
    event->button.time = GDK_CURRENT_TIME;
    if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  Pump(150);
}

// A turn of the mouse wheel over `widget`.
void Wheel(GtkWidget* widget, GdkScrollDirection direction) {
  GdkEvent* event = gdk_event_new(GDK_SCROLL);
  event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->scroll.direction = direction;
  event->scroll.x = 100;
  event->scroll.y = 100;
  event->scroll.time = GDK_CURRENT_TIME;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

// Dark pixels in what `widget` draws (its text), drawn apart from the screen so
// that windows of other tests on the same display cannot cover it.
int DarkPixelsIn(GtkWidget* widget) {
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(w, 1), std::max(h, 1));
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  int dark = 0, stride = cairo_image_surface_get_stride(surface);
  const unsigned char* px = cairo_image_surface_get_data(surface);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const unsigned char* p = px + row * stride + col * 4;
      if (p[0] < 100 && p[1] < 100 && p[2] < 100) ++dark;
    }
  cairo_surface_destroy(surface);
  return dark;
}

void Type(GtkWidget* entry, const char* text) {
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  g_signal_emit_by_name(entry, "activate");
}

TEST(DocumentWindow, OpensSearchesReportsAndRemembers) {
  std::string state = testing::TempDir() + "lexora-viewer-state";
  setenv("XDG_STATE_HOME", state.c_str(), 1);  // before GLib reads it
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  void* module = dlopen(DOCVIEWER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<LexoraDocTemplateFn>(dlsym(module, LEXORA_PLUGIN_ENTRY));
  ASSERT_NE(entry, nullptr);

  // A different document each run, so no position of an earlier run applies.
  std::string pdf =
      testpdf::Make(12, "海上明月共潮生 " + std::to_string(g_get_real_time() % 100000), "Noto Serif CJK SC");
  std::u16string path = u"/书库/春江花月夜.pdf";
  auto open = [&] {
    return entry(reinterpret_cast<const uint16_t*>(path.data()), path.size(), "12", 2,
                 reinterpret_cast<const uint8_t*>(pdf.data()), static_cast<int32_t>(pdf.size()), 0, &posted, &Record);
  };
  ASSERT_EQ(open(), 12);
  GtkWindow* window = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (window = WindowTitled("春江花月夜")) != nullptr; }));
  gtk_window_move(window, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return DarkPixels(window) > 200; })) << "the first page is drawn";
  Shot("viewer-first-page");

  GtkWidget* root = GTK_WIDGET(window);
  GtkWidget* search = Find(root, [](GtkWidget* w) { return GTK_IS_SEARCH_ENTRY(w); });
  ASSERT_NE(search, nullptr);
  Type(search, "明月");
  auto statusText = [&] {
    std::string text;
    Find(root, [&](GtkWidget* w) {
      if (GTK_IS_LABEL(w)) {
        std::string t = gtk_label_get_text(GTK_LABEL(w));
        if (t.find(" / ") != std::string::npos && t.rfind("/ ", 0) != 0) text = t;
      }
      return false;
    });
    return text;
  };
  ASSERT_TRUE(PumpUntil([&] { return statusText() == "1 / 12"; })) << statusText();
  Pump(300);
  Shot("viewer-search-highlights");
  g_signal_emit_by_name(search, "activate");  // the same words again: the next hit
  EXPECT_TRUE(PumpUntil([&] { return statusText() == "2 / 12"; })) << statusText();

  gtk_button_clicked(GTK_BUTTON(ButtonLabelled(root, "适合宽度")));
  Pump(500);
  Shot("viewer-fit-width");

  GtkWidget* pageEntry = Find(root, [](GtkWidget* w) { return GTK_IS_ENTRY(w) && !GTK_IS_SEARCH_ENTRY(w); });
  ASSERT_NE(pageEntry, nullptr);
  // The reader's keys, with the pages (not an entry) taking them.
  gtk_window_set_focus(window, nullptr);
  // At fit width a page is taller than the view: PgDn goes a screen on, so it takes
  // two to reach the next page; the arrows to the side turn whole pages.
  struct KeyCase {
    guint key;
    int times;
    const char* page;
  } keys[] = {{GDK_KEY_End, 1, "12"},      {GDK_KEY_Home, 1, "1"},  {GDK_KEY_Page_Down, 1, "1"},
              {GDK_KEY_Page_Down, 1, "2"}, {GDK_KEY_Right, 1, "3"}, {GDK_KEY_Left, 2, "1"}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    for (int i = 0; i < k.times; ++i) Press(window, k.key);
    EXPECT_TRUE(PumpUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(pageEntry))) == k.page; }, 2000))
        << gtk_entry_get_text(GTK_ENTRY(pageEntry));
  }
  GtkWidget* zoom = Find(root, [](GtkWidget* w) {
    return GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))).find('%') != std::string::npos;
  });
  ASSERT_NE(zoom, nullptr);
  std::string before = gtk_label_get_text(GTK_LABEL(zoom));
  // The label follows the layout pass, which a loaded machine may run late.
  Press(window, GDK_KEY_minus, GDK_CONTROL_MASK);
  EXPECT_TRUE(PumpUntil([&] { return before != gtk_label_get_text(GTK_LABEL(zoom)); }, 2000)) << "Ctrl+- zooms out";
  Press(window, GDK_KEY_0, GDK_CONTROL_MASK);
  EXPECT_TRUE(PumpUntil([&] { return before == gtk_label_get_text(GTK_LABEL(zoom)); }, 2000))
      << "Ctrl+0 fits the width again: " << gtk_label_get_text(GTK_LABEL(zoom));
  Press(window, GDK_KEY_f, GDK_CONTROL_MASK);
  // The window's own focus widget: other tests' windows on the same display may hold
  // the keyboard focus of the screen meanwhile.
  EXPECT_TRUE(PumpUntil([&] { return gtk_window_get_focus(window) == search; }, 2000)) << "Ctrl+F goes to the search";

  Type(pageEntry, "9");
  Pump(200);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(pageEntry)), "9");

  gtk_button_clicked(GTK_BUTTON(ButtonLabelled(root, "返回书库")));
  EXPECT_EQ(posted, std::vector<uint32_t>{LEXORA_MSG_PLUGIN_RETURN});
  gtk_window_close(window);
  ASSERT_TRUE(PumpUntil([&] { return WindowTitled("春江花月夜") == nullptr; }));
  EXPECT_EQ(posted, (std::vector<uint32_t>{LEXORA_MSG_PLUGIN_RETURN, LEXORA_MSG_PLUGIN_CLOSED}));

  EXPECT_TRUE(g_file_test((state + "/Lexora/document-positions").c_str(), G_FILE_TEST_EXISTS))
      << "the program's state folder";

  // Opened again: back on page 9.
  ASSERT_EQ(open(), 12);
  ASSERT_TRUE(PumpUntil([&] { return (window = WindowTitled("春江花月夜")) != nullptr; }));
  pageEntry = Find(GTK_WIDGET(window), [](GtkWidget* w) { return GTK_IS_ENTRY(w) && !GTK_IS_SEARCH_ENTRY(w); });
  EXPECT_TRUE(PumpUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(pageEntry))) == "9"; }))
      << gtk_entry_get_text(GTK_ENTRY(pageEntry));
  Shot("viewer-reopened");

  // The program hands over another document: it takes the window's place, and the
  // program, which has moved on already, hears nothing of the old one.
  path = u"/书库/另一本.pdf";
  posted.clear();
  ASSERT_EQ(open(), 12);
  ASSERT_TRUE(PumpUntil([&] { return WindowTitled("另一本") != nullptr && WindowTitled("春江花月夜") == nullptr; }));
  EXPECT_TRUE(posted.empty());
  gtk_window_close(WindowTitled("另一本"));
  PumpUntil([&] { return WindowTitled("另一本") == nullptr; });
  EXPECT_EQ(posted, std::vector<uint32_t>{LEXORA_MSG_PLUGIN_CLOSED});

  // A document book carries its own title, whatever its file is called.
  bookfile::DocumentMetadata meta;
  meta.title = "示例文档书";
  std::string wrapped = testing::TempDir() + "90009.lxb";
  std::ofstream(wrapped, std::ios::binary) << bookfile::EncodeDocumentBook(meta, pdf);
  path = std::u16string(wrapped.begin(), wrapped.end());
  ASSERT_EQ(open(), 12);
  ASSERT_TRUE(PumpUntil([&] { return WindowTitled("示例文档书") != nullptr; }));
  gtk_window_close(WindowTitled("示例文档书"));
  PumpUntil([&] { return WindowTitled("示例文档书") == nullptr; });
}

// Every control of the window with the pointer, the keys and the wheel, in both
// modes: each moves the view as it says and the window shows what it holds.
TEST(DocumentWindow, ControlsWorkInBothModes) {
  std::string state = testing::TempDir() + "lexora-viewer-controls";
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  void* module = dlopen(DOCVIEWER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<LexoraDocTemplateFn>(dlsym(module, LEXORA_PLUGIN_ENTRY));
  std::string pdf = testpdf::Make(12, "Controls " + std::to_string(g_get_real_time() % 100000));
  std::u16string path = u"/书库/控件.pdf";
  ASSERT_EQ(entry(reinterpret_cast<const uint16_t*>(path.data()), path.size(), "3", 1,
                  reinterpret_cast<const uint8_t*>(pdf.data()), static_cast<int32_t>(pdf.size()), 0, nullptr, nullptr),
            12);
  GtkWindow* window = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (window = WindowTitled("控件")) != nullptr; }));
  gtk_window_move(window, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return DarkPixelsIn(GTK_WIDGET(window)) > 200; }));
  GtkWidget* root = GTK_WIDGET(window);
  GtkWidget* pageEntry = Find(root, [](GtkWidget* w) { return GTK_IS_ENTRY(w) && !GTK_IS_SEARCH_ENTRY(w); });
  GtkWidget* area = Find(root, [](GtkWidget* w) { return GTK_IS_DRAWING_AREA(w); });
  GtkWidget* vbar = Find(root, [](GtkWidget* w) {
    return GTK_IS_SCROLLBAR(w) && gtk_orientable_get_orientation(GTK_ORIENTABLE(w)) == GTK_ORIENTATION_VERTICAL;
  });
  GtkWidget* zoom = Find(root, [](GtkWidget* w) {
    return GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))).find('%') != std::string::npos;
  });
  ASSERT_TRUE(pageEntry && area && vbar && zoom);
  GtkAdjustment* vadj = gtk_range_get_adjustment(GTK_RANGE(vbar));
  auto page = [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(pageEntry))); };
  auto percent = [&] { return std::atoi(gtk_label_get_text(GTK_LABEL(zoom))); };
  auto atBottom = [&] {
    return gtk_adjustment_get_value(vadj) >= gtk_adjustment_get_upper(vadj) - gtk_adjustment_get_page_size(vadj) - 1;
  };
  auto onPage = [&](const char* want) { return PumpUntil([&] { return page() == want; }, 2000); };

  // Zoom and fit from the toolbar.
  int fitWidth = percent();
  Click(ButtonLabelled(root, "＋"));
  EXPECT_GT(percent(), fitWidth);
  Click(ButtonLabelled(root, "－"));
  Click(ButtonLabelled(root, "－"));
  EXPECT_LT(percent(), fitWidth);
  Click(ButtonLabelled(root, "适合页面"));
  int fitPage = percent();
  EXPECT_LT(fitPage, fitWidth);
  Click(ButtonLabelled(root, "适合宽度"));
  EXPECT_EQ(percent(), fitWidth);
  Click(ButtonLabelled(root, "▶"));
  EXPECT_TRUE(onPage("2"));
  Click(ButtonLabelled(root, "◀"));
  EXPECT_TRUE(onPage("1"));

  // One page at a time: the button names the other mode, and both the button and
  // the page are drawn.
  GtkWidget* mode = ButtonLabelled(root, "单页");
  ASSERT_NE(mode, nullptr);
  Click(ButtonLabelled(root, "▶"));
  ASSERT_TRUE(onPage("2"));
  Click(mode);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(mode)), "连续");
  Pump(300);
  Shot("viewer-single-page");
  EXPECT_GT(DarkPixelsIn(mode), 20) << "the mode button's label is drawn";
  EXPECT_GT(DarkPixelsIn(area), 200) << "the page is drawn";
  EXPECT_EQ(page(), "2");
  EXPECT_LE(gtk_adjustment_get_value(vadj), 0.5) << "the page's top";

  gtk_window_set_focus(window, nullptr);
  struct KeyCase {
    guint key;
    const char* page;
  } keys[] = {{GDK_KEY_Page_Down, "3"}, {GDK_KEY_space, "4"}, {GDK_KEY_Page_Up, "3"}, {GDK_KEY_End, "12"},
              {GDK_KEY_Home, "1"},      {GDK_KEY_Right, "2"}, {GDK_KEY_Left, "1"}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    Press(window, k.key);
    EXPECT_TRUE(onPage(k.page)) << page();
    EXPECT_GT(DarkPixelsIn(area), 200);
  }
  // At fit width a page is taller than the view. The wheel and the arrows scroll
  // within it; past its end comes the next page's top, and back past a page's top
  // the previous page's bottom.
  Press(window, GDK_KEY_Right);
  ASSERT_TRUE(onPage("2"));
  Wheel(area, GDK_SCROLL_DOWN);
  Pump(50);
  EXPECT_GT(gtk_adjustment_get_value(vadj), 0) << "the wheel scrolls within the page";
  for (int i = 0; i < 100 && page() == "2"; ++i) Wheel(area, GDK_SCROLL_DOWN);
  EXPECT_TRUE(onPage("3"));
  EXPECT_LE(gtk_adjustment_get_value(vadj), 0.5);
  Press(window, GDK_KEY_Up);
  EXPECT_TRUE(onPage("2"));
  EXPECT_TRUE(atBottom()) << gtk_adjustment_get_value(vadj);
  Wheel(area, GDK_SCROLL_UP);
  Pump(50);
  EXPECT_EQ(page(), "2");
  EXPECT_FALSE(atBottom()) << "the wheel goes up within the page";
  Shot("viewer-single-page-back");

  // Search: the next and previous hits turn the page alone.
  GtkWidget* search = Find(root, [](GtkWidget* w) { return GTK_IS_SEARCH_ENTRY(w); });
  Type(search, "Controls");
  auto status = [&] {
    std::string text;
    Find(root, [&](GtkWidget* w) {
      if (GTK_IS_LABEL(w)) {
        std::string t = gtk_label_get_text(GTK_LABEL(w));
        if (t.find(" / ") != std::string::npos && t.rfind("/ ", 0) != 0) text = t;
      }
      return false;
    });
    return text;
  };
  ASSERT_TRUE(PumpUntil([&] { return status() == "1 / 12"; })) << status();
  EXPECT_TRUE(onPage("2"));
  Click(ButtonLabelled(root, "▼"));
  EXPECT_EQ(status(), "2 / 12");
  EXPECT_TRUE(onPage("3"));
  Click(ButtonLabelled(root, "▲"));
  Click(ButtonLabelled(root, "▲"));
  EXPECT_EQ(status(), "12 / 12");
  EXPECT_TRUE(onPage("1"));
  EXPECT_GT(DarkPixelsIn(area), 200);

  // And back to continuous scrolling, where the keys scroll by screens.
  Click(mode);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(mode)), "单页");
  Pump(300);
  EXPECT_GT(DarkPixelsIn(mode), 20);
  EXPECT_GT(DarkPixelsIn(area), 200);
  EXPECT_EQ(page(), "1");
  gtk_window_set_focus(window, nullptr);
  Press(window, GDK_KEY_End);
  EXPECT_TRUE(onPage("12"));
  Press(window, GDK_KEY_Home);
  EXPECT_TRUE(onPage("1"));
  for (int i = 0; i < 100 && page() == "1"; ++i) Wheel(area, GDK_SCROLL_DOWN);
  EXPECT_TRUE(onPage("2"));
  gtk_window_close(window);
  PumpUntil([&] { return WindowTitled("控件") == nullptr; });
}

// A document whose pages kill the helper that draws them: the window stays, says
// that the document cannot be opened, and closes as usual.
TEST(DocumentWindow, AHelperThatDiesIsReportedInTheWindow) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  void* module = dlopen(DOCVIEWER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<LexoraDocTemplateFn>(dlsym(module, LEXORA_PLUGIN_ENTRY));
  std::string pdf = testpdf::Make(3) + "%lexora-test-crash\n";
  std::u16string path = u"/书库/坏页.pdf";
  // For the helpers of this window only: the renderer starts its own a moment later.
  setenv("LEXORA_RENDER_TEST_CRASH", "render:%lexora-test-crash", 1);
  posted.clear();
  int32_t pages =
      entry(reinterpret_cast<const uint16_t*>(path.data()), path.size(), "4", 1,
            reinterpret_cast<const uint8_t*>(pdf.data()), static_cast<int32_t>(pdf.size()), 0, &posted, &Record);
  ASSERT_EQ(pages, 3);
  GtkWindow* window = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (window = WindowTitled("坏页")) != nullptr; }));
  GtkWidget* failure = Find(GTK_WIDGET(window), [](GtkWidget* w) {
    return GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))).find("无法打开此文档") == 0;
  });
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(failure) && DarkPixelsIn(failure) > 20; }));
  Shot("viewer-helper-died");
  // The keys still work on what is left, and asking more of the gone helper is harmless.
  Press(window, GDK_KEY_End);
  Press(window, GDK_KEY_F3);
  Pump(200);
  EXPECT_TRUE(posted.empty());
  gtk_window_close(window);
  ASSERT_TRUE(PumpUntil([&] { return WindowTitled("坏页") == nullptr; }));
  EXPECT_EQ(posted, std::vector<uint32_t>{LEXORA_MSG_PLUGIN_CLOSED});
  unsetenv("LEXORA_RENDER_TEST_CRASH");  // once no helper is being started
}

}  // namespace

#include "docviewer/Viewer.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "docviewer/Positions.h"
#include "docviewer/Renderer.h"

namespace docviewer {
namespace {

constexpr double kGap = 10;  // pixels between pages and around them
constexpr double kMinZoom = 0.1;
constexpr double kMaxZoom = 8.0;
constexpr double kMaxPixels = 6000;  // a rendered page side never exceeds this
constexpr std::size_t kCachedPages = 24;
constexpr std::size_t kCachedBytes = 192u << 20;  // at high zoom a few pages already weigh this much
constexpr int kSearchPagesPerStep = 4;            // a search step stays short enough not to stall scrolling

const double kZoomSteps[] = {0.25, 0.33, 0.5, 0.67, 0.75, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 6.0, 8.0};

struct Box {
  double x1, y1, x2, y2;  // page points, origin at the top left
};

struct Hit {
  int page;
  Box box;
};

class Viewer {
 public:
  Viewer(Document doc, GBytes* bytes, const ViewerOptions& options);
  ~Viewer();
  // The program has moved on to another document: this one goes without telling it.
  void Replace();

  static inline Viewer* open = nullptr;  // the one window; a new document replaces it

 private:
  // Layout and scrolling.
  double Scale() const;
  double ScaleFor(ZoomMode mode) const;
  void Relayout(bool keepPlace);
  double PageTop(int page) const;
  int FirstShown() const;
  int Reading() const;
  int LastShown() const;
  int PageAt(double y) const;
  double PageLeft(int page, double scale) const;
  void GoToPage(int page, double within = 0);
  void ScrollBy(double dy);
  void SetZoom(ZoomMode mode, double zoom);
  void ZoomStep(int direction);
  void UpdateControls();
  void ToggleContinuous();
  void ToggleFullscreen();

  // Pictures.
  void Draw(cairo_t* cr);
  void RequestPages();
  void OnRendered(int page, double scale, cairo_surface_t* picture);

  // Search and selection.
  void StartSearch();
  gboolean SearchStep();
  void ShowHit(int index);
  void NextHit(int direction);
  bool WidgetToPage(double wx, double wy, int* page, double* px, double* py) const;
  void CopySelection();

  // Input.
  gboolean OnKey(GdkEventKey* event);
  gboolean OnScroll(GdkEventScroll* event);
  gboolean OnButton(GdkEventButton* event);
  gboolean OnMotion(GdkEventMotion* event);
  void OnClose();
  void Remember();

  Document doc_;  // the user-interface thread's own; the renderer has another
  GBytes* bytes_;
  ViewerOptions options_;
  std::vector<std::pair<double, double>> sizes_;  // page sizes in points
  double widest_ = 1, tallest_ = 1;

  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* toolbar_ = nullptr;
  GtkWidget* hbar_ = nullptr;
  GtkWidget* pageEntry_ = nullptr;
  GtkWidget* pageTotal_ = nullptr;
  GtkWidget* zoomLabel_ = nullptr;
  GtkWidget* modeButton_ = nullptr;
  GtkWidget* searchEntry_ = nullptr;
  GtkWidget* searchStatus_ = nullptr;
  GtkAdjustment* vadj_ = nullptr;
  GtkAdjustment* hadj_ = nullptr;

  ZoomMode mode_ = ZoomMode::kFitWidth;
  double zoom_ = 1.0;
  bool continuous_ = true;
  bool fullscreen_ = false;
  int current_ = 0;           // the page at the top of the view
  double lastScale_ = 1.0;    // the scale of the current layout
  std::vector<double> tops_;  // continuous layout: each page's top at the current scale

  struct Picture {
    cairo_surface_t* surface;
    double scale;
  };
  std::map<int, Picture> cache_;
  std::list<int> recent_;  // most recently drawn first
  std::unique_ptr<Renderer> renderer_;

  std::string searchText_;
  int searchStart_ = 0;  // the page the running search began on
  int searchNext_ = 0;   // how many pages it has looked at
  guint searchSource_ = 0;
  std::vector<Hit> hits_;
  int currentHit_ = -1;

  bool selecting_ = false;
  int selectionPage_ = -1;
  Box selection_{};

  bool closed_ = false;
};

GtkWidget* Button(const char* label, const char* tip) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_tooltip_text(b, tip);
  gtk_widget_set_can_focus(b, FALSE);
  return b;
}

Viewer::Viewer(Document doc, GBytes* bytes, const ViewerOptions& options)
    : doc_(std::move(doc)), bytes_(g_bytes_ref(bytes)), options_(options) {
  int n = doc_.PageCount();
  sizes_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double w = 612, h = 792;
    if (PopplerPage* page = poppler_document_get_page(doc_.Get(), i)) {
      poppler_page_get_size(page, &w, &h);
      g_object_unref(page);
    }
    if (!(w > 1)) w = 612;
    if (!(h > 1)) h = 792;
    sizes_.emplace_back(w, h);
    widest_ = std::max(widest_, w);
    tallest_ = std::max(tallest_, h);
  }

  Position start;
  if (auto remembered = Positions(options_.positionFile).Find(options_.fingerprint)) start = *remembered;
  mode_ = start.mode;
  zoom_ = std::clamp(start.zoom, kMinZoom, kMaxZoom);
  current_ = std::clamp(start.page, 0, n - 1);

  renderer_ = std::make_unique<Renderer>(
      bytes_, options_.password,
      [this](int page, double scale, cairo_surface_t* picture) { OnRendered(page, scale, picture); });

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  // Tall pages want a tall window: most of the screen's height, as wide as a page
  // at a comfortable size.
  int height = 760;
  if (GdkDisplay* display = gdk_display_get_default()) {
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ?: gdk_display_get_monitor(display, 0)) {
      GdkRectangle work;
      gdk_monitor_get_workarea(monitor, &work);
      height = std::max(480, work.height * 9 / 10);
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), 1024, height);
  gtk_widget_set_name(window_, "lexora-document");

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);

  toolbar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_container_set_border_width(GTK_CONTAINER(toolbar_), 4);
  gtk_box_pack_start(GTK_BOX(column), toolbar_, FALSE, FALSE, 0);

  GtkWidget* back = Button("返回书库", "回到书库窗口");
  gtk_box_pack_start(GTK_BOX(toolbar_), back, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), gtk_separator_new(GTK_ORIENTATION_VERTICAL), FALSE, FALSE, 4);

  GtkWidget* prev = Button("◀", "上一页 (PgUp)");
  GtkWidget* next = Button("▶", "下一页 (PgDn)");
  pageEntry_ = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(pageEntry_), 6);
  gtk_entry_set_alignment(GTK_ENTRY(pageEntry_), 1.0);
  gtk_widget_set_tooltip_text(pageEntry_, "输入页码后按回车跳转");
  pageTotal_ = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(toolbar_), prev, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), pageEntry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), pageTotal_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), next, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), gtk_separator_new(GTK_ORIENTATION_VERTICAL), FALSE, FALSE, 4);

  GtkWidget* zoomOut = Button("－", "缩小 (Ctrl+－)");
  GtkWidget* zoomIn = Button("＋", "放大 (Ctrl+＋)");
  zoomLabel_ = gtk_label_new("");
  gtk_label_set_width_chars(GTK_LABEL(zoomLabel_), 6);
  GtkWidget* fitWidth = Button("适合宽度", "页面宽度适合窗口 (Ctrl+0)");
  GtkWidget* fitPage = Button("适合页面", "整页显示在窗口中");
  modeButton_ = Button("单页", "在连续滚动与单页显示之间切换");
  gtk_box_pack_start(GTK_BOX(toolbar_), zoomOut, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), zoomLabel_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), zoomIn, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), fitWidth, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), fitPage, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar_), modeButton_, FALSE, FALSE, 0);

  searchStatus_ = gtk_label_new("");
  GtkWidget* findNext = Button("▼", "下一个结果 (Enter / F3)");
  GtkWidget* findPrev = Button("▲", "上一个结果 (Shift+Enter)");
  searchEntry_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(searchEntry_), "查找 (Ctrl+F)");
  gtk_entry_set_width_chars(GTK_ENTRY(searchEntry_), 14);
  gtk_box_pack_end(GTK_BOX(toolbar_), findNext, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(toolbar_), findPrev, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(toolbar_), searchEntry_, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(toolbar_), searchStatus_, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_box_pack_start(GTK_BOX(column), grid, TRUE, TRUE, 0);
  area_ = gtk_drawing_area_new();
  gtk_widget_set_hexpand(area_, TRUE);
  gtk_widget_set_vexpand(area_, TRUE);
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_BUTTON_PRESS_MASK |
                                   GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK | GDK_KEY_PRESS_MASK);
  vadj_ = gtk_adjustment_new(0, 0, 1, 40, 400, 1);
  hadj_ = gtk_adjustment_new(0, 0, 1, 40, 400, 1);
  g_object_ref_sink(vadj_);  // kept until the viewer goes, after its scrollbars
  g_object_ref_sink(hadj_);
  GtkWidget* vbar = gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, vadj_);
  hbar_ = gtk_scrollbar_new(GTK_ORIENTATION_HORIZONTAL, hadj_);
  GtkWidget* hbar = hbar_;
  gtk_widget_set_no_show_all(hbar_, TRUE);
  gtk_grid_attach(GTK_GRID(grid), area_, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), vbar, 1, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), hbar, 0, 1, 1, 1);

  // Signals. Each handler reaches the viewer through the user data.
  g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                     static_cast<Viewer*>(self)->Draw(cr);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(
      area_, "size-allocate",
      G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) { static_cast<Viewer*>(self)->Relayout(true); }), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer self) -> gboolean {
                     return static_cast<Viewer*>(self)->OnScroll(e);
                   }),
                   this);
  g_signal_connect(area_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                     return static_cast<Viewer*>(self)->OnButton(e);
                   }),
                   this);
  g_signal_connect(area_, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                     return static_cast<Viewer*>(self)->OnButton(e);
                   }),
                   this);
  g_signal_connect(area_, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer self) -> gboolean {
                     return static_cast<Viewer*>(self)->OnMotion(e);
                   }),
                   this);
  auto redraw = +[](GtkAdjustment*, gpointer self) {
    auto* v = static_cast<Viewer*>(self);
    v->UpdateControls();
    gtk_widget_queue_draw(v->area_);
  };
  g_signal_connect(vadj_, "value-changed", G_CALLBACK(redraw), this);
  g_signal_connect(hadj_, "value-changed", G_CALLBACK(redraw), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     return static_cast<Viewer*>(self)->OnKey(e);
                   }),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Viewer*>(self)->OnClose();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(pageEntry_, "activate", G_CALLBACK(+[](GtkEntry* entry, gpointer self) {
                     auto* v = static_cast<Viewer*>(self);
                     long page = std::strtol(gtk_entry_get_text(entry), nullptr, 10);
                     if (page >= 1 && page <= static_cast<long>(v->sizes_.size()))
                       v->GoToPage(static_cast<int>(page - 1));
                     v->UpdateControls();
                     gtk_widget_grab_focus(v->area_);
                   }),
                   this);
  g_signal_connect(searchEntry_, "activate", G_CALLBACK(+[](GtkEntry*, gpointer self) {
                     auto* v = static_cast<Viewer*>(self);
                     std::string text = gtk_entry_get_text(GTK_ENTRY(v->searchEntry_));
                     if (text == v->searchText_ && !v->hits_.empty()) {
                       GdkModifierType state{};
                       bool back = gtk_get_current_event_state(&state) && (state & GDK_SHIFT_MASK);
                       v->NextHit(back ? -1 : 1);
                     } else {
                       v->StartSearch();
                     }
                   }),
                   this);
  g_signal_connect(searchEntry_, "stop-search", G_CALLBACK(+[](GtkSearchEntry*, gpointer self) {
                     auto* v = static_cast<Viewer*>(self);
                     gtk_entry_set_text(GTK_ENTRY(v->searchEntry_), "");
                     v->StartSearch();
                     gtk_widget_grab_focus(v->area_);
                   }),
                   this);

  struct Action {
    Viewer* v;
    int what;
  };
  auto connect = [this](GtkWidget* button, int what) {
    auto* action = new Action{this, what};
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* a = static_cast<Action*>(data);
          Viewer* v = a->v;
          switch (a->what) {
            case 0:
              if (v->options_.post) v->options_.post(v->options_.mainWindow, LEXORA_MSG_PLUGIN_RETURN);
              break;
            case 1:
              v->GoToPage(v->current_ - 1);
              break;
            case 2:
              v->GoToPage(v->current_ + 1);
              break;
            case 3:
              v->ZoomStep(-1);
              break;
            case 4:
              v->ZoomStep(1);
              break;
            case 5:
              v->SetZoom(ZoomMode::kFitWidth, v->zoom_);
              break;
            case 6:
              v->SetZoom(ZoomMode::kFitPage, v->zoom_);
              break;
            case 7:
              v->ToggleContinuous();
              break;
            case 8:
              v->NextHit(1);
              break;
            case 9:
              v->NextHit(-1);
              break;
          }
          gtk_widget_grab_focus(v->area_);
        }),
        action, +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags(0));
  };
  connect(back, 0);
  connect(prev, 1);
  connect(next, 2);
  connect(zoomOut, 3);
  connect(zoomIn, 4);
  connect(fitWidth, 5);
  connect(fitPage, 6);
  connect(modeButton_, 7);
  connect(findNext, 8);
  connect(findPrev, 9);
  g_signal_connect(window_, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer self) { delete static_cast<Viewer*>(self); }), this);

  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  // The pages take the keys at once; an entry that had the focus would eat them.
  gtk_window_set_focus(GTK_WINDOW(window_), area_);
  UpdateControls();
}

Viewer::~Viewer() {
  if (open == this) open = nullptr;
  if (searchSource_) g_source_remove(searchSource_);
  renderer_.reset();
  for (auto& [page, picture] : cache_) cairo_surface_destroy(picture.surface);
  g_object_unref(vadj_);
  g_object_unref(hadj_);
  g_bytes_unref(bytes_);
}

double Viewer::ScaleFor(ZoomMode mode) const {
  int width = gtk_widget_get_allocated_width(area_);
  int height = gtk_widget_get_allocated_height(area_);
  if (width <= 2 * kGap || height <= 2 * kGap) return 1.0;
  // Fitting follows the page in view in single-page mode and the widest page when
  // pages scroll past, so the scale does not jump while scrolling.
  double pw = continuous_ ? widest_ : sizes_[static_cast<std::size_t>(current_)].first;
  double ph = continuous_ ? tallest_ : sizes_[static_cast<std::size_t>(current_)].second;
  double fitWidth = (width - 2 * kGap) / pw;
  double scale = mode == ZoomMode::kFitWidth  ? fitWidth
                 : mode == ZoomMode::kFitPage ? std::min(fitWidth, (height - 2 * kGap) / ph)
                                              : zoom_;
  return std::clamp(scale, kMinZoom, std::min(kMaxZoom, kMaxPixels / std::max(widest_, tallest_)));
}

double Viewer::Scale() const { return ScaleFor(mode_); }

void Viewer::Relayout(bool keepPlace) {
  // Keep the same spot of the same page at the top of the view.
  double within = 0;
  int anchor = current_;
  if (keepPlace && !tops_.empty()) {
    double y = gtk_adjustment_get_value(vadj_);
    anchor = PageAt(y);
    double top = PageTop(anchor);
    double h = sizes_[static_cast<std::size_t>(anchor)].second * lastScale_;
    within = h > 0 ? (y - (top - kGap)) / h : 0;
  }
  double scale = Scale();
  lastScale_ = scale;
  tops_.resize(sizes_.size());
  double y = kGap, width = 0;
  for (std::size_t i = 0; i < sizes_.size(); ++i) {
    tops_[i] = y;
    y += sizes_[i].second * scale + kGap;
    width = std::max(width, sizes_[i].first * scale);
  }
  double viewH = gtk_widget_get_allocated_height(area_);
  double viewW = gtk_widget_get_allocated_width(area_);
  double total = continuous_ ? y : sizes_[static_cast<std::size_t>(current_)].second * scale + 2 * kGap;
  gtk_adjustment_configure(vadj_, gtk_adjustment_get_value(vadj_), 0, std::max(total, viewH), 40, viewH * 0.9, viewH);
  gtk_adjustment_configure(hadj_, gtk_adjustment_get_value(hadj_), 0, std::max(width + 2 * kGap, viewW), 40,
                           viewW * 0.9, viewW);
  // The horizontal bar only when a page is wider than the view; shown always it
  // would suggest there is more to see.
  bool wide = width + 2 * kGap > viewW + 0.5;
  if (wide != gtk_widget_get_visible(hbar_)) gtk_widget_set_visible(hbar_, wide);
  GoToPage(anchor, within);
}

double Viewer::PageTop(int page) const {
  if (!continuous_) return kGap;
  return tops_.empty() ? kGap : tops_[static_cast<std::size_t>(page)];
}

int Viewer::PageAt(double y) const {
  if (!continuous_ || tops_.empty()) return current_;
  auto it = std::upper_bound(tops_.begin(), tops_.end(), y + kGap);
  return std::max(0, static_cast<int>(it - tops_.begin()) - 1);
}

int Viewer::FirstShown() const { return PageAt(gtk_adjustment_get_value(vadj_)); }

// The page a reader is on: the one a third down the view, not a sliver at its top.
int Viewer::Reading() const {
  if (!continuous_) return current_;
  return PageAt(gtk_adjustment_get_value(vadj_) + gtk_adjustment_get_page_size(vadj_) / 3);
}

int Viewer::LastShown() const {
  if (!continuous_) return current_;
  return PageAt(gtk_adjustment_get_value(vadj_) + gtk_adjustment_get_page_size(vadj_));
}

double Viewer::PageLeft(int page, double scale) const {
  double viewW = gtk_adjustment_get_page_size(hadj_);
  double w = sizes_[static_cast<std::size_t>(page)].first * scale;
  double x = w + 2 * kGap < viewW ? (viewW - w) / 2 : kGap;
  return x - gtk_adjustment_get_value(hadj_);
}

void Viewer::GoToPage(int page, double within) {
  page = std::clamp(page, 0, static_cast<int>(sizes_.size()) - 1);
  double scale = lastScale_;
  if (!continuous_) {
    if (page != current_) {
      current_ = page;
      Relayout(false);
      return;
    }
    gtk_adjustment_set_value(vadj_, within * sizes_[static_cast<std::size_t>(page)].second * scale);
  } else {
    current_ = page;
    gtk_adjustment_set_value(vadj_,
                             PageTop(page) - kGap + within * sizes_[static_cast<std::size_t>(page)].second * scale);
  }
  UpdateControls();
  gtk_widget_queue_draw(area_);
}

void Viewer::ScrollBy(double dy) {
  double value = gtk_adjustment_get_value(vadj_);
  double upper = gtk_adjustment_get_upper(vadj_) - gtk_adjustment_get_page_size(vadj_);
  if (!continuous_) {
    // One page at a time: scrolling past an end turns the page.
    if (dy > 0 && value >= upper - 0.5 && current_ + 1 < static_cast<int>(sizes_.size())) {
      GoToPage(current_ + 1);
      return;
    }
    if (dy < 0 && value <= 0.5 && current_ > 0) {
      GoToPage(current_ - 1, 1.0);
      return;
    }
  }
  gtk_adjustment_set_value(vadj_, std::clamp(value + dy, 0.0, std::max(0.0, upper)));
}

void Viewer::SetZoom(ZoomMode mode, double zoom) {
  mode_ = mode;
  zoom_ = std::clamp(zoom, kMinZoom, kMaxZoom);
  Relayout(true);
}

void Viewer::ZoomStep(int direction) {
  double now = Scale();
  double target = now;
  if (direction > 0) {
    for (double step : kZoomSteps)
      if (step > now + 0.01) {
        target = step;
        break;
      }
  } else {
    for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
      if (*it < now - 0.01) {
        target = *it;
        break;
      }
  }
  SetZoom(ZoomMode::kFixed, target);
}

void Viewer::ToggleContinuous() {
  int page = Reading();
  continuous_ = !continuous_;
  current_ = page;
  gtk_button_set_label(GTK_BUTTON(modeButton_), continuous_ ? "单页" : "连续");
  Relayout(false);
  GoToPage(page);
}

void Viewer::ToggleFullscreen() {
  fullscreen_ = !fullscreen_;
  if (fullscreen_) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
}

void Viewer::UpdateControls() {
  if (continuous_ && !tops_.empty()) current_ = Reading();
  if (!gtk_widget_has_focus(pageEntry_)) {
    std::string text = std::to_string(current_ + 1);
    gtk_entry_set_text(GTK_ENTRY(pageEntry_), text.c_str());
    gtk_editable_set_position(GTK_EDITABLE(pageEntry_), -1);  // no stale selection left showing
  }
  std::string total = "/ " + std::to_string(sizes_.size());
  gtk_label_set_text(GTK_LABEL(pageTotal_), total.c_str());
  std::string zoom = std::to_string(static_cast<int>(std::lround(lastScale_ * 100))) + "%";
  gtk_label_set_text(GTK_LABEL(zoomLabel_), zoom.c_str());
}

void Viewer::Draw(cairo_t* cr) {
  double scale = lastScale_;
  cairo_set_source_rgb(cr, 0.36, 0.37, 0.39);
  cairo_paint(cr);
  if (tops_.empty()) return;
  double offset = gtk_adjustment_get_value(vadj_);
  int first = continuous_ ? FirstShown() : current_;
  int last = LastShown();
  for (int page = first; page <= last; ++page) {
    double x = PageLeft(page, scale);
    double y = PageTop(page) - offset;
    double w = sizes_[static_cast<std::size_t>(page)].first * scale;
    double h = sizes_[static_cast<std::size_t>(page)].second * scale;
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_rectangle(cr, x + 2, y + 2, w, h);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    auto found = cache_.find(page);
    if (found != cache_.end()) {
      // A picture of another scale stands in, stretched, until the right one comes.
      cairo_save(cr);
      cairo_rectangle(cr, x, y, w, h);
      cairo_clip(cr);
      cairo_translate(cr, x, y);
      double ratio = scale / found->second.scale;
      cairo_scale(cr, ratio, ratio);
      cairo_set_source_surface(cr, found->second.surface, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      recent_.remove(page);
      recent_.push_front(page);
    } else {
      cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
      cairo_move_to(cr, x + w / 2 - 20, y + h / 2);
      cairo_set_font_size(cr, 14);
      std::string label = std::to_string(page + 1);
      cairo_show_text(cr, label.c_str());
    }
    for (int i = 0; i < static_cast<int>(hits_.size()); ++i) {
      const Hit& hit = hits_[static_cast<std::size_t>(i)];
      if (hit.page != page) continue;
      if (i == currentHit_) {
        cairo_set_source_rgba(cr, 1.0, 0.45, 0.0, 0.45);
      } else {
        cairo_set_source_rgba(cr, 1.0, 0.9, 0.0, 0.4);
      }
      cairo_rectangle(cr, x + hit.box.x1 * scale, y + hit.box.y1 * scale, (hit.box.x2 - hit.box.x1) * scale,
                      (hit.box.y2 - hit.box.y1) * scale);
      cairo_fill(cr);
    }
    if (page == selectionPage_) {
      if (PopplerPage* p = poppler_document_get_page(doc_.Get(), page)) {
        PopplerRectangle area{selection_.x1, selection_.y1, selection_.x2, selection_.y2};
        cairo_region_t* region = poppler_page_get_selected_region(p, scale, POPPLER_SELECTION_GLYPH, &area);
        cairo_set_source_rgba(cr, 0.2, 0.45, 0.9, 0.35);
        for (int r = 0; region && r < cairo_region_num_rectangles(region); ++r) {
          cairo_rectangle_int_t rect;
          cairo_region_get_rectangle(region, r, &rect);
          cairo_rectangle(cr, x + rect.x, y + rect.y, rect.width, rect.height);
        }
        cairo_fill(cr);
        if (region) cairo_region_destroy(region);
        g_object_unref(p);
      }
    }
  }
  auto weight = [](cairo_surface_t* s) {
    return static_cast<std::size_t>(cairo_image_surface_get_stride(s)) *
           static_cast<std::size_t>(cairo_image_surface_get_height(s));
  };
  std::size_t bytes = 0;
  for (const auto& [page, picture] : cache_) bytes += weight(picture.surface);
  // Oldest first; the pages in view stay whatever they weigh.
  for (auto it = recent_.end(); it != recent_.begin() && (cache_.size() > kCachedPages || bytes > kCachedBytes);) {
    --it;
    int old = *it;
    if (old >= first && old <= last) continue;
    if (auto found = cache_.find(old); found != cache_.end()) {
      bytes -= weight(found->second.surface);
      cairo_surface_destroy(found->second.surface);
      cache_.erase(found);
    }
    it = recent_.erase(it);
  }
  RequestPages();
}

void Viewer::RequestPages() {
  double scale = lastScale_;
  int first = continuous_ ? FirstShown() : current_;
  int last = LastShown();
  std::deque<std::pair<int, double>> wanted;
  auto want = [&](int page) {
    if (page < 0 || page >= static_cast<int>(sizes_.size())) return;
    auto it = cache_.find(page);
    if (it != cache_.end() && std::abs(it->second.scale - scale) < 1e-6) return;
    wanted.emplace_back(page, scale);
  };
  for (int page = first; page <= last; ++page) want(page);
  // The pages just past the view, so that paging on shows a finished picture.
  want(last + 1);
  want(first - 1);
  want(last + 2);
  renderer_->Want(wanted);
}

void Viewer::OnRendered(int page, double scale, cairo_surface_t* picture) {
  auto it = cache_.find(page);
  if (it != cache_.end()) cairo_surface_destroy(it->second.surface);
  cache_[page] = {picture, scale};
  recent_.remove(page);
  recent_.push_front(page);
  gtk_widget_queue_draw(area_);
}

void Viewer::StartSearch() {
  if (searchSource_) g_source_remove(searchSource_);
  searchSource_ = 0;
  hits_.clear();
  currentHit_ = -1;
  searchText_ = gtk_entry_get_text(GTK_ENTRY(searchEntry_));
  gtk_label_set_text(GTK_LABEL(searchStatus_), "");
  gtk_widget_queue_draw(area_);
  if (searchText_.empty()) return;
  // From the page in view, wrapping round, so the first hit shown is the next one.
  searchNext_ = 0;
  searchStart_ = current_;
  gtk_label_set_text(GTK_LABEL(searchStatus_), "正在查找…");
  searchSource_ = g_idle_add(
      +[](gpointer self) -> gboolean { return static_cast<Viewer*>(self)->SearchStep(); }, this);
}

gboolean Viewer::SearchStep() {
  int n = static_cast<int>(sizes_.size());
  for (int k = 0; k < kSearchPagesPerStep && searchNext_ < n; ++k, ++searchNext_) {
    int page = (searchStart_ + searchNext_) % n;
    PopplerPage* p = poppler_document_get_page(doc_.Get(), page);
    if (!p) continue;
    double h = sizes_[static_cast<std::size_t>(page)].second;
    GList* found = poppler_page_find_text_with_options(p, searchText_.c_str(), POPPLER_FIND_DEFAULT);
    for (GList* item = found; item; item = item->next) {
      auto* r = static_cast<PopplerRectangle*>(item->data);
      // Hits come with the origin at the bottom left.
      hits_.push_back({page, {r->x1, h - r->y2, r->x2, h - r->y1}});
      poppler_rectangle_free(r);
    }
    g_list_free(found);
    g_object_unref(p);
    if (currentHit_ < 0 && !hits_.empty()) ShowHit(0);
  }
  std::string status = std::to_string(hits_.size()) + " 处";
  if (searchNext_ < n) {
    status += "…";
  } else if (hits_.empty()) {
    status = "未找到";
  } else {
    status = std::to_string(currentHit_ + 1) + " / " + std::to_string(hits_.size());
  }
  gtk_label_set_text(GTK_LABEL(searchStatus_), status.c_str());
  gtk_widget_queue_draw(area_);
  if (searchNext_ < n) return G_SOURCE_CONTINUE;
  searchSource_ = 0;
  return G_SOURCE_REMOVE;
}

void Viewer::ShowHit(int index) {
  if (hits_.empty()) return;
  int count = static_cast<int>(hits_.size());
  currentHit_ = ((index % count) + count) % count;
  const Hit& hit = hits_[static_cast<std::size_t>(currentHit_)];
  double scale = lastScale_;
  // Brought into view about a third down, unless already in view.
  double top = PageTop(hit.page) + hit.box.y1 * scale;
  if (!continuous_ && hit.page != current_) GoToPage(hit.page);
  double value = gtk_adjustment_get_value(vadj_);
  double view = gtk_adjustment_get_page_size(vadj_);
  if (!continuous_) top = kGap + hit.box.y1 * scale;
  if (top < value || top + (hit.box.y2 - hit.box.y1) * scale > value + view)
    gtk_adjustment_set_value(vadj_, std::max(0.0, top - view / 3));
  if (searchSource_ == 0) {
    std::string status = std::to_string(currentHit_ + 1) + " / " + std::to_string(hits_.size());
    gtk_label_set_text(GTK_LABEL(searchStatus_), status.c_str());
  }
  gtk_widget_queue_draw(area_);
}

void Viewer::NextHit(int direction) {
  if (hits_.empty()) {
    if (!searchSource_) StartSearch();
    return;
  }
  ShowHit(currentHit_ + direction);
}

bool Viewer::WidgetToPage(double wx, double wy, int* page, double* px, double* py) const {
  double scale = lastScale_;
  double y = wy + gtk_adjustment_get_value(vadj_);
  int p = continuous_ ? PageAt(y) : current_;
  double x = PageLeft(p, scale);
  *page = p;
  *px = std::clamp((wx - x) / scale, 0.0, sizes_[static_cast<std::size_t>(p)].first);
  *py = std::clamp((y - PageTop(p)) / scale, 0.0, sizes_[static_cast<std::size_t>(p)].second);
  return true;
}

void Viewer::CopySelection() {
  if (selectionPage_ < 0) return;
  PopplerPage* p = poppler_document_get_page(doc_.Get(), selectionPage_);
  if (!p) return;
  PopplerRectangle area{selection_.x1, selection_.y1, selection_.x2, selection_.y2};
  char* text = poppler_page_get_selected_text(p, POPPLER_SELECTION_GLYPH, &area);
  if (text && *text) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
  g_free(text);
  g_object_unref(p);
}

gboolean Viewer::OnKey(GdkEventKey* event) {
  bool ctrl = event->state & GDK_CONTROL_MASK;
  guint key = event->keyval;
  bool typing = gtk_widget_has_focus(pageEntry_) || gtk_widget_has_focus(searchEntry_);
  if (ctrl && (key == GDK_KEY_f || key == GDK_KEY_F)) {
    gtk_widget_grab_focus(searchEntry_);
    return TRUE;
  }
  if (key == GDK_KEY_F11) {
    ToggleFullscreen();
    return TRUE;
  }
  if (key == GDK_KEY_F3) {
    NextHit((event->state & GDK_SHIFT_MASK) ? -1 : 1);
    return TRUE;
  }
  if (key == GDK_KEY_Escape) {
    if (fullscreen_) ToggleFullscreen();
    gtk_widget_grab_focus(area_);
    return TRUE;
  }
  if (ctrl && (key == GDK_KEY_plus || key == GDK_KEY_equal || key == GDK_KEY_KP_Add)) {
    ZoomStep(1);
    return TRUE;
  }
  if (ctrl && (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract)) {
    ZoomStep(-1);
    return TRUE;
  }
  if (ctrl && (key == GDK_KEY_0 || key == GDK_KEY_KP_0)) {
    SetZoom(ZoomMode::kFitWidth, zoom_);
    return TRUE;
  }
  if (ctrl && (key == GDK_KEY_c || key == GDK_KEY_C) && !typing) {
    CopySelection();
    return TRUE;
  }
  if (typing) return FALSE;  // the entries keep their own keys
  double view = gtk_adjustment_get_page_size(vadj_);
  switch (key) {
    case GDK_KEY_Down:
      ScrollBy(40);
      return TRUE;
    case GDK_KEY_Up:
      ScrollBy(-40);
      return TRUE;
    case GDK_KEY_Right:
      GoToPage(Reading() + 1);
      return TRUE;
    case GDK_KEY_Left:
      GoToPage(Reading() - 1);
      return TRUE;
    case GDK_KEY_Page_Down:
    case GDK_KEY_space:
      if (continuous_) {
        ScrollBy(view * 0.9);
      } else {
        GoToPage(current_ + 1);
      }
      return TRUE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_BackSpace:
      if (continuous_) {
        ScrollBy(-view * 0.9);
      } else {
        GoToPage(current_ - 1);
      }
      return TRUE;
    case GDK_KEY_Home:
      GoToPage(0);
      return TRUE;
    case GDK_KEY_End:
      GoToPage(static_cast<int>(sizes_.size()) - 1);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean Viewer::OnScroll(GdkEventScroll* event) {
  double dx = 0, dy = 0;
  if (event->direction == GDK_SCROLL_SMOOTH) {
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
  } else if (event->direction == GDK_SCROLL_UP) {
    dy = -1;
  } else if (event->direction == GDK_SCROLL_DOWN) {
    dy = 1;
  }
  if (event->state & GDK_CONTROL_MASK) {
    if (dy != 0) ZoomStep(dy < 0 ? 1 : -1);
    return TRUE;
  }
  if (dy != 0) ScrollBy(dy * 60);
  if (dx != 0) gtk_adjustment_set_value(hadj_, gtk_adjustment_get_value(hadj_) + dx * 60);
  return TRUE;
}

gboolean Viewer::OnButton(GdkEventButton* event) {
  if (event->button != 1) return FALSE;
  gtk_widget_grab_focus(area_);
  int page;
  double px, py;
  WidgetToPage(event->x, event->y, &page, &px, &py);
  if (event->type == GDK_BUTTON_PRESS) {
    selecting_ = true;
    selectionPage_ = page;
    selection_ = {px, py, px, py};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    selecting_ = false;
    if (std::abs(selection_.x2 - selection_.x1) < 1 && std::abs(selection_.y2 - selection_.y1) < 1)
      selectionPage_ = -1;
    else
      // The primary selection, as other programs of the desktop offer it.
      if (PopplerPage* p = poppler_document_get_page(doc_.Get(), selectionPage_)) {
        PopplerRectangle area{selection_.x1, selection_.y1, selection_.x2, selection_.y2};
        char* text = poppler_page_get_selected_text(p, POPPLER_SELECTION_GLYPH, &area);
        if (text && *text) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), text, -1);
        g_free(text);
        g_object_unref(p);
      }
  }
  gtk_widget_queue_draw(area_);
  return TRUE;
}

gboolean Viewer::OnMotion(GdkEventMotion* event) {
  if (!selecting_) return FALSE;
  int page;
  double px, py;
  WidgetToPage(event->x, event->y, &page, &px, &py);
  if (page != selectionPage_) {
    // A selection stays on the page it began on.
    double y = event->y + gtk_adjustment_get_value(vadj_);
    py = y < PageTop(selectionPage_) ? 0 : sizes_[static_cast<std::size_t>(selectionPage_)].second;
  }
  selection_.x2 = px;
  selection_.y2 = py;
  gtk_widget_queue_draw(area_);
  return TRUE;
}

void Viewer::Remember() {
  Position pos;
  pos.page = Reading();
  pos.mode = mode_;
  pos.zoom = mode_ == ZoomMode::kFixed ? zoom_ : lastScale_;
  Positions(options_.positionFile).Remember(options_.fingerprint, pos);
}

void Viewer::Replace() {
  if (closed_) return;
  closed_ = true;
  Remember();
  gtk_widget_destroy(window_);
}

void Viewer::OnClose() {
  if (closed_) return;
  closed_ = true;
  Remember();
  if (options_.post) options_.post(options_.mainWindow, LEXORA_MSG_PLUGIN_CLOSED);
  gtk_widget_destroy(window_);
}

}  // namespace

void ShowViewer(Document doc, GBytes* bytes, const ViewerOptions& options) {
  if (Viewer::open) Viewer::open->Replace();
  Viewer::open = new Viewer(std::move(doc), bytes, options);  // owned by its window
}

Document AskPassword(GBytes* bytes, const std::string& title, std::string* password, OpenError* error) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons("需要密码", nullptr, GTK_DIALOG_MODAL, "取消", GTK_RESPONSE_CANCEL,
                                                  "打开", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  std::string prompt = "《" + title + "》受密码保护，请输入密码：";
  GtkWidget* label = gtk_label_new(prompt.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  GtkWidget* wrong = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(wrong), 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), wrong, FALSE, FALSE, 0);
  gtk_widget_show_all(dialog);
  Document doc;
  *error = OpenError::kNeedsPassword;
  while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
    std::string given = gtk_entry_get_text(GTK_ENTRY(entry));
    doc = Document::Open(bytes, given.c_str(), error);
    if (doc) {
      *password = given;
      break;
    }
    gtk_label_set_markup(GTK_LABEL(wrong), "<span foreground='#c00000'>密码错误，请重新输入。</span>");
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
    gtk_widget_grab_focus(entry);
  }
  gtk_widget_destroy(dialog);
  return doc;
}

}  // namespace docviewer

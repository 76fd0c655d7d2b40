#include "docviewer/Viewer.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "docviewer/Client.h"
#include "docviewer/Layout.h"
#include "docviewer/Positions.h"
#include "docviewer/Renderer.h"

namespace docviewer {
namespace {

// Beside the pages in view the pictures kept are the page rendered ahead and the one
// left last (a step back shows at once): each is megabytes (an A5 page across the
// window is 5 MB), and a page renders again in some milliseconds.
constexpr std::size_t kCachedBesideView = 2;
constexpr std::size_t kCachedBytes = 64u << 20;  // at high zoom a page beside the view may weigh this much
constexpr int kSearchPagesPerStep = 4;           // a search step stays short enough not to stall scrolling

struct Hit {
  int page;
  Box box;
};

// What the toolbar's buttons do.
enum class Command {
  kBackToLibrary,
  kPreviousPage,
  kNextPage,
  kZoomOut,
  kZoomIn,
  kFitWidth,
  kFitPage,
  kToggleContinuous,
  kNextHit,
  kPreviousHit,
};

class Viewer {
 public:
  Viewer(std::unique_ptr<DocumentClient> client, std::shared_ptr<DocumentBytes> bytes, const ViewerOptions& options);
  ~Viewer();
  // The program has moved on to another document: this one goes without telling it.
  void Replace();

  static inline Viewer* open = nullptr;  // the one window; a new document replaces it

 private:
  // Building the window.
  void RestorePosition();
  void StartRenderer();
  void BuildWindow();
  void BuildToolbar(GtkWidget* column);
  void BuildPageArea(GtkWidget* column);
  GtkWidget* CommandButton(const char* label, const char* tip, Command command);
  void ConnectPageArea();
  void ConnectEntries();
  void ConnectWindow();
  void Run(Command command);
  // The helper has gone: the window says so and asks for nothing more.
  void ShowFailure();

  // Layout and scrolling.
  double Scale() const;
  // Lays the pages out anew at the current scale and shows `place` (none: the spot
  // of the page now at the top of the view).
  void Relayout(std::optional<Place> place = std::nullopt);
  double ViewTop() const { return gtk_adjustment_get_value(vadj_); }
  double ViewHeight() const { return gtk_adjustment_get_page_size(vadj_); }
  double ViewWidth() const { return gtk_adjustment_get_page_size(hadj_); }
  int FirstShown() const { return layout_.FirstShown(ViewTop()); }
  int Reading() const { return layout_.Reading(ViewTop(), ViewHeight()); }
  int LastShown() const { return layout_.LastShown(ViewTop(), ViewHeight()); }
  double PageLeft(int page) const { return layout_.Left(page, ViewWidth()) - gtk_adjustment_get_value(hadj_); }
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
  PagePoint WidgetToPage(double wx, double wy) const;
  void CopySelection();

  // Input.
  gboolean OnKey(GdkEventKey* event);
  gboolean OnScroll(GdkEventScroll* event);
  gboolean OnButton(GdkEventButton* event);
  gboolean OnMotion(GdkEventMotion* event);
  void OnClose();
  void Remember();

  std::unique_ptr<DocumentClient> client_;  // the user-interface thread's helper; the renderer has another
  std::shared_ptr<DocumentBytes> bytes_;
  ViewerOptions options_;
  Layout layout_;  // also the mode (continuous or one page) and the current page

  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* toolbar_ = nullptr;
  GtkWidget* failure_ = nullptr;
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
  bool fullscreen_ = false;

  struct Picture {
    cairo_surface_t* surface;
    double scale;
  };
  std::map<int, Picture> cache_;
  std::list<int> recent_;  // most recently drawn first
  // The way the view moved last: the page rendered ahead is the next one that way.
  int lastFirstShown_ = 0;
  bool backward_ = false;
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
  bool failed_ = false;
  GdkRectangle allocated_{};  // the page area's last size
  guint relayoutSource_ = 0;
};

GtkWidget* Button(const char* label, const char* tip) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_tooltip_text(b, tip);
  gtk_widget_set_can_focus(b, FALSE);
  return b;
}

// The pages' sizes (in points) come with the opening; the layout stands in for those
// it cannot use.
Viewer::Viewer(std::unique_ptr<DocumentClient> client, std::shared_ptr<DocumentBytes> bytes,
               const ViewerOptions& options)
    : client_(std::move(client)), bytes_(std::move(bytes)), options_(options), layout_(client_->Sizes()) {
  RestorePosition();
  StartRenderer();
  BuildWindow();
  ConnectPageArea();
  ConnectEntries();
  ConnectWindow();
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  // The pages take the keys at once; an entry that had the focus would eat them.
  gtk_window_set_focus(GTK_WINDOW(window_), area_);
  UpdateControls();
}

void Viewer::RestorePosition() {
  Position start;
  if (auto remembered = Positions(options_.positionFile).Find(options_.fingerprint)) start = *remembered;
  mode_ = start.mode;
  zoom_ = ClampZoom(start.zoom);
  layout_.SetCurrent(start.page);
}

void Viewer::StartRenderer() {
  renderer_ = std::make_unique<Renderer>(
      bytes_, options_.password, options_.helper,
      [this](int page, double scale, cairo_surface_t* picture) { OnRendered(page, scale, picture); },
      [this] { ShowFailure(); });
}

void Viewer::BuildWindow() {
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
  BuildToolbar(column);
  // Hidden until the document's helper fails.
  std::string failure = std::string("无法打开此文档：") + DescribeError(OpenError::kHelperFailed);
  failure_ = gtk_label_new(failure.c_str());
  gtk_widget_set_name(failure_, "lexora-document-failure");
  gtk_widget_set_no_show_all(failure_, TRUE);
  gtk_widget_set_margin_top(failure_, 6);
  gtk_widget_set_margin_bottom(failure_, 6);
  gtk_box_pack_start(GTK_BOX(column), failure_, FALSE, FALSE, 0);
  BuildPageArea(column);
}

void Viewer::ShowFailure() {
  if (failed_) return;
  failed_ = true;
  if (searchSource_) g_source_remove(searchSource_);
  searchSource_ = 0;
  std::fprintf(stderr, "lexora.so: %s: the document helper ended\n", options_.title.c_str());
  gtk_widget_show(failure_);
  gtk_widget_queue_draw(area_);
}

void Viewer::BuildToolbar(GtkWidget* column) {
  toolbar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_container_set_border_width(GTK_CONTAINER(toolbar_), 4);
  gtk_box_pack_start(GTK_BOX(column), toolbar_, FALSE, FALSE, 0);
  auto add = [this](GtkWidget* widget) { gtk_box_pack_start(GTK_BOX(toolbar_), widget, FALSE, FALSE, 0); };
  auto separate = [this] {
    gtk_box_pack_start(GTK_BOX(toolbar_), gtk_separator_new(GTK_ORIENTATION_VERTICAL), FALSE, FALSE, 4);
  };

  add(CommandButton("返回书库", "回到书库窗口", Command::kBackToLibrary));
  separate();

  GtkWidget* prev = CommandButton("◀", "上一页 (PgUp)", Command::kPreviousPage);
  GtkWidget* next = CommandButton("▶", "下一页 (PgDn)", Command::kNextPage);
  pageEntry_ = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(pageEntry_), 6);
  gtk_entry_set_alignment(GTK_ENTRY(pageEntry_), 1.0);
  gtk_widget_set_tooltip_text(pageEntry_, "输入页码后按回车跳转");
  pageTotal_ = gtk_label_new("");
  add(prev);
  add(pageEntry_);
  add(pageTotal_);
  add(next);
  separate();

  GtkWidget* zoomOut = CommandButton("－", "缩小 (Ctrl+－)", Command::kZoomOut);
  GtkWidget* zoomIn = CommandButton("＋", "放大 (Ctrl+＋)", Command::kZoomIn);
  zoomLabel_ = gtk_label_new("");
  gtk_label_set_width_chars(GTK_LABEL(zoomLabel_), 6);
  add(zoomOut);
  add(zoomLabel_);
  add(zoomIn);
  add(CommandButton("适合宽度", "页面宽度适合窗口 (Ctrl+0)", Command::kFitWidth));
  add(CommandButton("适合页面", "整页显示在窗口中", Command::kFitPage));
  modeButton_ = CommandButton("单页", "在连续滚动与单页显示之间切换", Command::kToggleContinuous);
  add(modeButton_);

  // The search at the far end, packed from the right.
  searchStatus_ = gtk_label_new("");
  GtkWidget* findNext = CommandButton("▼", "下一个结果 (Enter / F3)", Command::kNextHit);
  GtkWidget* findPrev = CommandButton("▲", "上一个结果 (Shift+Enter)", Command::kPreviousHit);
  searchEntry_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(searchEntry_), "查找 (Ctrl+F)");
  gtk_entry_set_width_chars(GTK_ENTRY(searchEntry_), 14);
  for (GtkWidget* widget : {findNext, findPrev, searchEntry_, searchStatus_})
    gtk_box_pack_end(GTK_BOX(toolbar_), widget, FALSE, FALSE, 0);
}

void Viewer::BuildPageArea(GtkWidget* column) {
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
  gtk_widget_set_no_show_all(hbar_, TRUE);
  gtk_grid_attach(GTK_GRID(grid), area_, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), vbar, 1, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), hbar_, 0, 1, 1, 1);
}

GtkWidget* Viewer::CommandButton(const char* label, const char* tip, Command command) {
  struct Action {
    Viewer* v;
    Command command;
  };
  GtkWidget* button = Button(label, tip);
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* a = static_cast<Action*>(data);
        a->v->Run(a->command);
      }),
      new Action{this, command}, +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
      GConnectFlags(0));
  return button;
}

void Viewer::Run(Command command) {
  switch (command) {
    case Command::kBackToLibrary:
      if (options_.post) options_.post(options_.mainWindow, LEXORA_MSG_PLUGIN_RETURN);
      break;
    case Command::kPreviousPage:
      GoToPage(layout_.Current() - 1);
      break;
    case Command::kNextPage:
      GoToPage(layout_.Current() + 1);
      break;
    case Command::kZoomOut:
      ZoomStep(-1);
      break;
    case Command::kZoomIn:
      ZoomStep(1);
      break;
    case Command::kFitWidth:
      SetZoom(ZoomMode::kFitWidth, zoom_);
      break;
    case Command::kFitPage:
      SetZoom(ZoomMode::kFitPage, zoom_);
      break;
    case Command::kToggleContinuous:
      ToggleContinuous();
      break;
    case Command::kNextHit:
      NextHit(1);
      break;
    case Command::kPreviousHit:
      NextHit(-1);
      break;
  }
  gtk_widget_grab_focus(area_);
}

// Each handler reaches the viewer through the user data.
void Viewer::ConnectPageArea() {
  g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                     static_cast<Viewer*>(self)->Draw(cr);
                     return TRUE;
                   }),
                   this);
  // Laid out anew after the allocation, not inside it: what the layout changes (the
  // scroll bars, the page and zoom labels) asks for a size again, and a widget asked
  // during the allocation is left unallocated and undrawn (the mode button's label
  // went blank).
  g_signal_connect(area_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* size, gpointer self) {
                     auto* v = static_cast<Viewer*>(self);
                     if (size->width == v->allocated_.width && size->height == v->allocated_.height) return;
                     v->allocated_ = *size;
                     if (v->relayoutSource_) return;
                     v->relayoutSource_ = g_idle_add_full(
                         G_PRIORITY_HIGH_IDLE + 10,
                         +[](gpointer self) -> gboolean {
                           auto* v = static_cast<Viewer*>(self);
                           v->relayoutSource_ = 0;
                           v->Relayout();
                           return G_SOURCE_REMOVE;
                         },
                         v, nullptr);
                   }),
                   this);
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
}

void Viewer::ConnectEntries() {
  g_signal_connect(pageEntry_, "activate", G_CALLBACK(+[](GtkEntry* entry, gpointer self) {
                     auto* v = static_cast<Viewer*>(self);
                     long page = std::strtol(gtk_entry_get_text(entry), nullptr, 10);
                     if (page >= 1 && page <= v->layout_.PageCount()) v->GoToPage(static_cast<int>(page - 1));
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
}

void Viewer::ConnectWindow() {
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     return static_cast<Viewer*>(self)->OnKey(e);
                   }),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Viewer*>(self)->OnClose();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer self) { delete static_cast<Viewer*>(self); }), this);
}

Viewer::~Viewer() {
  if (open == this) open = nullptr;
  if (searchSource_) g_source_remove(searchSource_);
  if (relayoutSource_) g_source_remove(relayoutSource_);
  renderer_.reset();
  for (auto& [page, picture] : cache_) cairo_surface_destroy(picture.surface);
  g_object_unref(vadj_);
  g_object_unref(hadj_);
}

double Viewer::Scale() const {
  return layout_.ScaleFor(mode_, zoom_, gtk_widget_get_allocated_width(area_), gtk_widget_get_allocated_height(area_));
}

void Viewer::Relayout(std::optional<Place> wanted) {
  // Keep the same spot of the same page at the top of the view.
  Place place = wanted ? *wanted : layout_.PlaceAt(ViewTop());
  layout_.Arrange(Scale());
  double viewH = gtk_widget_get_allocated_height(area_);
  double viewW = gtk_widget_get_allocated_width(area_);
  double width = layout_.ContentWidth();
  gtk_adjustment_configure(vadj_, ViewTop(), 0, std::max(layout_.ContentHeight(), viewH), 40, viewH * 0.9, viewH);
  gtk_adjustment_configure(hadj_, gtk_adjustment_get_value(hadj_), 0, std::max(width, viewW), 40, viewW * 0.9, viewW);
  // The horizontal bar only when a page is wider than the view; shown always it
  // would suggest there is more to see.
  bool wide = width > viewW + 0.5;
  if (wide != gtk_widget_get_visible(hbar_)) gtk_widget_set_visible(hbar_, wide);
  GoToPage(place.page, place.within);
}

void Viewer::GoToPage(int page, double within) {
  page = std::clamp(page, 0, layout_.PageCount() - 1);
  if (!layout_.Continuous() && page != layout_.Current()) {
    // Another page alone: laid out anew, at the spot asked for (the bottom when
    // scrolling back from the next page).
    layout_.SetCurrent(page);
    Relayout(Place{page, within});
    return;
  }
  layout_.SetCurrent(page);
  gtk_adjustment_set_value(vadj_, layout_.OffsetOf({page, within}));
  UpdateControls();
  gtk_widget_queue_draw(area_);
}

void Viewer::ScrollBy(double dy) {
  double value = ViewTop();
  double upper = gtk_adjustment_get_upper(vadj_) - ViewHeight();
  if (!layout_.Continuous()) {
    // One page at a time: scrolling past an end turns the page.
    int current = layout_.Current();
    if (dy > 0 && value >= upper - 0.5 && current + 1 < layout_.PageCount()) {
      GoToPage(current + 1);
      return;
    }
    if (dy < 0 && value <= 0.5 && current > 0) {
      GoToPage(current - 1, 1.0);
      return;
    }
  }
  gtk_adjustment_set_value(vadj_, std::clamp(value + dy, 0.0, std::max(0.0, upper)));
}

void Viewer::SetZoom(ZoomMode mode, double zoom) {
  mode_ = mode;
  zoom_ = ClampZoom(zoom);
  Relayout();
}

void Viewer::ZoomStep(int direction) { SetZoom(ZoomMode::kFixed, docviewer::ZoomStep(Scale(), direction)); }

void Viewer::ToggleContinuous() {
  int page = Reading();
  layout_.SetContinuous(!layout_.Continuous());
  layout_.SetCurrent(page);
  gtk_button_set_label(GTK_BUTTON(modeButton_), layout_.Continuous() ? "单页" : "连续");
  Relayout(Place{page, 0});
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
  if (layout_.Continuous() && layout_.Arranged()) layout_.SetCurrent(Reading());
  if (!gtk_widget_has_focus(pageEntry_)) {
    std::string text = std::to_string(layout_.Current() + 1);
    gtk_entry_set_text(GTK_ENTRY(pageEntry_), text.c_str());
    gtk_editable_set_position(GTK_EDITABLE(pageEntry_), -1);  // no stale selection left showing
  }
  std::string total = "/ " + std::to_string(layout_.PageCount());
  gtk_label_set_text(GTK_LABEL(pageTotal_), total.c_str());
  std::string zoom = std::to_string(static_cast<int>(std::lround(layout_.Scale() * 100))) + "%";
  gtk_label_set_text(GTK_LABEL(zoomLabel_), zoom.c_str());
}

void Viewer::Draw(cairo_t* cr) {
  double scale = layout_.Scale();
  cairo_set_source_rgb(cr, 0.36, 0.37, 0.39);
  cairo_paint(cr);
  if (!layout_.Arranged()) return;
  double offset = ViewTop();
  int first = FirstShown();
  int last = LastShown();
  for (int page = first; page <= last; ++page) {
    double x = PageLeft(page);
    double y = layout_.Top(page) - offset;
    double w = layout_.Size(page).width * scale;
    double h = layout_.Size(page).height * scale;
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
    if (page == selectionPage_ && !failed_) {
      if (auto region = client_->SelectedRegion(page, scale, selection_)) {
        cairo_set_source_rgba(cr, 0.2, 0.45, 0.9, 0.35);
        for (const PixelRect& rect : *region) cairo_rectangle(cr, x + rect.x, y + rect.y, rect.width, rect.height);
        cairo_fill(cr);
      } else if (!client_->Alive()) {
        ShowFailure();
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
  const std::size_t keep = static_cast<std::size_t>(last - first + 1) + kCachedBesideView;
  for (auto it = recent_.end(); it != recent_.begin() && (cache_.size() > keep || bytes > kCachedBytes);) {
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
  if (failed_) return;
  double scale = layout_.Scale();
  int first = FirstShown();
  int last = LastShown();
  std::deque<std::pair<int, double>> wanted;
  auto want = [&](int page) {
    if (page < 0 || page >= layout_.PageCount()) return;
    auto it = cache_.find(page);
    if (it != cache_.end() && std::abs(it->second.scale - scale) < 1e-6) return;
    wanted.emplace_back(page, scale);
  };
  for (int page = first; page <= last; ++page) want(page);
  // The page just past the view the way it moved, so that paging on shows a finished
  // picture.
  if (first != lastFirstShown_) backward_ = first < lastFirstShown_;
  lastFirstShown_ = first;
  want(backward_ ? first - 1 : last + 1);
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
  if (searchText_.empty() || failed_) return;
  // From the page in view, wrapping round, so the first hit shown is the next one.
  searchNext_ = 0;
  searchStart_ = layout_.Current();
  gtk_label_set_text(GTK_LABEL(searchStatus_), "正在查找…");
  searchSource_ = g_idle_add(
      +[](gpointer self) -> gboolean { return static_cast<Viewer*>(self)->SearchStep(); }, this);
}

gboolean Viewer::SearchStep() {
  int n = layout_.PageCount();
  for (int k = 0; k < kSearchPagesPerStep && searchNext_ < n; ++k, ++searchNext_) {
    int page = (searchStart_ + searchNext_) % n;
    auto found = client_->Find(page, searchText_);
    if (!found) {
      if (client_->Alive()) continue;
      searchSource_ = 0;
      ShowFailure();
      return G_SOURCE_REMOVE;
    }
    double h = layout_.Size(page).height;
    // Hits come with the origin at the bottom left.
    for (const Box& r : *found) hits_.push_back({page, {r.x1, h - r.y2, r.x2, h - r.y1}});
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
  // At the scale the hit was seen at, also when it turns to another page alone.
  double scale = layout_.Scale();
  double top = layout_.Top(hit.page) + hit.box.y1 * scale;
  if (!layout_.Continuous() && hit.page != layout_.Current()) GoToPage(hit.page);
  if (auto offset = OffsetShowing(top, (hit.box.y2 - hit.box.y1) * scale, ViewTop(), ViewHeight()))
    gtk_adjustment_set_value(vadj_, *offset);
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

PagePoint Viewer::WidgetToPage(double wx, double wy) const {
  return layout_.PointAt(wx + gtk_adjustment_get_value(hadj_), wy + ViewTop(), ViewWidth());
}

void Viewer::CopySelection() {
  if (selectionPage_ < 0 || failed_) return;
  auto text = client_->SelectedText(selectionPage_, selection_);
  if (text && !text->empty()) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(), -1);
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
  double view = ViewHeight();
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
      if (layout_.Continuous()) {
        ScrollBy(view * 0.9);
      } else {
        GoToPage(layout_.Current() + 1);
      }
      return TRUE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_BackSpace:
      if (layout_.Continuous()) {
        ScrollBy(-view * 0.9);
      } else {
        GoToPage(layout_.Current() - 1);
      }
      return TRUE;
    case GDK_KEY_Home:
      GoToPage(0);
      return TRUE;
    case GDK_KEY_End:
      GoToPage(layout_.PageCount() - 1);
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
  PagePoint at = WidgetToPage(event->x, event->y);
  if (event->type == GDK_BUTTON_PRESS) {
    selecting_ = true;
    selectionPage_ = at.page;
    selection_ = {at.x, at.y, at.x, at.y};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    selecting_ = false;
    if (std::abs(selection_.x2 - selection_.x1) < 1 && std::abs(selection_.y2 - selection_.y1) < 1)
      selectionPage_ = -1;
    else if (!failed_)
      // The primary selection, as other programs of the desktop offer it.
      if (auto text = client_->SelectedText(selectionPage_, selection_); text && !text->empty())
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), text->c_str(), -1);
  }
  gtk_widget_queue_draw(area_);
  return TRUE;
}

gboolean Viewer::OnMotion(GdkEventMotion* event) {
  if (!selecting_) return FALSE;
  PagePoint at = WidgetToPage(event->x, event->y);
  if (at.page != selectionPage_) {
    // A selection stays on the page it began on.
    double y = event->y + ViewTop();
    at.y = y < layout_.Top(selectionPage_) ? 0 : layout_.Size(selectionPage_).height;
  }
  selection_.x2 = at.x;
  selection_.y2 = at.y;
  gtk_widget_queue_draw(area_);
  return TRUE;
}

void Viewer::Remember() {
  Position pos;
  pos.page = Reading();
  pos.mode = mode_;
  pos.zoom = mode_ == ZoomMode::kFixed ? zoom_ : layout_.Scale();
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

void ShowViewer(std::unique_ptr<DocumentClient> client, std::shared_ptr<DocumentBytes> bytes,
                const ViewerOptions& options) {
  if (Viewer::open) Viewer::open->Replace();
  Viewer::open = new Viewer(std::move(client), std::move(bytes), options);  // owned by its window
}

OpenError AskPassword(DocumentClient& client, const DocumentBytes& bytes, const std::string& title,
                      std::string* password) {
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
  OpenError error = OpenError::kNeedsPassword;
  while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
    std::string given = gtk_entry_get_text(GTK_ENTRY(entry));
    error = client.Open(bytes, given.c_str());
    if (error == OpenError::kNone) {
      *password = given;
      break;
    }
    if (error != OpenError::kWrongPassword) break;
    gtk_label_set_markup(GTK_LABEL(wrong), "<span foreground='#c00000'>密码错误，请重新输入。</span>");
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
    gtk_widget_grab_focus(entry);
  }
  gtk_widget_destroy(dialog);
  return error;
}

}  // namespace docviewer

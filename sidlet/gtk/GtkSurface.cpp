#include "sidlet/gtk/GtkSurface.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "imbinding/SidletAbi.h"
#include "sidlet/TextUtil.h"
#include "sidlet/gtk/IconStrip.h"

namespace sidlet {
namespace {

WindowId XidOf(GtkWidget* widget) {
  if (!widget) return 0;
  GdkWindow* window = gtk_widget_get_window(widget);
  return window && GDK_IS_X11_WINDOW(window) ? static_cast<WindowId>(GDK_WINDOW_XID(window)) : 0;
}

}  // namespace

GtkSurface::~GtkSurface() {
  alive_.reset();
  // The library may be unloaded right after: no source of ours may outlive it.
  for (guint source : std::vector<guint>(pending_)) g_source_remove(source);
  if (followTimer_) g_source_remove(followTimer_);
  if (hoverTimer_) g_source_remove(hoverTimer_);
  if (idleTimer_) g_source_remove(idleTimer_);
  if (label_) {
    if (GdkWindow* w = gtk_widget_get_window(label_)) gdk_window_remove_filter(w, OnXEvent, this);
  }
  if (panel_) gtk_widget_destroy(panel_);
  if (label_) gtk_widget_destroy(label_);
  if (strip_) g_object_unref(strip_);
  if (hand_) g_object_unref(hand_);
}

bool GtkSurface::CreateLabel() {
  GdkPixbuf* art = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(kIconStrip));
  if (!art) return false;
  // Turns the strip's magenta (#FF00FF) pixels transparent. The result is a new pixbuf, so the
  // first one is released whether or not this succeeds.
  strip_ = gdk_pixbuf_add_alpha(art, TRUE, 255, 0, 255);
  g_object_unref(art);
  if (!strip_) return false;

  label_ = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_type_hint(GTK_WINDOW(label_), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_accept_focus(GTK_WINDOW(label_), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(label_), TRUE);
  gtk_widget_set_app_paintable(label_, TRUE);
  gtk_widget_add_events(
      label_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(label_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(label_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(label_, "button-release-event", G_CALLBACK(OnRelease), this);
  gtk_window_move(GTK_WINDOW(label_), -100, -100);
  gtk_window_resize(GTK_WINDOW(label_), 1, 1);
  // Realising makes the X window without showing it: Label() then has an id to give, and the event
  // filter below has a window to sit on.
  gtk_widget_realize(label_);
  hand_ = gdk_cursor_new_from_name(gtk_widget_get_display(label_), "pointer");

  GdkWindow* window = gtk_widget_get_window(label_);
  hideAtom_ = XInternAtom(GDK_WINDOW_XDISPLAY(window), kMouseHideMessage, False);
  (void)XInternAtom(GDK_WINDOW_XDISPLAY(window), kMouseShowMessage, False);
  gdk_window_add_filter(window, OnXEvent, this);
  return true;
}

void GtkSurface::Attach(CSidletWnd* wnd) {
  wnd_ = wnd;
  followTimer_ = g_timeout_add(kFollowMs, OnFollow, this);
  hoverTimer_ = g_timeout_add(kHoverMs, OnHover, this);
}

WindowId GtkSurface::Label() const { return XidOf(label_); }
WindowId GtkSurface::Panel() const { return XidOf(panel_); }

gboolean GtkSurface::OnFollow(gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  // One step at a time: the next starts 20 ms after this one ends.
  self->followTimer_ = 0;
  std::weak_ptr<bool> alive = self->alive_;
  if (self->wnd_) self->wnd_->OnFollowTimer();
  // The step may have destroyed self, so alive is tested before any member is read. A timer
  // started during the step is kept and not doubled.
  if (!alive.expired() && !self->followTimer_) self->followTimer_ = g_timeout_add(kFollowMs, OnFollow, self);
  return G_SOURCE_REMOVE;
}

gboolean GtkSurface::OnHover(gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  if (!self->wnd_ || !self->labelVisible_) return G_SOURCE_CONTINUE;
  GdkWindow* window = gtk_widget_get_window(self->label_);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  int x = -1, y = -1;
  // The position is polled because motion events stop once the pointer leaves the label, and
  // leaving must also be noticed. It is relative to the label's window, as IconRect is.
  gdk_window_get_device_position(window, gdk_seat_get_pointer(seat), &x, &y, nullptr);
  int w = gtk_widget_get_allocated_width(self->label_), h = gtk_widget_get_allocated_height(self->label_);
  self->wnd_->OnHoverTimer(IconRect(w, h).Contains(x, y));
  return G_SOURCE_CONTINUE;
}

void GtkSurface::MoveLabel(const Rect& rect) {
  if (rect.IsEmpty()) {
    if (labelVisible_) gtk_widget_hide(label_);
    labelVisible_ = false;
    labelRect_ = rect;
    return;
  }
  // Asking for the place the label already has ends here, without any request to the window
  // system.
  if (rect == labelRect_ && labelVisible_) return;
  labelRect_ = rect;
  gtk_window_move(GTK_WINDOW(label_), rect.left, rect.top);
  gtk_window_resize(GTK_WINDOW(label_), rect.Width(), rect.Height());
  gtk_widget_set_size_request(label_, rect.Width(), rect.Height());
  if (!labelVisible_) gtk_widget_show(label_);
  labelVisible_ = true;
}

void GtkSurface::RepaintLabel() {
  if (label_) gtk_widget_queue_draw(label_);
}

gboolean GtkSurface::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(gradient, 0, 245 / 255.0, 246 / 255.0, 247 / 255.0);
  cairo_pattern_add_color_stop_rgb(gradient, 1, 205 / 255.0, 212 / 255.0, 221 / 255.0);
  cairo_set_source(cr, gradient);
  cairo_paint(cr);
  cairo_pattern_destroy(gradient);

  if (self->wnd_) {
    Rect text = TextRect(w, h);
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, self->wnd_->Label().c_str());
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    // Pango counts in units of 1/PANGO_SCALE pixel. A negative width would mean no limit and so no
    // ellipsis, hence the floor of 0.
    pango_layout_set_width(layout, std::max(0, text.Width()) * PANGO_SCALE);
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout, &lw, &lh);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_move_to(cr, text.left, text.top + (text.Height() - lh) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }

  Rect icon = IconRect(w, h);
  int from = self->wnd_ && self->wnd_->IconHover() ? 12 : 0;
  // The whole strip is the source, but only the 12x12 square below is filled. With icon.left at
  // 100, the plain picture has the strip starting at 100; on hover it starts at 88, so its columns
  // 12 to 23 land on 100 to 111.
  gdk_cairo_set_source_pixbuf(cr, self->strip_, icon.left - from, icon.top);
  cairo_rectangle(cr, icon.left, icon.top, 12, 12);
  cairo_fill(cr);
  return TRUE;
}

gboolean GtkSurface::OnMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  if (!self->wnd_) return FALSE;
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
  bool overText = TextRect(w, h).Contains(x, y);
  // The cursor is set only when the pointer crosses the edge of the text, not on each motion
  // event; a null cursor gives back the inherited one.
  if (overText != self->handShown_) {
    gdk_window_set_cursor(gtk_widget_get_window(widget), overText ? self->hand_ : nullptr);
    self->handShown_ = overText;
  }
  self->wnd_->OnMouseMove(x, y, w, h);
  return TRUE;
}

gboolean GtkSurface::OnRelease(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  if (!self->wnd_ || event->button != 1) return FALSE;
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  self->wnd_->OnLeftButtonUp(static_cast<int>(event->x), static_cast<int>(event->y), w, h);
  return TRUE;
}

GdkFilterReturn GtkSurface::OnXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  // The filter sees raw X events before GDK translates them. The hide message is consumed here;
  // other events go on to GDK, without which the label would get no drawing or pointer events.
  if (ev->type == ClientMessage && ev->xclient.message_type == self->hideAtom_ && self->wnd_) {
    self->wnd_->OnHideMessage();
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

WebKitWebView* GtkSurface::MakeView(bool scripts) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, scripts);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  gtk_fixed_put(GTK_FIXED(fixed_), GTK_WIDGET(view), 0, 0);
  return view;
}

bool GtkSurface::MakePanel() {
  if (panel_) return true;
  panel_ = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_transient_for(GTK_WINDOW(panel_), GTK_WINDOW(label_));
  gtk_window_set_accept_focus(GTK_WINDOW(panel_), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(panel_), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
  gtk_widget_set_app_paintable(panel_, TRUE);
  g_signal_connect(panel_, "draw", G_CALLBACK(OnPanelDraw), this);
  fixed_ = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(panel_), fixed_);
  gtk_widget_show(fixed_);
  gtk_window_resize(GTK_WINDOW(panel_), panelSize_.width, panelSize_.height);
  gtk_widget_set_size_request(fixed_, panelSize_.width, panelSize_.height);
  gtk_widget_realize(panel_);
  // The views come with the panel, so the store page loads now; see MakeViews for
  // when they go again.
  MakeViews();
  return true;
}

gboolean GtkSurface::OnPanelDraw(GtkWidget* widget, cairo_t* cr, gpointer) {
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // The children draw over the white; the frame goes on last.
  GTK_WIDGET_GET_CLASS(widget)->draw(widget, cr);
  cairo_set_source_rgb(cr, 170 / 255.0, 170 / 255.0, 170 / 255.0);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
  cairo_stroke(cr);
  // TRUE keeps GTK from running the default drawing again, which would paint the children over the
  // frame.
  return TRUE;
}

void GtkSurface::SetPanelHeight(int height) {
  // A height given before the panel exists is dropped, not remembered, so MakePanel has to come
  // first.
  if (!panel_ || height <= 0) return;
  panelSize_.height = height;
  gtk_widget_set_size_request(fixed_, panelSize_.width, height);
  gtk_window_resize(GTK_WINDOW(panel_), panelSize_.width, height);
}

void GtkSurface::MakeViews() {
  if (!panel_ || listView_) return;
  // The book list is our own page: it needs no scripts.
  listView_ = MakeView(false);
  storeView_ = MakeView(true);
  ApplyPlacement();
  if (!listAddress_.empty()) webkit_web_view_load_uri(listView_, listAddress_.c_str());
  if (!storeAddress_.empty()) webkit_web_view_load_uri(storeView_, storeAddress_.c_str());
  // Each view runs a web process of its own, about 55 MB together that a reader who
  // never opens the panel does not need: while the panel is hidden they go once their
  // pages have loaded and been quiet a while, and the next showing makes them again
  // with the addresses kept.
  ReleaseViewsWhenIdle();
}

void GtkSurface::ReleaseViewsWhenIdle() {
  if (idleTimer_) g_source_remove(idleTimer_);
  idleTimer_ = g_timeout_add(static_cast<guint>(std::max(0, viewIdleMs_)), OnViewsIdle, this);
}

void GtkSurface::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  if (event == WEBKIT_LOAD_FINISHED && self->idleTimer_) self->ReleaseViewsWhenIdle();
}

gboolean GtkSurface::OnViewsIdle(gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  if (!self->listView_ || gtk_widget_get_visible(self->panel_)) {
    self->idleTimer_ = 0;  // hiding the panel starts it again
    return G_SOURCE_REMOVE;
  }
  // A page still loading is looked at again after the same while.
  if (webkit_web_view_is_loading(self->listView_) || webkit_web_view_is_loading(self->storeView_))
    return G_SOURCE_CONTINUE;
  self->idleTimer_ = 0;
  gtk_widget_destroy(GTK_WIDGET(self->listView_));
  gtk_widget_destroy(GTK_WIDGET(self->storeView_));
  self->listView_ = nullptr;
  self->storeView_ = nullptr;
  return G_SOURCE_REMOVE;
}

void GtkSurface::ApplyPlacement() {
  if (!listView_) return;
  auto place = [this](WebKitWebView* view, const Rect& r, bool show) {
    GtkWidget* w = GTK_WIDGET(view);
    gtk_fixed_move(GTK_FIXED(fixed_), w, r.left, r.top);
    gtk_widget_set_size_request(w, std::max(0, r.Width()), std::max(0, r.Height()));
    gtk_widget_set_visible(w, show && !r.IsEmpty());
  };
  place(listView_, listRect_, showList_);
  place(storeView_, storeRect_, true);
}

void GtkSurface::PlaceViews(const Rect& list, bool showList, const Rect& store) {
  if (!panel_) return;
  listRect_ = list;
  showList_ = showList;
  storeRect_ = store;
  ApplyPlacement();
}

void GtkSurface::NavigateList(const std::string& address) {
  listAddress_ = address;
  if (listView_) webkit_web_view_load_uri(listView_, address.c_str());
}

void GtkSurface::NavigateStore(const std::string& address) {
  if (address.empty()) return;
  storeAddress_ = address;
  if (storeView_) webkit_web_view_load_uri(storeView_, address.c_str());
}

void GtkSurface::ShowPanelAt(Point topLeft) {
  if (!panel_) return;
  if (idleTimer_) g_source_remove(idleTimer_);
  idleTimer_ = 0;
  MakeViews();
  gtk_window_move(GTK_WINDOW(panel_), topLeft.x, topLeft.y);
  gtk_widget_show(panel_);
}

void GtkSurface::HidePanel() {
  if (!panel_) return;
  gtk_widget_hide(panel_);
  if (listView_) ReleaseViewsWhenIdle();
}

gboolean GtkSurface::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkSurface*>(data);
  // A response decision is not a navigation decision, so the cast below would not hold for it;
  // FALSE leaves it to WebKit.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only addresses starting with qz:, in either case, are taken from WebKit; the rest load as
  // usual.
  if (!uri || !StartsWithNoCase(uri, "qz:")) return FALSE;
  webkit_policy_decision_ignore(decision);
  // The paste reads the clipboard in a nested loop: not inside WebKit's signal.
  std::string address = uri;
  // The address is copied because uri belongs to the request. Capturing self is sound since the
  // destructor removes waiting sources. OnNavigate's answer is dropped: the view has already been
  // told to ignore the address.
  self->After(0, [self, address] {
    if (self->wnd_) (void)self->wnd_->OnNavigate(address);
  });
  return TRUE;
}

// One waiting call of After. The GLib source owns it and frees it through FreeDeferred, both after
// it has run and when the source is removed early.
struct GtkSurface::Deferred {
  GtkSurface* owner;
  guint source;
  std::function<void()> fn;
};

gboolean GtkSurface::RunDeferred(gpointer data) {
  auto* d = static_cast<Deferred*>(data);
  // The id leaves the list before fn runs: if fn destroys the surface, the destructor must not
  // remove the source now being run. After fn, the owner is not touched.
  std::erase(d->owner->pending_, d->source);
  d->fn();
  return G_SOURCE_REMOVE;
}

void GtkSurface::FreeDeferred(gpointer data) { delete static_cast<Deferred*>(data); }

void GtkSurface::After(int ms, std::function<void()> fn) {
  auto* d = new Deferred{this, 0, std::move(fn)};
  // The id is known only once the source exists, so it is filled in afterwards; the source cannot
  // fire in between, as it runs on this thread's loop. A negative delay becomes 0, since the
  // unsigned cast would make it huge.
  d->source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max(0, ms)), RunDeferred, d, FreeDeferred);
  pending_.push_back(d->source);
}

}  // namespace sidlet

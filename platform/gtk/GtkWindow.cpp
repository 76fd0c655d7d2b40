// Host windows of the gtk backend: a GtkWindow holding a WebKitWebView that runs a
// movie (with the bridge), a WebKitWebView on store pages (without it), or nothing
// (the about box paints a picture).
//
// The bridge of a movie view: the page posts each request text to the script message
// handler "lexora"; the host answers by calling window.__lexoraCall(callText) with the
// call text passed as a GVariant argument, so no hand escaping is involved.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "platform/Utf.h"
#include "platform/gtk/GtkBackend.h"
#include "platform/gtk/GtkWebView.h"

namespace platform::gtk {

namespace {

constexpr char kBridgeHandler[] = "lexora";

// A liveness token for work deferred to the loop, so a
// task that outlives its control does nothing.
using AliveToken = std::shared_ptr<bool>;

// Calls this long go to the page by fetch: WebKit converts a script argument on the
// user-interface thread (some 400 ms for a list of 100,000 books), while a fetched
// text is streamed to the page and decoded there. The page fetches
// lexora-call://call/<id> once; only the view the call was made for gets it.
constexpr size_t kFetchCallBytes = 256 * 1024;
constexpr char kCallScheme[] = "lexora-call";
constexpr size_t kMaxWaitingCalls = 8;  // per view; a page that never fetches loses the oldest
// The longest a movie window waits for its movie's load before it is shown anyway.
constexpr guint kShowAfterLoadMaxMs = 400;

struct WaitingCall {
  WebKitWebView* view;
  GBytes* text;
};

// User-interface thread only.
std::map<std::uint64_t, WaitingCall>& WaitingCalls() {
  static std::map<std::uint64_t, WaitingCall> calls;
  return calls;
}

void DropWaitingCalls(WebKitWebView* view) {
  auto& calls = WaitingCalls();
  for (auto it = calls.begin(); it != calls.end();) {
    if (it->second.view == view) {
      g_bytes_unref(it->second.text);
      it = calls.erase(it);
    } else {
      ++it;
    }
  }
}

void OnCallSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::uint64_t id = path && path[0] == '/' ? g_ascii_strtoull(path + 1, nullptr, 10) : 0;
  auto& calls = WaitingCalls();
  auto it = calls.find(id);
  if (it == calls.end() || it->second.view != webkit_uri_scheme_request_get_web_view(request)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such call");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* text = it->second.text;
  calls.erase(it);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(text);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(text)));
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The page sizes its buffer for the call from this once, instead of keeping every piece.
  soup_message_headers_set_content_length(headers, static_cast<goffset>(g_bytes_get_size(text)));
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(text);
}

// The scheme is registered once per web context (movie views may share one).
void EnsureCallScheme(WebKitWebView* view) {
  static std::vector<WebKitWebContext*> done;
  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (!context || std::find(done.begin(), done.end(), context) != done.end()) return;
  done.push_back(context);
  webkit_web_context_register_uri_scheme(context, kCallScheme, OnCallSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kCallScheme);
}

// ---- Movie control ----

class GtkMovieControl final : public MovieControl {
 public:
  GtkMovieControl(GtkBackend& backend, WebKitWebView* view, WebKitUserContentManager* content)
      : backend_(backend), loop_(backend.Loop()), view_(view), content_(content) {
    g_object_ref(view_);
    g_object_ref(content_);
    g_signal_connect(content_, "script-message-received::lexora", G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content_, kBridgeHandler);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
    EnsureCallScheme(view_);
  }

  ~GtkMovieControl() override {
    *alive_ = false;
    DropWaitingCalls(view_);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, kBridgeHandler);
    g_object_unref(content_);
    g_object_unref(view_);
  }

  void LoadMovie(const std::u16string& path) override {
    pageReady_ = false;
    pending_.clear();
    DropWaitingCalls(view_);
    std::error_code ec;
    auto absolute = std::filesystem::absolute(std::filesystem::path(ToUtf8(path)), ec);
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    if (!uri) return;
    loading_ = true;
    webkit_web_view_load_uri(view_, uri);
    g_free(uri);
  }

  // Between LoadMovie and the end of that load (finished or failed).
  bool Loading() const { return loading_; }
  // Runs once each load has ended.
  void SetLoadEndHandler(std::function<void()> handler) { onLoadEnd_ = std::move(handler); }

  std::u16string CallFunction(const std::u16string& call) override {
    CallFunctionUtf8(ToUtf8(call));
    return {};
  }

  void CallFunctionUtf8(std::string call) override {
    // GLib takes only valid UTF-8 (no surrogates); the rare call that is not becomes so.
    // A long call goes by fetch, where the page's decoder does the same, so its tens of
    // megabytes are not read through once more here.
    if (call.size() < kFetchCallBytes && !g_utf8_validate_len(call.data(), call.size(), nullptr))
      call = platform::Utf8Replacing(call);
    if (pageReady_) {
      Run(std::move(call));
    } else {
      pending_.push_back(std::move(call));
    }
  }

  void SetBGColor(const std::u16string& colour) override {
    std::string text = ToUtf8(colour);
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = "#" + text.substr(2);
    if (text.size() == 6 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) text = "#" + text;
    GdkRGBA rgba;
    if (gdk_rgba_parse(&rgba, text.c_str())) webkit_web_view_set_background_color(view_, &rgba);
  }

  void SetFlashCallHandler(FlashCallHandler handler) override { handler_ = std::move(handler); }

 private:
  void Run(std::string call) {
    static constexpr char kBody[] = "if (typeof window.__lexoraCall === 'function') window.__lexoraCall(callText);";
    static constexpr char kFetchBody[] =
        "if (typeof window.__lexoraFetchCall === 'function') return window.__lexoraFetchCall(callUrl);";
    // What the diagnostics report of the call: its callback and size.
    CallNote* note = nullptr;
    if (backend_.Diagnosing()) {
      note = new CallNote{&backend_, alive_, CallbackName(call), call.size(), MonotonicMs()};
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    const char* body = kBody;
    if (call.size() >= kFetchCallBytes) {
      // The bytes stay ours until the page has fetched them; no copy is made.
      auto* owned = new std::string(std::move(call));
      GBytes* text = g_bytes_new_with_free_func(
          owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
      auto& calls = WaitingCalls();
      size_t mine = 0;
      for (const auto& [id, waiting] : calls) mine += waiting.view == view_ ? 1 : 0;
      for (auto it = calls.begin(); mine >= kMaxWaitingCalls && it != calls.end();) {
        if (it->second.view != view_) {
          ++it;
          continue;
        }
        g_bytes_unref(it->second.text);
        it = calls.erase(it);
        --mine;
      }
      static std::uint64_t nextCall = 0;
      const std::uint64_t id = ++nextCall;
      calls[id] = WaitingCall{view_, text};
      const std::string url = std::string(kCallScheme) + "://call/" + std::to_string(id);
      g_variant_dict_insert_value(&args, "callUrl", g_variant_new_string(url.c_str()));
      body = kFetchBody;
    } else {
      g_variant_dict_insert_value(&args, "callText", g_variant_new_string(call.c_str()));
    }
    // The result is not used; a failure (no page, a script error) is ignored, as the
    // bridge's callers expect.
    // The call does not take the floating reference: sink it and drop it after, or
    // every call's text stays behind.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::unique_ptr<CallNote> note(static_cast<CallNote*>(data));
          // A fetched call's promise settles with a note from the page (when it showed the
          // first part of a long list).
          std::string how;
          if (note && value && jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            if (text && text[0] && std::strlen(text) < 200) how = std::string(" (") + text + ")";
            g_free(text);
          }
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          if (note && *note->alive)
            note->backend->Diagnose("call " + note->callback + " " + std::to_string(note->bytes) + " bytes ran in " +
                                    std::to_string(MonotonicMs() - note->sentAt) + " ms" + how);
        },
        note);
    g_variant_unref(arguments);
  }

  void MarkReady() {
    if (pageReady_) return;
    pageReady_ = true;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& call : pending) Run(std::move(call));
  }

  // Only the local movie of this view speaks the bridge. A page the view was led to
  // elsewhere (a link in a movie) gets no access to the command set.
  bool ShowsLocalMovie() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && g_str_has_prefix(uri, "file:");
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkMovieControl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value) || !self->ShowsLocalMovie()) return;
    gchar* text = jsc_value_to_string(value);
    std::u16string request = ToUtf16(text);
    g_free(text);
    // The shim defines __lexoraCall before it can send anything, so a request proves the
    // page can take the calls that were waiting for it.
    self->MarkReady();
    // The request is handled from the loop rather than inside WebKit's signal: a command
    // may run a nested loop (a folder dialog) or destroy this window.
    self->loop_.PostTask("flash-call", [self, alive = self->alive_, request = std::move(request)] {
      if (*alive && self->handler_) self->handler_(request);
    });
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkMovieControl*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->pageReady_ = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->MarkReady();
    self->LoadEnded();
  }

  // A movie that cannot be loaded leaves an empty control instead of an error page.
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<GtkMovieControl*>(data)->LoadEnded();
    return TRUE;
  }

  void LoadEnded() {
    if (!loading_) return;
    loading_ = false;
    if (onLoadEnd_) onLoadEnd_();
  }

  struct CallNote {
    GtkBackend* backend;
    AliveToken alive;
    std::string callback;
    size_t bytes;
    std::int64_t sentAt;
  };

  static std::string CallbackName(const std::string& call) {
    static constexpr char kHead[] = "<invoke name=\"";
    if (call.rfind(kHead, 0) != 0) return "?";
    const size_t start = sizeof kHead - 1;
    const size_t end = call.find('"', start);
    return end == std::string::npos || end - start > 64 ? "?" : call.substr(start, end - start);
  }

  GtkBackend& backend_;
  EventLoop& loop_;
  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  FlashCallHandler handler_;
  bool pageReady_ = false;
  bool loading_ = false;
  std::function<void()> onLoadEnd_;
  std::vector<std::string> pending_;  // calls made before the page could take them
  AliveToken alive_ = std::make_shared<bool>(true);
};

// ---- Host window ----

class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(GtkBackend& backend, WindowId id, const WindowSpec& spec, WindowDelegate* delegate)
      : backend_(backend), id_(id), role_(spec.role), delegate_(delegate), rect_(spec.rect) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, ToUtf8(spec.title).c_str());
    if (!spec.role.empty()) gtk_window_set_role(w, spec.role.c_str());
    gtk_window_set_decorated(w, spec.decorated);
    gtk_window_set_skip_taskbar_hint(w, !spec.taskbar);
    gtk_window_set_default_size(w, std::max(1, rect_.width), std::max(1, rect_.height));
    gtk_window_move(w, rect_.x, rect_.y);
    if (GtkWindow* owner = backend_.NativeWindow(spec.owner)) gtk_window_set_transient_for(w, owner);
    if (spec.popup) ApplyPopupHints(w);
    // The events must be selected before the window is realized, or a mouse capture
    // would not see them.
    gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                       GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);

    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(window_, "event", G_CALLBACK(OnWindowEvent), this);
    g_signal_connect_after(window_, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(OnMapEvent), this);

    if (spec.content == WindowContent::kMovie) {
      WebKitUserContentManager* content = webkit_user_content_manager_new();
      sharesProcess_ = backend_.GroupView(GtkBackend::ViewGroup::kMovie) != nullptr;
      view_ = NewSharedView(backend_, GtkBackend::ViewGroup::kMovie, content);
      AddContent();
      // Before WebKit's own handlers, which see every drag the movie does not take.
      g_signal_connect(view_, "drag-motion", G_CALLBACK(OnDragMotion), this);
      g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), this);
      g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragDataReceived), this);
      movie_ = std::make_unique<GtkMovieControl>(backend_, view_, content);
      movie_->SetLoadEndHandler([this] {
        if (showPending_) ShowNow();
      });
      g_object_unref(content);
    } else if (spec.content == WindowContent::kWeb) {
      web_ = std::make_unique<GtkWebViewControl>(backend_, [this](WebKitWebView* view) {
        view_ = view;
        AddContent();
      });
      web_->FitPageArea(rect_.width, rect_.height);
      web_->EnsureView();
    } else {
      gtk_widget_set_app_paintable(window_, TRUE);
      g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
    }
    backend_.Register(id_, w);
  }

  ~GtkHostWindow() override {
    CancelPendingShow();
    ReleaseMouse();
    backend_.Loop().Detach(id_);
    backend_.Forget(id_);
    movie_.reset();
    web_.reset();
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    if (picture_) g_object_unref(picture_);
  }

  WindowId Id() const override { return id_; }
  const std::string& Role() const override { return role_; }

  // A movie view that joins a running web process is drawn as soon as its window is
  // mapped, and WebKit's first draw of a view without content blocks this thread until
  // the page has painted, up to half a second; a page still starting to load cannot
  // paint meanwhile, as its load waits for this thread. So such a window is mapped once
  // its movie has loaded (a few tens of milliseconds), painted at once. The first movie
  // view starts its process, whose launch WebKit does not wait for.
  void Show() override {
    if (movie_ && sharesProcess_ && movie_->Loading() && !gtk_widget_get_visible(window_)) {
      if (!showPending_) {
        showPending_ = true;
        showTimer_ = g_timeout_add(kShowAfterLoadMaxMs, OnShowTimer, this);
      }
      return;
    }
    ShowNow();
  }
  void Hide() override {
    CancelPendingShow();
    ReleaseMouse();
    gtk_widget_hide(window_);
  }
  void Minimize() override {
    minimized_ = true;
    gtk_window_iconify(GTK_WINDOW(window_));
  }
  void Restore() override {
    minimized_ = false;
    gtk_window_deiconify(GTK_WINDOW(window_));
    Show();
  }
  // A window waiting for its movie counts as shown.
  bool IsVisible() const override { return showPending_ || gtk_widget_get_visible(window_); }
  bool IsMinimized() const override { return minimized_; }

  void Move(const Rect& rect) override {
    rect_ = rect;
    gtk_window_move(GTK_WINDOW(window_), rect.x, rect.y);
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, rect.width), std::max(1, rect.height));
  }
  void SetSize(int width, int height) override {
    rect_.width = width;
    rect_.height = height;
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, width), std::max(1, height));
  }
  Rect GetRect() const override { return rect_; }
  void SetTopmost(bool topmost) override { gtk_window_set_keep_above(GTK_WINDOW(window_), topmost); }
  void BringToFront() override {
    if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
  }
  void SetForeground() override {
    if (!showPending_) gtk_window_present(GTK_WINDOW(window_));
  }
  void SetTitle(const std::u16string& title) override {
    gtk_window_set_title(GTK_WINDOW(window_), ToUtf8(title).c_str());
  }
  void SetIcon(const std::string& iconPath) override {
    // A missing icon keeps the default one; nothing is reported.
    gtk_window_set_icon_from_file(GTK_WINDOW(window_), iconPath.c_str(), nullptr);
  }
  void SetRoundedCorners(int radius) override {
    radius_ = std::max(0, radius);
    shapedSize_ = {};
    ApplyShape();
  }

  void CaptureMouse() override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (captured_ || !gw) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    // owner_events false: every pointer event goes to this window, wherever the pointer is.
    captured_ = gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr) ==
                GDK_GRAB_SUCCESS;
  }
  void ReleaseMouse() override {
    if (!captured_) return;
    captured_ = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  }

  bool ShowPicture(const std::string& imagePath, const std::u16string& text, Point textAt) override {
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(imagePath.c_str(), nullptr);
    if (!picture) return false;
    if (picture_) g_object_unref(picture_);
    picture_ = picture;
    pictureText_ = ToUtf8(text);
    textAt_ = textAt;
    gtk_widget_queue_draw(window_);
    return true;
  }

  MovieControl* Movie() override { return movie_.get(); }
  WebView* Web() override { return web_.get(); }

 private:
  void ShowNow() {
    CancelPendingShow();
    gtk_widget_show(window_);
  }

  void CancelPendingShow() {
    showPending_ = false;
    if (showTimer_) g_source_remove(showTimer_);
    showTimer_ = 0;
  }

  static gboolean OnShowTimer(gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    self->showTimer_ = 0;
    self->ShowNow();
    return G_SOURCE_REMOVE;
  }

  // The content view goes into an overlay, which holds the window's child views
  // (store pages over the main movie) above it.
  void AddContent() {
    gtk_widget_set_name(GTK_WIDGET(view_), role_.c_str());
    gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(view_, "event", G_CALLBACK(OnContentEvent), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(overlay_);
    backend_.RegisterOverlay(id_, GTK_OVERLAY(overlay_));
  }

  // Pointer events shared by the window itself (mouse capture, plain windows) and its
  // content view. Returns true when the event is dropped.
  bool HandlePointer(GdkEvent* event) {
    if (!delegate_) return false;
    double x = 0, y = 0;
    switch (event->type) {
      case GDK_MOTION_NOTIFY:
        gdk_event_get_root_coords(event, &x, &y);
        delegate_->OnMouseMove({static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))});
        return false;
      case GDK_BUTTON_PRESS:
        if (event->button.button == 1) delegate_->OnLeftButtonDown();
        if (event->button.button == 3) {
          rightPressDropped_ = delegate_->OnRightButtonDown();
          rightPressSeen_ = true;
          return rightPressDropped_;
        }
        return false;
      case GDK_BUTTON_RELEASE:
        if (event->button.button == 1) delegate_->OnLeftButtonUp();
        return false;
      default:
        return false;
    }
  }

  void ApplyShape() {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    if (shapedSize_ == Point{width, height}) return;
    shapedSize_ = {width, height};
    if (radius_ <= 0) {
      gtk_widget_shape_combine_region(window_, nullptr);
      gtk_widget_input_shape_combine_region(window_, nullptr);
      return;
    }
    int r = std::min(radius_, std::min(width, height) / 2);
    cairo_rectangle_int_t middle{0, r, width, height - 2 * r};
    cairo_region_t* region = cairo_region_create_rectangle(&middle);
    for (int row = 0; row < r; ++row) {
      double dy = r - row - 0.5;
      int inset = static_cast<int>(std::lround(r - std::sqrt(static_cast<double>(r) * r - dy * dy)));
      cairo_rectangle_int_t top{inset, row, width - 2 * inset, 1};
      cairo_rectangle_int_t bottom{inset, height - 1 - row, width - 2 * inset, 1};
      cairo_region_union_rectangle(region, &top);
      cairo_region_union_rectangle(region, &bottom);
    }
    gtk_widget_shape_combine_region(window_, region);
    gtk_widget_input_shape_combine_region(window_, region);
    cairo_region_destroy(region);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    // The window stays until its host destroys it.
    if (self->delegate_) self->delegate_->OnClose();
    return TRUE;
  }

  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      if (self->delegate_)
        self->delegate_->OnSysCommand(self->minimized_ ? SysCommand::kMinimize : SysCommand::kRestore);
    }
    return FALSE;
  }

  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    if (!self->delegate_) return FALSE;
    // Keys for a page shown inside this window go to that page; they are not this
    // window's keys (Escape there must not minimize the main window).
    if (InChildView(gtk_window_get_focus(GTK_WINDOW(self->window_)))) return FALSE;
    Key key = Key::kOther;
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter)
      key = Key::kEnter;
    else if (event->keyval == GDK_KEY_Escape)
      key = Key::kEscape;
    return self->delegate_->OnKey(key) ? TRUE : FALSE;
  }

  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    self->rect_ = {event->x, event->y, event->width, event->height};
    // Move sets the rectangle at once; the size the window really got comes here.
    if (self->configuredSize_ == Point{event->width, event->height}) return FALSE;
    self->configuredSize_ = {event->width, event->height};
    if (self->web_) self->web_->FitPageArea(event->width, event->height);
    if (self->delegate_) self->delegate_->OnSize(event->width, event->height);
    return FALSE;
  }

  static gboolean OnMapEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    if (!self->mappedOnce_ && self->backend_.Diagnosing()) self->backend_.Diagnose("window " + self->role_ + " mapped");
    self->mappedOnce_ = true;
    return FALSE;
  }

  static void OnSizeAllocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    if (self->radius_ > 0) self->ApplyShape();
  }

  // Events that reach the window itself: everything while the mouse is captured, and
  // everything of a window without content. Events that bubble up from the content
  // view were already seen there.
  static gboolean OnWindowEvent(GtkWidget* widget, GdkEvent* event, gpointer data) {
    if (event->any.window != gtk_widget_get_window(widget)) return FALSE;
    return static_cast<GtkHostWindow*>(data)->HandlePointer(event) ? TRUE : FALSE;
  }

  static gboolean OnContentEvent(GtkWidget*, GdkEvent* event, gpointer data) {
    return static_cast<GtkHostWindow*>(data)->HandlePointer(event) ? TRUE : FALSE;
  }

  // WebKit's own menu is shown only when the host allowed the press that opened it.
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    bool drop;
    if (self->rightPressSeen_) {
      drop = self->rightPressDropped_;
    } else {
      drop = !self->delegate_ || self->delegate_->OnRightButtonDown();  // the menu key
    }
    self->rightPressSeen_ = false;
    return drop ? TRUE : FALSE;
  }

  // Files dragged in from another program (a file manager) belong to the host; every
  // other drag, such as the movie dragging a book onto a category, stays WebKit's.
  static bool IsExternalFileDrag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context)) return false;  // started inside the program
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      const bool uris = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uris) return true;
    }
    return false;
  }

  static gboolean OnDragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!IsExternalFileDrag(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    if (!IsExternalFileDrag(context)) return FALSE;
    static_cast<GtkHostWindow*>(data)->dropPending_ = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void OnDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                 guint, guint time, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    if (!self->dropPending_) return;  // WebKit asking for the data of a drag it handles
    self->dropPending_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** uri = uris; *uri; ++uri) {
        // Only local files: a remote address has no path to import from.
        if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
          paths.emplace_back(file);
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (!paths.empty() && self->delegate_) self->delegate_->OnDropFiles(paths);
  }

  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkHostWindow*>(data);
    if (!self->picture_) return FALSE;
    int width = gtk_widget_get_allocated_width(widget);
    int height = gtk_widget_get_allocated_height(widget);
    int pw = gdk_pixbuf_get_width(self->picture_);
    int ph = gdk_pixbuf_get_height(self->picture_);
    cairo_save(cr);
    if (pw > 0 && ph > 0) cairo_scale(cr, static_cast<double>(width) / pw, static_cast<double>(height) / ph);
    gdk_cairo_set_source_pixbuf(cr, self->picture_, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (!self->pictureText_.empty()) {
      PangoLayout* layout = gtk_widget_create_pango_layout(widget, self->pictureText_.c_str());
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_move_to(cr, self->textAt_.x, self->textAt_.y);
      pango_cairo_show_layout(cr, layout);
      g_object_unref(layout);
    }
    return TRUE;
  }

  GtkBackend& backend_;
  WindowId id_;
  std::string role_;
  WindowDelegate* delegate_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::unique_ptr<GtkMovieControl> movie_;
  std::unique_ptr<GtkWebViewControl> web_;
  Rect rect_;
  bool minimized_ = false;
  bool mappedOnce_ = false;
  bool sharesProcess_ = false;
  bool showPending_ = false;
  guint showTimer_ = 0;
  bool captured_ = false;
  bool rightPressSeen_ = false;
  bool rightPressDropped_ = false;
  bool dropPending_ = false;
  int radius_ = 0;
  Point shapedSize_;
  Point configuredSize_{-1, -1};
  GdkPixbuf* picture_ = nullptr;
  std::string pictureText_;
  Point textAt_;
};

}  // namespace

std::unique_ptr<MovieControl> NewMovieControl(GtkBackend& backend, WebKitWebView* view,
                                              WebKitUserContentManager* content) {
  return std::make_unique<GtkMovieControl>(backend, view, content);
}

std::unique_ptr<Window> CreateGtkWindow(GtkBackend& backend, WindowId id, const WindowSpec& spec,
                                        WindowDelegate* delegate) {
  return std::make_unique<GtkHostWindow>(backend, id, spec, delegate);
}

}  // namespace platform::gtk

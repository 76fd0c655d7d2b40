// Store page views of the gtk backend, and the child view that puts a store page or a
// movie inside a host window.
//
// The store-command function: a script in the page's own world defines
// window.lexoraStore, which hands the text to a script of a private world by a DOM
// event; only that world can reach the "lexoraStore" message handler, and its script
// runs in the top frame of store hosts only. So neither another host's page nor a
// frame inside a store page can send a command. The handler's reply travels back the
// same way and resolves the page's promise.
#include "platform/gtk/GtkWebView.h"

#include <algorithm>
#include <cstdint>

namespace platform::gtk {

namespace {

constexpr char kPrivateWorld[] = "lexora";

// Scripts of the private world: the error page's clicks and the store commands.
constexpr char kClickScript[] =
    "if (location.protocol === 'file:') document.addEventListener('click', function (e) {"
    "  var el = e.target && e.target.closest ? e.target.closest('[id]') : null;"
    "  if (el) window.webkit.messageHandlers.lexoraClick.postMessage(String(el.id));"
    "}, true);";

std::string HostList(const std::vector<std::string>& hosts) {
  std::string list;
  for (const auto& h : hosts) {
    gchar* quoted = g_strescape(h.c_str(), nullptr);
    gchar* lower = g_ascii_strdown(quoted, -1);
    list += std::string(list.empty() ? "" : ",") + "\"" + lower + "\"";
    g_free(lower);
    g_free(quoted);
  }
  return "[" + list + "]";
}

std::string PageWorldStoreScript(const std::string& hosts) {
  return "(function () {"
         "  if (" +
         hosts +
         ".indexOf(location.host.toLowerCase()) < 0) return;"
         "  var next = 0, waiting = {};"
         "  document.addEventListener('lexora-store-result', function (e) {"
         "    var s = String(e.detail), at = s.indexOf(':'), done = waiting[s.slice(0, at)];"
         "    if (!done) return;"
         "    delete waiting[s.slice(0, at)];"
         "    done(Number(s.slice(at + 1)));"
         "  });"
         "  Object.defineProperty(window, 'lexoraStore', { value: function (text) {"
         "    return new Promise(function (resolve) {"
         "      var id = String(++next);"
         "      waiting[id] = resolve;"
         "      document.dispatchEvent(new CustomEvent('lexora-store-send', { detail: id + ':' + String(text) }));"
         "    });"
         "  } });"
         "})();";
}

std::string PrivateWorldStoreScript(const std::string& hosts) {
  return "(function () {"
         "  if (" +
         hosts +
         ".indexOf(location.host.toLowerCase()) < 0) return;"
         "  document.addEventListener('lexora-store-send', function (e) {"
         "    var s = String(e.detail), at = s.indexOf(':');"
         "    if (at < 0) return;"
         "    var id = s.slice(0, at);"
         "    function answer(v) {"
         "      document.dispatchEvent(new CustomEvent('lexora-store-result', { detail: id + ':' + v }));"
         "    }"
         "    window.webkit.messageHandlers.lexoraStore.postMessage(s.slice(at + 1))"
         "        .then(answer, function () { answer(-1); });"
         "  });"
         "})();";
}

// host[:port] of an http or https address, lower case; empty for any other.
std::string HttpHost(const std::string& uri) {
  std::string host;
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return host;
  const char* scheme = g_uri_get_scheme(parsed);
  if (scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https")) && g_uri_get_host(parsed)) {
    gchar* lower = g_ascii_strdown(g_uri_get_host(parsed), -1);
    host = lower;
    g_free(lower);
    if (g_uri_get_port(parsed) > 0) host += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return host;
}

std::string MessageText(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return {};
  gchar* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

WebKitWebView* NewSharedView(GtkBackend& backend, GtkBackend::ViewGroup group, WebKitUserContentManager* content) {
  const bool movie = group == GtkBackend::ViewGroup::kMovie;
  WebKitSettings* settings = webkit_settings_new();
  // Movies are local files that fetch pages from the loopback page service; only
  // movie views may do that. Store pages keep the default same-origin rules.
  webkit_settings_set_allow_file_access_from_file_urls(settings, movie);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, movie);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("LEXORA_WEB_INSPECTOR") != nullptr);
  // Pages are drawn by the CPU straight into the view. Accelerated compositing costs
  // each web process its own GL (software GL on most desktops without a GPU driver):
  // about 160 MB more for the reader's spread of scaled pages, for no gain on these
  // flat pages.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A view related to a living view of its group joins that view's web process;
  // without one WebKit starts a process for every view.
  GtkWidget* related = backend.GroupView(group);
  // The first view of a group names the context; related views take their view's.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager", content,
                                            related ? "related-view" : "web-context",
                                            related ? static_cast<gpointer>(related) : backend.WebContext(), nullptr));
  g_object_unref(settings);
  backend.AddGroupView(group, GTK_WIDGET(view));
  return view;
}

// ---- GtkWebViewControl ----

GtkWebViewControl::GtkWebViewControl(GtkBackend& backend, std::function<void(WebKitWebView*)> onCreated)
    : backend_(backend), onCreated_(std::move(onCreated)), content_(webkit_user_content_manager_new()) {
  // Element clicks of the program's own local pages (the error page's "refresh").
  g_signal_connect(content_, "script-message-received::lexoraClick", G_CALLBACK(OnClickMessage), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, "lexoraClick", kPrivateWorld);
  AddScript(kClickScript, kPrivateWorld);
}

GtkWebViewControl::~GtkWebViewControl() {
  *alive_ = false;
  CancelRelease();
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler_in_world(content_, "lexoraClick", kPrivateWorld);
  if (storeRegistered_)
    webkit_user_content_manager_unregister_script_message_handler_in_world(content_, "lexoraStore", kPrivateWorld);
  g_object_unref(content_);
}

WebKitWebView* GtkWebViewControl::EnsureView() {
  if (view_) return view_;
  view_ = NewSharedView(backend_, GtkBackend::ViewGroup::kStore, content_);
  g_object_ref_sink(view_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  if (onCreated_) onCreated_(view_);
  ApplyPageArea();
  if (pendingUrl_.empty()) pendingUrl_ = releasedUrl_;
  releasedUrl_.clear();
  released_ = false;
  if (!pendingUrl_.empty()) webkit_web_view_load_uri(view_, pendingUrl_.c_str());
  pendingUrl_.clear();
  return view_;
}

void GtkWebViewControl::SetStoreCommandHandler(std::vector<std::string> hosts, StoreCommandHandler handler) {
  storeHosts_.clear();
  for (auto& h : hosts) {
    gchar* lower = g_ascii_strdown(h.c_str(), -1);
    storeHosts_.emplace_back(lower);
    g_free(lower);
  }
  storeCommand_ = std::move(handler);
  if (storeRegistered_) return;
  storeRegistered_ = true;
  g_signal_connect(content_, "script-message-with-reply-received::lexoraStore", G_CALLBACK(OnStoreMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "lexoraStore", kPrivateWorld);
  const std::string list = HostList(storeHosts_);
  AddScript(PageWorldStoreScript(list), nullptr);
  AddScript(PrivateWorldStoreScript(list), kPrivateWorld);
}

void GtkWebViewControl::Navigate(const std::string& url) {
  if (view_) {
    webkit_web_view_load_uri(view_, url.c_str());
  } else {
    pendingUrl_ = url;
    if (released_) EnsureView();
  }
}

void GtkWebViewControl::ReleaseWhenIdle(unsigned idleMs, std::function<bool()> mayRelease,
                                        std::function<void(WebKitWebView*)> released) {
  releaseIdleMs_ = idleMs;
  mayRelease_ = std::move(mayRelease);
  onReleased_ = std::move(released);
}

void GtkWebViewControl::ArmRelease() {
  if (!releaseIdleMs_) return;
  CancelRelease();
  releaseTimer_ = g_timeout_add(releaseIdleMs_, OnReleaseTimer, this);
}

void GtkWebViewControl::CancelRelease() {
  if (releaseTimer_) g_source_remove(releaseTimer_);
  releaseTimer_ = 0;
}

gboolean GtkWebViewControl::OnReleaseTimer(gpointer data) {
  auto* self = static_cast<GtkWebViewControl*>(data);
  self->releaseTimer_ = 0;
  WebKitWebView* view = self->view_;
  // A page that loads again arms the timer again when it has finished.
  if (!view || webkit_web_view_is_loading(view) || (self->mayRelease_ && !self->mayRelease_())) return G_SOURCE_REMOVE;
  // A command still being answered (a dialog it opened, say) keeps the page a while.
  if (self->commandsAnswering_ > 0) {
    self->ArmRelease();
    return G_SOURCE_REMOVE;
  }
  const char* uri = webkit_web_view_get_uri(view);
  self->releasedUrl_ = uri ? uri : "";
  g_signal_handlers_disconnect_by_data(view, self);
  if (self->onReleased_) self->onReleased_(view);
  self->view_ = nullptr;
  self->committedUri_.clear();
  self->released_ = true;
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

void GtkWebViewControl::GoBack() {
  if (view_) webkit_web_view_go_back(view_);
}

void GtkWebViewControl::GoForward() {
  if (view_) webkit_web_view_go_forward(view_);
}

void GtkWebViewControl::Refresh() {
  if (view_) {
    webkit_web_view_reload(view_);
  } else if (released_) {
    EnsureView();
  }
}

void GtkWebViewControl::Stop() {
  if (view_) webkit_web_view_stop_loading(view_);
}

void GtkWebViewControl::SetPageArea(const Rect& area) {
  pageArea_ = area;
  hasPageArea_ = true;
  ApplyPageArea();
}

void GtkWebViewControl::FitPageArea(int width, int height) {
  windowWidth_ = width;
  windowHeight_ = height;
  ApplyPageArea();
}

// The page keeps to its area through its margins in the window's content.
void GtkWebViewControl::ApplyPageArea() {
  if (!view_ || !hasPageArea_) return;
  GtkWidget* v = GTK_WIDGET(view_);
  gtk_widget_set_margin_start(v, std::max(0, pageArea_.x));
  gtk_widget_set_margin_top(v, std::max(0, pageArea_.y));
  gtk_widget_set_margin_end(v, std::max(0, windowWidth_ - pageArea_.x - pageArea_.width));
  gtk_widget_set_margin_bottom(v, std::max(0, windowHeight_ - pageArea_.y - pageArea_.height));
}

std::string GtkWebViewControl::CurrentUrl() const {
  if (!view_) return pendingUrl_.empty() ? releasedUrl_ : pendingUrl_;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

// Reported from the loop: the handler typically navigates this view again, which
// WebKit should not see from inside its own load signals.
void GtkWebViewControl::ReportError(const std::string& url, int status) {
  if (!errorHandler_) return;
  backend_.Loop().PostTask("navigation-error", [this, alive = alive_, url, status] {
    if (*alive && errorHandler_) errorHandler_(url, status);
  });
}

void GtkWebViewControl::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebViewControl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->committedUri_.clear();
    self->CancelRelease();
  }
  if (event == WEBKIT_LOAD_FINISHED) self->ArmRelease();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* shown = webkit_web_view_get_uri(view);
  self->committedUri_ = shown ? shown : "";
  // WebKit shows HTTP error pages as ordinary loads; the host wants them as errors.
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  if (!response) return;
  guint status = webkit_uri_response_get_status_code(response);
  if (status >= 400 && status <= 599) {
    const char* uri = webkit_uri_response_get_uri(response);
    self->ReportError(uri ? uri : "", static_cast<int>(status));
  }
}

gboolean GtkWebViewControl::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<GtkWebViewControl*>(data);
  // A load we stopped ourselves or one the before-navigate hook refused is no error.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  int status = error && error->code > 0 ? -error->code : -1;
  self->ReportError(uri ? uri : "", status);
  // With a handler the host shows its own error page; without one WebKit's stays.
  return self->errorHandler_ ? TRUE : FALSE;
}

gboolean GtkWebViewControl::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebViewControl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->beforeNavigate_) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;
  if (self->beforeNavigate_(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWebViewControl::AddScript(const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

bool GtkWebViewControl::FromStoreHost() const {
  std::string host = HttpHost(committedUri_);
  return !host.empty() && std::find(storeHosts_.begin(), storeHosts_.end(), host) != storeHosts_.end();
}

void GtkWebViewControl::OnClickMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWebViewControl*>(data);
  if (!self->view_ || !g_str_has_prefix(self->committedUri_.c_str(), "file:") || !self->elementClick_) return;
  std::string id = MessageText(result);
  self->backend_.Loop().PostTask("element-click", [self, alive = self->alive_, id] {
    if (*alive && self->elementClick_) self->elementClick_(id);
  });
}

gboolean GtkWebViewControl::OnStoreMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer data) {
  auto* self = static_cast<GtkWebViewControl*>(data);
  // The private world's script checked the page's host; the document shown must be a
  // store page too (a message can still arrive from a page that was just replaced).
  if (!self->view_ || !value || !jsc_value_is_string(value) || !self->FromStoreHost()) {
    webkit_script_message_reply_return_error_message(reply, "not a store page");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string command = text ? text : "";
  g_free(text);
  // A page still at work keeps its engine a while longer.
  if (self->releaseTimer_) self->ArmRelease();
  // Answered from the loop: a command may run a nested loop (a dialog) or close windows.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  ++self->commandsAnswering_;
  self->backend_.Loop().PostTask("store-command", [self, alive = self->alive_, command, context, reply] {
    std::intptr_t result = -1;
    if (*alive && self->storeCommand_) result = self->storeCommand_(command);
    if (*alive) --self->commandsAnswering_;
    JSCValue* answer = jsc_value_new_number(context, static_cast<double>(result));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

// ---- the child view ----

namespace {

// The key that marks a child view's widget, so the parent window can tell where the
// keyboard focus is.
constexpr char kChildViewKey[] = "lexora-child-view";

// A store page or a movie inside a host window, or inside another child view. Its
// widget is an overlay: the content fills it (a page within its page area) and the
// view's own child views sit over it at their rectangles.
class GtkChildWindow final : public Window {
 public:
  GtkChildWindow(GtkBackend& backend, WindowId id, const WindowSpec& spec, GtkOverlay* parent, WindowDelegate* delegate)
      : backend_(backend), id_(id), role_(spec.role), rect_(spec.rect), parent_(parent), delegate_(delegate) {
    g_object_ref(parent_);
    frame_ = gtk_overlay_new();
    g_object_ref_sink(frame_);
    gtk_widget_set_name(frame_, role_.c_str());
    g_object_set_data(G_OBJECT(frame_), kChildViewKey, GINT_TO_POINTER(1));
    // The parent's show-all must not bring up a hidden view.
    gtk_widget_set_no_show_all(frame_, TRUE);
    g_signal_connect(parent_, "get-child-position", G_CALLBACK(OnChildPosition), this);
    gtk_overlay_add_overlay(parent_, frame_);
    backend_.RegisterOverlay(id_, GTK_OVERLAY(frame_));
    if (spec.content == WindowContent::kMovie) {
      WebKitUserContentManager* content = webkit_user_content_manager_new();
      WebKitWebView* view = NewSharedView(backend_, GtkBackend::ViewGroup::kMovie, content);
      movie_ = NewMovieControl(backend_, view, content);
      g_object_unref(content);
      AddView(view);
    } else {
      web_ = std::make_unique<GtkWebViewControl>(backend_, [this](WebKitWebView* view) { AddView(view); });
      web_->FitPageArea(rect_.width, rect_.height);
      if (spec.releaseWhenIdleMs)
        web_->ReleaseWhenIdle(
            spec.releaseWhenIdleMs, [this] { return !IsVisible(); }, [this](WebKitWebView* view) { RemoveView(view); });
      if (!spec.createWhenShown) web_->EnsureView();
    }
    // Dialogs owned by the view belong to the window it sits in.
    if (GtkWindow* top = backend_.NativeWindow(spec.parent)) backend_.Register(id_, top);
  }

  ~GtkChildWindow() override {
    backend_.Loop().Detach(id_);
    backend_.Forget(id_);
    g_signal_handlers_disconnect_by_data(parent_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    movie_.reset();
    web_.reset();
    // The parent may have gone first and taken the widget with it.
    if (gtk_widget_get_parent(frame_)) gtk_widget_destroy(frame_);
    g_object_unref(frame_);
    g_object_unref(parent_);
  }

  WindowId Id() const override { return id_; }
  const std::string& Role() const override { return role_; }

  void Show() override {
    if (web_) web_->EnsureView();
    gtk_widget_show(frame_);
  }
  void Hide() override { gtk_widget_hide(frame_); }
  // A child view minimizes and restores with its parent.
  void Minimize() override {}
  void Restore() override { Show(); }
  bool IsVisible() const override { return gtk_widget_get_visible(frame_); }
  bool IsMinimized() const override { return false; }

  void Move(const Rect& rect) override {
    const bool resized = rect.width != rect_.width || rect.height != rect_.height;
    rect_ = rect;
    if (web_) web_->FitPageArea(rect.width, rect.height);
    gtk_widget_queue_resize(frame_);
    if (resized && delegate_) delegate_->OnSize(rect.width, rect.height);
  }
  void SetSize(int width, int height) override { Move(Rect{rect_.x, rect_.y, width, height}); }
  Rect GetRect() const override { return rect_; }
  void SetTopmost(bool) override {}
  void BringToFront() override { gtk_overlay_reorder_overlay(parent_, frame_, -1); }
  void SetForeground() override {
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void SetTitle(const std::u16string&) override {}
  void SetIcon(const std::string&) override {}
  void SetRoundedCorners(int) override {}
  void CaptureMouse() override {}
  void ReleaseMouse() override {}
  bool ShowPicture(const std::string&, const std::u16string&, Point) override { return false; }
  MovieControl* Movie() override { return movie_.get(); }
  WebView* Web() override { return web_.get(); }

 private:
  void AddView(WebKitWebView* view) {
    view_ = view;
    gtk_widget_set_name(GTK_WIDGET(view), role_.c_str());
    // Store pages never show the browser's own menu; a movie only when its host allows.
    g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), this);
    gtk_container_add(GTK_CONTAINER(frame_), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
  }

  void RemoveView(WebKitWebView* view) {
    g_signal_handlers_disconnect_by_data(view, this);
    gtk_container_remove(GTK_CONTAINER(frame_), GTK_WIDGET(view));
    if (view_ == view) view_ = nullptr;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    auto* self = static_cast<GtkChildWindow*>(data);
    return !self->movie_ || !self->delegate_ || self->delegate_->OnRightButtonDown() ? TRUE : FALSE;
  }

  // The overlay asks where each of its children goes; ours sits at its rectangle.
  static gboolean OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkChildWindow*>(data);
    if (widget != self->frame_) return FALSE;
    GtkRequisition minimum;
    gtk_widget_get_preferred_size(widget, &minimum, nullptr);
    allocation->x = self->rect_.x;
    allocation->y = self->rect_.y;
    allocation->width = std::max(minimum.width, self->rect_.width);
    allocation->height = std::max(minimum.height, self->rect_.height);
    return TRUE;
  }

  GtkBackend& backend_;
  WindowId id_;
  std::string role_;
  Rect rect_;
  GtkOverlay* parent_;
  WindowDelegate* delegate_;
  GtkWidget* frame_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<MovieControl> movie_;
  std::unique_ptr<GtkWebViewControl> web_;
};

}  // namespace

bool InChildView(GtkWidget* widget) {
  for (GtkWidget* w = widget; w; w = gtk_widget_get_parent(w))
    if (g_object_get_data(G_OBJECT(w), kChildViewKey)) return true;
  return false;
}

std::unique_ptr<Window> CreateGtkChildWindow(GtkBackend& backend, WindowId id, const WindowSpec& spec,
                                             WindowDelegate* delegate) {
  GtkOverlay* overlay = backend.Overlay(spec.parent);
  if (!overlay) return nullptr;
  return std::make_unique<GtkChildWindow>(backend, id, spec, overlay, delegate);
}

}  // namespace platform::gtk

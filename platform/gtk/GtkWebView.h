// Web views of the gtk backend: the program's views share one web context (one
// network process); movie views share one web process and store views another, so a
// store page never runs in the process that holds the movie bridge. Store pages are
// shown in GtkWebViewControl, inside a top-level window or as a child view of a host
// window (placed over its movie in the window's overlay).
//
// Private to platform/gtk/. User-interface thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/GtkBackend.h"

namespace platform::gtk {

// A new view of the group in the default web context. Movie views may read local
// files and fetch the loopback page service; store views keep the same-origin rules.
// The view is floating, as gtk widgets are.
WebKitWebView* NewSharedView(GtkBackend& backend, GtkBackend::ViewGroup group, WebKitUserContentManager* content);

class GtkWebViewControl final : public WebView {
 public:
  // onCreated: the view exists (the owner puts it on screen); called once.
  GtkWebViewControl(GtkBackend& backend, std::function<void(WebKitWebView*)> onCreated);
  ~GtkWebViewControl() override;

  // Creates the browser view if it is not there yet and loads the address it was
  // given meanwhile.
  WebKitWebView* EnsureView();
  // Keeps the view within its page area in a window of this size (after each resize).
  void FitPageArea(int width, int height);
  WebKitWebView* View() const { return view_; }

  void Navigate(const std::string& url) override;
  void StartEngine() override { EnsureView(); }
  void GoBack() override;
  void GoForward() override;
  void Refresh() override;
  void Stop() override;
  std::string CurrentUrl() const override;
  void SetNavigationErrorHandler(NavigationErrorHandler handler) override { errorHandler_ = std::move(handler); }
  void SetBeforeNavigateHandler(BeforeNavigateHandler handler) override { beforeNavigate_ = std::move(handler); }
  void SetElementClickHandler(ElementClickHandler handler) override { elementClick_ = std::move(handler); }
  void SetStoreCommandHandler(std::vector<std::string> hosts, StoreCommandHandler handler) override;
  void SetPageArea(const Rect& area) override;

  // Lets the view go once its loaded page has been quiet for idleMs while mayRelease
  // says so; released(view) takes it off screen first. The next address, or showing
  // it, makes a new view.
  void ReleaseWhenIdle(unsigned idleMs, std::function<bool()> mayRelease, std::function<void(WebKitWebView*)> released);

 private:
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data);
  static void OnClickMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean OnStoreMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data);
  void ReportError(const std::string& url, int status);
  void ApplyPageArea();
  void AddScript(const std::string& source, const char* world);
  bool FromStoreHost() const;
  void ArmRelease();
  void CancelRelease();
  static gboolean OnReleaseTimer(gpointer data);

  GtkBackend& backend_;
  std::function<void(WebKitWebView*)> onCreated_;
  // Made at once, so handlers and scripts wait there for a view created later.
  WebKitUserContentManager* content_;
  WebKitWebView* view_ = nullptr;
  std::string pendingUrl_;   // the address to load once the view exists
  std::string releasedUrl_;  // the address shown when the view was let go
  bool released_ = false;    // the view was let go: the next address makes a new one
  unsigned releaseIdleMs_ = 0;
  guint releaseTimer_ = 0;
  int commandsAnswering_ = 0;  // store commands handed to the loop and not answered yet
  std::function<bool()> mayRelease_;
  std::function<void(WebKitWebView*)> onReleased_;
  std::string committedUri_;  // the document shown: the one that can send messages
  NavigationErrorHandler errorHandler_;
  BeforeNavigateHandler beforeNavigate_;
  ElementClickHandler elementClick_;
  std::vector<std::string> storeHosts_;
  StoreCommandHandler storeCommand_;
  bool hasPageArea_ = false;
  Rect pageArea_;
  int windowWidth_ = 0, windowHeight_ = 0;
  bool storeRegistered_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// True when the widget sits in a child view (the keyboard focus is on a page there).
bool InChildView(GtkWidget* widget);

// A store page or a movie inside a host window's client area or inside another child
// view (WindowSpec::parent). Null when the parent has no overlay. Its keys and pointer
// arrive through the window it sits in; the delegate gets its messages, size changes
// and, for a movie, the right-button press that would open the browser's menu.
std::unique_ptr<Window> CreateGtkChildWindow(GtkBackend& backend, WindowId id, const WindowSpec& spec,
                                             WindowDelegate* delegate);

// The bridge of a movie view (GtkWindow.cpp); takes its own references.
std::unique_ptr<MovieControl> NewMovieControl(GtkBackend& backend, WebKitWebView* view,
                                              WebKitUserContentManager* content);

}  // namespace platform::gtk

// The label window and the panel on GTK: the label is a pop-up (override-redirect)
// window that never takes the input focus, so the chat keeps it for the simulated
// Ctrl+V; the panel is a pop-up owned by it, holding two WebKit views.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "sidlet/SidletWnd.h"
#include "sidlet/Surface.h"

namespace sidlet {

inline constexpr int kViewIdleMs = 5000;

class GtkSurface final : public Surface {
 public:
  GtkSurface() = default;
  ~GtkSurface() override;
  GtkSurface(const GtkSurface&) = delete;
  GtkSurface& operator=(const GtkSurface&) = delete;

  // Makes the label window (realised, not shown). False when the icon strip cannot
  // be made.
  bool CreateLabel();
  // Connects the logic and starts the follow and hover timers.
  void Attach(CSidletWnd* wnd);
  // How long the panel's views stay once their pages have loaded while the panel is
  // hidden (kViewIdleMs unless set before the panel is made).
  void SetViewIdleMs(int ms) { viewIdleMs_ = ms; }

  WindowId Label() const override;
  void MoveLabel(const Rect& rect) override;
  Rect LabelRect() const override { return labelRect_; }
  void RepaintLabel() override;
  bool MakePanel() override;
  bool HasPanel() const override { return panel_ != nullptr; }
  WindowId Panel() const override;
  Size PanelSize() const override { return panelSize_; }
  void SetPanelHeight(int height) override;
  void PlaceViews(const Rect& list, bool showList, const Rect& store) override;
  void NavigateList(const std::string& address) override;
  void NavigateStore(const std::string& address) override;
  void ShowPanelAt(Point topLeft) override;
  void HidePanel() override;
  void After(int ms, std::function<void()> fn) override;

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean OnMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean OnRelease(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean OnPanelDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GdkFilterReturn OnXEvent(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  static gboolean OnFollow(gpointer self);
  static gboolean OnHover(gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnViewsIdle(gpointer self);
  WebKitWebView* MakeView(bool scripts);
  void MakeViews();
  void ReleaseViewsWhenIdle();
  void ApplyPlacement();
  struct Deferred;
  static gboolean RunDeferred(gpointer data);
  static void FreeDeferred(gpointer data);

  CSidletWnd* wnd_ = nullptr;
  GtkWidget* label_ = nullptr;
  GdkPixbuf* strip_ = nullptr;
  GdkCursor* hand_ = nullptr;
  bool handShown_ = false;
  Rect labelRect_;
  bool labelVisible_ = false;
  GtkWidget* panel_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  WebKitWebView* listView_ = nullptr;
  WebKitWebView* storeView_ = nullptr;
  // What the views show and where, kept until they exist.
  Rect listRect_, storeRect_;
  bool showList_ = false;
  std::string listAddress_, storeAddress_;
  Size panelSize_{kPanelWidth, kPanelHeight};
  guint followTimer_ = 0;
  guint hoverTimer_ = 0;
  guint idleTimer_ = 0;
  int viewIdleMs_ = kViewIdleMs;
  unsigned long hideAtom_ = 0;
  std::vector<guint> pending_;  // sources of After, removed with the surface
  // The follow step checks this: the step itself may close the library.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sidlet

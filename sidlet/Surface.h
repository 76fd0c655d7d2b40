// The companion's own windows as its logic (SidletWnd.h) drives them: the floating
// label and the panel with its two HTML views, and a one-shot timer. Sidlet.so has
// a GTK implementation (gtk/GtkSurface.cpp); tests use a fake that records.
//
// Thread: the host's user-interface thread only.
#pragma once

#include <functional>
#include <string>

#include "sidlet/SharePage.h"
#include "sidlet/SidletTypes.h"

namespace sidlet {

class Surface {
 public:
  virtual ~Surface() = default;

  virtual WindowId Label() const = 0;
  // Screen rectangle; an empty one takes the label off the screen.
  virtual void MoveLabel(const Rect& rect) = 0;
  virtual Rect LabelRect() const = 0;
  virtual void RepaintLabel() = 0;

  // Makes the panel (hidden) when there is none. False when it cannot be made.
  virtual bool MakePanel() = 0;
  virtual bool HasPanel() const = 0;
  virtual WindowId Panel() const = 0;
  virtual Size PanelSize() const = 0;
  virtual void SetPanelHeight(int height) = 0;
  // Rectangles inside the panel; the list view is shown only with showList.
  virtual void PlaceViews(const Rect& list, bool showList, const Rect& store) = 0;
  virtual void NavigateList(const std::string& address) = 0;
  virtual void NavigateStore(const std::string& address) = 0;
  virtual void ShowPanelAt(Point topLeft) = 0;
  virtual void HidePanel() = 0;

  // Runs `fn` once after `ms` milliseconds on this thread, unless the surface is gone.
  virtual void After(int ms, std::function<void()> fn) = 0;
};

}  // namespace sidlet

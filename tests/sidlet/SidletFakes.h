// Fakes of the window system and of the companion's windows for its logic.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sidlet/Desktop.h"
#include "sidlet/Surface.h"

namespace sidlettest {

using sidlet::Rect;
using sidlet::WindowId;

// Gives tests an in-memory desktop and an in-memory label and panel, so the window logic can run
// without a display. A test sets the fields directly, calls the logic, then reads what the
// overrides stored. Each FakeWindow is an entry in FakeDesktop's map, and an id with no entry
// answers like a window that is gone. Callbacks handed to After wait until RunTimers is called, so
// the test decides when delayed work happens.
struct FakeWindow {
  std::string cls;
  Rect rect;
  std::vector<WindowId> children;
};

struct FakeDesktop final : sidlet::Desktop {
  WindowId foreground = 0;
  std::map<WindowId, FakeWindow> windows;
  std::optional<std::string> clipboard = std::string("earlier");
  bool clipboardWritable = true;
  std::vector<std::string> pasted;  // the clipboard's text at each Ctrl+V

  WindowId ForegroundWindow() override { return foreground; }
  WindowId DesktopWindow() override { return 1; }
  std::string ClassName(WindowId w) override {
    auto it = windows.find(w);
    return it == windows.end() ? std::string() : it->second.cls;
  }
  std::vector<WindowId> Children(WindowId w) override {
    auto it = windows.find(w);
    return it == windows.end() ? std::vector<WindowId>{} : it->second.children;
  }
  std::optional<Rect> WindowRect(WindowId w) override {
    auto it = windows.find(w);
    // Erasing an entry while foreground still holds its id plays a window that vanishes in front:
    // the id is known, but there is no rectangle.
    if (it == windows.end()) return std::nullopt;
    return it->second.rect;
  }
  sidlet::Size ScreenSize() override { return {1280, 1024}; }
  std::optional<std::string> ClipboardText() override { return clipboard; }
  bool SetClipboardText(const std::string& text) override {
    if (!clipboardWritable) return false;
    clipboard = text;
    return true;
  }
  // Copies the text at the moment of the keys, so putting the old clipboard text back later does
  // not alter the record.
  void SendPasteKeys() override { pasted.push_back(clipboard.value_or("")); }
};

struct FakeSurface final : sidlet::Surface {
  WindowId label = 500;
  bool canMakePanel = true;
  bool panel = false;
  bool panelVisible = false;
  sidlet::Size panelSize{296, 124};
  std::vector<Rect> moves;
  Rect labelRect{100, 100, 180, 120};
  Rect listRect, storeRect;
  bool listShown = false;
  std::vector<std::string> listNavigations, storeNavigations;
  std::vector<std::function<void()>> timers;
  int repaints = 0;

  WindowId Label() const override { return label; }
  void MoveLabel(const Rect& r) override {
    moves.push_back(r);
    labelRect = r;
  }
  Rect LabelRect() const override { return labelRect; }
  void RepaintLabel() override { ++repaints; }
  // Once made, the panel stays made, even if canMakePanel is cleared afterwards.
  bool MakePanel() override { return panel = panel || canMakePanel; }
  bool HasPanel() const override { return panel; }
  WindowId Panel() const override { return panel ? 501 : 0; }
  sidlet::Size PanelSize() const override { return panelSize; }
  void SetPanelHeight(int h) override { panelSize.height = h; }
  void PlaceViews(const Rect& list, bool showList, const Rect& store) override {
    listRect = list;
    listShown = showList;
    storeRect = store;
  }
  void NavigateList(const std::string& a) override { listNavigations.push_back(a); }
  void NavigateStore(const std::string& a) override { storeNavigations.push_back(a); }
  void ShowPanelAt(sidlet::Point) override { panelVisible = true; }
  void HidePanel() override { panelVisible = false; }
  void After(int, std::function<void()> fn) override { timers.push_back(std::move(fn)); }
  void RunTimers() {
    // The list is taken out before the callbacks run, so one that calls After queues for the next
    // RunTimers and does not disturb this loop.
    auto due = std::move(timers);
    timers.clear();
    for (auto& fn : due) fn();
  }
};

}  // namespace sidlettest

// The floating label's logic: following the chat window, the books handed over, the
// panel, pasting into the chat. One object while the label window exists; it drives
// the windows through Surface and reads the window system through Desktop.
//
// Thread: the host's user-interface thread; there are no locks.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sidlet/Desktop.h"
#include "sidlet/ProfileSet.h"
#include "sidlet/SharePage.h"
#include "sidlet/Surface.h"

namespace sidlet {

inline constexpr int kFollowMs = 20;
inline constexpr int kHoverMs = 300;
inline constexpr int kRestoreClipboardMs = 200;
inline constexpr int kPanelWidth = 296;
inline constexpr int kPanelHeight = 124;

struct SidletEnvironment {
  std::string programFolder;                  // ends with '/'
  std::function<std::string()> langCode;      // "cn", "en", ...
  std::function<std::string()> storeAddress;  // coupon/sidleturl, read again each time
  std::function<std::tm()> localTime;
};

Rect IconRect(int width, int height);
Rect TextRect(int width, int height);

// The panel's state: the books in the order added (never emptied) and its layout.
struct CSidletContentDlg {
  std::vector<SharedItem> items;
  PanelLayout layout;
};

class CSidletWnd {
 public:
  CSidletWnd(ProfileSet& profiles, Desktop& desktop, Surface& surface, SidletEnvironment env);
  // Puts back the clipboard text of a paste still waiting.
  ~CSidletWnd();
  CSidletWnd(const CSidletWnd&) = delete;
  CSidletWnd& operator=(const CSidletWnd&) = delete;

  int AddRes(std::string_view text, int hidden);
  int PublishRes(std::string_view text);
  int Paste();

  void OnFollowTimer();
  void OnHoverTimer(bool pointerOverIcon);
  // Client coordinates of the label, whose client area is width x height.
  void OnMouseMove(int x, int y, int width, int height);
  void OnLeftButtonUp(int x, int y, int width, int height);
  void OnHideMessage();
  // True: the view may go ahead.
  bool OnNavigate(std::string_view address);
  // Makes the panel when there is none and fills it. False when it cannot be made.
  bool EnsurePanel();

  const std::string& Label() const { return label_; }
  const std::string& Link() const { return link_; }
  bool IconHover() const { return iconHover_; }
  bool PanelShown() const { return panelShown_; }
  const CSidletContentDlg& Content() const { return content_; }

 private:
  void StartPanel();
  void GeneratePage();
  void LayOut();
  void PlaceShownPanel();
  void RestoreClipboard();
  const WindowProfile* Matched() const;

  ProfileSet& profiles_;
  Desktop& desktop_;
  Surface& surface_;
  SidletEnvironment env_;
  std::string label_;
  std::string link_;
  std::string savedClipboard_;
  bool restorePending_ = false;
  bool panelShown_ = false;
  bool iconHover_ = false;
  CSidletContentDlg content_;
};

}  // namespace sidlet

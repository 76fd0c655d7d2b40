#include "sidlet/SidletWnd.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/AsciiCase.h"
#include "sidlet/TextUtil.h"

namespace sidlet {
namespace {

// The clipboard takes at most this much when a profile asks for the narrow form.
constexpr size_t kAnsiPasteBytes = 511;

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

// Replaces the page through a file beside it, so the view never reads half a page.
bool WritePage(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
}

}  // namespace

Rect IconRect(int width, int height) {
  (void)width;
  int top = (height - 12) / 2;
  return {2, top, 14, top + 12};
}

Rect TextRect(int width, int height) { return {16, 0, width, height}; }

CSidletWnd::CSidletWnd(ProfileSet& profiles, Desktop& desktop, Surface& surface, SidletEnvironment env)
    : profiles_(profiles),
      desktop_(desktop),
      surface_(surface),
      env_(std::move(env)),
      label_(profiles.label),
      link_(profiles.url) {}

const WindowProfile* CSidletWnd::Matched() const {
  int i = profiles_.matchIndex;
  return i >= 0 && static_cast<size_t>(i) < profiles_.profiles.size() ? &profiles_.profiles[i] : nullptr;
}

void CSidletWnd::OnFollowTimer() {
  WindowId fg = desktop_.ForegroundWindow();
  if (!fg || fg == surface_.Label() || fg == desktop_.DesktopWindow() || fg == surface_.Panel()) {
    // Closing the chat leaves nothing in front: the label must not stay over the
    // place where the chat was.
    if (profiles_.matchWindow && !desktop_.WindowRect(profiles_.matchWindow)) {
      profiles_.matchIndex = -1;
      profiles_.matchWindow = 0;
      surface_.MoveLabel({-100, -100, -100, -100});
    }
    return;
  }
  if (fg != profiles_.matchWindow || profiles_.matchIndex < 0) {
    // Another window came to the front: the panel, which never takes the focus
    // itself, closes as a panel that lost activation would.
    if (panelShown_) OnHideMessage();
    WindowTree tree{[this](WindowId w) { return desktop_.ClassName(w); },
                    [this](WindowId w) { return desktop_.Children(w); }};
    profiles_.matchIndex = MatchProfiles(profiles_.profiles, fg, tree);
    profiles_.matchWindow = profiles_.matchIndex >= 0 ? fg : 0;
  }
  std::optional<Rect> chat;
  if (Matched()) chat = desktop_.WindowRect(fg);
  if (!chat) {
    // No chat window in front, or it went away between the two queries.
    profiles_.matchIndex = -1;
    profiles_.matchWindow = 0;
    surface_.MoveLabel({-100, -100, -100, -100});
    return;
  }
  surface_.MoveLabel(AnchorRect(*Matched(), *chat));
}

void CSidletWnd::OnHoverTimer(bool pointerOverIcon) {
  if (!pointerOverIcon && iconHover_) {
    iconHover_ = false;
    surface_.RepaintLabel();
  }
}

void CSidletWnd::OnMouseMove(int x, int y, int width, int height) {
  if (IconRect(width, height).Contains(x, y)) {
    iconHover_ = true;
    surface_.RepaintLabel();
  }
}

void CSidletWnd::OnLeftButtonUp(int x, int y, int width, int height) {
  if (TextRect(width, height).Contains(x, y)) {
    (void)Paste();
  } else if (IconRect(width, height).Contains(x, y)) {
    if (!EnsurePanel()) return;
    panelShown_ = !panelShown_;
    PlaceShownPanel();
  }
}

void CSidletWnd::PlaceShownPanel() {
  if (!panelShown_) {
    surface_.HidePanel();
    return;
  }
  surface_.ShowPanelAt(PlacePanel(surface_.LabelRect(), surface_.PanelSize(), desktop_.ScreenSize()));
}

void CSidletWnd::OnHideMessage() {
  panelShown_ = false;
  if (surface_.HasPanel()) surface_.HidePanel();
}

bool CSidletWnd::EnsurePanel() {
  if (surface_.HasPanel()) return true;
  if (!surface_.MakePanel()) return false;
  StartPanel();
  return true;
}

void CSidletWnd::StartPanel() {
  content_ = {};
  GeneratePage();
  std::string address = env_.storeAddress ? env_.storeAddress() : std::string();
  std::string code = env_.langCode ? env_.langCode() : std::string("cn");
  surface_.NavigateStore(ExpandLang(address, code));
}

void CSidletWnd::GeneratePage() {
  auto page = sidlet::GeneratePage(ReadWhole(env_.programFolder + "res/sidlet.tmpl"), content_.items);
  if (!page) return;  // no usable template: no page, the layout stays
  (void)WritePage(env_.programFolder + "res/Local.html", *page);
  LayOut();
}

void CSidletWnd::LayOut() {
  Size size = surface_.PanelSize();
  content_.layout = LayoutPanel(content_.items.size(), size.width, size.height);
  std::string page = env_.programFolder + "res/Local.html";
  bool haveList = std::filesystem::exists(page);
  if (haveList) surface_.NavigateList("file://" + page);
  surface_.PlaceViews(content_.layout.list, haveList, content_.layout.store);
  surface_.SetPanelHeight(content_.layout.panelHeight);
}

int CSidletWnd::AddRes(std::string_view text, int hidden) {
  auto item = ParseShareText(text);
  if (!item) return 0;
  if (EnsurePanel()) {
    label_ = item->title;
    link_ = item->link;
    bool known = false;
    for (const auto& existing : content_.items) known = known || platform::EqualsNoCase(existing.link, item->link);
    if (!known) {
      item->hidden = hidden;
      content_.items.push_back(std::move(*item));
      GeneratePage();
    }
  }
  surface_.RepaintLabel();
  return 1;
}

int CSidletWnd::PublishRes(std::string_view text) {
  if (!surface_.HasPanel()) return 0;
  auto publish = ParsePublishText(text);
  if (!publish) return 0;
  label_ = std::move(publish->label);
  link_ = std::move(publish->link);
  surface_.RepaintLabel();
  return Paste();
}

bool CSidletWnd::OnNavigate(std::string_view address) {
  std::tm now = env_.localTime ? env_.localTime() : std::tm{};
  FollowedLink followed = FollowPanelLink(address, LinkToken(profiles_.token, now));
  if (followed.action == LinkAction::kNavigate) return true;
  if (followed.action == LinkAction::kPublish) {
    panelShown_ = false;
    surface_.HidePanel();
    (void)PublishRes("<" + followed.title + ">" + followed.storeLink);
  }
  return false;
}

int CSidletWnd::Paste() {
  if (link_.empty()) return 0;
  std::string text = PasteText(label_, link_);
  const WindowProfile* p = Matched();
  if (p && p->ansiPaste) text = CutBytes(text, kAnsiPasteBytes);
  // A paste while the previous one still waits keeps the text from before both.
  if (!restorePending_) {
    auto saved = desktop_.ClipboardText();
    if (!saved) return 1;
    savedClipboard_ = std::move(*saved);
  }
  if (!desktop_.SetClipboardText(text)) return 1;
  desktop_.SendPasteKeys();
  if (!restorePending_) {
    restorePending_ = true;
    // The chat asks for the text after the keys arrive: the loop must keep running.
    surface_.After(kRestoreClipboardMs, [this] { RestoreClipboard(); });
  }
  return 1;
}

void CSidletWnd::RestoreClipboard() {
  if (!restorePending_) return;
  restorePending_ = false;
  (void)desktop_.SetClipboardText(savedClipboard_);
}

CSidletWnd::~CSidletWnd() { RestoreClipboard(); }

}  // namespace sidlet

#include "online/DlgPrompt.h"

#include <algorithm>

#include "bridge/Bridge.h"

namespace online {
namespace {

bool Inside(const platform::Rect& r, platform::Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

}  // namespace

// ---- slots ----

void PromptSlots::Build(const platform::Rect& workArea) {
  std::lock_guard lock(mutex_);
  if (built_ &&
      (workArea == area_ || std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.taken; })))
    return;
  built_ = true;
  area_ = workArea;
  slots_.clear();
  // 201 pixels of height for each 114 a slot adds: the top slot ends well inside.
  const int count = workArea.height / 201;
  const int right = workArea.x + workArea.width - 1;
  int bottom = workArea.y + workArea.height;
  for (int i = 0; i < count; ++i) {
    const int top = bottom - kPromptHeight;
    slots_.push_back(Slot{platform::Rect{right - kPromptWidth, top, kPromptWidth, kPromptHeight}, false});
    bottom = top + 2;
  }
}

int PromptSlots::Take() {
  std::lock_guard lock(mutex_);
  if (slots_.empty()) return -1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].taken) {
      slots_[i].taken = true;
      return static_cast<int>(i);
    }
  }
  slots_[0].taken = true;
  return 0;
}

void PromptSlots::Free(int index) {
  std::lock_guard lock(mutex_);
  if (index >= 0 && index < static_cast<int>(slots_.size())) slots_[static_cast<size_t>(index)].taken = false;
}

platform::Rect PromptSlots::At(int index) const {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int>(slots_.size())) return {};
  return slots_[static_cast<size_t>(index)].rect;
}

bool PromptSlots::Taken(int index) const {
  std::lock_guard lock(mutex_);
  return index >= 0 && index < static_cast<int>(slots_.size()) && slots_[static_cast<size_t>(index)].taken;
}

// ---- the notice ----

CDlgPrompt::CDlgPrompt(platform::Backend& backend, PromptSlots& slots, std::u16string text, std::u16string moviePath,
                       std::function<void(CDlgPrompt*)> onClosed)
    : bridge::FlashHost(backend,
                        [] {
                          platform::WindowSpec spec;
                          spec.role = "prompt";
                          spec.rect = {0, 0, kPromptWidth, kPromptHeight};
                          spec.content = platform::WindowContent::kMovie;
                          spec.taskbar = false;
                          spec.decorated = false;
                          spec.popup = true;
                          return spec;
                        }()),
      slots_(slots),
      text_(std::move(text)),
      moviePath_(std::move(moviePath)),
      onClosed_(std::move(onClosed)) {
  using bridge::Compare;
  commands_.None("getinfo", Compare::kAnyCase, [this] { GetInfo(); }).None("closepop", Compare::kAnyCase, [this] {
    platform::Message msg;
    msg.id = platform::kMsgClose;
    backend_.Loop().Post(Id(), std::move(msg));
  });
}

CDlgPrompt::~CDlgPrompt() {
  if (timerRunning_ && Exists()) backend_.Loop().StopTimer(Id(), kPromptTimer);
  if (phase_ != Phase::kClosed) slots_.Free(slot_);
}

bool CDlgPrompt::Start() {
  const platform::Rect area = backend_.Desktop().WorkArea();
  slots_.Build(area);
  slot_ = slots_.Take();
  target_ = slots_.At(slot_);
  if (slot_ < 0) {
    // A work area under 201 pixels has no slot: the notice sits at its bottom right,
    // cut to its height when even 116 pixels do not fit.
    const int height = std::clamp(area.height, 0, kPromptHeight);
    target_ = {area.x + area.width - 1 - kPromptWidth, area.y + area.height - height, kPromptWidth, height};
  }
  // Rising starts from a zero height: the top at the slot's bottom.
  current_ = target_;
  current_.y = target_.y + target_.height;
  current_.height = 0;
  closeHot_ = {kPromptWidth - 20, 0, 20, 20};
  textHot_ = {16, 36, kPromptWidth - 32, 64};
  spec_.rect = current_;
  Create();
  if (!Exists()) {
    slots_.Free(slot_);
    phase_ = Phase::kClosed;
    return false;
  }
  LoadMovie(moviePath_);
  Wnd()->SetTopmost(true);
  backend_.Loop().StartTimer(Id(), kPromptTimer, kPromptTickMs);
  timerRunning_ = true;
  return true;
}

void CDlgPrompt::Place() {
  // The window is as high as the part risen so far and the movie's top edge shows
  // first; the movie keeps its full 116-pixel layout and is cut at the window's
  // bottom (its page does not scroll), so nothing reflows.
  auto* w = Wnd();
  if (!w) return;
  if (current_.height <= 0) {
    w->Hide();
    return;
  }
  w->Move(current_);
  if (!w->IsVisible()) w->Show();
}

void CDlgPrompt::Tick() {
  const int bottom = target_.y + target_.height;
  switch (phase_) {
    case Phase::kRising:
      current_.y = std::max(current_.y - kPromptStep, target_.y);
      current_.height = bottom - current_.y;
      Place();
      if (current_.y == target_.y) phase_ = Phase::kResting;
      break;
    case Phase::kResting:
      if (!hold_ && ++pause_ >= kPromptRestTicks) phase_ = Phase::kFalling;
      break;
    case Phase::kFalling:
      current_.y = std::min(current_.y + kPromptStep, bottom);
      current_.height = bottom - current_.y;
      Place();
      if (current_.y == bottom) Close();
      break;
    case Phase::kClosed:
      break;
  }
}

void CDlgPrompt::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  if (timerRunning_) {
    backend_.Loop().StopTimer(Id(), kPromptTimer);
    timerRunning_ = false;
  }
  if (hold_ && Wnd()) Wnd()->ReleaseMouse();
  hold_ = false;
  slots_.Free(slot_);
  if (auto* w = Wnd(); w && w->IsVisible()) w->Hide();
  if (onClosed_) onClosed_(this);
}

void CDlgPrompt::GetInfo() {
  // The text goes in as it is (an "&" stays "&": the movie's reader takes a bare one
  // as itself); only '<' and '>' are written as references, since they would end the
  // call's string element and the notice would show nothing.
  std::u16string text;
  for (char16_t c : text_) {
    if (c == u'<') {
      text += u"&lt;";
    } else if (c == u'>') {
      text += u"&gt;";
    } else {
      text += c;
    }
  }
  DeliverCall(bridge::BuildCall(u"getinforesult", {text}));
}

std::intptr_t CDlgPrompt::OnMessage(platform::Message& msg) {
  if (msg.id == platform::kMsgTimer && msg.wparam == kPromptTimer) {
    Tick();
  } else if (msg.id == platform::kMsgClose) {
    Close();
  }
  return 0;
}

void CDlgPrompt::OnLeftButtonDown() {
  auto* w = Wnd();
  if (!w) return;
  auto cursor = backend_.Desktop().CursorPos();
  auto r = w->GetRect();
  LeftButtonDownAt(platform::Point{cursor.x - r.x, cursor.y - r.y});
}

void CDlgPrompt::LeftButtonDownAt(platform::Point client) {
  if (phase_ == Phase::kClosed) return;
  if (Inside(closeHot_, client) || Inside(textHot_, client)) {
    Close();
    return;
  }
  hold_ = true;
  if (auto* w = Wnd()) w->CaptureMouse();
}

void CDlgPrompt::OnLeftButtonUp() {
  if (!hold_) return;
  hold_ = false;
  if (auto* w = Wnd()) w->ReleaseMouse();
}

// ---- the notices ----

PromptNotices::PromptNotices(platform::Backend& backend, std::u16string moviePath)
    : backend_(backend), moviePath_(std::move(moviePath)) {}

PromptNotices::~PromptNotices() {
  *alive_ = false;
  CloseAll();
}

void PromptNotices::ShowPrompt(const std::u16string& text) {
  auto notice =
      std::make_unique<CDlgPrompt>(backend_, slots_, text, moviePath_, [this, alive = alive_](CDlgPrompt* closed) {
        // Destroyed from the loop: the notice may be
        // inside one of its own handlers now. Window
        // ids are never reused, so the id finds it.
        backend_.Loop().PostTask("prompt-closed", [this, alive, id = closed->Id()] {
          if (*alive) Forget(id);
        });
      });
  CDlgPrompt* raw = notice.get();
  live_.push_back(std::move(notice));
  if (!raw->Start()) live_.pop_back();
}

void PromptNotices::Forget(platform::WindowId id) {
  live_.remove_if([id](const std::unique_ptr<CDlgPrompt>& p) { return p->Id() == id; });
}

void PromptNotices::CloseAll() { live_.clear(); }

}  // namespace online

/*
 * Shows a picture window in a modal loop that the tenth timer tick, a click or a close request
 * ends. DoModal owns the window for the length of the loop; the handlers only go through
 * EndDialog, which makes RunModal return, and DoModal then cleans up.
 */
#include "mainwnd/AboutDialog.h"

#include "platform/Image.h"

namespace mainwnd {
namespace {

constexpr std::uint32_t kTickTimer = 1;
constexpr int kTicksToClose = 10;

}  // namespace

CAboutDialog::CAboutDialog(platform::Backend& backend, std::string picturePath, std::u16string versionText)
    : backend_(backend), picturePath_(std::move(picturePath)), versionText_(std::move(versionText)) {}

CAboutDialog::~CAboutDialog() = default;

int CAboutDialog::DoModal(platform::WindowId owner) {
  // A second call while the box is open returns -1 and leaves the first one alone.
  if (window_) return -1;
  platform::WindowSpec spec;
  spec.role = "about";
  spec.content = platform::WindowContent::kNone;
  spec.taskbar = false;
  spec.owner = owner;
  auto area = backend_.Desktop().WorkArea();
  // Centred for a provisional 400 by 300 window: a work area of 1920 by 1040 at 0,0 gives 760,370.
  // A picture that loads replaces the size below.
  spec.rect = platform::Rect{area.x + (area.width - 400) / 2, area.y + (area.height - 300) / 2, 400, 300};
  window_ = backend_.CreateHostWindow(spec, this);
  if (auto size = platform::BmpSize(picturePath_)) {
    if (window_->ShowPicture(picturePath_, versionText_, platform::Point{216, 126})) window_->SetSize(size->x, size->y);
  }
  ticks_ = 0;
  auto& loop = backend_.Loop();
  loop.StartTimer(window_->Id(), kTickTimer, 1000);
  window_->Show();
  int result = loop.RunModal(window_->Id());
  // Closing releases the picture, stops the timer and resets the counter.
  if (window_) loop.StopTimer(window_->Id(), kTickTimer);
  window_.reset();
  ticks_ = 0;
  return result;
}

void CAboutDialog::EndDialog(int result) {
  if (window_) backend_.Loop().EndModal(window_->Id(), result);
}

std::intptr_t CAboutDialog::OnMessage(platform::Message& msg) {
  if (msg.id == platform::kMsgTimer && msg.wparam == kTickTimer) {
    if (++ticks_ >= kTicksToClose) EndDialog(0);
  }
  return 0;
}

}  // namespace mainwnd

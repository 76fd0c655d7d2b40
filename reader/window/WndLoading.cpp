#include "reader/window/WndLoading.h"

#include "app/RunLog.h"

namespace reader {

CWndLoading::CWndLoading(platform::Backend& backend, std::u16string moviePath)
    : bridge::FlashHost(backend, platform::WindowSpec{"loading",
                                                      u"",
                                                      {0, 0, kWidth, kHeight},
                                                      platform::WindowContent::kMovie,
                                                      false,
                                                      false,
                                                      platform::kNoWindow}),
      moviePath_(std::move(moviePath)) {}

void CWndLoading::Open(const platform::Rect& mainRect) {
  spec_.rect = platform::Rect{mainRect.x + (mainRect.width - kWidth) / 2, mainRect.y + (mainRect.height - kHeight) / 2,
                              kWidth, kHeight};
  Create();
  LoadMovie(moviePath_);
  window_->Move(spec_.rect);
  // Corner ellipses of 9 x 9 pixels.
  window_->SetRoundedCorners(4);
  window_->SetTopmost(true);
  window_->Show();
  app::Log("等待打开进度窗口创建完成\n");
}

}  // namespace reader

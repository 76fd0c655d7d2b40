// The opening-progress window: a small rounded topmost window with the preloadbook
// movie, centred on the main window while a paged book loads. It sends no requests
// and the host never calls its movie. User-interface thread only.
#pragma once

#include "bridge/FlashHost.h"

namespace reader {

class CWndLoading : public bridge::FlashHost {
 public:
  static constexpr int kWidth = 230;
  static constexpr int kHeight = 122;

  CWndLoading(platform::Backend& backend, std::u16string moviePath);

  // Creates, places and shows the window centred on `mainRect`.
  void Open(const platform::Rect& mainRect);

 protected:
  const bridge::CommandTable& Commands() const override { return commands_; }

 private:
  std::u16string moviePath_;
  bridge::CommandTable commands_;  // empty: the movie's requests are not handled
};

}  // namespace reader

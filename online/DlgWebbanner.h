// The toolbar strip above the store library page (CDLGWebbanner): a movie 32 pixels
// high (746 wide until the library window lays it out) whose buttons drive the
// library page's browser.
//
//   home (any case)  the library start address    prv   back     next  forward
//   ref              refresh                      stop  stop
//   Search (any case, pxp key)  the search address + the key in the unreserved encoding
//
// Threads: user-interface thread.
#pragma once

#include <functional>
#include <string>

#include "bridge/FlashHost.h"

namespace online {

// What the strip drives: the library page window.
class WebbannerTarget {
 public:
  virtual ~WebbannerTarget() = default;
  virtual void Home() = 0;
  virtual void Back() = 0;
  virtual void Forward() = 0;
  virtual void Refresh() = 0;
  virtual void Stop() = 0;
  // The full address of a store search (the search address and the encoded key).
  virtual void Navigate(const std::string& url) = 0;
};

class CDLGWebbanner final : public bridge::FlashHost {
 public:
  static constexpr int kWidth = 746;
  static constexpr int kHeight = 32;

  // searchAddress: the store's search address, to which the encoded key is appended.
  // parent: the window the strip sits in (the library page window), or none for a
  // window of its own.
  CDLGWebbanner(platform::Backend& backend, WebbannerTarget& target, std::string searchAddress,
                platform::WindowId parent = platform::kNoWindow);

  // Loads the movie and shows the strip at `rect` (the library window places it).
  // False when the window cannot be created.
  bool Open(const std::u16string& moviePath, const platform::Rect& rect);

  // WindowDelegate: Enter goes to the movie; no context menu.
  bool OnKey(platform::Key) override { return false; }
  bool OnRightButtonDown() override { return true; }

 protected:
  const bridge::CommandTable& Commands() const override { return commands_; }

 private:
  WebbannerTarget& target_;
  std::string searchAddress_;
  bridge::CommandTable commands_;
};

}  // namespace online

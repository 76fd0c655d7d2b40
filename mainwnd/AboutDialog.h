// The about box: the picture res/about.bmp with the version text, closed after ten
// one-second ticks or by a click.
#pragma once

#include <memory>
#include <string>

#include "platform/Backend.h"

namespace mainwnd {

class CAboutDialog : public platform::WindowDelegate {
 public:
  CAboutDialog(platform::Backend& backend, std::string picturePath, std::u16string versionText);
  ~CAboutDialog() override;

  // Shows the box and runs its modal loop until it closes. Returns the result it was
  // ended with (0).
  int DoModal(platform::WindowId owner);
  void EndDialog(int result);
  bool IsOpen() const { return window_ != nullptr; }
  int Ticks() const { return ticks_; }

  std::intptr_t OnMessage(platform::Message& msg) override;
  void OnLeftButtonDown() override { EndDialog(0); }
  void OnClose() override { EndDialog(0); }

 private:
  platform::Backend& backend_;
  std::string picturePath_;
  std::u16string versionText_;
  std::unique_ptr<platform::Window> window_;
  int ticks_ = 0;
};

}  // namespace mainwnd

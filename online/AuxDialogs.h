// The store's full-text search window (CDLGSearch) and the trial-reading window
// (CDLGShidu): modeless movie windows owned by the main window, with the window
// handshake of the auxiliary hosts, dragging by the movie (startMove) and, for the
// search window, the book feedback commands about its book `bid`.
//
// Threads: user-interface thread.
#pragma once

#include <functional>
#include <string>

#include "app/AppServices.h"
#include "app/AuxiliaryWindows.h"
#include "bridge/FlashHost.h"

namespace online {

// Where an auxiliary window of width x height goes: centred in the work area when the
// area is larger in both directions, else at 0, 0.
platform::Rect AuxDialogRect(const platform::Rect& workArea, int width, int height);

// What the search and trial-reading windows share.
class CAuxMovieDialog : public bridge::FlashHost {
 public:
  // mainWindow: the main window, which gets closeMessage on closeWindow and the about
  // command on toabout.
  CAuxMovieDialog(const app::AppServices& services, platform::WindowSpec spec,
                  std::function<platform::WindowId()> mainWindow, std::uint32_t closeMessage);

  // Icon, title, taskbar button, to the top, the movie, placed at AuxDialogRect and
  // shown. False when the window cannot be made.
  bool Open(const std::u16string& moviePath, int width, int height);
  void StartMove();
  bool Maximized() const { return handshake_.Maximized(); }

  // WindowDelegate
  std::intptr_t OnMessage(platform::Message& msg) override;
  void OnMouseMove(platform::Point screen) override;
  void OnLeftButtonUp() override;
  void OnClose() override { handshake_.CloseWindow(); }

 protected:
  const bridge::CommandTable& Commands() const override { return commands_; }

  const app::AppServices& services_;
  bridge::AuxWindowHandshake handshake_;
  bridge::CommandTable commands_;

 private:
  bool dragArmed_ = false;
  bool dragActive_ = false;
  platform::Point grab_{-1, -1};
};

using app::SearchWindowTexts;

class CDLGSearch final : public CAuxMovieDialog {
 public:
  static constexpr int kWidth = 1000;
  static constexpr int kHeight = 768;

  CDLGSearch(const app::AppServices& services, std::function<platform::WindowId()> mainWindow, SearchWindowTexts texts);
  bool Open();
  const SearchWindowTexts& Texts() const { return texts_; }
  // The info answer's payload before it is escaped.
  std::string InfoPayload() const;

 private:
  SearchWindowTexts texts_;
};

class CDLGShidu final : public CAuxMovieDialog {
 public:
  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 768;

  CDLGShidu(const app::AppServices& services, std::function<platform::WindowId()> mainWindow, std::string bookId,
            std::string pageUrl);
  // Without a page address the window stays hidden (and is still made).
  bool Open();
  // The getBookURL and config answers' payloads before they are escaped.
  std::string BookUrlPayload() const;
  std::string ConfigPayload() const;
  // callvcmaxWindow: the screen height minus (the work area's height minus 1).
  std::string MaxWindowArgument() const;

 private:
  std::string bookId_;
  std::string pageUrl_;
};

}  // namespace online

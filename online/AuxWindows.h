// The main window's auxiliary windows as one part: the sliding notices, the search
// window and the trial-reading window (one of each; a new one replaces the old one),
// their closing messages, and closing them all when the program quits.
//
// Threads: user-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/AppServices.h"
#include "app/AuxiliaryWindows.h"
#include "online/AuxDialogs.h"
#include "online/DlgPrompt.h"

namespace online {

class AuxWindows final : public app::AuxiliaryWindows {
 public:
  AuxWindows(const app::AppServices& services, std::function<platform::WindowId()> mainWindow);
  ~AuxWindows() override;

  // The store commands openshidu and opensearchwnd: 0 when the window was made, else -1.
  int OpenTrialReading(const std::string& bookId, const std::string& url) override;
  int OpenSearchWindow(SearchWindowTexts texts) override;
  void ShowPrompt(const std::u16string& text) override;

  // MSG_SHIDU_CLOSED and MSG_SEARCH_CLOSED destroy their window; true when taken.
  bool OnMessage(platform::Message& msg);
  // Quit: the notices, the search and the trial-reading windows go.
  void CloseAll();

  CDLGSearch* Search() const { return search_.get(); }
  CDLGShidu* Shidu() const { return shidu_.get(); }
  PromptNotices& Notices() { return notices_; }

 private:
  const app::AppServices& services_;
  std::function<platform::WindowId()> mainWindow_;
  PromptNotices notices_;
  std::unique_ptr<CDLGSearch> search_;
  std::unique_ptr<CDLGShidu> shidu_;
};

}  // namespace online

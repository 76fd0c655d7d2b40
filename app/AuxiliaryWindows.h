// The main window's auxiliary windows as parts below online/ reach them: the sliding
// notice in the screen corner and the store's search and trial-reading windows.
// online::AuxWindows implements it; it lives as long as the main window, which hands
// it to the parts that open these windows (the download manager's store hand-off).
//
// Threads: user-interface thread.
#pragma once

#include <string>

namespace app {

// What the store command `opensearchwnd` gave for the search window (UTF-8).
struct SearchWindowTexts {
  std::string k, v, key, bid, host;
};

class AuxiliaryWindows {
 public:
  virtual ~AuxiliaryWindows() = default;
  // Shows a new sliding notice with this text; it goes away by itself.
  virtual void ShowPrompt(const std::u16string& text) = 0;
  // The store commands openshidu and opensearchwnd: 0 when the window was made, else
  // -1. A new window replaces the old one.
  virtual int OpenTrialReading(const std::string& bookId, const std::string& url) = 0;
  virtual int OpenSearchWindow(SearchWindowTexts texts) = 0;
};

}  // namespace app

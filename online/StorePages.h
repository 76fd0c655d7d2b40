// The store's page windows (my books, the store, the login page, help), the commands of
// the main movie that show or move them, and which store pages may send store commands.
// The windows are views inside the main window at the movie index's rectangles; the
// account, library and help views start their browser engine when first shown.
//
// Threads: user-interface thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/AppServices.h"
#include "bridge/FlashHost.h"
#include "online/WebWindow.h"

namespace online {

class StorePages {
 public:
  explicit StorePages(const app::AppServices& services);
  ~StorePages();

  // Creates the four windows inside `mainWindow`; the store hosts' pages hand their
  // commands to storeCommand as the copy-data store command does, and get its result.
  // False when one cannot be created.
  bool Create(platform::WindowId mainWindow, std::function<std::intptr_t(const std::string&)> storeCommand);
  // The first addresses; the store's start page carries the saved account's sign-in
  // switches (startParameters).
  void NavigateAtStart(const std::string& startParameters);

  // The store page rows of the main movie, with the subscription and reservation pages
  // that do nothing yet.
  void AddCommands(bridge::CommandTable& table);

  void HideWebWindows();
  void ShowStorePage(CHtmlErrorHandler* window, const std::u16string& address);
  void NavigateStore(const std::u16string& address);
  void ToWebStone(const bridge::ArgumentDocument& doc);
  void ToHelp(const bridge::ArgumentDocument& doc);
  void StoreSearch(const std::string& keyUtf8);
  // Reloads the my-books page after a book was registered.
  void ReloadStorePage();
  void NavigateLogin(const std::string& url);

 private:
  // account, library, login, help (some may be null before Create)
  std::array<CHtmlErrorHandler*, 4> Windows() const;

  const app::AppServices& services_;
  std::unique_ptr<CWndWebSubPage> myBook_;
  std::unique_ptr<CWndWebLib> webLib_;
  std::unique_ptr<CWndWebSubPage> login_;
  std::unique_ptr<CWndWebSubPage> help_;
};

}  // namespace online

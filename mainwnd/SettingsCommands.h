// The settings page of the main movie: reading the settings, the general, look, menu
// and account switches, the book folder choice, and the update switches that do
// nothing yet.
//
// Threads: user-interface thread only.
#pragma once

#include <functional>

#include "app/AppServices.h"
#include "bridge/FlashHost.h"

namespace mainwnd {

class StoreAccount;

class SettingsCommands {
 public:
  // movie: the main window, which answers the movie. account may give null (before
  // the account is loaded); hideWebWindows hides the store pages.
  SettingsCommands(const app::AppServices& services, bridge::FlashHost& movie, std::function<StoreAccount*()> account,
                   std::function<void()> hideWebWindows);

  void AddCommands(bridge::CommandTable& table);

  // Called when the movie opens the settings page (toSetting), for the parts that show
  // their own state there.
  std::function<void()> onShown;

  // The settings payload (InitResult).
  void GetIniData();
  void OnBrowse();
  void GeneralSet(const bridge::ArgumentDocument& doc);
  void UiSet(const bridge::ArgumentDocument& doc);
  void MenuInfo(const bridge::ArgumentDocument& doc);
  void SafeSet(const bridge::ArgumentDocument& doc);

 private:
  const app::AppServices& services_;
  bridge::FlashHost& movie_;
  std::function<StoreAccount*()> account_;
  std::function<void()> hideWebWindows_;
};

}  // namespace mainwnd

#include "mainwnd/SettingsCommands.h"

#include "app/Desktop.h"
#include "app/Settings.h"
#include "mainwnd/Account.h"

namespace mainwnd {

SettingsCommands::SettingsCommands(const app::AppServices& services, bridge::FlashHost& movie,
                                   std::function<StoreAccount*()> account, std::function<void()> hideWebWindows)
    : services_(services), movie_(movie), account_(std::move(account)), hideWebWindows_(std::move(hideWebWindows)) {}

void SettingsCommands::AddCommands(bridge::CommandTable& table) {
  using bridge::Compare;
  table
      .None("toSetting", Compare::kAnyCase,
            [this] {
              hideWebWindows_();
              if (onShown) onShown();
            })
      .Plain("onBrowse", Compare::kAnyCase, [this](const std::string&) { OnBrowse(); })
      .Doc("tomenuinfo", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { MenuInfo(d); })
      .Doc("generalSet", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { GeneralSet(d); })
      .Doc("uiSet", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { UiSet(d); })
      .Doc("safeSet", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { SafeSet(d); })
      .Doc("updateSet", Compare::kAnyCase,
           [this](const bridge::ArgumentDocument&) {
             if (services_.checkForUpdates) services_.checkForUpdates();
           })
      .None("getIniData", Compare::kAnyCase, [this] { GetIniData(); });
}

void SettingsCommands::OnBrowse() {
  auto folder =
      movie_.Backend().Dialog().ChooseFolder(movie_.Id(), u"请选择图书的保存路径", services_.settings->bookpath);
  // A cancelled dialog is answered too, with an empty string. The chosen folder is only reported
  // here, not stored.
  movie_.Call("browseResult", {folder.value_or(std::string())});
}

void SettingsCommands::GetIniData() {
  movie_.DeliverPayload(u"InitResult", app::BuildSettingsPayload(*services_.settings, services_.programDir));
}

void SettingsCommands::GeneralSet(const bridge::ArgumentDocument& doc) {
  // Applied first, because the autostart test below reads the new value.
  app::ApplyGeneralSet(*services_.settings, doc);
  if (services_.settings->autostart) {
    app::SetAutostart(services_.executablePath, app::DesktopIcon(services_.programDir));
  } else {
    app::RemoveAutostart();
  }
  app::SaveSettings(*services_.settings, services_.settingsPath);
}

void SettingsCommands::UiSet(const bridge::ArgumentDocument& doc) {
  app::ApplyUiSet(*services_.settings, doc);
  app::SaveSettings(*services_.settings, services_.settingsPath);
}

void SettingsCommands::MenuInfo(const bridge::ArgumentDocument& doc) { app::ApplyMenuInfo(*services_.settings, doc); }

void SettingsCommands::SafeSet(const bridge::ArgumentDocument& doc) {
  auto& s = *services_.settings;
  // Only the exact text "true" switches a flag on; "True" or "1" switches it off.
  s.saveuser = doc.Attr("saveUsername") == "true";
  s.savepwd = doc.Attr("savePassword") == "true";
  s.autologin = doc.Attr("autoLogin") == "true";
  // Fetched at each call, and may be null. ApplyAccountSettings reads the flags set above to
  // decide whether name and password are stored, then writes the settings file itself, so only the
  // other branch saves here.
  if (auto* account = account_()) {
    account->ApplyAccountSettings();
  } else {
    app::SaveSettings(s, services_.settingsPath);
  }
}

}  // namespace mainwnd

// The program's side of the IM companion: the run-time binding of Sidlet.so, the
// share text handed to it, and the main window's part that answers the main movie's
// `paste` and starts and stops the companion with the window.
//
// Thread: the user-interface thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/AppServices.h"
#include "bridge/FlashHost.h"
#include "imbinding/ImClients.h"
#include "imbinding/SidletAbi.h"
#include "platform/SharedLibrary.h"

namespace imbinding {

inline constexpr const char* kCompanionLibrary = "Sidlet.so";

// The share text "<title><cover address><link>": the title with '<' and '>' turned
// into their full-width forms (they would end it early), the cover as a file address
// of <bookpath><resid>/cover.jpg, the link the store home page cut after its last '/'
// with "detail.do?id=<resid>&borrowid=<borrowid>" (borrowid URL-encoded). Nothing when
// the home page address holds no '/'.
std::optional<std::u16string> BuildShareText(std::string_view titleUtf8, const std::string& bookpath,
                                             std::uint32_t resid, std::string_view homePage, std::string_view borrowid);

// Sidlet.so and its eight functions; each call is skipped when its function is
// missing (one that gives a result then gives 0).
class CompanionBinding {
 public:
  // Loads <programDir>Sidlet.so and looks up the eight names. False when the library
  // cannot be loaded (every function is then missing).
  bool LoadCompanion(const std::string& programDir);
  bool IsLoaded() const { return module_.IsOpen(); }
  const std::string& LoadError() const { return module_.Error(); }

  std::int32_t CreateSidlet();
  // Afterwards CreateSidlet and CloseSidlet are missing.
  std::int32_t CloseSidlet();
  std::int32_t AddRes(const std::u16string& text, std::int32_t hidden);
  std::int32_t PublishRes(const std::u16string& text);
  std::int32_t RemoveRes();
  std::int32_t ShowSidlet();
  void Logout();
  std::int32_t UnHook();

 private:
  platform::SharedLibrary module_;
  SidletCreateFn create_ = nullptr;
  SidletCloseFn close_ = nullptr;
  SidletAddResFn addRes_ = nullptr;
  SidletPublishResFn publishRes_ = nullptr;
  SidletRemoveResFn removeRes_ = nullptr;
  SidletShowFn show_ = nullptr;
  SidletLogoutFn logout_ = nullptr;
  SidletUnHookFn unhook_ = nullptr;
};

// The main window's IM companion part.
class ImCompanion {
 public:
  ImCompanion(const app::AppServices& services, ImClients clients);
  void AddCommands(bridge::CommandTable& table);
  // Loads the library and calls CreateSidlet, which makes the companion window where
  // the desktop allows it.
  void Start();
  // UnHook, then CloseSidlet.
  void Stop();
  // The `paste` command: 0 when the text was handed over (a book not in the library
  // with resource id 0), -1 without a cmd element or a store home page with a '/'.
  int Paste(const bridge::ArgumentDocument& doc);

  CompanionBinding& Binding() { return binding_; }

 private:
  const app::AppServices& services_;
  ImClients clients_;
  CompanionBinding binding_;
};

}  // namespace imbinding

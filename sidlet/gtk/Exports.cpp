// The exports of Sidlet.so and the one label of the library. The settings are read
// once, when the library is first used; the label window lives from CreateSidlet to
// CloseSidlet.
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>

#include "imbinding/SidletAbi.h"
#include "lang/LangDB.h"
#include "platform/Utf.h"
#include "sidlet/SidletWnd.h"
#include "sidlet/gtk/GtkSurface.h"
#include "sidlet/gtk/X11Desktop.h"

#define SIDLET_EXPORT extern "C" __attribute__((visibility("default")))

namespace sidlet {
namespace {

// Installation defaults when conf/sidlet.ini does not name the store.
constexpr const char* kDefaultStoreRoot = "http://127.0.0.1:8180/";
constexpr const char* kDefaultStorePanel = "http://127.0.0.1:8180/%LANG%/include/inc_top_cpn.jsp";

struct Library {
  std::string folder;  // the host's program folder, ends with '/'
  ProfileSet profiles;

  Library() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    folder = ec ? std::string("./") : exe.parent_path().string() + "/";
    if (chdir(folder.c_str()) != 0) {
      // The paths below are all absolute; the current folder is only a courtesy.
    }
    std::string ini = folder + "conf/sidlet.ini";
    profiles = BuildProfileSet(IniText(ReadIniFile(ini)), ini, kDefaultStoreRoot);
  }
};

Library& Lib() {
  static Library library;
  return library;
}

class MouseHook {
 public:
  void Set(WindowId label, WindowId panel) {
    handle_ = dlopen(kMouseHookLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    auto set = reinterpret_cast<MouseSetHookFn>(dlsym(handle_, "setMouseProgressHook"));
    clear_ = reinterpret_cast<MouseClearHookFn>(dlsym(handle_, "clearMouseProgressHook"));
    if (!set || !clear_) {
      clear_ = nullptr;
      return;
    }
    (void)set(label, panel);
  }
  void Clear(WindowId label) {
    if (clear_) (void)clear_(label);
  }
  ~MouseHook() {
    // The hook library may still hold callbacks into the host's loop: it stays loaded.
  }

 private:
  void* handle_ = nullptr;
  MouseClearHookFn clear_ = nullptr;
};

struct Companion {
  std::unique_ptr<X11Desktop> desktop;
  std::unique_ptr<GtkSurface> surface;
  std::unique_ptr<CSidletWnd> wnd;
  MouseHook hook;

  ~Companion() {
    wnd.reset();  // puts back a waiting clipboard text while the windows still exist
    surface.reset();
  }

  bool Create() {
    GdkDisplay* display = gdk_display_get_default();
    // The label is placed over other programs' windows: that needs X11 (XWayland
    // included); on any other display the companion stays off.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Library& lib = Lib();
    lib.profiles.matchIndex = -1;
    lib.profiles.matchWindow = 0;
    desktop = std::make_unique<X11Desktop>(display);
    surface = std::make_unique<GtkSurface>();
    long long idleMs = IniText(ReadIniFile(lib.profiles.iniPath)).GetInt("coupon", "viewidle", kViewIdleMs);
    surface->SetViewIdleMs(static_cast<int>(std::clamp(idleMs, 0LL, 3600000LL)));
    if (!surface->CreateLabel()) return false;
    SidletEnvironment env;
    env.programFolder = lib.folder;
    env.langCode = [] { return platform::Utf16ToUtf8Replacing(CLangDB::Instance().GetLangString(LANG_CURRENT)); };
    env.storeAddress = [] {
      const Library& l = Lib();
      return IniText(ReadIniFile(l.profiles.iniPath)).GetString("coupon", "sidleturl", kDefaultStorePanel);
    };
    env.localTime = [] {
      std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      return local;
    };
    wnd = std::make_unique<CSidletWnd>(lib.profiles, *desktop, *surface, std::move(env));
    surface->Attach(wnd.get());
    if (!wnd->EnsurePanel()) return false;
    hook.Set(surface->Label(), surface->Panel());
    return true;
  }
};

Companion* g_companion = nullptr;

std::string FromCaller(const char16_t* text) {
  if (!text) return {};
  return platform::Utf16ToUtf8Replacing(std::u16string_view(text));
}

}  // namespace
}  // namespace sidlet

using sidlet::g_companion;

SIDLET_EXPORT std::int32_t CreateSidlet() {
  if (!g_companion) {
    auto* companion = new sidlet::Companion;
    if (!companion->Create()) {
      delete companion;
      return 0;
    }
    g_companion = companion;
  }
  return static_cast<std::int32_t>(g_companion->surface->Label());
}

SIDLET_EXPORT std::int32_t CloseSidlet() {
  delete g_companion;
  g_companion = nullptr;
  // The language object is ours alone; the host may unload the library next.
  CLangDB::Release();
  return 0;
}

SIDLET_EXPORT std::int32_t AddRes(const char16_t* text, std::int32_t hidden) {
  if (!g_companion) return 0;
  return g_companion->wnd->AddRes(sidlet::FromCaller(text), hidden);
}

SIDLET_EXPORT std::int32_t PublishRes(const char16_t* text) {
  if (!g_companion) return 0;
  return g_companion->wnd->PublishRes(sidlet::FromCaller(text));
}

SIDLET_EXPORT std::int32_t RemoveRes() { return 0; }
SIDLET_EXPORT std::int32_t ShowSidlet() { return 0; }
SIDLET_EXPORT void Logout() {}

SIDLET_EXPORT std::int32_t UnHook() {
  if (g_companion) g_companion->hook.Clear(g_companion->surface->Label());
  return 0;
}

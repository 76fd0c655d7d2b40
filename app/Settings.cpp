// The settings model and its file conf/main.cfg.
#include "app/Settings.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "app/IniFile.h"
#include "bridge/Bridge.h"
#include "platform/System.h"

namespace app {
namespace {

bool ReadBool(const CIniFile& ini, const char* section, const char* key, bool fallback) {
  int value = fallback ? 1 : 0;
  ini.GetInt(section, key, value);
  return value == 1;
}

// Configuration values may name folders with either separator.
std::string WithSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string WithTrailingSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// Movie text (UTF-8) -> UTF-16 -> the installation's ANSI set; empty when either step
// fails.
std::string MovieTextToAnsi(const std::string& utf8) {
  auto wide = bridge::Utf8ToUtf16(utf8);
  return wide ? bridge::Utf16ToAnsi(*wide) : std::string();
}

template <class String, class Char>
String ResolveT(std::basic_string_view<Char> value, String base) {
  // The base is the program folder without its trailing separator.
  while (!base.empty() && base.back() == Char('/')) base.pop_back();
  if (value.find(Char('.')) == std::basic_string_view<Char>::npos) {
    String result = base;
    result += Char('/');
    for (Char c : value) result += (c == Char('\\')) ? Char('/') : c;
    return result;
  }
  auto lower = [](Char c) { return (c >= Char('A') && c <= Char('Z')) ? Char(c - 'A' + 'a') : c; };
  auto isDots = [&](std::basic_string_view<Char> segment, size_t count) {
    // "." and ".." compared without regard to case, as on a case-blind file system.
    if (segment.size() != count) return false;
    return std::all_of(segment.begin(), segment.end(), [&](Char c) { return lower(c) == Char('.'); });
  };
  String result = base;
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < value.size() && value[end] != Char('/') && value[end] != Char('\\')) ++end;
    auto segment = value.substr(start, end - start);
    if (isDots(segment, 1)) {
      // dropped
    } else if (isDots(segment, 2)) {
      const size_t cut = result.find_last_of(Char('/'));
      result.erase(cut == String::npos ? 0 : cut);
    } else {
      result += Char('/');
      result.append(segment);
    }
    if (end >= value.size()) break;
    start = end + 1;
  }
  return result;
}

}  // namespace

std::string ResolveProgramPath(const std::string& value, const std::string& programDir) {
  return ResolveT<std::string, char>(value, programDir);
}

// Shared with ResourceIndex.cpp.
std::u16string ResolveProgramPathW(std::u16string_view value, const std::string& programDir) {
  return ResolveT<std::u16string, char16_t>(value, bridge::AnsiToUtf16(programDir));
}

int Settings::UpdateMode() const {
  if (autoUpdate && !updatePrompt) return 1;
  if (autoUpdate && updatePrompt) return 2;
  if (updatePrompt) return 1;
  return 3;
}

std::string Settings::SubmitUrlTemplate() const { return statHost + "/common/setuplog.jsp?id=%s&prod=%s&from=%s"; }

bool LoadSettings(Settings& settings, const std::string& confDir, const std::string& programDir,
                  const std::string& installConfDir) {
  settings = Settings();
  settings.bookpath = ResolveProgramPath("./books/", programDir);

  const std::string dir = WithTrailingSlash(WithSlashes(confDir));
  CIniFile server;
  std::string charset;
  const std::string serverDir = installConfDir.empty() ? dir : WithTrailingSlash(WithSlashes(installConfDir));
  if (server.Load(serverDir + "server.cfg")) {
    std::string host;
    if (server.GetString("install", "stathost", host)) {
      while (!host.empty() && host.back() == '/') host.pop_back();
      if (!host.empty()) settings.statHost = host;
    }
    server.GetString("install", "charset", charset);
    std::string watchdog;
    if (server.GetString("install", "watchdog", watchdog)) settings.watchdog = watchdog == "1";
    // Only a whole number counts: the plain decimal rule would read a typo as 0, which
    // keeps the engine for good.
    std::string loginIdle;
    unsigned loginIdleMs = 0;
    if (server.GetString("install", "loginidle", loginIdle)) {
      const char* end = loginIdle.data() + loginIdle.size();
      auto [at, error] = std::from_chars(loginIdle.data(), end, loginIdleMs);
      if (error == std::errc() && at == end) settings.loginIdleMs = loginIdleMs;
    }
  }
  // The installation's "ANSI" set, before main.cfg (whose texts are in it) is read. A
  // name the system cannot convert would empty every path; UTF-8 stays then.
  if (!charset.empty() && !platform::ConvertCharset("a", "UTF-8", charset.c_str())) charset.clear();
  bridge::SetAnsiCharset(charset);

  CIniFile ini;
  if (!ini.Load(dir + "main.cfg")) return false;
  Settings& s = settings;
  ini.GetInt("download", "resume", s.resume);
  ini.GetInt("download", "maxcondown", s.maxcondown);
  std::string bookpath;
  // An empty value would put the books into whatever the current folder is; keep the
  // default folder instead.
  if (ini.GetString("main", "bookpath", bookpath) && !bookpath.empty()) {
    s.bookpath = WithTrailingSlash(WithSlashes(bookpath));
  }
  s.autostart = ReadBool(ini, "main", "autostart", s.autostart);
  ini.GetInt("ui", "colorid", s.colorid);
  ini.GetInt("ui", "skinid", s.skinid);
  ini.GetString("ui", "setcolor", s.setcolor);
  s.saveuser = ReadBool(ini, "safe", "saveuser", s.saveuser);
  s.savepwd = ReadBool(ini, "safe", "savepwd", s.savepwd);
  s.autologin = ReadBool(ini, "safe", "autologin", s.autologin);
  s.showflip = ReadBool(ini, "safe", "showflip", s.showflip);
  s.shownexttips = ReadBool(ini, "safe", "shownexttips", s.shownexttips);
  ini.GetString("state", "menu", s.menu);
  ini.GetString("reader", "window", s.readerWindow);
  ini.GetInt("reader", "textsize", s.textSize);
  ini.GetInt("reader", "linespacing", s.lineSpacing);
  ini.GetInt("reader", "margins", s.margins);
  ini.GetString("folders", "import", s.importFolder);
  ini.GetString("folders", "export", s.exportFolder);
  ini.GetString("sync", "url", s.syncUrl);
  ini.GetString("sync", "user", s.syncUser);
  ini.GetString("sync", "password", s.syncPassword);
  ini.GetString("sync", "last", s.syncLast);
  ini.GetString("sync", "result", s.syncResult);
  ini.GetString("submit", "submiturl", s.submiturl);
  ini.GetString("submit", "from", s.from);
  ini.GetString("submit", "product", s.product);
  ini.GetString("submit", "oemid", s.oemid);
  ini.GetInt("submit", "submitok", s.submitok);
  // The update preferences are not the user's to keep: every start forces them.
  s.autoUpdate = true;
  s.updatePrompt = false;
  return true;
}

bool SaveSettings(const Settings& s, const std::string& path) {
  CIniFile ini;
  ini.AddSection("download");
  ini.SetInt("download", "resume", s.resume);
  ini.SetInt("download", "maxcondown", s.maxcondown);
  ini.AddSection("main");
  ini.SetString("main", "bookpath", s.bookpath);
  ini.SetInt("main", "autostart", s.autostart ? 1 : 0);
  ini.AddSection("ui");
  ini.SetInt("ui", "colorid", s.colorid);
  ini.SetInt("ui", "skinid", s.skinid);
  ini.SetString("ui", "setcolor", s.setcolor);
  ini.AddSection("safe");
  ini.SetInt("safe", "saveuser", s.saveuser ? 1 : 0);
  ini.SetInt("safe", "savepwd", s.savepwd ? 1 : 0);
  ini.SetInt("safe", "autologin", s.autologin ? 1 : 0);
  ini.SetInt("safe", "showflip", s.showflip ? 1 : 0);
  ini.SetInt("safe", "shownexttips", s.shownexttips ? 1 : 0);
  ini.AddSection("update");
  ini.SetInt("update", "update", s.autoUpdate ? 1 : 0);
  ini.SetInt("update", "prompt", s.updatePrompt ? 1 : 0);
  ini.AddSection("state");
  ini.SetString("state", "menu", s.menu);
  const bool textChosen = s.textSize != 20 || s.lineSpacing != 1 || s.margins != 1;
  if (!s.readerWindow.empty() || textChosen) ini.AddSection("reader");
  if (!s.readerWindow.empty()) ini.SetString("reader", "window", s.readerWindow);
  if (textChosen) {
    ini.SetInt("reader", "textsize", s.textSize);
    ini.SetInt("reader", "linespacing", s.lineSpacing);
    ini.SetInt("reader", "margins", s.margins);
  }
  if (!s.importFolder.empty() || !s.exportFolder.empty()) {
    ini.AddSection("folders");
    ini.SetString("folders", "import", s.importFolder);
    ini.SetString("folders", "export", s.exportFolder);
  }
  if (!s.syncUrl.empty()) {
    ini.AddSection("sync");
    ini.SetString("sync", "url", s.syncUrl);
    ini.SetString("sync", "user", s.syncUser);
    ini.SetString("sync", "password", s.syncPassword);
    ini.SetString("sync", "last", s.syncLast);
    ini.SetString("sync", "result", s.syncResult);
  }
  ini.AddSection("submit");
  ini.SetString("submit", "submiturl", s.SubmitUrlTemplate());
  ini.SetString("submit", "from", s.from);
  ini.SetString("submit", "product", s.product);
  ini.SetString("submit", "oemid", s.oemid);
  ini.SetInt("submit", "submitok", s.submitok);
  return ini.Save(path);
}

std::string BuildSettingsPayload(const Settings& s, const std::string& programDir) {
  // Assembled in UTF-16 from the ANSI values, then turned into the bridge's UTF-8. The
  // texts are escaped as attribute values so that any folder name arrives intact.
  auto flag = [](bool on) { return on ? std::u16string(u"true") : std::u16string(u"false"); };
  auto number = [](int value) { return bridge::AnsiToUtf16(std::to_string(value)); };
  auto text = [](const std::string& ansi) {
    return bridge::U16(bridge::EscapeXmlText(bridge::Utf16ToUtf8(bridge::AnsiToUtf16(ansi))));
  };
  std::string cover = programDir;
  while (!cover.empty() && cover.back() == '/') cover.pop_back();
  cover += "/res";

  std::u16string p = u"<init type=\"response\"><set ";
  p += u"savePath=\"" + text(s.bookpath) + u"\"";
  p += u" autostart=\"" + flag(s.autostart) + u"\"";
  p += u" colorid=\"" + number(s.colorid) + u"\"";
  p += u" skinid=\"" + number(s.skinid) + u"\"";
  p += u" setcolor=\"" + text(s.setcolor) + u"\"";
  p += u" saveUser=\"" + flag(s.saveuser) + u"\"";
  p += u" savePwd=\"" + flag(s.savepwd) + u"\"";
  p += u" autoLogin=\"" + flag(s.autologin) + u"\"";
  p += u" showflip=\"" + flag(s.showflip) + u"\"";
  p += u" updatetype=\"" + number(s.UpdateMode()) + u"\"";
  p += u" menu=\"书库首页\"";
  p += u" defaultcover=\"" + text(cover) + u"\"";
  p += u" /></init>";
  return bridge::Utf16ToUtf8(p);
}

void ApplyGeneralSet(Settings& s, const bridge::ArgumentDocument& args) {
  std::string path = WithSlashes(MovieTextToAnsi(args.Attr("savePath")));
  // An empty folder (cleared field, or a text that does not convert) would send the
  // books into the current folder; the old folder stays instead.
  if (!path.empty()) s.bookpath = WithTrailingSlash(std::move(path));
  s.autostart = args.Attr("autostart") == "true";
  s.showflip = args.Attr("showfilp") == "true";
}

void ApplyUiSet(Settings& s, const bridge::ArgumentDocument& args) {
  s.colorid = static_cast<int>(std::clamp<long>(bridge::DecimalToLong(args.Attr("colorid")), INT_MIN, INT_MAX));
  s.skinid = static_cast<int>(std::clamp<long>(bridge::DecimalToLong(args.Attr("skinid")), INT_MIN, INT_MAX));
  s.setcolor = args.Attr("setcolor");
}

void ApplyMenuInfo(Settings& s, const bridge::ArgumentDocument& args) { s.menu = MovieTextToAnsi(args.Attr("name")); }

}  // namespace app

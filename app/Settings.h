// The user settings (conf/main.cfg) and the main movie's settings commands.
//
// conf/main.cfg is a CIniFile text (see IniFile.h):
//   [download] resume, maxcondown      [main] bookpath, autostart
//   [ui] colorid, skinid, setcolor     [safe] saveuser, savepwd, autologin, showflip, shownexttips
//   [update] update, prompt            [state] menu
//   [submit] submiturl, from, product, oemid, submitok
// Booleans are 0/1 and only 1 reads as true. [update] is written, never read: every
// start forces automatic updates on and the prompt off. Texts are in the
// installation's ANSI set (UTF-8 unless bridge::SetAnsiCharset names another).
// docs/configuration.md describes every key.
#pragma once

#include <string>

namespace bridge {
class ArgumentDocument;
}

namespace app {

// The host of the installation report's address when conf/server.cfg names none
// (section `install`, key `stathost`).
inline constexpr const char* kDefaultStatHost = "http://127.0.0.1:8180";

struct Settings {
  int resume = 1;
  int maxcondown = 5;
  // The book folder; always ends with '/'. LoadSettings sets it to <program dir>books/
  // unless main.cfg names another one (either separator may be used there).
  std::string bookpath;
  bool autostart = true;
  int colorid = 0;
  int skinid = 0;
  std::string setcolor;
  bool saveuser = false;
  bool savepwd = false;
  bool autologin = false;
  // Not given by a fresh installation: the page-flip effect and the next-page tips
  // are both on until the user switches them off. The reader uses the same values.
  bool showflip = true;
  bool shownexttips = true;
  bool autoUpdate = true;     // forced at every start, written as [update] update
  bool updatePrompt = false;  // forced at every start, written as [update] prompt
  std::string menu;
  // The reader window where it was last closed: "left,top,width,height", with ",max"
  // when it filled the work area; [reader] window, written only once set.
  std::string readerWindow;
  // The text of a reader's own (converted) books: body size in pixels of the page (14 to
  // 40), line spacing and margins (steps 0 to 2, 1 the default); [reader] textsize,
  // linespacing, margins, written once one differs from its default.
  int textSize = 20;
  int lineSpacing = 1;
  int margins = 1;
  // The folders last chosen to import a folder from and to export to ([folders] import,
  // export); empty until one was chosen.
  std::string importFolder;
  std::string exportFolder;
  // The reading-state sync ([sync] url, user, password, last, result): the WebDAV
  // folder, its user, the password in platform::Secret's protected form (never in
  // clear), and the time and outcome of the last sync as the settings page shows
  // them. Off while url is empty.
  std::string syncUrl;
  std::string syncUser;
  std::string syncPassword;
  std::string syncLast;
  std::string syncResult;
  std::string submiturl;  // as read; SaveSettings always writes SubmitUrlTemplate()
  std::string from;
  std::string product;
  std::string oemid;
  int submitok = 0;

  // Installation setting, not stored in main.cfg: scheme and host (no trailing '/') of
  // the statistics service, from conf/server.cfg [install] stathost.
  std::string statHost = kDefaultStatHost;
  // Installation setting, not stored in main.cfg: conf/server.cfg [install] watchdog = 1
  // has the run log note every stall of the user-interface thread over 50 ms.
  bool watchdog = false;
  // Installation setting, not stored in main.cfg: conf/server.cfg [install] loginidle,
  // how long (ms) the hidden sign-in page stays quiet after loading before its browser
  // engine is let go; 0 keeps it.
  unsigned loginIdleMs = 5000;

  // 1 automatic without prompt, 2 automatic with prompt, 1 prompt only, 3 neither.
  int UpdateMode() const;
  // statHost + "/common/setuplog.jsp?id=%s&prod=%s&from=%s".
  std::string SubmitUrlTemplate() const;
};

// Sets the defaults, reads <confDir>/server.cfg [install] stathost (optional) and then
// <confDir>/main.cfg over the defaults. programDir ends with '/'. Returns whether
// main.cfg was read; when it was not (missing, unreadable, a header without ']') every
// value keeps its default. A bookpath read empty keeps the default folder.
// `installConfDir`, when given, is where server.cfg is read instead (the user's
// main.cfg lives apart from a read-only installation).
bool LoadSettings(Settings& settings, const std::string& confDir, const std::string& programDir,
                  const std::string& installConfDir = {});

// Writes the whole model as a new main.cfg at `path` (comments and unknown keys of the
// old file are dropped). False when the file cannot be written; the model is unchanged.
bool SaveSettings(const Settings& settings, const std::string& path);

// The getIniData payload, before escaping, as UTF-8:
// <init type="response"><set savePath=".." autostart=".." ... defaultcover=".." /></init>
// programDir ends with '/'; defaultcover is the program folder + "/res".
std::string BuildSettingsPayload(const Settings& settings, const std::string& programDir);

// The settings commands of the main movie, applied to the model only; the caller then
// writes or removes the autostart entry (generalSet) and calls SaveSettings (generalSet,
// uiSet; tomenuinfo is saved with the next SaveSettings).
// generalSet: savePath, autostart, showfilp (sic: the movie spells it so). An empty or
// unconvertible savePath keeps the current book folder.
void ApplyGeneralSet(Settings& settings, const bridge::ArgumentDocument& args);
// uiSet: colorid, skinid (decimal), setcolor (as given).
void ApplyUiSet(Settings& settings, const bridge::ArgumentDocument& args);
// tomenuinfo: name.
void ApplyMenuInfo(Settings& settings, const bridge::ArgumentDocument& args);

// The path rule of the installation's configuration: relative values are resolved
// against the program folder (see ResourceIndex.h). Either separator is accepted.
std::string ResolveProgramPath(const std::string& value, const std::string& programDir);

}  // namespace app

/*
 * Finds, starts or raises the desktop program of an IM client, driven by one table of rules.
 * ActivateImClient first looks for the program's path, then searches the process list for its file
 * name, and from that either raises the client's window or starts the program. Paths from the
 * configuration file go before the folder search. What is read of the system comes through
 * ImSystem, so another process folder, search path or start function can be put in its place.
 */
#include "imbinding/ImClients.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/IniFile.h"
#include "platform/AsciiCase.h"
#include "platform/System.h"

namespace imbinding {
namespace {

namespace fs = std::filesystem;

// How each client is recognised on this desktop. A rule without a window class finds
// no window; a client without a program name is never started.
struct ClientRule {
  int code;
  // Serves both as the paste request's type and as the section name in the configuration file.
  const char* type;
  const char* program;      // executable file name, searched for
  const char* windowClass;  // WM_CLASS class of its main window
  const char* processName;  // the window's process must run this executable ("" : any)
  const char* titleHas;     // the title must contain this, byte for byte ("" : any)
  const char* installFolder;
};

// An empty program name only rules out the folder search: msn and yahoo can still be started when
// the configuration file names a path. For icq and gtalk FindImProgram returns before it looks at
// either.
constexpr ClientRule kRules[] = {
    {kImMsn, "msn", "", "", "", "", ""},
    {kImQq, "qq", "qq", "QQ", "qq", "", "/opt/QQ"},
    {kImSkype, "skype", "skypeforlinux", "Skype", "", "Skype", "/usr/share/skypeforlinux"},
    {kImYahoo, "yahoo", "", "", "", "", ""},
    {kImIcq, "icq", "", "", "", "", ""},
    {kImGtalk, "gtalk", "", "", "", "", ""},
};

const ClientRule* RuleOf(int code) {
  for (const auto& r : kRules)
    if (r.code == code) return &r;
  return nullptr;
}

// Links are followed, so a link to an executable counts. The error code keeps a missing or
// unreadable path from throwing; it just gives false. One execute bit of owner, group or others is
// enough, whether or not it applies to this user.
bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  auto status = fs::status(p, ec);
  return !ec && fs::is_regular_file(status) &&
         (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
             fs::perms::none;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The executable of a process: its /proc link, else the first word of its command line.
std::string ProcessExecutable(const fs::path& processDir) {
  std::error_code ec;
  // Reading the link fails for processes of other users and for those that have just ended; the
  // command line is tried then.
  fs::path exe = fs::read_symlink(processDir / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    // Linux appends this suffix when the running file was removed or replaced, as an update does.
    // Without the cut a client updated while running would seem stopped: "qq (deleted)" has 12
    // characters and is cut by 10 to "qq".
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name;
  }
  std::ifstream in(processDir / "cmdline", std::ios::binary);
  std::string argv0;
  // Arguments are separated by NUL, so this reads just the first. A file that cannot be opened
  // leaves it empty, and the resulting empty name matches no program.
  std::getline(in, argv0, '\0');
  return BaseName(argv0);
}

}  // namespace

int ImClientCode(std::string_view type) {
  for (const auto& r : kRules)
    if (platform::EqualsNoCase(type, r.type)) return r.code;
  return -1;
}

std::string ImClientType(int code) {
  const ClientRule* r = RuleOf(code);
  return r ? r->type : "";
}

// A file that cannot be loaded leaves the map as it was, and an empty value adds no entry.
// programDir must end in '/'.
void ReadProgramOverrides(const std::string& programDir, ImSystem& system) {
  app::CIniFile ini;
  if (!ini.Load(programDir + "conf/imclients.cfg")) return;
  for (const auto& r : kRules) {
    std::string path;
    if (ini.GetString(r.type, "program", path) && !path.empty()) system.programs[r.code] = path;
  }
}

ImSystem DefaultImSystem(platform::DesktopWindows* windows, const std::string& programDir) {
  ImSystem system;
  system.windows = windows;
  const char* path = std::getenv("PATH");
  // The fallback applies only when PATH is unset; a PATH set to nothing stays empty, which leaves
  // just the install folders.
  system.searchPath = path ? path : "/usr/local/bin:/usr/bin:/bin";
  system.installFolders = {"/opt/QQ", "/usr/share/skypeforlinux", "/snap/bin", "/var/lib/flatpak/exports/bin"};
  system.start = [](const std::string& program) { return platform::StartProcess(program, {}); };
  ReadProgramOverrides(programDir, system);
  return system;
}

std::string ImClients::FindImProgram(int code) {
  const ClientRule* rule = RuleOf(code);
  // No program is known for these: the share text is only handed to the companion.
  if (!rule || code == kImIcq || code == kImGtalk) return {};
  // A configured path is returned without checking that the file exists, and it wins over a copy
  // found in PATH.
  if (auto it = system_.programs.find(code); it != system_.programs.end()) return it->second;
  if (!*rule->program) return {};
  std::vector<std::string> folders;
  std::string_view rest = system_.searchPath;
  // Splits at the colons: "/usr/bin::tools:/bin" gives "/usr/bin" and "/bin". The last entry has
  // no colon, so substr takes all that is left and the loop ends.
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // An empty entry or a relative one would search the current folder: skipped.
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  folders.insert(folders.end(), system_.installFolders.begin(), system_.installFolders.end());
  // The first executable found wins, so PATH goes before the install folders.
  for (const auto& folder : folders) {
    fs::path candidate = fs::path(folder) / rule->program;
    if (IsExecutableFile(candidate)) return candidate.string();
  }
  return {};
}

bool ImClients::IsProcessRunning(std::string_view programFileName) {
  if (programFileName.empty()) return false;
  std::error_code ec;
  // Processes come and go during the walk. With the error code a failed step ends the loop and the
  // answer is false, instead of an exception.
  for (fs::directory_iterator it(system_.procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Process folders have names made of digits only; other entries such as "self" or "meminfo"
    // are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (platform::EqualsNoCase(ProcessExecutable(it->path()), programFileName)) return true;
  }
  return false;
}

// The first window that passes each test its rule sets is returned. QQ is told apart by its
// process, Skype by its title.
std::optional<platform::TopLevelWindow> ImClients::FindImWindow(int code) {
  const ClientRule* rule = RuleOf(code);
  if (!rule || !*rule->windowClass || !system_.windows) return std::nullopt;
  for (auto& w : system_.windows->TopLevels()) {
    if (!platform::EqualsNoCase(w.className, rule->windowClass)) continue;
    if (*rule->titleHas && w.title.find(rule->titleHas) == std::string::npos) continue;
    if (*rule->processName) {
      // Without a process id the owner cannot be checked, so the window does not count as a match.
      if (w.pid <= 0) continue;
      fs::path dir = fs::path(system_.procRoot) / std::to_string(w.pid);
      if (!platform::EqualsNoCase(ProcessExecutable(dir), rule->processName)) continue;
    }
    return w;
  }
  return std::nullopt;
}

int ImClients::ActivateImClient(int code) {
  std::string program = FindImProgram(code);
  // Stops for an empty path, and also for a configured bare name such as "qq": only a path with a
  // folder is used.
  if (program.find('/') == std::string::npos) return 0;
  std::string name = BaseName(program);
  if (IsProcessRunning(name)) {
    auto window = FindImWindow(code);
    // Just msn is started again when it runs without a window that can be found; other clients are
    // then left as they are.
    if (!window && code == kImMsn && system_.start) {
      (void)system_.start(program);
      window = FindImWindow(code);
    }
    if (window && system_.windows) system_.windows->Activate(window->id);
    return 0;
  }
  if (system_.start) (void)system_.start(program);
  return 0;
}

}  // namespace imbinding

// Desktop entries, the shared-mime-info type and the default-application list.
#include "app/Desktop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/System.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// The entries' folders may not exist yet on a fresh desktop.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  return platform::WriteFileAtomically(path, text);
}

constexpr const char* kChineseName = "Quillora 电子书";
constexpr const char* kComment = "Read, buy and keep e-books";
constexpr const char* kChineseComment = "阅读、购买和管理电子书";

std::string AutostartPath() { return platform::XdgConfigHome() + "/autostart/" + kAutostartFileName; }

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The string-value escape of desktop entries (applied on top of Exec's quoting).
std::string EscapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// The whole file; empty text when it does not exist, nothing when it exists but cannot
// be read (what could not be read must not be replaced).
std::optional<std::string> ReadText(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

// The file a path stands for after following its symbolic links, so that writing it
// keeps a link (a dotfile manager's) pointing at the file that was changed. A loop is
// left as it is; reading it then fails.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return path;
}

// Sets `key` in [section] of a desktop-style key file, keeping every other line.
std::string SetKeyInKeyFile(const std::string& text, const std::string& section, const std::string& key,
                            const std::string& value) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const std::string header = "[" + section + "]";
  const std::string entry = key + "=" + value;
  auto isHeader = [](const std::string& line) { return !line.empty() && line[0] == '['; };
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == header) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(entry);
  } else {
    size_t end = at + 1;
    while (end < lines.size() && !isHeader(lines[end])) ++end;
    bool replaced = false;
    for (size_t i = at + 1; i < end; ++i) {
      const std::string& line = lines[i];
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (name == key) {
        lines[i] = entry;
        replaced = true;
        // Later duplicates would be ambiguous; drop them.
        for (size_t j = end; j-- > i + 1;) {
          const size_t e = lines[j].find('=');
          if (e != std::string::npos) {
            std::string n = lines[j].substr(0, e);
            while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
            if (n == key) lines.erase(lines.begin() + static_cast<long>(j));
          }
        }
        break;
      }
    }
    if (!replaced) {
      // After the section's last non-blank line.
      size_t insert = end;
      while (insert > at + 1 && lines[insert - 1].empty()) --insert;
      lines.insert(lines.begin() + static_cast<long>(insert), entry);
    }
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string ProgramDirOf(const std::string& exePath) { return fs::path(exePath).parent_path().string() + "/"; }

// What TryExec names: the program itself, absolute, so a PATH search can never find
// another one.
std::string TryExecLine(const std::string& exePath) {
  std::error_code ec;
  fs::path path = fs::absolute(exePath, ec);
  if (ec) path = exePath;
  return "TryExec=" + EscapeValue(path.lexically_normal().string()) + "\n";
}

std::string MimePackageText() {
  std::string mime = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  mime += "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  mime += std::string("  <mime-type type=\"") + kLxbMimeType + "\">\n";
  mime += "    <comment>Quillora book</comment>\n";
  mime += "    <comment xml:lang=\"zh_CN\">Quillora 电子书</comment>\n";
  mime += "    <glob pattern=\"*.lxb\"/>\n";
  mime += "  </mime-type>\n";
  mime += "</mime-info>\n";
  return mime;
}

void RefreshMimeDatabase(const std::string& mimeDir) {
  for (const char* tool : {"/usr/bin/update-mime-database", "/usr/local/bin/update-mime-database"}) {
    if (platform::FileExists(tool)) {
      (void)platform::StartProcess(tool, {mimeDir});
      break;
    }
  }
}

// A user entry this program wrote for `exec` (some version of it): one [Desktop Entry]
// group with only the keys the program has ever written, its name and that command. A
// user's edit (another key, a comment, another command) makes it the user's.
bool IsOwnEntry(const std::string& text, const std::string& exec) {
  static constexpr std::string_view kKeys[] = {
      "Type", "Name",     "Name[zh_CN]", "Comment",    "Comment[zh_CN]", "Exec",    "TryExec",
      "Icon", "MimeType", "NoDisplay",   "Categories", "StartupWMClass", "Terminal"};
  std::istringstream in(text);
  bool header = false;
  bool named = false;
  bool sameCommand = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (!header) {
      if (line != "[Desktop Entry]") return false;
      header = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    bool known = false;
    for (std::string_view k : kKeys) known = known || key == k;
    if (!known) return false;
    if (key == "Type" && value != "Application") return false;
    if (key == "Name") named = value == "Quillora";
    if (key == "Exec") sameCommand = value == exec;
  }
  return header && named && sameCommand;
}

// Removes the user's files this packaged program wrote before it was packaged (or by an
// earlier version): its menu entries and MIME type, recognised by their content.
void RemoveOwnAssociation(const std::string& exePath, bool refreshMimeDatabase) {
  const std::string dataHome = platform::XdgDataHome();
  const std::string exec = DesktopExecValue(exePath, "%f");
  std::error_code ec;
  for (const char* name : {kAssociationDesktopFile, "lexora-lxb.desktop"}) {
    const std::string path = dataHome + "/applications/" + name;
    if (fs::is_symlink(fs::symlink_status(path, ec))) continue;
    const auto text = ReadText(path);
    if (text && !text->empty() && IsOwnEntry(*text, exec)) fs::remove(path, ec);
  }
  const std::string mimeDir = dataHome + "/mime";
  const std::string mimePath = mimeDir + "/packages/lexora-lxb.xml";
  if (fs::is_symlink(fs::symlink_status(mimePath, ec))) return;
  const auto mime = ReadText(mimePath);
  if (mime && *mime == MimePackageText() && fs::remove(mimePath, ec) && refreshMimeDatabase)
    RefreshMimeDatabase(mimeDir);
}

// Removes the user's icons that are byte for byte the installation's.
void RemoveOwnIcons(const std::string& programDir) {
  const fs::path from = programDir + "res/icons/hicolor";
  const fs::path to = platform::XdgDataHome() + "/icons/hicolor";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::error_code fileError;
    const fs::path copy = to / fs::relative(it->path(), from, fileError);
    if (fileError || !fs::is_regular_file(fs::symlink_status(copy, fileError))) continue;
    const auto mine = ReadText(copy.string());
    const auto theirs = ReadText(it->path().string());
    if (mine && theirs && !mine->empty() && *mine == *theirs) fs::remove(copy, fileError);
  }
}

std::vector<std::string> SystemDataDirs() {
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string list = env && *env ? env : "/usr/local/share/:/usr/share/";
  std::vector<std::string> dirs;
  std::istringstream in(list);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
  }
  return dirs;
}

}  // namespace

bool PackageProvidesDesktopFiles(const std::string& programDir) {
  const auto marker = ReadText(programDir + kPackagedMarker);
  if (!marker) return false;
  std::string named = marker->substr(0, marker->find('\n'));
  while (!named.empty() && (named.back() == '\r' || named.back() == ' ')) named.pop_back();
  if (named.empty()) return false;
  std::error_code ec;
  if (!fs::equivalent(named, programDir, ec) || ec) return false;
  for (const std::string& dir : SystemDataDirs()) {
    if (fs::is_regular_file(dir + "/applications/" + kAssociationDesktopFile, ec)) return true;
  }
  return false;
}

std::string DesktopExecValue(const std::string& path, const std::string& extraArgs) {
  if (path.empty() || HasControlCharacter(path)) return {};
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = path.find_first_of(kReserved) != std::string::npos;
  std::string arg;
  for (char c : path) {
    if (c == '%') {
      arg += "%%";  // a literal percent sign, not a field code
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      arg += '\\';
      arg += c;
    } else {
      arg += c;
    }
  }
  if (quote) arg = "\"" + arg + "\"";
  std::string value = EscapeValue(arg);
  if (!extraArgs.empty()) value += " " + extraArgs;
  return value;
}

int RemoveAutostart() {
  std::error_code ec;
  fs::remove(AutostartPath(), ec);
  return ec ? -1 : 0;
}

int SetAutostart(const std::string& exePath, const std::string& iconPath) {
  RemoveAutostart();
  const std::string exec = DesktopExecValue(exePath);
  if (exec.empty()) return -1;
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Quillora\n";
  text += "Name[zh_CN]=" + std::string(kChineseName) + "\n";
  text += std::string("Comment=") + kComment + "\n";
  text += std::string("Comment[zh_CN]=") + kChineseComment + "\n";
  text += "Exec=" + exec + "\n";
  text += TryExecLine(exePath);
  if (!iconPath.empty() && !HasControlCharacter(iconPath)) text += "Icon=" + EscapeValue(iconPath) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomically(AutostartPath(), text) ? 0 : -1;
}

int RegisterFileAssociation(const std::string& exePath, const std::string& iconPath, bool refreshMimeDatabase) {
  if (PackageProvidesDesktopFiles(ProgramDirOf(exePath))) {
    RemoveOwnAssociation(exePath, refreshMimeDatabase);
    return 0;
  }
  const std::string dataHome = platform::XdgDataHome();
  const std::string configHome = platform::XdgConfigHome();

  // The open command and the icon live in one entry, written whole or not at all.
  const std::string exec = DesktopExecValue(exePath, "%f");
  if (exec.empty() || HasControlCharacter(iconPath)) return -1;
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=Quillora\n";
  entry += "Name[zh_CN]=" + std::string(kChineseName) + "\n";
  entry += std::string("Comment=") + kComment + "\n";
  entry += std::string("Comment[zh_CN]=") + kChineseComment + "\n";
  entry += "Exec=" + exec + "\n";
  entry += TryExecLine(exePath);
  if (!iconPath.empty()) entry += "Icon=" + EscapeValue(iconPath) + "\n";
  entry += std::string("MimeType=") + kLxbMimeType + ";\n";
  entry += "Categories=Office;Viewer;\n";
  entry += std::string("StartupWMClass=") + kWindowClass + "\n";
  entry += "Terminal=false\n";
  if (!WriteFileAtomically(dataHome + "/applications/" + kAssociationDesktopFile, entry)) return -1;
  // The hidden entry of earlier versions would show the program twice in "open with".
  std::error_code removed;
  fs::remove(dataHome + "/applications/lexora-lxb.desktop", removed);

  const std::string mimeDir = dataHome + "/mime";
  if (!WriteFileAtomically(mimeDir + "/packages/lexora-lxb.xml", MimePackageText())) return -1;

  // Replaces whatever was the default for the type; other lines stay as they were.
  const std::string listPath = FollowLinks(configHome + "/mimeapps.list");
  const auto old = ReadText(listPath);
  if (!old) return -1;
  const std::string list =
      SetKeyInKeyFile(*old, "Default Applications", kLxbMimeType, std::string(kAssociationDesktopFile) + ";");
  if (!WriteFileAtomically(listPath, list)) return -1;

  if (refreshMimeDatabase) RefreshMimeDatabase(mimeDir);
  return 0;
}

bool InstallIcons(const std::string& programDir) {
  if (PackageProvidesDesktopFiles(programDir)) {
    RemoveOwnIcons(programDir);
    return true;
  }
  const fs::path from = programDir + "res/icons/hicolor";
  const fs::path to = platform::XdgDataHome() + "/icons/hicolor";
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return false;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path target = to / fs::relative(it->path(), from, ec);
    std::error_code fileError;
    fs::create_directories(target.parent_path(), fileError);
    fs::copy_file(it->path(), target, fs::copy_options::update_existing, fileError);
  }
  return fs::exists(to / "scalable/apps" / (std::string(kIconName) + ".svg"), ec);
}

std::string DesktopIcon(const std::string& programDir) {
  if (PackageProvidesDesktopFiles(programDir)) return kIconName;
  if (platform::FileExists(platform::XdgDataHome() + "/icons/hicolor/scalable/apps/" + kIconName + ".svg"))
    return kIconName;
  return programDir + "res/Lexora.png";
}

const std::u16string& WindowTitle() {
  static const std::u16string title = u"Quillora抢先体验版";
  return title;
}

}  // namespace app

// Ties the program into the user's desktop: the autostart entry, the .lxb association
// and the fixed window title. All files go under the user's XDG folders (XDG_CONFIG_HOME,
// XDG_DATA_HOME, falling back to ~/.config and ~/.local/share).
//
//   autostart:   $XDG_CONFIG_HOME/autostart/LexoraAutoStart.desktop, Exec = the executable
//   association: $XDG_DATA_HOME/mime/packages/lexora-lxb.xml   (type for *.lxb)
//                $XDG_DATA_HOME/applications/lexora-lxb.desktop (Exec=<exe> %f, Icon)
//                $XDG_CONFIG_HOME/mimeapps.list [Default Applications] entry
//   icons:       $XDG_DATA_HOME/icons/hicolor/...
//
// Every entry written carries TryExec= with the program's absolute path, so once the
// program is gone the desktop skips the entry instead of offering a dead command.
// An installation from the system's package (PackageProvidesDesktopFiles) has its menu
// entry, icons and MIME type from the package; the program then writes none of them
// into the user's folders and removes the copies it wrote there itself, which would
// shadow the package's and outlive its removal. The autostart entry is the user's
// choice and is written either way.
//
// Failures are only returned (0 or -1); the program runs without the entries.
#pragma once

#include <string>

namespace app {

inline constexpr const char* kLxbMimeType = "application/x-lexora-lxb";
inline constexpr const char* kAutostartFileName = "LexoraAutoStart.desktop";
// The program's menu entry, which also opens *.lxb files.
inline constexpr const char* kAssociationDesktopFile = "lexora.desktop";
// The windows' class (GTK takes it from the program's name), which the entry names so
// that docks put the windows under it.
inline constexpr const char* kWindowClass = "Lexora";
// The icon's name in the hicolor theme.
inline constexpr const char* kIconName = "lexora";
// The file the package puts into the installation folder; its first line is that folder.
inline constexpr const char* kPackagedMarker = "packaged";

// True when the installation in programDir came from the system's package: its marker
// file names programDir, and a system data folder ($XDG_DATA_DIRS, else /usr/local/share
// and /usr/share) holds the package's applications/lexora.desktop. A copy of the
// packaged folder elsewhere, or a package whose entry is gone, is not packaged.
bool PackageProvidesDesktopFiles(const std::string& programDir);

// RemoveAutostart(), then writes the entry whose Exec is exePath.
int SetAutostart(const std::string& exePath, const std::string& iconPath = {});
// Deletes the entry; a missing entry is no error.
int RemoveAutostart();

// Writes the program's desktop entry (shown in the application menu; it opens *.lxb
// files; `iconPath` is a file or an icon name);
// only when that succeeded, the MIME type and the default-application entry, replacing
// whatever another program registered for the type. With refreshMimeDatabase the
// user's MIME database is rebuilt in the background (update-mime-database), so file
// managers see the type at once.
// When the package provides them (the installation is exePath's folder), writes
// nothing and removes the entries and MIME type this program wrote earlier: only files
// whose content is what it writes, for this same executable.
int RegisterFileAssociation(const std::string& exePath, const std::string& iconPath, bool refreshMimeDatabase = true);

// Copies the installation's hicolor icons (programDir/res/icons/hicolor/...) into the
// user's icon theme folder, replacing older copies. True when at least the scalable
// icon is in place, so entries may name the icon by kIconName.
// A packaged installation copies none and removes the user's copies that are the same
// bytes as its own; the system's theme holds the icon.
bool InstallIcons(const std::string& programDir);

// What entries name as their icon: kIconName once the user's or (packaged) the
// system's theme holds it, else the installation's picture.
std::string DesktopIcon(const std::string& programDir);

// The main window's title, also the tray tip and what a second instance looks for.
const std::u16string& WindowTitle();

// The Exec value of a desktop entry that runs `path` with `extraArgs` appended
// unchanged (e.g. "%f"): quoted and escaped as desktop entries require. Empty when the
// path holds a control character.
std::string DesktopExecValue(const std::string& path, const std::string& extraArgs = {});

}  // namespace app

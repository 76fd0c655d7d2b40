// Ties the program into the user's desktop: the autostart entry, the .lxb association
// and the fixed window title. All files go under the user's XDG folders (XDG_CONFIG_HOME,
// XDG_DATA_HOME, falling back to ~/.config and ~/.local/share).
//
//   autostart:   $XDG_CONFIG_HOME/autostart/LexoraAutoStart.desktop, Exec = the executable
//   association: $XDG_DATA_HOME/mime/packages/lexora-lxb.xml   (type for *.lxb)
//                $XDG_DATA_HOME/applications/lexora-lxb.desktop (Exec=<exe> %f, Icon)
//                $XDG_CONFIG_HOME/mimeapps.list [Default Applications] entry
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
int RegisterFileAssociation(const std::string& exePath, const std::string& iconPath, bool refreshMimeDatabase = true);

// Copies the installation's hicolor icons (programDir/res/icons/hicolor/...) into the
// user's icon theme folder, replacing older copies. True when at least the scalable
// icon is in place, so entries may name the icon by kIconName.
bool InstallIcons(const std::string& programDir);

// What entries name as their icon: kIconName once the user's theme holds it, else the
// installation's picture.
std::string DesktopIcon(const std::string& programDir);

// The main window's title, also the tray tip and what a second instance looks for.
const std::u16string& WindowTitle();

// The Exec value of a desktop entry that runs `path` with `extraArgs` appended
// unchanged (e.g. "%f"): quoted and escaped as desktop entries require. Empty when the
// path holds a control character.
std::string DesktopExecValue(const std::string& path, const std::string& extraArgs = {});

}  // namespace app

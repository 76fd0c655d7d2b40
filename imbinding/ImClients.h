// The IM clients the program can hand a book to: their codes, their main windows,
// where their programs are and whether they run, and bringing one to the front.
//
// The window rules and program names are those of the clients' Linux versions (X11
// class names, executable names); where the program is installed outside PATH and the
// usual folders, conf/imclients.cfg names it ([<type>] program = <path>).
//
// Thread: the user-interface thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DesktopWindows.h"

namespace imbinding {

inline constexpr int kImMsn = 32900;
inline constexpr int kImQq = 32901;
inline constexpr int kImSkype = 32902;
inline constexpr int kImYahoo = 32903;
inline constexpr int kImIcq = 32904;
inline constexpr int kImGtalk = 32905;

// The code of a paste request's type (any letter case); -1 for an unknown type.
int ImClientCode(std::string_view type);
// The type name of a code ("qq", ...), empty for -1.
std::string ImClientType(int code);

// What detection reads of the system; tests point it at fakes.
struct ImSystem {
  platform::DesktopWindows* windows = nullptr;  // null: no window can be found
  std::string procRoot = "/proc";
  std::string searchPath;                             // PATH
  std::vector<std::string> installFolders;            // searched after PATH, in order
  std::map<int, std::string> programs;                // code -> program path from conf/imclients.cfg
  std::function<int(const std::string& path)> start;  // starts a program; 0 on success
};

// Reads conf/imclients.cfg of the program folder into `system.programs`.
void ReadProgramOverrides(const std::string& programDir, ImSystem& system);
// The usual system: the process's PATH, the standard install folders, StartProcess.
ImSystem DefaultImSystem(platform::DesktopWindows* windows, const std::string& programDir);

class ImClients {
 public:
  explicit ImClients(ImSystem system) : system_(std::move(system)) {}

  // The client's main window, or nothing.
  std::optional<platform::TopLevelWindow> FindImWindow(int code);
  // Full path of the client's program, or empty.
  std::string FindImProgram(int code);
  // True when a running process has that executable name (any letter case).
  bool IsProcessRunning(std::string_view programFileName);
  // Brings the client forward, or starts it when it does not run. Always 0.
  int ActivateImClient(int code);

 private:
  ImSystem system_;
};

}  // namespace imbinding

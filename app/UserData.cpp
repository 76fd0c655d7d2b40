#include "app/UserData.h"

#include <unistd.h>

#include <filesystem>

#include "platform/System.h"

namespace app {
namespace {

namespace fs = std::filesystem;

bool Writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace

UserFolders PrepareUserFolders(const std::string& programDir) {
  UserFolders folders;
  const std::string conf = programDir + "conf";
  if (Writable(programDir) && (!platform::FileExists(conf) || Writable(conf))) {
    folders.dataDir = programDir;
    folders.confDir = conf;
    return folders;
  }
  folders.inProgramFolder = false;
  folders.dataDir = platform::XdgDataHome() + "/Lexora/";
  folders.confDir = platform::XdgConfigHome() + "/Lexora";
  platform::MakeDirectories(folders.confDir);
  platform::MakeDirectories(folders.dataDir + "log");
  std::error_code ec;
  if (!fs::exists(folders.dataDir + "Lexora.db", ec) && fs::exists(programDir + "Lexora.db", ec)) {
    // The books first: the database's sample row names its file.
    if (!fs::exists(folders.dataDir + "books", ec) && fs::is_directory(programDir + "books", ec))
      fs::copy(programDir + "books", folders.dataDir + "books", fs::copy_options::recursive, ec);
    fs::copy_file(programDir + "Lexora.db", folders.dataDir + "Lexora.db.part", fs::copy_options::overwrite_existing,
                  ec);
    if (!ec) fs::rename(folders.dataDir + "Lexora.db.part", folders.dataDir + "Lexora.db", ec);
    // A copy of a read-only file is read-only too.
    fs::permissions(folders.dataDir + "Lexora.db", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add, ec);
  }
  platform::MakeDirectories(folders.dataDir + "books");
  return folders;
}

void MoveOldStateFolder() {
  const std::string state = platform::XdgStateHome();
  const fs::path folder = state + "/Lexora";
  const fs::path old = state + "/lexora";
  std::error_code ec;
  // On a file system that ignores letter case the two are one folder.
  if (!fs::is_directory(old, ec) || fs::equivalent(old, folder, ec)) return;
  // The only file that was ever kept there.
  const fs::path positions = old / "document-positions";
  if (fs::exists(positions, ec) && !fs::exists(folder / positions.filename(), ec)) {
    fs::create_directories(folder, ec);
    fs::rename(positions, folder / positions.filename(), ec);
  }
  fs::remove(old, ec);  // only when nothing else is left in it
}

}  // namespace app

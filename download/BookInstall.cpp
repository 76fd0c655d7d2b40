#include "download/BookInstall.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "download/StoreHandOff.h"

namespace download {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingMark = ".staging-";
constexpr const char* kAsideSuffix = ".aside";

void SyncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// The staged files reach the disk before they replace the old ones.
void SyncTree(const std::string& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) SyncPath(it->path().string(), O_RDONLY);
  }
  SyncPath(folder, O_RDONLY | O_DIRECTORY);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Puts `staged` at `final`, whose old content (if any) goes away only once the new
// one is in place.
bool SwapIn(const std::string& staged, const std::string& final, const std::string& aside) {
  if (!Exists(final)) return rename(staged.c_str(), final.c_str()) == 0;
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, final.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (rename(final.c_str(), aside.c_str()) != 0) return false;
  if (rename(staged.c_str(), final.c_str()) != 0) {
    (void)rename(aside.c_str(), final.c_str());
    return false;
  }
  fs::remove_all(aside, ec);
  return true;
}

}  // namespace

bool OpensAsBook(const std::string& folder, const std::string& id) {
  return bookfile::CheckBook(folder, id + ".lxb").Complete();
}

InstallResult InstallBook(const std::string& archivePath, const std::string& bookpath, const std::string& id,
                          bookfile::CheckedBook* checkedOut) {
  CleanInstallLeftovers(bookpath);
  std::error_code ec;
  fs::create_directories(bookpath, ec);
  std::string staging = bookpath + "." + id + kStagingMark + "XXXXXX";
  if (!mkdtemp(staging.data())) return InstallResult::kCannotSwap;
  staging += '/';
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{staging};

  if (UnpackBook(archivePath, staging, id + "/") != 0) return InstallResult::kCannotUnpack;
  const std::string staged = staging + id;
  bookfile::CheckedBook checked = bookfile::CheckBook(staged + "/", id + ".lxb");
  if (!checked.Complete()) return InstallResult::kNotABook;
  SyncTree(staged);
  if (!SwapIn(staged, bookpath + id, bookpath + "." + id + kAsideSuffix)) return InstallResult::kCannotSwap;
  SyncPath(bookpath, O_RDONLY | O_DIRECTORY);
  if (checkedOut) *checkedOut = std::move(checked);
  return InstallResult::kInstalled;
}

void CleanInstallLeftovers(const std::string& bookpath) {
  std::error_code ec;
  std::vector<std::string> names;  // read whole first: the loop renames and removes
  for (fs::directory_iterator it(bookpath, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 2 && name[0] == '.') names.push_back(std::move(name));
  }
  const std::string aside(kAsideSuffix);
  for (const std::string& name : names) {
    const std::string path = bookpath + name;
    if (name.find(kStagingMark) != std::string::npos) {
      fs::remove_all(path, ec);
    } else if (name.size() > aside.size() + 1 && name.compare(name.size() - aside.size(), aside.size(), aside) == 0) {
      const std::string book = bookpath + name.substr(1, name.size() - aside.size() - 1);
      if (Exists(book)) {
        fs::remove_all(path, ec);
      } else {
        (void)rename(path.c_str(), book.c_str());
      }
    }
  }
}

}  // namespace download

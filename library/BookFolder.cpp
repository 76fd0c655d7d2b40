#include "library/BookFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace library {

namespace fs = std::filesystem;

namespace {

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

std::unique_ptr<StagedBookFolder> StagedBookFolder::Make(const std::string& bookpath, const std::string& id,
                                                         const char* mark) {
  std::error_code ec;
  fs::create_directories(bookpath, ec);
  std::string staging = bookpath + "." + id + mark + "XXXXXX";
  if (!mkdtemp(staging.data())) return nullptr;
  return std::unique_ptr<StagedBookFolder>(new StagedBookFolder(bookpath, id, staging + "/"));
}

StagedBookFolder::StagedBookFolder(std::string bookpath, std::string id, std::string staging)
    : bookpath_(std::move(bookpath)), id_(std::move(id)), staging_(std::move(staging)) {}

StagedBookFolder::~StagedBookFolder() {
  std::error_code ec;
  fs::remove_all(staging_, ec);
}

void StagedBookFolder::Sync() {
  SyncTree(staging_ + id_);
  synced_ = true;
}

bool StagedBookFolder::SwapIn() {
  const std::string staged = staging_ + id_;
  // A folder that replaces another reaches the disk first; a new one loses nothing of
  // the user's if a crash takes it, so it is not waited for.
  if (!synced_ && Exists(bookpath_ + id_)) Sync();
  if (!library::SwapIn(staged, bookpath_ + id_, bookpath_ + "." + id_ + kAsideSuffix)) return false;
  if (synced_) SyncPath(bookpath_, O_RDONLY | O_DIRECTORY);
  return true;
}

void CleanInstallLeftovers(const std::string& bookpath, const char* mark) {
  std::error_code ec;
  std::vector<std::string> names;  // read whole first: the loop renames and removes
  for (fs::directory_iterator it(bookpath, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 2 && name[0] == '.') names.push_back(std::move(name));
  }
  const std::string aside(kAsideSuffix);
  for (const std::string& name : names) {
    const std::string path = bookpath + name;
    if (name.find(mark) != std::string::npos) {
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

bool InsideFolder(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  const std::string inner = fs::path(path).lexically_normal().string();
  std::string outer = fs::path(folder).lexically_normal().string();
  if (outer.back() != '/') outer += '/';
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0;
}

}  // namespace library

#include "archive/Unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unzip.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

namespace archive {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyPiece = 8192;

// True when `path`, with every symbolic link of its existing part resolved, lies in
// `base` (itself resolved).
bool StaysInside(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path rel = resolved.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

bool IsSymlinkEntry(const unz_file_info64& info) {
  const unsigned madeBy = static_cast<unsigned>(info.version >> 8);
  const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
  return madeBy == 3 && (mode & S_IFMT) == S_IFLNK;  // 3: made on Unix
}

void SetEntryTime(const std::string& path, const unz_file_info64& info) {
  std::tm tm{};
  tm.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
  tm.tm_min = static_cast<int>(info.tmu_date.tm_min);
  tm.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
  tm.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
  tm.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
  tm.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  if (when == static_cast<std::time_t>(-1)) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the last-access time is kept
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  (void)utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct EntryName {
  std::string name;
  unz_file_info64 info{};
};

// The current entry's name and information; false when the name cannot be read whole.
bool ReadEntry(unzFile zip, EntryName& entry) {
  std::vector<char> name(4096);
  if (unzGetCurrentFileInfo64(zip, &entry.info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
      UNZ_OK) {
    return false;
  }
  if (entry.info.size_filename >= name.size()) return false;
  entry.name.assign(name.data(), entry.info.size_filename);
  return true;
}

// Opens (creating or truncating) a regular file for the entry; a symbolic link left at
// that place is replaced rather than followed.
int CreateOutput(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(path.c_str());
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Extracts the current entry to `path`; false when it cannot be read or written (the
// partial file is removed).
bool ExtractEntry(unzFile zip, const std::string& path, const fs::path& base, const unz_file_info64& info) {
  if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
  int fd = CreateOutput(path);
  if (fd < 0) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (StaysInside(base, fs::path(path).parent_path())) fd = CreateOutput(path);
  }
  if (fd < 0) {
    unzCloseCurrentFile(zip);
    return false;
  }
  std::vector<char> piece(kCopyPiece);
  bool ok = true;
  for (;;) {
    const int n = unzReadCurrentFile(zip, piece.data(), static_cast<unsigned>(piece.size()));
    if (n == 0) break;
    if (n < 0 || !WriteAll(fd, piece.data(), static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  ok = unzCloseCurrentFile(zip) == UNZ_OK && ok;  // UNZ_CRCERROR for damaged content
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    return false;
  }
  SetEntryTime(path, info);
  return true;
}

}  // namespace

// Backslashes count as separators: archives made on Windows use them.
bool IsPlainEntryName(std::string& name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty() || name[0] == '/') return false;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

namespace {

// The entry's name with '/' separators when it is safe and wanted; nothing otherwise.
bool WantedName(const EntryName& entry, const std::string& onlyUnder, std::string& name) {
  name = entry.name;
  if (!IsPlainEntryName(name)) return false;
  return onlyUnder.empty() || name.compare(0, onlyUnder.size(), onlyUnder) == 0;
}

}  // namespace

UnpackResult UnpackToFolder(const std::string& archivePath, const std::string& folder, const std::string& onlyUnder) {
  unzFile zip = unzOpen64(archivePath.c_str());
  if (!zip) return UnpackResult::kCannotOpen;

  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path base = fs::weakly_canonical(fs::path(folder), ec);
  if (ec) {
    unzClose(zip);
    return UnpackResult::kFailed;
  }

  // Everything the archive says it holds must fit on the disk, with room to spare,
  // before anything is written. The reader never inflates an entry beyond its stated
  // size, so this bounds what the unpacking can write.
  std::uint64_t needed = 0;
  std::set<std::string> names;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    EntryName entry;
    std::string name;
    if (!ReadEntry(zip, entry) || !WantedName(entry, onlyUnder, name)) continue;
    needed += entry.info.uncompressed_size;
    if (name.back() != '/' && !names.insert(name).second) {
      unzClose(zip);
      return UnpackResult::kFailed;
    }
  }
  struct statvfs vfs {};
  if (statvfs(base.c_str(), &vfs) == 0) {
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t reserve = 16u << 20;
    if (needed > available || available - needed < reserve) {
      unzClose(zip);
      return UnpackResult::kNoRoom;
    }
  }

  UnpackResult result = UnpackResult::kDone;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    EntryName entry;
    std::string name;
    if (!ReadEntry(zip, entry) || !WantedName(entry, onlyUnder, name) || IsSymlinkEntry(entry.info)) continue;
    const std::string out = (base / name).string();
    if (name.back() == '/') {
      const fs::path dir = fs::path(out).parent_path();
      if (StaysInside(base, dir.parent_path())) fs::create_directories(dir, ec);
      continue;
    }
    if (!StaysInside(base, fs::path(out).parent_path())) continue;
    if (!ExtractEntry(zip, out, base, entry.info)) {
      result = UnpackResult::kFailed;
      break;
    }
  }
  unzClose(zip);
  return result;
}

}  // namespace archive

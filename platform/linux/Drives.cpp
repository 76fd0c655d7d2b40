// Removable drives from sysfs and mountinfo, sizes from statvfs, folder listing and
// file status for the walk of their books.
#include "platform/Drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

namespace platform {

namespace {

// The fields of a line are separated by single blanks; the kernel escapes blanks,
// tabs, line breaks and backslashes inside them.
std::vector<std::string_view> SplitFields(std::string_view line) {
  // The fields are views into the line, so its text must outlive them. Escapes stay undecoded
  // here: decoding first would turn an escaped blank inside a path into a separator.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

bool ParseUnsigned(std::string_view text, unsigned& out) {
  // Nine digits at most keep the value at or below 999999999, which fits a 32-bit unsigned without
  // an overflow check in the loop.
  if (text.empty() || text.size() > 9) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  out = value;
  return true;
}

// Takes both the sysfs form with its line break and the bare mountinfo field: "8:17\n" gives major
// 8, minor 17. On failure major may already be written, so the outputs count only when this
// returns true.
bool ParseDeviceNumber(std::string_view text, unsigned& major, unsigned& minor) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const size_t colon = text.find(':');
  return colon != std::string_view::npos && ParseUnsigned(text.substr(0, colon), major) &&
         ParseUnsigned(text.substr(colon + 1), minor);
}

// A small sysfs attribute, whole; nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short attribute hits the end of the file and sets the stream's fail state, so the byte
  // count, not the state, tells how much was read.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// A missing or empty attribute becomes the text "(NULL)". Only one line break is removed; blanks
// that pad the name stay, unlike in Trimmed.
std::string DescriptorText(const std::string& path) {
  auto text = ReadAttribute(path);
  if (!text) return "(NULL)";
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text->empty() ? "(NULL)" : *text;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The device's real place in sysfs passes through a USB host controller's bus
// ("…/usb2/2-1/…").
bool OnUsbBus(const std::string& blockEntry) {
  // Entries of the block folder are symbolic links, so the path has to be resolved before its
  // parts show the bus.
  std::error_code ec;
  const auto real = std::filesystem::canonical(blockEntry, ec);
  if (ec) return false;
  for (const auto& part : real) {
    const std::string name = part.string();
    // At least one digit must follow: "usb2" matches, while "usb" and "usbmisc" do not.
    if (name.size() > 3 && name.compare(0, 3, "usb") == 0 &&
        std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

// One block device of a drive. The numbers mean something only while hasNumber is true; without
// them a mount can still be matched by name.
struct BlockNode {
  std::string name;
  unsigned major = 0, minor = 0;
  bool hasNumber = false;
};

struct Drive {
  std::string vendor, product;
  std::vector<BlockNode> nodes;  // the disk and its partitions
};

// Builds the drives under the given sysfs root, mounted or not. Matching them to mounts is left to
// ListRemovableVolumes.
std::vector<Drive> FindDrives(const std::string& sys) {
  std::vector<Drive> drives;
  const std::string blockDir = sys + "/block";
  auto entries = ListFolder(blockDir);
  if (!entries) return drives;
  for (const auto& entry : *entries) {
    const std::string disk = blockDir + "/" + entry.name;
    // USB hard disks commonly report 0 here, so the flag alone would miss them and the bus is
    // checked as well.
    const bool removable = Trimmed(ReadAttribute(disk + "/removable").value_or("")) == "1";
    if (!removable && !OnUsbBus(disk)) continue;
    // Without a device folder there is no description to show.
    struct stat st {};
    if (::stat((disk + "/device").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // SCSI type 5: an optical drive, which the system counts apart from removable disks.
    if (Trimmed(ReadAttribute(disk + "/device/type").value_or("")) == "5") continue;
    Drive drive;
    drive.vendor = DescriptorText(disk + "/device/vendor");
    drive.product = DescriptorText(disk + "/device/model");
    auto addNode = [&](const std::string& name, const std::string& folder) {
      BlockNode node;
      node.name = name;
      if (auto dev = ReadAttribute(folder + "/dev")) node.hasNumber = ParseDeviceNumber(*dev, node.major, node.minor);
      drive.nodes.push_back(std::move(node));
    };
    // The disk itself comes first, because a drive without a partition table is mounted directly
    // from it.
    addNode(entry.name, disk);
    if (auto parts = ListFolder(disk)) {
      for (const auto& part : *parts) {
        if (part.kind != FolderEntry::Kind::kFolder || part.name.compare(0, entry.name.size(), entry.name) != 0)
          continue;
        const std::string folder = disk + "/" + part.name;
        // The "partition" attribute sets a real partition apart from other folders whose names
        // start with the disk's name.
        if (::stat((folder + "/partition").c_str(), &st) == 0) addNode(part.name, folder);
      }
    }
    drives.push_back(std::move(drive));
  }
  return drives;
}

void FillSpace(RemovableVolume& volume) {
  struct statvfs vfs {};
  // Needs mountPoint filled in beforehand. On failure the volume keeps its initial sizes and is
  // still listed.
  if (::statvfs(volume.mountPoint.c_str(), &vfs) != 0) return;
  // f_blocks and f_bfree count in f_frsize units. 2000000 blocks of 4096 bytes give 7812 MiB, the
  // fraction being cut off.
  const unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  volume.capacityMiB = static_cast<long>(static_cast<unsigned long long>(vfs.f_blocks) * unit / 1024 / 1024);
  volume.freeMiB = static_cast<long>(static_cast<unsigned long long>(vfs.f_bfree) * unit / 1024 / 1024);
}

}  // namespace

std::string DecodeMountEscapes(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 4 <= text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // Three octal digits reach 511, so a value that does not fit a byte is left as written. \040
      // gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      if (value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Lines that do not fit the layout are skipped singly, so one odd mount does not hide the others.
// The entries own their strings and do not depend on the text.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = SplitFields(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    if (fields.size() < 7) continue;
    // The number of optional fields varies, so the "-" has to be searched for from index 6. In "36
    // 35 8:17 / /media/a rw shared:1 - vfat /dev/sdb1 rw" it is at 7, the type at 8 and the source
    // at 9.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;  // no file system type and source after "-"
    MountEntry entry;
    if (!ParseDeviceNumber(fields[2], entry.major, entry.minor)) continue;
    entry.root = DecodeMountEscapes(fields[3]);
    entry.mountPoint = DecodeMountEscapes(fields[4]);
    if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') continue;
    entry.fsType = std::string(fields[dash + 1]);
    entry.source = DecodeMountEscapes(fields[dash + 2]);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<RemovableVolume> ListRemovableVolumes(const DriveRoots& roots) {
  std::vector<RemovableVolume> volumes;
  const auto drives = FindDrives(roots.sys);
  // Without drives the mount table need not be read.
  if (drives.empty()) return volumes;
  std::string text;
  {
    std::ifstream in(roots.mountinfo, std::ios::binary);
    if (!in) return volumes;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Names of nodes already reported. A partition mounted in several places appears once, with the
  // first mount in table order.
  std::set<std::string> taken;
  for (const auto& mount : ParseMountInfo(text)) {
    if (mount.root != "/") continue;  // a bind mount of a folder inside a volume
    for (const auto& drive : drives) {
      for (const auto& node : drive.nodes) {
        // The name comparison covers nodes without a readable number and file systems that mount
        // under a device number of their own.
        const bool same = (node.hasNumber && node.major == mount.major && node.minor == mount.minor) ||
                          mount.source == "/dev/" + node.name;
        // The insert must stay behind the test of same; otherwise nodes would be marked as taken
        // by mounts that are not theirs.
        if (!same || !taken.insert(node.name).second) continue;
        RemovableVolume volume;
        volume.device = node.name;
        volume.mountPoint = mount.mountPoint;
        while (volume.mountPoint.size() > 1 && volume.mountPoint.back() == '/') volume.mountPoint.pop_back();
        volume.vendor = drive.vendor;
        volume.product = drive.product;
        FillSpace(volume);
        volumes.push_back(std::move(volume));
      }
    }
  }
  std::sort(volumes.begin(), volumes.end(),
            [](const RemovableVolume& a, const RemovableVolume& b) { return a.mountPoint < b.mountPoint; });
  return volumes;
}

// Nothing means the folder could not be opened, while an empty list means it has no entries. The
// order is by byte value of the names.
std::optional<std::vector<FolderEntry>> ListFolder(const std::string& folder) {
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return std::nullopt;
  // From here the stream owns the descriptor, and closedir closes it. Only when fdopendir fails
  // must it be closed by hand. The fstatat calls below rely on it staying open during the loop.
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return std::nullopt;
  }
  std::vector<FolderEntry> out;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = std::string(name);
    unsigned char type = d->d_type;
    struct stat st {};
    // Some file systems do not report a type in the directory entry. The link itself is examined,
    // not its target, so that links still reach their own branch below.
    if (type == DT_UNKNOWN && ::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      entry.kind = FolderEntry::Kind::kFolder;
    } else if (type == DT_REG) {
      entry.kind = FolderEntry::Kind::kFile;
    } else if (type == DT_LNK && ::fstatat(dirFd, d->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      // A link counts as a file when its target is a regular file. A link to a folder is not
      // marked kFolder, so a walk that descends only into kFolder entries cannot circle through
      // links.
      entry.kind = FolderEntry::Kind::kFile;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

// Follows symbolic links, so size and time are those of the target.
std::optional<FileStamp> StatFile(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = sx.stx_size;
  // Not every file system records a birth time. The returned mask says whether it was filled in;
  // if not, the modification time stands in.
  stamp.created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return stamp;
}

}  // namespace platform

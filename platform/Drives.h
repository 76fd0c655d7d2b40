// Removable drives as the system shows them, and the little file access their walk
// needs.
//
// A drive is a block device under <sys>/block whose `removable` flag is 1 or whose
// device path in sysfs runs through a USB bus (USB disks often say 0), other than an
// optical drive. Each of its mounted file systems (the whole disk or a partition,
// matched in <mountinfo> by device number or by /dev name) is one volume; a device
// mounted more than once counts once, at its first mount of its own root.
//
// Threads: any; the calls share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the system is read: tests point these at a fake tree.
struct DriveRoots {
  std::string sys = "/sys";
  std::string mountinfo = "/proc/self/mountinfo";
};

// One line of /proc/self/mountinfo, with the octal escapes of its paths decoded.
struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root;        // the mounted folder of the file system ("/" for all of it)
  std::string mountPoint;  // where it shows
  std::string fsType;
  std::string source;  // "/dev/sdb1", or whatever the file system names
};

// Lines that do not have the kernel's shape are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// "\040" and the like back to their bytes; other backslashes stay.
std::string DecodeMountEscapes(std::string_view text);

struct RemovableVolume {
  std::string device;      // the block device's name ("sdb1")
  std::string mountPoint;  // no trailing '/' (except "/" itself)
  std::string vendor;      // sysfs texts as they stand, without the line break;
  std::string product;     // "(NULL)" when the device has none
  long capacityMiB = 0;    // 0 when the file system cannot be asked
  long freeMiB = 0;
};

// The mounted volumes of removable drives, ordered by mount point. Drives without a
// device description in sysfs are left out.
std::vector<RemovableVolume> ListRemovableVolumes(const DriveRoots& roots);

// One entry of a folder. Links to folders are kOther, so a walk that descends only
// into kFolder never loops; links to files are kFile.
struct FolderEntry {
  enum class Kind { kFile, kFolder, kOther };
  std::string name;
  Kind kind = Kind::kOther;
};

// The entries of `folder` without "." and "..", sorted by name (byte order), so that
// a walk meets them the same way every time. Nothing when the folder cannot be read.
std::optional<std::vector<FolderEntry>> ListFolder(const std::string& folder);

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t created =
      0;  // seconds since the epoch: birth time, or the modification time where the file system keeps none
};
// Follows links. Nothing when the file's status cannot be read.
std::optional<FileStamp> StatFile(const std::string& path);

}  // namespace platform

// Unpacking a zip archive into a folder, with the checks that keep a hostile archive
// from writing anywhere else.
//
// An entry is skipped (nothing written, the rest goes on) when its name is absolute,
// carries a drive letter or a ".." component, when it is a symbolic link, or when its
// path, with every link already on disk resolved, would leave the folder. Backslashes
// in names count as separators. Nothing at all is written when the sizes the archive
// claims do not fit on the disk with room to spare. A file that already exists at an
// entry's place is replaced; a link there is replaced rather than followed. Each file
// gets its entry's modification time. An archive that names one file twice is
// refused as a whole: which copy was meant cannot be told.
//
// Threads: any; calls share nothing.
#pragma once

#include <string>

namespace archive {

enum class UnpackResult {
  kDone,        // every safe entry written
  kCannotOpen,  // not a readable zip archive; nothing written
  kNoRoom,      // the claimed content would not fit; nothing written
  kFailed,      // the folder cannot be made, an entry cannot be read or written, or a name repeats
};

// Unpacks the archive at `archivePath` below `folder` (created when missing). With
// `onlyUnder` (a folder name ending in '/'), entries outside that folder of the
// archive are skipped and count for nothing, not even for the room needed.
UnpackResult UnpackToFolder(const std::string& archivePath, const std::string& folder,
                            const std::string& onlyUnder = {});

// True when `name` stays below a folder by its letters alone: relative, no drive
// letter, no ".." component. `name` comes back with '/' as its only separator.
bool IsPlainEntryName(std::string& name);

}  // namespace archive

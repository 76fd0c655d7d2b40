// Writing a zip archive of named entries (deflated), for bundles the program sends
// or stores, such as crash reports.
//
// The archive is written to "<path>.part" and renamed to `path` by Close, so a reader
// never sees half an archive and a failed or abandoned writer leaves no file behind.
// Entry names follow the unpacker's rule (archive::IsPlainEntryName): a name that
// would leave the folder it is unpacked into is refused.
//
// Threads: one writer is used by one thread at a time.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace archive {

// How one entry is written: the deflate level (-1 zlib's default, 0-9) and its time
// (local time of this instant; none: now).
struct EntryOptions {
  int level = -1;
  std::optional<std::time_t> modified;
};

class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter();  // an archive not closed is removed
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a new archive (an earlier unfinished one is abandoned). False when the
  // file cannot be created.
  [[nodiscard]] bool Open(const std::string& path);
  // Adds one file entry holding `bytes`, stamped with the current local time. False
  // when nothing is open, the name is refused, or the write fails; the archive can
  // still be closed with the entries added so far.
  [[nodiscard]] bool AddEntry(std::string_view name, std::string_view bytes, const EntryOptions& options = {});
  // Adds the file at `sourcePath` under `name`; false also when it cannot be read.
  [[nodiscard]] bool AddFile(std::string_view name, const std::string& sourcePath, const EntryOptions& options = {});
  // Finishes the archive and puts it in place. False (and no file) when it cannot be
  // completed.
  [[nodiscard]] bool Close();

 private:
  void Abandon();

  void* zip_ = nullptr;  // minizip's zipFile
  std::string path_;
};

}  // namespace archive

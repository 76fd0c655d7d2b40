// A sync file or a folder listing as a server might answer it: whatever the bytes,
// the readers must not fault, and a file that reads must write out and read back as
// the same records; merging it with an empty base must give a file that reads too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "sync/Merge.h"
#include "sync/SyncFile.h"
#include "sync/WebDav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> files;
  std::string error;
  (void)readingsync::ParseMultistatus(text, files, error);

  readingsync::BookFile file;
  if (!readingsync::ReadBookFile(text, "", file, error)) {
    if (error.empty()) abort();  // a refusal always says why
    return 0;
  }
  const std::string written = readingsync::WriteBookFile(file, true);
  readingsync::BookFile again;
  if (!readingsync::ReadBookFile(written, file.book, again, error)) abort();
  if (again.records.size() != file.records.size()) abort();
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    const auto& a = file.records[i];
    const auto& b = again.records[i];
    if (a.id != b.id || a.time != b.time || !a.SameState(b) || a.at != b.at || a.anchor != b.anchor ||
        a.layout != b.layout)
      abort();
  }

  readingsync::BookFile base;
  base.book = file.book;
  readingsync::LocalBook local;
  local.key = file.book;
  int n = 0;
  auto ids = [&n] { return "z" + std::to_string(++n); };
  auto merged = readingsync::Merge(base, readingsync::LocalRecords(base, local, 1, ids), &file, 2, ids);
  (void)readingsync::ChangesForLibrary(merged.merged, local);
  readingsync::BookFile out;
  if (!readingsync::ReadBookFile(readingsync::WriteBookFile(merged.merged, true), "", out, error)) abort();
  return 0;
}

#include "archive/ZipReader.h"

#include <unzip.h>

#include <vector>

#include "archive/Unpack.h"

namespace archive {

ZipReader::~ZipReader() {
  if (zip_) unzClose(static_cast<unzFile>(zip_));
}

ZipReader::OpenResult ZipReader::Open(const std::string& path, std::size_t maxEntries) {
  if (zip_) unzClose(static_cast<unzFile>(zip_));
  entries_.clear();
  refused_ = 0;
  zip_ = unzOpen64(path.c_str());
  if (!zip_) return OpenResult::kCannotOpen;
  unzFile zip = static_cast<unzFile>(zip_);
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return OpenResult::kCannotOpen;
  if (global.number_entry > maxEntries) return OpenResult::kTooManyEntries;
  std::size_t seen = 0;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    // The count in the header may lie; the walk counts for itself.
    if (++seen > maxEntries) return OpenResult::kTooManyEntries;
    unz_file_info64 info{};
    std::vector<char> name(4096);
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
            UNZ_OK ||
        info.size_filename >= name.size()) {
      ++refused_;
      continue;
    }
    std::string entryName(name.data(), info.size_filename);
    if (!IsPlainEntryName(entryName) || entryName.empty()) {
      ++refused_;
      continue;
    }
    unz64_file_pos pos{};
    if (unzGetFilePos64(zip, &pos) != UNZ_OK) {
      ++refused_;
      continue;
    }
    Entry entry;
    entry.size = info.uncompressed_size;
    entry.position = pos.pos_in_zip_directory;
    entry.number = pos.num_of_file;
    entries_.emplace(std::move(entryName), entry);  // a repeated name keeps its first entry
  }
  return OpenResult::kOpen;
}

ZipReader::ReadResult ZipReader::Read(const std::string& name, std::uint64_t maxBytes, std::string& out) {
  out.clear();
  const auto found = entries_.find(name);
  if (!zip_ || found == entries_.end()) return ReadResult::kMissing;
  if (found->second.size > maxBytes) return ReadResult::kTooLarge;
  unzFile zip = static_cast<unzFile>(zip_);
  unz64_file_pos pos{found->second.position, found->second.number};
  if (unzGoToFilePos64(zip, &pos) != UNZ_OK || unzOpenCurrentFile(zip) != UNZ_OK) return ReadResult::kBroken;
  out.reserve(static_cast<std::size_t>(found->second.size));
  char buffer[16384];
  ReadResult result = ReadResult::kRead;
  for (;;) {
    const int n = unzReadCurrentFile(zip, buffer, sizeof buffer);
    if (n < 0) {
      result = ReadResult::kBroken;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      result = ReadResult::kTooLarge;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // A bad checksum shows only when the entry is closed.
  if (unzCloseCurrentFile(zip) != UNZ_OK && result == ReadResult::kRead) result = ReadResult::kBroken;
  if (result != ReadResult::kRead) out.clear();
  return result;
}

}  // namespace archive

// Reading entries of a zip archive into memory, for containers whose parts are read
// rather than unpacked (EPUB books).
//
// Only entries whose names stay below the archive's root by their letters
// (IsPlainEntryName) can be found; other names are counted in `refused`. An archive
// with more than `maxEntries` entries is not opened. An entry is read only when both
// the size it claims and the bytes it really inflates to stay within the caller's cap,
// so neither a lying header nor a small archive that inflates to gigabytes gets in.
//
// Threads: one reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace archive {

class ZipReader {
 public:
  enum class OpenResult { kOpen, kCannotOpen, kTooManyEntries };
  struct Entry {
    std::uint64_t size = 0;  // as the archive claims it
    std::uint64_t position = 0;
    std::uint64_t number = 0;
  };

  ZipReader() = default;
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  [[nodiscard]] OpenResult Open(const std::string& path, std::size_t maxEntries);

  // Names as normalised by IsPlainEntryName (folders end with '/').
  const std::map<std::string, Entry>& Entries() const { return entries_; }
  std::size_t Refused() const { return refused_; }
  bool Has(const std::string& name) const { return entries_.count(name) != 0; }

  enum class ReadResult { kRead, kMissing, kTooLarge, kBroken };
  // The whole entry `name` into `out`, at most `maxBytes` of it.
  ReadResult Read(const std::string& name, std::uint64_t maxBytes, std::string& out);

 private:
  void* zip_ = nullptr;  // minizip's unzFile
  std::map<std::string, Entry> entries_;
  std::size_t refused_ = 0;
};

}  // namespace archive

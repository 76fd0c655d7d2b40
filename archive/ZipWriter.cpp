#include "archive/ZipWriter.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "archive/Unpack.h"

namespace archive {
namespace {

constexpr std::size_t kWritePiece = 1u << 20;

zip_fileinfo Stamped(std::optional<std::time_t> when) {
  zip_fileinfo info{};
  const std::time_t now = when.value_or(std::time(nullptr));
  std::tm local{};
  if (localtime_r(&now, &local)) {
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  }
  return info;
}

}  // namespace

ZipWriter::~ZipWriter() { Abandon(); }

void ZipWriter::Abandon() {
  if (!zip_) return;
  zipClose(static_cast<zipFile>(zip_), nullptr);
  zip_ = nullptr;
  std::remove((path_ + ".part").c_str());
}

bool ZipWriter::Open(const std::string& path) {
  Abandon();
  path_ = path;
  zip_ = zipOpen64((path + ".part").c_str(), APPEND_STATUS_CREATE);
  return zip_ != nullptr;
}

bool ZipWriter::AddEntry(std::string_view name, std::string_view bytes, const EntryOptions& options) {
  if (!zip_) return false;
  std::string entry(name);
  if (!IsPlainEntryName(entry) || entry.back() == '/') return false;
  auto* zip = static_cast<zipFile>(zip_);
  const zip_fileinfo info = Stamped(options.modified);
  const int level = options.level >= 0 && options.level <= 9 ? options.level : Z_DEFAULT_COMPRESSION;
  // Zip64 headers only where an entry needs them, so small archives stay readable by
  // every unpacker.
  const int zip64 = bytes.size() >= 0xFFFFFFFFu ? 1 : 0;
  if (zipOpenNewFileInZip64(zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level, zip64) !=
      ZIP_OK) {
    return false;
  }
  bool ok = true;
  while (ok && !bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), kWritePiece);
    ok = zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(piece)) == ZIP_OK;
    bytes.remove_prefix(piece);
  }
  return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

bool ZipWriter::AddFile(std::string_view name, const std::string& sourcePath, const EntryOptions& options) {
  std::FILE* in = std::fopen(sourcePath.c_str(), "rb");
  if (!in) return false;
  std::string bytes;
  char piece[65536];
  std::size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) bytes.append(piece, n);
  const bool read = std::ferror(in) == 0;
  std::fclose(in);
  return read && AddEntry(name, bytes, options);
}

bool ZipWriter::Close() {
  if (!zip_) return false;
  const std::string part = path_ + ".part";
  const bool ok = zipClose(static_cast<zipFile>(zip_), nullptr) == ZIP_OK;
  zip_ = nullptr;
  if (ok && std::rename(part.c_str(), path_.c_str()) == 0) return true;
  std::remove(part.c_str());
  return false;
}

}  // namespace archive

#include "download/StoreHandOff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unzip.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/Messages.h"
#include "app/Settings.h"
#include "download/BookFiles.h"
#include "library/LibraryDb.h"
#include "library/LibraryViews.h"

namespace download {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProfileValueMax = 511;
constexpr std::size_t kCopyPiece = 8192;

std::u16string Utf16(std::string_view utf8) { return bridge::Utf8ToUtf16(utf8).value_or(std::u16string()); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string TrimBlanks(std::string_view text) {
  const char* blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// One value of a profile file as the system's profile reader gives it: sections and
// keys without regard to case, the first match wins, blanks and one pair of
// surrounding quotes removed, cut to the caller's 512-byte buffer.
bool ReadProfileString(const std::string& path, std::string_view section, std::string_view key, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    const std::string text = TrimBlanks(line);
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      const auto close = text.find(']');
      inSection = close != std::string::npos && EqualsNoCase(TrimBlanks(text.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos || !EqualsNoCase(TrimBlanks(text.substr(0, eq)), key)) continue;
    std::string value = TrimBlanks(text.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.size() > kProfileValueMax) value.resize(kProfileValueMax);
    out = value;
    return true;
  }
  return false;
}

// An entry name that stays below the folder by its letters alone: relative, no drive
// letter, no ".." component. Backslashes count as separators (archives made on
// Windows use them); `name` comes back with '/' only.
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

int ReadDownloadBase(const std::string& cfgPath, std::string& baseOut, std::string& suffixOut) {
  std::string base;
  if (!ReadProfileString(cfgPath, "down", "baseurl", base) || base.empty()) return -1;
  baseOut = base;
  std::string type;
  if (ReadProfileString(cfgPath, "down", "type", type)) suffixOut += type;
  return 0;
}

int UnpackBook(const std::string& archivePath, const std::string& folder) {
  unzFile zip = unzOpen64(archivePath.c_str());
  if (!zip) zip = unzOpen64((archivePath + ".zip").c_str());
  if (!zip) return -1;

  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path base = fs::weakly_canonical(fs::path(folder), ec);
  if (ec) {
    unzClose(zip);
    return -1;
  }

  // Everything the archive says it holds must fit on the disk, with room to spare,
  // before anything is written. The reader never inflates an entry beyond its stated
  // size, so this bounds what the unpacking can write.
  std::uint64_t needed = 0;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    EntryName entry;
    if (ReadEntry(zip, entry)) needed += entry.info.uncompressed_size;
  }
  struct statvfs vfs {};
  if (statvfs(base.c_str(), &vfs) == 0) {
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t reserve = 16u << 20;
    if (needed > available || available - needed < reserve) {
      unzClose(zip);
      return -1;
    }
  }

  int result = 0;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    EntryName entry;
    if (!ReadEntry(zip, entry)) continue;
    std::string name = entry.name;
    if (!IsPlainEntryName(name) || IsSymlinkEntry(entry.info)) continue;
    const std::string out = (base / name).string();
    if (name.back() == '/') {
      const fs::path dir = fs::path(out).parent_path();
      if (StaysInside(base, dir.parent_path())) fs::create_directories(dir, ec);
      continue;
    }
    if (!StaysInside(base, fs::path(out).parent_path())) continue;
    if (!ExtractEntry(zip, out, base, entry.info)) {
      result = -1;
      break;
    }
  }
  unzClose(zip);
  return result;
}

// ---- store commands ----

int StoreHandOff::HandleStoreCommand(std::string_view text) {
  // The sender's bytes are a C text: they end at the first NUL.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return 0;
  auto doc = bridge::ParseArgumentDocument(text, "cmd");
  if (!doc || !doc->HasRoot()) return -1;
  const auto type = doc->FindAttr("type");
  if (!type) return -1;
  const Arguments args{*doc};
  const std::string_view name(*type);
  if (EqualsNoCase(name, "addbook")) return AddBook(args);
  if (EqualsNoCase(name, "checkbook")) return CheckBook(args);
  if (EqualsNoCase(name, "openshidu")) {
    const auto id = args("id");
    const auto url = args("url");
    if (!id || !url) return -1;
    return host_.OpenTrialReading(*id, *url) == 0 ? 0 : -1;
  }
  if (EqualsNoCase(name, "opensearchwnd")) {
    const auto k = args("k");
    const auto v = args("v");
    const auto bid = args("bid");
    const auto host = args("host");
    const auto key = args("key");
    if (!k || !v || !bid || !host) return -1;
    return host_.OpenSearchWindow(*k, *v, *bid, *host, key.value_or("")) == 0 ? 0 : -1;
  }
  if (EqualsNoCase(name, "getclientversion")) return 2;
  if (EqualsNoCase(name, "userinfo")) return UserInfo(args);
  return -1;
}

void StoreHandOff::Tip(const char* payload) { host_.Deliver(u"tipResult", payload, true); }

int StoreHandOff::AddBook(const Arguments& args) {
  const auto id = args("id");
  const auto name = args("name");
  const auto author = args("author");
  const auto publisher = args("publisher");
  if (!id || !name || !author || !publisher) return -1;
  if (!IsSafeBookId(*id)) return -1;
  const auto borrowText = args("isborrow");
  const int borrow = borrowText ? static_cast<int>(bridge::DecimalToLong(*borrowText)) : 0;

  std::error_code ec;
  fs::create_directories(host_.Settings().bookpath, ec);

  std::string address;
  if (const auto url = args("url")) {
    address = *url;
  } else {
    std::string base;
    std::string suffix;
    if (ReadDownloadBase(host_.ProgramDirectory() + "conf/activex.cfg", base, suffix) != 0) return -2;
    address = base + *id + suffix;
  }
  if (address.empty()) return -1;
  if (list_.HasDownload(*id)) return 0;
  Tip("<tipResult type=\"1\" status=\"0\"/>");
  return list_.AddDownload(*id, address, *name, *author, *publisher, borrow);
}

int StoreHandOff::CheckBook(const Arguments& args) {
  const auto idText = args("id");
  if (!idText) return -1;
  const auto number = static_cast<std::int32_t>(static_cast<std::int64_t>(bridge::DecimalToLong(*idText)));
  LibraryDb* db = host_.Library();
  BookRecord record;
  if (db && db->GetBookByResId(static_cast<std::uint32_t>(number), &record) == 0) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(record.path), ec) ? 1 : 0;
  }
  return list_.HasDownload(std::to_string(number)) ? 2 : 0;
}

int StoreHandOff::UserInfo(const Arguments& args) {
  const auto login = args("login");
  const auto acc = args("acc");
  if (!login || !acc) return -1;
  host_.Log("from activex:set userinfo:" + *acc + "\n");
  StoreUserInfo info;
  info.login = *login;
  info.acc = *acc;
  info.pwd = args("pwd").value_or("");
  info.nick = args("nick").value_or("");
  host_.OnStoreUserInfo(info);
  return 0;
}

// ---- completion ----

void StoreHandOff::OnDownloadFinished(const DownloadDonePayload& done) {
  list_.FinishDownload(done.id);
  const std::string bookpath = host_.Settings().bookpath;
  const std::string& archive = done.archivePath;
  const std::string bookFile = bookpath + done.id + "/" + done.id + ".lxb";

  // An archive that unpacks without the book file it announces is as broken as one
  // that does not unpack.
  std::error_code ec;
  const bool unpacked =
      IsSafeBookId(done.id) && UnpackBook(archive, bookpath) == 0 && fs::is_regular_file(fs::path(bookFile), ec);
  if (!unpacked) {
    host_.Log("解压zip文件 " + archive + " 失败，请重新下载\n");
    host_.ReportError(u"下载图书 " + Utf16(bridge::AnsiToUtf8(archive)) + u" 失败，请重新下载", kUnpackFailed);
  } else {
    host_.Log("解压文件成功:" + archive + "\n");
    BookRecord record;
    record.discard = 0;
    record.isborrow = static_cast<std::uint8_t>(done.borrow & 0xFF);
    const auto id = static_cast<std::uint32_t>(bridge::DecimalToLong(done.id));
    if (BookFileVersion(bookFile) == kPagedBookVersion) {
      record.path = bridge::AnsiToUtf8(bookFile);
      record.resid = id;
      BookDescription info;
      if (ReadBookDescription(bookpath + done.id + "/", info) == 0) {
        record.name = info.bookname;
        record.author = info.author;
        record.publisher = info.publish;
        record.size = static_cast<std::uint32_t>(info.bytes);
        record.curpage = static_cast<std::uint32_t>(info.chapter);
        record.totalpages = static_cast<std::uint32_t>(info.pagenum);
      }
    } else {
      BookFileMetadata meta;
      if (ReadBookFileMetadata(bookFile, meta) == 0 && meta.resourceId != 0) {
        const std::string r = std::to_string(static_cast<std::uint32_t>(meta.resourceId));
        record.resid = static_cast<std::uint32_t>(meta.resourceId);
        record.path = bridge::AnsiToUtf8(bookpath + r + "/" + r + ".lxb");
        record.name = meta.title;
        record.author = meta.author;
        record.publisher = meta.publisher;
        record.size = static_cast<std::uint32_t>(meta.size);
        record.totalpages = static_cast<std::uint32_t>(meta.pageCount);
      } else {
        // Without readable metadata the book is still the file just unpacked.
        record.resid = id;
        record.path = bridge::AnsiToUtf8(bookFile);
      }
      record.curpage = 0;
    }
    if (LibraryDb* db = host_.Library()) {
      if (db->GetBookByResId(record.resid, nullptr) == 0) {
        host_.Log("更新数据库中本书信息\n");
        (void)db->UpdateBookByResId(record.resid, record);
      } else {
        host_.Log("数据库中插入本书信息\n");
        const int rc = db->AddBook(record);
        if (rc != 0) host_.ReportError(u"数据库中插入本书信息", rc);
      }
    }
    if (LibraryViews* views = host_.Views()) views->RefreshView(0);
    Tip("<tipResult type=\"0\" status=\"0\"/>");
    if (list_.CountDownloads() == 0) Tip("<tipResult type=\"1\" status=\"1\"/>");
    host_.ReloadStorePage();
  }
  std::remove(archive.c_str());
}

void StoreHandOff::OnDownloadFailed(int code, const std::string& id) {
  if (code == kTransferNotFound) {
    auto task = list_.GetDownload(id);
    const std::string name = task ? task->name : std::string();
    host_.ReportError(u"<<" + Utf16(name) + u">> 下载失败，该文件不存在，请稍后重试", kTransferNotFound);
    list_.FinishDownload(id);
  } else {
    list_.SetDownloadStatus(id, kFailed);
  }
}

bool StoreHandOff::OnMessage(platform::Message& msg) {
  switch (msg.id) {
    case app::MSG_DOWNLOAD_DONE: {
      auto payload = std::move(msg.payload);
      if (auto* done = dynamic_cast<DownloadDonePayload*>(payload.get())) OnDownloadFinished(*done);
      return true;
    }
    case app::MSG_DOWNLOAD_PROGRESS: {
      auto payload = std::move(msg.payload);
      if (auto* progress = dynamic_cast<DownloadProgressPayload*>(payload.get())) list_.OnProgress(*progress);
      return true;
    }
    case app::MSG_DOWNLOAD_FAILED: {
      auto payload = std::move(msg.payload);
      if (auto* failed = dynamic_cast<DownloadIdPayload*>(payload.get())) {
        OnDownloadFailed(static_cast<int>(msg.wparam), failed->id);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace download

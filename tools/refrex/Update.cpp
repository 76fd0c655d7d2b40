/*
 * Brings an installation up to a newer signed version in two stages that may run at different
 * times. The fetch stage downloads a manifest, checks its Ed25519 signature and version, resumes
 * or starts the archive download, unpacks it and renames the checked result to the staging folder
 * "files". The move stage locks the updater's folder, settles whatever an earlier run left,
 * verifies the staged files again and renames them into the installation. Two marker files carry
 * the state between runs: "journal" means a move began, "committed" means it finished. Recovery
 * rolls back when it finds the first alone and merely tidies up when it finds the second. The
 * remaining functions make keys, sign manifests and build updates in the same format that the
 * parser accepts.
 */
#include "tools/refrex/Update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "archive/Unpack.h"
#include "archive/ZipWriter.h"

namespace refrex {
namespace {

namespace fs = std::filesystem;

// Compared with the whole first line of a manifest, so changing a character here makes manifests
// written with the old text unreadable.
constexpr std::string_view kMagic = "lexora-update 1";
// First line of the journal. A journal left behind by a program with a different text here counts
// as damaged in RecoverLocked.
constexpr std::string_view kJournalMagic = "lexora-move 1";

// The root must end in a slash, since the parts are simply joined: "/opt/x/" gives
// "/opt/x/Refrex.file/". The same holds wherever a relative path is appended to the root.
std::string Folder(const std::string& root) { return root + "Refrex.file/"; }

// Upper-case digits are refused because hashes are later compared as text with the output of
// Sha256Hex and Sha256OfFile, which is lower case.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Accepts up to 12 decimal digits, so the largest value is 999999999999 and cannot overflow 64
// bits. A sign, a space or trailing text such as "12a" gives nullopt, because the conversion must
// reach the end of the input.
std::optional<std::uint64_t> ParseSize(std::string_view s) {
  std::uint64_t value = 0;
  if (s.empty() || s.size() > 12) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits at every single space and keeps empty words, so a doubled or trailing space changes the
// word count and the manifest line is refused. The views point into the caller's text and live no
// longer than it does.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  // The comparison includes the end position so that a trailing space yields a last empty word: "a
  // " gives "a" and "". An empty line gives one empty word, which is why callers may read words[0]
  // without a check.
  while (at <= line.size()) {
    size_t space = line.find(' ', at);
    if (space == std::string_view::npos) space = line.size();
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

// A path the update may write: plain, no control characters, not the updater's own
// folder.
bool IsInstallablePath(std::string& path) {
  // A line break inside a path would split its journal entry in two, since the journal holds one
  // path per line.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  if (!archive::IsPlainEntryName(path) || path.empty() || path.back() == '/') return false;
  // The journal, the backups and the staged files live in this folder, so an update that wrote
  // there could overwrite the state its own move depends on. A sibling such as "Refrex.filename"
  // is still allowed.
  return path.rfind("Refrex.file/", 0) != 0 && path != "Refrex.file";
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. A 64-byte signature needs 4 * 22 + 1 = 89, and the resize below cuts
  // it to 88.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three. For a
  // signature, 88 characters decode to 66 bytes and the two '=' take it back to 64.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Returns null for unreadable PEM and also for a key of another type: signing and verifying here
// use Ed25519's one-shot calls without a digest and a fixed 64-byte signature.
Pkey ReadKey(const std::string& pem, bool isPrivate) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

// Returns nullopt both when the file cannot be opened and when it is longer than `max`; a file of
// exactly `max` bytes is accepted. The limit is tested after each block, so an oversized file is
// not read to its end.
std::optional<std::string> ReadFile(const std::string& path, std::size_t max = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  // The last block usually sets the stream's fail bit and still delivers bytes, so gcount must be
  // tested too. With 70000 bytes, the first read gives 65536 and the second fails with 4464 that
  // must be kept.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > max) return std::nullopt;
  }
  return text;
}

// Written through a synced temporary file and renamed, then the folder synced, so the
// file is either absent or whole after a crash.
bool WriteDurably(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts no bytes counts as a failure, otherwise the loop could spin without
    // progress.
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename does, or a crash could leave the final name on
  // an empty or partial file. The sync is the left operand, so it also runs after a failed write,
  // and the failure is still kept.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  // The rename is an entry in the parent folder, so it takes a sync of that folder to make the new
  // name itself last.
  int dir = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Errors are dropped and a missing path is not an error, so callers may use it for leftovers that
// may or may not be there.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Looks at the name itself and does not follow a link, so a dangling link counts as existing. That
// suits the renames here, which replace the link and not its target.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Regular files below `folder` as relative paths; false when anything else is there
// (a link, a device), which no update of ours holds.
bool ListFiles(const std::string& folder, std::vector<std::string>& out) {
  std::error_code ec;
  // An error ends the loop and is reported by the final return, so `out` may be half filled when
  // the result is false. Empty folders leave no trace in the list.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return false;
    out.push_back(fs::relative(it->path(), folder, ec).generic_string());
  }
  return !ec;
}

// Checks that each file present is listed with the same hash and size. With `allListed` the
// reverse must hold too: if the manifest lists a, b and c and only a and b are present, the result
// is true without the flag and false with it. `folder` must end in a slash.
bool MatchesManifest(const Manifest& manifest, const std::string& folder, bool allListed, std::string* message) {
  std::vector<std::string> present;
  if (!ListFiles(folder, present)) {
    *message = "the update holds something other than plain files";
    return false;
  }
  std::set<std::string> seen;
  for (const std::string& path : present) {
    const ManifestFile* file = manifest.Find(path);
    if (!file) {
      *message = "the update holds a file the manifest does not list: " + path;
      return false;
    }
    auto hash = Sha256OfFile(folder + path);
    std::error_code ec;
    // When the size cannot be read, file_size returns the largest integer, which no manifest size
    // of at most 12 digits can equal, so the file is refused.
    if (!hash || *hash != file->sha256 || fs::file_size(folder + path, ec) != file->size) {
      *message = "the hash of " + path + " differs from the manifest";
      return false;
    }
    seen.insert(path);
  }
  // Comparing counts is enough: `seen` holds nothing but listed paths, and ParseManifest refuses a
  // path listed twice, so equal counts mean equal sets.
  if (allListed && seen.size() != manifest.files.size()) {
    *message = "the archive lacks files the manifest lists";
    return false;
  }
  return true;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

void InitCurlOnce() {
  // The initialiser of a function-local static runs a single time even when several threads arrive
  // together, which global initialisation of libcurl needs.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool IsHttpUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// Fetches a short text into memory with a time limit in seconds. Redirects are not followed, as is
// libcurl's default, so an answer of 301 ends as an error with "status 301". `message` must not be
// null.
std::optional<std::string> FetchSmall(const std::string& url, long timeout, std::string* message) {
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  struct Sink {
    std::string body;
    bool tooLong = false;
  } sink;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt is variadic, so
  // no conversion would happen by itself and the closure object would be passed instead.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        // Checked before appending, so the body in memory stays within the limit whatever length
        // the server announces. Returning 0 makes libcurl stop with a write error, and `tooLong`
        // lets the message name the real cause.
        if (s->body.size() + n > kMaxManifestBytes) {
          s->tooLong = true;
          return 0;
        }
        s->body.append(data, n);
        return n;
      });
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    *message = sink.tooLong ? "the manifest is too long"
                            : "cannot fetch " + url + ": " +
                                  (rc != CURLE_OK ? curl_easy_strerror(rc) : "status " + std::to_string(status));
    return std::nullopt;
  }
  return sink.body;
}

// Appends the archive's missing bytes to `part`, resuming from what is there.
bool FetchResumable(const std::string& url, const std::string& part, std::uint64_t expected, long timeout,
                    std::string* message) {
  InitCurlOnce();
  std::error_code ec;
  // The size of the partial file is the only record of progress. With 400 of 1000 bytes present,
  // the request asks for the rest from offset 400 and leaves room for 600.
  std::uint64_t have = fs::exists(part, ec) ? fs::file_size(part, ec) : 0;
  if (ec) have = 0;
  // A file longer than the signed size cannot be a beginning of the archive, so it is dropped and
  // the download starts over.
  if (have > expected) {
    fs::remove(part, ec);
    have = 0;
  }
  // Nothing is requested for a complete file. Its contents are not examined here; the caller
  // compares the hash.
  if (have == expected) return true;
  // The second attempt is for a server that ignores the range. By then `have` is 0, so the restart
  // branch cannot be taken again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::FILE* out = std::fopen(part.c_str(), have > 0 ? "ab" : "wb");
    if (!curl || !out) {
      if (out) std::fclose(out);
      *message = "cannot write " + part;
      return false;
    }
    struct Sink {
      std::FILE* out;
      std::uint64_t room;
      long status = 0;
      CURL* curl;
    } sink{out, expected - have, 0, curl.get()};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout);
    // Turns answers of 400 and above into errors, so that the text of an error page is not written
    // into the archive.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    if (have > 0) curl_easy_setopt(curl.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(have));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
          auto* s = static_cast<Sink*>(user);
          // The status is known once body bytes arrive, and it is read at the first block to
          // decide whether these bytes may be written.
          if (s->status == 0) curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->status);
          // A server that ignores the range sends the whole file: start again.
          if (s->status != 206 && s->status != 200) return 0;
          // More bytes than the manifest promises stop the transfer, so the file on disk cannot
          // grow past the expected size.
          if (n > s->room) return 0;
          if (std::fwrite(data, 1, n, s->out) != n) return 0;
          s->room -= n;
          return n;
        });
    CURLcode rc = curl_easy_perform(curl.get());
    long status = sink.status;
    if (status == 0) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    bool flushed = std::fclose(out) == 0;
    // Must come before the test of `rc`: a whole file sent in place of the tail usually overruns
    // the room left, so libcurl reports a write error although a fresh start can still succeed.
    if (have > 0 && status == 200) {
      // The whole file came instead of the rest: what was appended is not the tail.
      fs::remove(part, ec);
      have = 0;
      continue;
    }
    // The partial file stays on disk after a failure, and the next run continues from its length.
    if (rc != CURLE_OK || !flushed) {
      *message = "cannot fetch " + url + ": " + curl_easy_strerror(rc);
      return false;
    }
    // A transfer that ended without an error may still have been short, so the size on disk
    // decides.
    return fs::file_size(part, ec) == expected;
  }
  *message = "cannot fetch " + url;
  return false;
}

// Puts the archive beside the manifest: "a/b/manifest?x=1/2" and "u.zip" give "a/b/u.zip". The
// query is cut off first because a slash inside it would otherwise be taken for the last one of
// the path.
std::string ArchiveUrl(const std::string& manifestUrl, const std::string& name) {
  std::string base = manifestUrl.substr(0, manifestUrl.find_first_of("?#"));
  return base.substr(0, base.rfind('/') + 1) + name;
}

// An error in making the folders is not looked at, because the rename then fails by itself. An
// existing `to` is replaced in one step, which requires both paths to be on the same file system.
bool RenamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// A copy with the source's permission bits, synced before it is renamed into place,
// so `to` is absent or whole.
bool CopyWhole(const std::string& from, const std::string& to) {
  struct stat st {};
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::fstat(in, &st) != 0) {
    if (in >= 0) ::close(in);
    return false;
  }
  const std::string part = to + ".part";
  // The mode given to open is reduced by the umask, so fchmod sets the exact bits later. Owner and
  // times are not carried over.
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  bool ok = out >= 0;
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a success; a negative count is a read error, and the partial
    // copy is then removed.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A write may take fewer bytes than offered, so the rest of the block is offered again from
    // where it stopped.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  ::close(in);
  if (out >= 0) {
    ok = ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0 && ok;
    ::close(out);
  }
  if (!ok || std::rename(part.c_str(), to.c_str()) != 0) {
    std::remove(part.c_str());
    return false;
  }
  return true;
}

// Puts a second name `to` on the file at `from` (a hard link; a copy where the file
// system or its link protection refuses one). `from` is never touched.
bool KeepCopy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  // link() refuses an existing name, so a leftover from an earlier run has to go first.
  std::remove(to.c_str());
  // A hard link shares the file itself, so when another file is renamed over `from`, the old
  // contents stay reachable through `to`.
  return ::link(from.c_str(), to.c_str()) == 0 || CopyWhole(from, to);
}

// The same file, or two files of the same bytes.
bool SameContent(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Two names of one file need no reading. This is the usual state between making a backup link
  // and renaming the new file into place.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  std::ifstream ia(a, std::ios::binary);
  std::ifstream ib(b, std::ios::binary);
  char ba[65536];
  char bb[65536];
  while (ia && ib) {
    ia.read(ba, sizeof ba);
    ib.read(bb, sizeof bb);
    if (ia.gcount() != ib.gcount() || std::memcmp(ba, bb, static_cast<size_t>(ia.gcount())) != 0) return false;
  }
  // Both streams must have stopped at their end. A read error also leaves the loop, and then the
  // files do not count as equal.
  return ia.eof() && ib.eof();
}

// The updater's folder locked against another run (flock on the folder itself, so it
// works where no file can be made and survives the journal being renamed). Waits up
// to `wait` for a run that holds it; `held()` is false when it gave up or when there
// is no folder, and so nothing to lock.
class FolderLock {
 public:
  FolderLock(const std::string& folder, std::chrono::milliseconds wait) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + wait;
    // flock has no time limit of its own, so the lock is tried without blocking every 20
    // milliseconds until the time is up. Errors other than a held lock or an interrupting signal
    // end the wait at once.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asks once more whichever way the loop ended. Repeating the request on a descriptor that
    // already holds the lock succeeds, so this one result covers both cases.
    held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~FolderLock() {
    // Closing the descriptor releases the lock. A process that dies releases it the same way, so
    // no stale lock stays behind.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and drop the lock while the other object
  // still counts on it.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }
  bool noFolder() const { return fd_ < 0; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

struct JournalEntry {
  // Whether the path held a file before the move. RollBack restores such a path from its backup
  // and clears the path of an entry that was new.
  bool existed = false;
  std::string path;
};

// Each line after the first is a flag, a space and a path, such as "1 bin/app" for a replaced file
// or "0 bin/new" for an added one. One bad line makes the whole journal unreadable, so a rollback
// does not run on part of a list.
std::optional<std::vector<JournalEntry>> ReadJournal(const std::string& path) {
  auto text = ReadFile(path, 64u << 20);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalMagic) return std::nullopt;
  std::vector<JournalEntry> entries;
  while (std::getline(in, line)) {
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ' ') return std::nullopt;
    JournalEntry entry{line[0] == '1', line.substr(2)};
    // The paths are joined to the root and then renamed or removed, so they pass the same test as
    // those of a manifest.
    if (!IsInstallablePath(entry.path)) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// "committed" goes last. While it exists, an interrupted clean-up is simply repeated; if the
// journal outlived it, the next run would take the finished move for a broken one and carry newly
// added files back to staging.
void CleanUpAfterMove(const std::string& root) {
  const std::string dir = Folder(root);
  RemoveAll(dir + "backup");
  RemoveAll(dir + "files");
  std::remove((dir + "manifest").c_str());
  std::remove((dir + "journal").c_str());
  std::remove((dir + "committed").c_str());
}

// Puts the old files back and the new ones into the staging folder again. Every
// step leaves each path with its old or its new file, and a run cut short at any step
// is finished by the next: which file a path holds is read from the files themselves.
bool RollBack(const std::string& root, const std::vector<JournalEntry>& entries) {
  const std::string dir = Folder(root);
  bool ok = true;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string target = root + it->path;
    const std::string staged = dir + "files/" + it->path;
    const std::string backup = dir + "backup/" + it->path;
    if (it->existed) {
      // Without a backup the new file was never renamed over the old one.
      if (!Exists(backup)) continue;
      if (!Exists(target)) {
        ok = RenamePath(backup, target) && ok;
      } else if (SameContent(target, backup)) {
        // Not replaced yet (or replaced by the same bytes): the backup goes below.
      } else {
        // The new file is in place: staged again, then the old one renamed over it.
        const bool kept = Exists(staged) || KeepCopy(target, staged);
        // `ok` is the last operand so that the rename is still carried out after an earlier entry
        // failed: as many paths as possible are restored, and the failure is remembered.
        ok = kept && RenamePath(backup, target) && ok;
      }
    } else if (Exists(target)) {
      if (Exists(staged)) {
        ok = std::remove(target.c_str()) == 0 && ok;
      } else {
        ok = RenamePath(target, staged) && ok;
      }
    }
  }
  // After a failure both the backups and the journal stay, so that the next recovery can try
  // again. On success the backups go first: if the run stops in between, the journal's replaced
  // entries find no backup and are left alone.
  if (ok) {
    RemoveAll(dir + "backup");
    std::remove((dir + "journal").c_str());
  }
  return ok;
}

// Recover with the folder's lock held.
bool RecoverLocked(const std::string& root) {
  const std::string dir = Folder(root);
  // Tested before the journal, because both files exist from the commit until the clean-up ends,
  // and the journal alone would mean a rollback.
  if (Exists(dir + "committed")) {
    CleanUpAfterMove(root);
    return true;
  }
  // The journal is on disk before the first rename, so without one no installed file was changed
  // and a leftover backup folder can go.
  if (!Exists(dir + "journal")) {
    RemoveAll(dir + "backup");
    std::remove((dir + "journal.tmp").c_str());
    return true;
  }
  auto entries = ReadJournal(dir + "journal");
  if (!entries) {
    // It is written whole before the first move, so an unreadable one was damaged
    // later: with replaced files waiting in backup/ nothing may be guessed.
    std::error_code ec;
    // Returning false leaves everything as it is. With no backups present no replaced file is
    // waiting to be restored, so the damaged journal can be dropped.
    if (fs::exists(dir + "backup", ec) && !fs::is_empty(dir + "backup", ec)) return false;
    std::remove((dir + "journal").c_str());
    return true;
  }
  return RollBack(root, *entries);
}

}  // namespace

// Returns a pointer into `files`, valid while the manifest lives and its list is unchanged, or
// null for an unlisted path. The list is searched from the start on each call.
const ManifestFile* Manifest::Find(std::string_view path) const {
  for (const auto& file : files)
    if (file.path == path) return &file;
  return nullptr;
}

// Checks the form and splits the text, but does not check the signature; VerifyManifest does. The
// signed part is everything before the signature line, including the line break that precedes it.
// A line of unknown form, a second version or archive line and a missing signature all fail. The
// three output pointers may be null.
std::optional<Manifest> ParseManifest(std::string_view text, std::string* signedPart, std::string* signature,
                                      std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (text.size() > kMaxManifestBytes) {
    *error = "the manifest is too long";
    return std::nullopt;
  }
  Manifest manifest;
  std::set<std::string> paths;
  bool haveVersion = false;
  bool haveArchive = false;
  size_t at = 0;
  int lineNumber = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    ++lineNumber;
    // Captures the line number by reference, so the message names the line being read when the
    // failure happens.
    auto fail = [&](const std::string& why) {
      *error = "manifest line " + std::to_string(lineNumber) + ": " + why;
      return std::nullopt;
    };
    if (lineNumber == 1) {
      if (line != kMagic) return fail("not an update manifest");
    } else if (line.rfind("signature ", 0) == 0) {
      // One line break may follow the signature and nothing else, since text after it would not be
      // covered by the signature.
      if (end + 1 < text.size()) return fail("the signature is not the last line");
      auto decoded = Base64Decode(line.substr(10));
      if (!decoded) return fail("the signature is not base64");
      if (!haveVersion || !haveArchive) return fail("version or archive missing");
      if (signedPart) signedPart->assign(text.substr(0, at));
      if (signature) *signature = std::move(*decoded);
      return manifest;
    } else {
      auto words = Words(line);
      if (words[0] == "version" && words.size() == 2 && !haveVersion) {
        // Comparing with "0" serves as a syntax test: the result is empty when the word is not a
        // dotted number, and the order itself is not used.
        if (!CompareVersions(words[1], "0")) return fail("bad version");
        manifest.version = words[1];
        haveVersion = true;
      } else if (words[0] == "archive" && words.size() == 4 && !haveArchive) {
        auto size = ParseSize(words[2]);
        std::string name(words[1]);
        // The name becomes the last part of the download address and a file name in the download
        // folder, so separators, address characters and a leading dot are refused.
        if (name.empty() || name.find_first_of("/\\?#%") != std::string::npos || name[0] == '.')
          return fail("bad archive name");
        if (!size || *size > kMaxArchiveBytes || !IsHex64(words[3])) return fail("bad archive size or hash");
        manifest.archive = name;
        manifest.archiveSize = *size;
        manifest.archiveSha256 = words[3];
        haveArchive = true;
      } else if (words[0] == "file" && words.size() == 4) {
        std::string path(words[1]);
        auto size = ParseSize(words[2]);
        if (!IsInstallablePath(path)) return fail("bad file path");
        if (!size || !IsHex64(words[3])) return fail("bad file size or hash");
        // Unique paths are what the count comparison in MatchesManifest relies on.
        if (!paths.insert(path).second) return fail("file listed twice");
        manifest.files.push_back({path, *size, std::string(words[3])});
      } else {
        return fail("unknown line");
      }
    }
    at = end + 1;
  }
  *error = "the manifest is not signed";
  return std::nullopt;
}

// The manifest is parsed first merely to find the signed bytes and the signature; its values reach
// the caller after the signature has matched.
std::optional<Manifest> VerifyManifest(std::string_view text, const std::string& publicKeyPem, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::string signedPart;
  std::string signature;
  auto manifest = ParseManifest(text, &signedPart, &signature, error);
  if (!manifest) return std::nullopt;
  Pkey key = ReadKey(publicKeyPem, false);
  if (!key) {
    *error = "no usable public key for updates";
    return std::nullopt;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 hashes the message itself, which is also why the whole text
  // goes in with a single call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    *error = "the manifest's signature does not match";
    return std::nullopt;
  }
  return manifest;
}

// Appends the signature line to `body`, which must end in a line break: otherwise the signature
// would run on from the last line and the parser would not find it. Returns an empty string on
// failure.
std::string SignManifest(const std::string& body, const std::string& privateKeyPem) {
  Pkey key = ReadKey(privateKeyPem, true);
  if (!key) return {};
  unsigned char sig[64];
  size_t length = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return body + "signature " + Base64Encode(std::string_view(reinterpret_cast<char*>(sig), length)) + "\n";
}

// Returns the private key first and the public key second, both as PEM. The private key is written
// without encryption, and a failure gives two empty strings.
std::pair<std::string, std::string> GenerateKeyPair() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!raw) return {};
  Pkey key(raw);
  auto toText = [](BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n > 0 ? n : 0));
    BIO_free(bio);
    return text;
  };
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  if (!priv || !pub || PEM_write_bio_PrivateKey(priv, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub, key.get()) != 1) {
    BIO_free(priv);
    BIO_free(pub);
    return {};
  }
  return {toText(priv), toText(pub)};
}

// Writes the archive and a signed manifest into one folder, the layout ArchiveUrl expects. Paths
// and the archive name must hold no spaces, because the parser splits its lines at each one.
bool MakeUpdate(const std::string& privateKeyPem, const std::string& version,
                const std::vector<std::pair<std::string, std::string>>& files, const std::string& outDir,
                const std::string& archiveName) {
  std::error_code ec;
  fs::create_directories(outDir, ec);
  const std::string archivePath = outDir + "/" + archiveName;
  archive::ZipWriter zip;
  if (!zip.Open(archivePath)) return false;
  for (const auto& [path, bytes] : files)
    if (!zip.AddEntry(path, bytes)) return false;
  if (!zip.Close()) return false;
  // Read back after closing, so the size and hash in the manifest describe the finished file on
  // disk.
  auto archive = ReadFile(archivePath);
  if (!archive) return false;
  std::string body = std::string(kMagic) + "\nversion " + version + "\n";
  body += "archive " + archiveName + " " + std::to_string(archive->size()) + " " + Sha256Hex(*archive) + "\n";
  for (const auto& [path, bytes] : files)
    body += "file " + path + " " + std::to_string(bytes.size()) + " " + Sha256Hex(bytes) + "\n";
  std::string signedText = SignManifest(body, privateKeyPem);
  if (signedText.empty()) return false;
  std::ofstream out(outDir + "/manifest", std::ios::binary | std::ios::trunc);
  out << signedText;
  // Flushing before the test brings out write errors that buffering would hide until the stream is
  // destroyed.
  return static_cast<bool>(out.flush());
}

// Each byte gives two lower-case digits, high half first: 0xAF becomes "af". The 32 bytes of the
// digest make the 64 characters that IsHex64 requires.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::optional<std::string> Sha256OfFile(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buffer[65536];
  size_t n;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) ok = EVP_DigestUpdate(ctx, buffer, n) == 1;
  // fread returns 0 at the end of the file and also on an error. Without this test a half-read
  // file would yield the hash of its beginning.
  ok = ok && !std::ferror(in);
  std::fclose(in);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Returns -1, 0 or 1, or nullopt when either side is not a dotted number. Pieces compare as
// numbers, so "1.10" is above "1.9", and missing pieces count as 0, so "1.2" equals "1.2.0".
std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<unsigned long>> {
    std::vector<unsigned long> out;
    if (v.empty() || v.size() > 64) return std::nullopt;
    size_t at = 0;
    while (at <= v.size()) {
      size_t dot = v.find('.', at);
      if (dot == std::string_view::npos) dot = v.size();
      unsigned long n = 0;
      auto piece = v.substr(at, dot - at);
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      // Refuses an empty piece, as in "1..2" or "1.", a piece too large for the type and trailing
      // text, as in "1.2-rc".
      if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
      out.push_back(n);
      at = dot + 1;
    }
    return out;
  };
  auto pa = parts(a);
  auto pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    unsigned long x = i < pa->size() ? (*pa)[i] : 0;
    unsigned long y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// A missing, overlong or malformed file counts as version "0", so a manifest with a higher number
// is then taken as newer. The move writes no version itself; an update that carries conf/version
// is what advances it.
std::string InstalledVersion(const std::string& root) {
  auto text = ReadFile(root + "conf/version", 256);
  if (!text) return "0";
  std::string line = text->substr(0, text->find_first_of("\r\n"));
  return CompareVersions(line, "0") ? line : "0";
}

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The last return serves a value outside the enumeration.
const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUpToDate:
      return "up-to-date";
    case Outcome::kStaged:
      return "staged";
    case Outcome::kAlreadyStaged:
      return "already-staged";
    case Outcome::kNothingToMove:
      return "nothing-to-move";
    case Outcome::kMoved:
      return "moved";
    case Outcome::kOffered:
      return "offered";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kFailed:
      return "failed";
  }
  return "failed";
}

std::string StagingFolder(const std::string& root) { return Folder(root) + "files/"; }

namespace {

// The signed manifest on offer and its text when it is newer than the installation;
// otherwise what the run comes to (`outcome`).
std::optional<std::pair<Manifest, std::string>> FetchNewerManifest(const FetchOptions& options, Outcome* outcome,
                                                                   std::string* message) {
  *outcome = Outcome::kFailed;
  // The outcome is set ahead of each step to what its failure would mean: failed until the text
  // has arrived, refused while it is verified. On success it holds no useful value, so callers
  // read it just when the result is empty.
  if (!IsHttpUrl(options.manifestUrl)) {
    *message = "no update address";
    return std::nullopt;
  }
  auto text = FetchSmall(options.manifestUrl, 30, message);
  if (!text) return std::nullopt;
  auto manifest = VerifyManifest(*text, options.publicKeyPem, message);
  *outcome = Outcome::kRefused;
  if (!manifest) return std::nullopt;
  const std::string installed = InstalledVersion(options.root);
  const int order = CompareVersions(manifest->version, installed).value_or(0);
  // An equal version is no error and gets no message. An older one stays refused, so a validly
  // signed but outdated manifest cannot take the installation back.
  if (order == 0) *outcome = Outcome::kUpToDate;
  if (order < 0) *message = "the offered version " + manifest->version + " is older than " + installed;
  if (order <= 0) return std::nullopt;
  return std::make_pair(std::move(*manifest), std::move(*text));
}

}  // namespace

// Fetches and verifies the manifest but writes nothing to disk. `version` is set when an update is
// on offer and otherwise left as it was.
Outcome CheckForUpdate(const FetchOptions& options, std::string* version, std::string* message) {
  std::string ignored;
  if (!message) message = &ignored;
  Outcome outcome;
  auto offer = FetchNewerManifest(options, &outcome, message);
  if (!offer) return outcome;
  if (version) *version = offer->first.version;
  *message = "version " + offer->first.version + " on offer";
  return Outcome::kOffered;
}

// Leaves installed files alone: its result is the folder "files" with the manifest beside it, for
// MoveStagedFiles to take up.
Outcome FetchAndStage(const FetchOptions& options, std::string* message) {
  std::string ignored;
  if (!message) message = &ignored;
  const std::string dir = Folder(options.root);
  std::error_code ec;
  // An update already waiting ends the call before any network access, so a still newer one is not
  // fetched until the staged one is moved or refused.
  if (fs::exists(dir + "files", ec) && !fs::is_empty(dir + "files", ec)) return Outcome::kAlreadyStaged;
  if (::access(options.root.c_str(), W_OK) != 0) {
    *message = "the installation cannot be written; its package manager updates it";
    return Outcome::kFailed;
  }
  Outcome outcome;
  auto offer = FetchNewerManifest(options, &outcome, message);
  if (!offer) return outcome;
  const Manifest* manifest = &offer->first;
  const std::string* text = &offer->second;

  fs::create_directories(dir + "download", ec);
  // The archive's name is part of the file name, so a partial download is resumed when the
  // manifest still names the same archive.
  const std::string part = dir + "download/" + manifest->archive + ".part";
  // A partial download of another archive is of no use any more.
  for (const auto& entry : fs::directory_iterator(dir + "download", ec))
    if (entry.path() != part) fs::remove_all(entry.path(), ec);
  if (!FetchResumable(ArchiveUrl(options.manifestUrl, manifest->archive), part, manifest->archiveSize,
                      options.timeoutSeconds, message))
    return Outcome::kFailed;
  // Used when the contents are wrong, so the download is deleted too. Resuming from it would give
  // the same bad file again.
  auto refuse = [&](const std::string& why) {
    *message = why;
    RemoveAll(dir + "download");
    RemoveAll(dir + "unpack");
    return Outcome::kRefused;
  };
  // An unreadable file yields an empty optional, which differs from the expected text and is
  // therefore refused as well.
  if (Sha256OfFile(part) != manifest->archiveSha256) return refuse("the archive's hash differs from the manifest");
  // Leftovers of an interrupted unpacking would otherwise be found as files the manifest does not
  // list.
  RemoveAll(dir + "unpack");
  if (archive::UnpackToFolder(part, dir + "unpack/") != archive::UnpackResult::kDone)
    return refuse("the archive cannot be unpacked");
  // The archive hash covers the packed file; this checks what unpacking made of it, file by file
  // and with none missing.
  if (!MatchesManifest(*manifest, dir + "unpack/", true, message)) return refuse(*message);
  // The manifest first: staged files are never there without it.
  if (!WriteDurably(dir + "manifest", *text)) {
    *message = "cannot write the manifest";
    return Outcome::kFailed;
  }
  // A folder cannot be renamed onto one that holds files. The test at the start has shown that
  // nothing is staged here, so at most an empty folder goes.
  RemoveAll(dir + "files");
  // One rename makes the whole update appear at once, so an interrupted run leaves no half-filled
  // staging folder.
  if (std::rename((dir + "unpack").c_str(), (dir + "files").c_str()) != 0) {
    *message = "cannot stage the update";
    return Outcome::kFailed;
  }
  RemoveAll(dir + "download");
  *message = "version " + manifest->version + " staged";
  return Outcome::kStaged;
}

// Runs under the folder's lock from recovery to clean-up. An error before the commit rolls the
// files back, and a crash is settled by the next call of this function or of Recover. The hook,
// when given, runs after each completed step.
Outcome MoveStagedFiles(const std::string& root, const std::string& publicKeyPem, std::string* message,
                        const MoveHook& hook) {
  std::string ignored;
  if (!message) message = &ignored;
  const std::string dir = Folder(root);
  FolderLock lock(dir, kLockWait);
  if (lock.noFolder()) return Outcome::kNothingToMove;
  if (!lock.held()) {
    *message = "another run of the updater holds " + dir;
    return Outcome::kFailed;
  }
  // An unfinished earlier move must be settled first, since a new journal would overwrite the
  // record needed to undo it.
  if (!RecoverLocked(root)) {
    *message = "an earlier move could not be put right";
    return Outcome::kFailed;
  }
  std::error_code ec;
  if (!fs::exists(dir + "files", ec) || fs::is_empty(dir + "files", ec)) {
    std::remove((dir + "manifest").c_str());
    return Outcome::kNothingToMove;
  }
  // Drops the staged files as well, because FetchAndStage would otherwise keep answering that an
  // update is already staged.
  auto refuse = [&](const std::string& why) {
    *message = why;
    RemoveAll(dir + "files");
    std::remove((dir + "manifest").c_str());
    return Outcome::kRefused;
  };
  auto text = ReadFile(dir + "manifest", kMaxManifestBytes);
  if (!text) return refuse("the staged update has no manifest");
  // Verified again because time may have passed since staging, and what lies on disk now is what
  // will be installed.
  auto manifest = VerifyManifest(*text, publicKeyPem, message);
  if (!manifest) return refuse(*message);
  const std::string installed = InstalledVersion(root);
  // The installation may have changed since the update was staged, so the version is compared
  // anew.
  if (CompareVersions(manifest->version, installed).value_or(0) <= 0)
    return refuse("the staged version " + manifest->version + " is not newer than " + installed);
  // Files the program already took out (a new updater) may be missing; what is there
  // must be exactly what was signed.
  if (!MatchesManifest(*manifest, dir + "files/", false, message)) return refuse(*message);

  std::vector<std::string> present;
  ListFiles(dir + "files/", present);
  std::vector<JournalEntry> entries;
  std::string journal = std::string(kJournalMagic) + "\n";
  for (const std::string& path : present) {
    // Recorded before anything changes; once files are moved, a replaced path and an added one
    // look alike.
    JournalEntry entry{Exists(root + path), path};
    journal += std::string(entry.existed ? "1 " : "0 ") + path + "\n";
    entries.push_back(std::move(entry));
  }
  // RollBack takes a backup as proof that its entry was reached, so an old one must not be lying
  // there when the move starts.
  RemoveAll(dir + "backup");
  if (!WriteDurably(dir + "journal", journal)) {
    *message = "cannot write the journal";
    return Outcome::kFailed;
  }
  int step = 0;
  // A replaced file counts two steps, backup and rename, an added file one, and the commit one.
  // One replaced and one added file therefore call the hook with 1 to 4.
  auto after = [&] {
    ++step;
    if (hook) hook(step);
  };
  // Each old file gets a second name in backup/ before the new one is renamed over
  // it, so the path holds the old or the new file at every instant.
  for (const JournalEntry& entry : entries) {
    const std::string target = root + entry.path;
    const std::string staged = dir + "files/" + entry.path;
    bool ok = true;
    if (entry.existed) {
      struct stat st {};
      // The new file takes over the old one's permission bits before it goes into place, so a
      // program stays executable. Added files keep the bits they have in staging.
      if (::stat(target.c_str(), &st) == 0) ::chmod(staged.c_str(), st.st_mode & 07777);
      ok = KeepCopy(target, dir + "backup/" + entry.path);
      if (ok) after();
    }
    // Skipped when the backup failed, since the old file would then have no other name to be
    // restored from.
    ok = ok && RenamePath(staged, target);
    if (!ok) {
      *message = "cannot move " + entry.path + " into place; the old files are back";
      // The full list may be passed although the loop stopped midway: replaced entries not yet
      // reached have no backup, and RollBack passes over them.
      RollBack(root, entries);
      return Outcome::kFailed;
    }
    after();
  }
  ::sync();
  // This is the commit point. A crash before it leads to a rollback, a crash after it to a
  // clean-up. The sync just before puts the renames on disk ahead of the marker, which would
  // otherwise vouch for moves that were lost.
  if (!WriteDurably(dir + "committed", manifest->version + "\n")) {
    RollBack(root, entries);
    *message = "cannot finish the move; the old files are back";
    return Outcome::kFailed;
  }
  after();
  CleanUpAfterMove(root);
  *message = "version " + manifest->version + " is in place";
  return Outcome::kMoved;
}

// Finishes or undoes a move that was cut short. False means that the lock was not obtained within
// `lockWait` or that the files could not be put right; the first case is also reported on stderr.
bool Recover(const std::string& root, std::chrono::milliseconds lockWait) {
  FolderLock lock(Folder(root), lockWait);
  if (lock.noFolder()) return true;  // never updated: nothing to put right
  if (!lock.held()) {
    std::fprintf(stderr, "Refrex: another run of the updater holds %s\n", Folder(root).c_str());
    return false;
  }
  return RecoverLocked(root);
}

}  // namespace refrex

/*
 * Keeps the library's SQLite database: books, categories, bookmarks, notes, drawn lines, text
 * anchors, the saved account and the reading habit. The methods share one connection, turn a
 * SQLite exception into a log line, and mostly report failure as -1; calls that change several
 * tables run through InTransaction. Such a call opens its own transaction, so it must not be made
 * between BeginBatch and EndBatch. Listing methods either append to the caller's vector or hand
 * over rows whose views last for one callback. The first part of the code also makes book
 * fingerprints and hashes lock passwords, and PurgeMissingBooks checks book paths on a few threads
 * before it deletes rows on the calling one.
 */
#include "library/LibraryDb.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "app/RunLog.h"
#include "bookfile/Formats.h"
#include "platform/Thread.h"

namespace library {

namespace {

// Hashed lock passwords: "$pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
constexpr std::string_view kHashMarker = "$pbkdf2-sha256$";
// Each stored hash carries its own count, so raising this affects new locks while passwords hashed
// earlier still verify.
constexpr int kHashIterations = 100000;
// Written as 32 hex digits; verification takes the salt's length from the stored text, not from
// here.
constexpr size_t kSaltBytes = 16;
// Written as 64 hex digits. LockPasswordMatches derives as many bytes as the stored hash holds, up
// to 64, so a change here leaves older rows readable.
constexpr size_t kHashBytes = 32;
// A tampered row must not make a verification run for minutes.
constexpr long kMaxIterations = 10'000'000;

// High half first and in lower case: the byte 0xA5 becomes "a5". Fingerprints are matched as text
// in SQL, so a change of letter case here would stop new ones from matching stored ones.
std::string ToHex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// Takes both letter cases. An odd length or a character that is no hex digit gives false, and
// `out` may then hold the bytes decoded so far; empty text succeeds with no bytes, so callers must
// test for that themselves.
bool FromHex(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

// Derives outLen bytes with HMAC-SHA256. OpenSSL answers 1 for success, and anything else becomes
// false, in which case `out` must not be used.
bool Pbkdf2(std::string_view password, const unsigned char* salt, size_t saltLen, int iterations, unsigned char* out,
            size_t outLen) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLen),
                           iterations, EVP_sha256(), static_cast<int>(outLen), out) == 1;
}

// Widens without a sign change, so an id above 2^31 is bound as the same positive number:
// 4294967295 stays 4294967295 instead of becoming -1.
std::int64_t I64(std::uint32_t v) { return static_cast<std::int64_t>(v); }

// What a statement was for, named in its failure's log line: the operation, and the row
// or the text it worked on when there is one.
struct Op {
  // The name and the text are borrowed, not copied, so they must outlive the call that logs them;
  // the callers pass literals and their own arguments.
  const char* name;
  // A negative id is left out of the log line; 0 is printed as a real id.
  std::int64_t id = -1;
  std::string_view text = {};
};

// Logs a failed statement, "library database: <operation> [<id>] [<text>]: <SQLite's
// error>"; -1, the operations' failure.
int Failed(const CppSQLite3Exception& e, const Op& op) {
  // With {"GetBook", 1000} the line reads "library database: GetBook 1000: " followed by the
  // error; an absent id or text leaves no stray space.
  const std::string id = op.id >= 0 ? " " + std::to_string(op.id) : std::string();
  const std::string text = op.text.empty() ? std::string() : " " + std::string(op.text);
  app::LogFormat("library database: %s%s%s: %s\n", op.name, id.c_str(), text.c_str(), e.errorMessage());
  return -1;
}

// Undoes an open transaction after a failure so the next operation starts clean.
void RollbackIfOpen(CppSQLite3DB& db) {
  // SQLite ends the transaction by itself after some errors, such as a full disk. A rollback would
  // then fail with an error of its own, hence the test first.
  if (!db.inTransaction()) return;
  try {
    db.execDML("rollback transaction;");
  } catch (const CppSQLite3Exception& e) {
    // A failed rollback is logged and goes no further, because this already runs inside the
    // callers' error handling.
    Failed(e, {"rollback"});
  }
}

// Runs fn inside "begin transaction;" ... "commit transaction;"; a failure rolls the
// transaction back so the connection stays usable. 0 or -1.
template <typename Fn>
int InTransaction(CppSQLite3DB& db, const Op& op, Fn&& fn) {
  // Call this with no transaction open. SQLite does not nest "begin": the statement would throw,
  // and the rollback in the handler would then undo the outer transaction's work. `fn` reports
  // failure by letting the SQLite exception out; anything it catches itself gets committed.
  try {
    db.execDML("begin transaction;");
    fn();
    db.execDML("commit transaction;");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    Failed(e, op);
    RollbackIfOpen(db);
    return -1;
  }
}

// The folder part of a path ("." for a bare name, "/" at the top).
std::string FolderOf(const std::string& path) {
  // "/a/b.lxb" gives "/a", "/a" gives "/", and "b.lxb" gives ".". The top must be handled apart,
  // since cutting at slash 0 would leave an empty string.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether a missing book was deleted or merely lies on a drive or share that is not
// mounted now. Deleted means: its folder is there, or its folder is gone from a folder
// that holds other entries and no mount point. An unmounted drive's folder is an empty
// mount point, or gone from a folder of mount points (/media/<user>); the book
// folders below it are then gone with it.
class MissingBookJudge {
 public:
  // Answers true only when the loss is certain, because the caller deletes the book's notes along
  // with its row. For /media/u/stick/X/1.lxb with the folder X gone too, the verdict rests on
  // /media/u/stick: if that is missing or empty, the book is kept.
  bool IsDeleted(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return false;
    // Only "no such file" says the file is gone; an unreadable or stale path may come back.
    if (!IsMissingError(errno)) return false;
    // The file is gone. When its folder can still be read as a directory, the file alone was
    // removed, which counts as deleted.
    const std::string folder = FolderOf(path);
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // errno now belongs to the folder's failed stat. A folder that is merely unreadable proves
    // nothing, and "/" and "." have no parent to judge by.
    if (!IsMissingError(errno) || folder == "/" || folder == ".") return false;
    return IsShelf(FolderOf(folder));
  }

 private:
  // ENOTDIR counts as missing as well: a component of the path is now something other than a
  // folder, so the file cannot be there.
  static bool IsMissingError(int error) { return error == ENOENT || error == ENOTDIR; }

  bool IsShelf(const std::string& folder) {
    // The false is a placeholder put in with the key; `added` tells that this folder is new to the
    // map and must be looked at once. Many books share a parent folder, so later ones are answered
    // from the map.
    auto [it, added] = shelves_.try_emplace(folder, false);
    if (added) it->second = HoldsEntriesButNoMountPoint(folder);
    return it->second;
  }

  static bool HoldsEntriesButNoMountPoint(const std::string& folder) {
    struct stat st {};
    // A folder that cannot be read counts as no shelf, which keeps the books below it.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool any = false;
    bool mountPoint = false;
    while (dirent* e = ::readdir(dir)) {
      // These two entries are in every directory, so counting them would make an empty mount point
      // look filled.
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      any = true;
      struct stat entry {};
      // Avoids a double slash at the top: "/" and "x" give "/x".
      const std::string child = (folder == "/" ? "" : folder) + "/" + e->d_name;
      // A mounted file system has another device number than the folder holding it. lstat keeps a
      // symbolic link to another drive from being taken for a mount point.
      if (::lstat(child.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) && entry.st_dev != st.st_dev) {
        mountPoint = true;
        // One mount point settles the answer, so the rest of the folder need not be read; closedir
        // still runs after the loop.
        break;
      }
    }
    ::closedir(dir);
    return any && !mountPoint;
  }

  std::map<std::string, bool> shelves_;  // one look per folder and purge
};

}  // namespace

// Null and text without a leading number give 0. The value is parsed as 64 bits and cut to 32, so
// "-5" becomes 4294967291, which a cast to int32 turns back into -5; the readers of note positions
// rely on that.
std::uint32_t ColumnToU32(const char* text) {
  if (!text) return 0;
  return static_cast<std::uint32_t>(std::strtoll(text, nullptr, 10));
}

// Local time as 14 digits, year first, so comparing two stamps as text compares them by date and
// time.
std::string LibraryTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return std::string(text, n);
}

// The MD5 of the size's first digit and up to three samples of the file, folded to 8 bytes and
// given as 16 hex digits. Empty when the file cannot be opened or read in full, is not a regular
// file, or has size 0. The results are stored and compared later, so changing any step cuts
// existing rows off from their files.
std::string BookFingerprint(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Closes the descriptor on every way out, including the early returns below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The size is a 32-bit value in the fingerprint's definition; larger files wrap.
  const std::uint32_t size = static_cast<std::uint32_t>(st.st_size);
  // This also catches a file whose length is an exact multiple of 4 GiB, because its 32-bit size
  // is 0.
  if (size == 0) return {};

  // Only the leading decimal digit goes in: a size of 5000 adds "5".
  std::string buffer = std::to_string(size).substr(0, 1);
  // Adds `length` bytes from `offset` to the buffer. pread may return less than asked, so it loops
  // until the sample is whole; an error or an early end of file, as when the file shrinks
  // meanwhile, fails the whole fingerprint.
  auto append = [&](off_t offset, size_t length) {
    const size_t start = buffer.size();
    buffer.resize(start + length);
    size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(fd, buffer.data() + start + done, length - done, offset + static_cast<off_t>(done));
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  };
  bool ok;
  // Up to 3072 bytes the file is hashed whole; three samples of 1024 would cover at least as much.
  if (size <= 3072) {
    ok = append(0, size);
  } else {
    // Start, middle and end. For 5000 bytes the samples begin at 0, (5000 - 3072) / 2 = 964 and
    // 5000 - 1024 = 3976. A change outside the samples that keeps the size's first digit and the
    // sample positions goes unnoticed.
    ok = append(0, 1024) && append(static_cast<off_t>((size - 3072) / 2), 1024) &&
         append(static_cast<off_t>(size - 1024), 1024);
  }
  if (!ok) return {};

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(buffer.data(), buffer.size(), digest, &digestLen, EVP_md5(), nullptr) != 1 || digestLen != 16) {
    return {};
  }
  unsigned char folded[8];
  // Byte i is XORed with byte i + 8, which halves the 16-byte digest.
  for (int i = 0; i < 8; ++i) folded[i] = digest[i] ^ digest[i + 8];
  return ToHex(folded, sizeof folded);
}

// The random salt makes two books with the same password store different text, so a password can
// be checked only through LockPasswordMatches, not by comparing hashes. Empty when no random bytes
// or no hash could be made; LockBook then refuses to lock.
std::string HashLockPassword(std::string_view password) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, static_cast<int>(sizeof salt)) != 1) return {};
  unsigned char hash[kHashBytes];
  if (!Pbkdf2(password, salt, sizeof salt, kHashIterations, hash, sizeof hash)) return {};
  // The count, the salt and the hash follow the marker, each parted by "$". With the present
  // constants the text is 15 + 6 + 1 + 32 + 1 + 64 = 119 characters long.
  return std::string(kHashMarker) + std::to_string(kHashIterations) + "$" + ToHex(salt, sizeof salt) + "$" +
         ToHex(hash, sizeof hash);
}

// Malformed stored text counts as no match instead of raising an error, so a damaged row stays
// locked.
bool LockPasswordMatches(std::string_view stored, std::string_view password) {
  // A value without the marker is compared as it stands. substr clamps, so stored text shorter
  // than the marker also ends up here.
  if (stored.substr(0, kHashMarker.size()) != kHashMarker) return stored == password;
  std::string_view rest = stored.substr(kHashMarker.size());
  // What remains is "<iterations>$<salt>$<hash>". Both separators must be there before anything is
  // cut out.
  const size_t d1 = rest.find('$');
  if (d1 == std::string_view::npos) return false;
  const size_t d2 = rest.find('$', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  const std::string iterText(rest.substr(0, d1));
  char* end = nullptr;
  const long iterations = std::strtol(iterText.c_str(), &end, 10);
  // `end` must reach the end of the text, so "1000x" is refused. A number too large for long comes
  // back from strtol as its maximum, which the upper limit then refuses.
  if (iterText.empty() || *end != '\0' || iterations < 1 || iterations > kMaxIterations) return false;
  std::vector<unsigned char> salt, expected;
  if (!FromHex(rest.substr(d1 + 1, d2 - d1 - 1), salt) || !FromHex(rest.substr(d2 + 1), expected)) return false;
  // FromHex accepts empty text, so empty parts are refused here; an empty hash would otherwise
  // compare equal to anything. The 64-byte bound limits the work a stored row can ask for.
  if (salt.empty() || expected.empty() || expected.size() > 64) return false;
  // As many bytes are derived as the row stores, so hashes of another length than kHashBytes still
  // verify.
  std::vector<unsigned char> actual(expected.size());
  if (!Pbkdf2(password, salt.data(), salt.size(), static_cast<int>(iterations), actual.data(), actual.size())) {
    return false;
  }
  // Takes the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

// ---------------------------------------------------------------- LibraryDb

LibraryDb::LibraryDb(int busyTimeoutMs) { setBusyTimeout(busyTimeoutMs); }

// Counts rows changed since the connection was opened, so it is useful as a difference between two
// calls. 0 while no database is open.
long long LibraryDb::TotalChanges() const { return handle() ? sqlite3_total_changes64(handle()) : 0; }

int LibraryDb::Open(const std::string& file) {
  try {
    open(file);
    std::error_code ec;
    // Made absolute at once, so a later change of the working directory does not alter which file
    // the stored path names. When that fails, the path is kept as given.
    filePath_ = std::filesystem::absolute(file, ec).string();
    if (ec) filePath_ = file;
    // Only proves the file is a database; a database without the table still opens.
    (void)tableExists("book");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    // Drops the connection, so a failed Open does not leave a handle to a file that is no usable
    // database.
    close();
    return Failed(e, {"Open", -1, file});
  }
}

namespace {

// A book's row and its bookmarks, notes and lines: a later book gets the same id
// when this one had the highest, and must not inherit them.
constexpr const char* kBookRowsSql[] = {
    "delete from book where id = ?;",
    "delete from label where bookid = ?;",
    "delete from remark where bookid = ?;",
    "delete from bookline where bookid = ?;",
};

}  // namespace

// The most threads a purge uses, the calling one included.
constexpr size_t kPurgeThreads = 4;

// Creates the index when the library holds more than `minBooks` books; at exactly that number
// nothing happens. It may be called repeatedly, and a failure is logged and changes no results,
// since the index affects speed alone.
void LibraryDb::IndexBookIds(std::uint32_t minBooks) {
  try {
    CppSQLite3Statement large = compileStatement("select count(*) > ? from book;");
    large.bind(1, I64(minBooks));
    // The comparison is done in SQL and comes back as the text "1" or "0".
    if (std::string_view(large.execQuery().fieldView(0)) != "1") return;
    execDML("create index if not exists book_by_id on book(id);");
  } catch (const CppSQLite3Exception& e) {
    Failed(e, {"IndexBookIds"});
  }
}

// Works in three stages: read every path, judge the files, delete the rows. No transaction is open
// during the slow file checks, and one failed deletion does not stop the others.
void LibraryDb::PurgeMissingBooks() {
  // One read of all paths, then the deletions in one transaction: the same rows go
  // as with a row-by-row sweep, without a query per book.
  std::vector<std::uint32_t> ids;
  // Runs parallel to `ids`: index i means the same book in both, and later in `gone`.
  std::vector<std::string> paths;
  try {
    CppSQLite3Query q = execQuery("select id, path from book;");
    for (; !q.eof(); q.nextRow()) {
      ids.push_back(ColumnToU32(q.fieldValue(0)));
      paths.emplace_back(q.fieldView(1));
    }
  } catch (const CppSQLite3Exception& e) {
    // An incomplete read ends the purge before any file is judged, so nothing is deleted.
    Failed(e, {"PurgeMissingBooks"});
    return;
  }
  // The checks are independent file-system look-ups, the bulk of a large library's
  // purge: they are shared among a few threads, each with its own judge.
  std::vector<char> gone(paths.size(), 0);
  // Each thread writes its own range of `gone`. The elements are char because vector<bool> packs
  // several into one byte, and neighbouring ranges would then race.
  auto judge = [&](size_t from, size_t to) {
    MissingBookJudge j;
    for (size_t i = from; i < to; ++i) gone[i] = j.IsDeleted(paths[i]) ? 1 : 0;
  };
  constexpr size_t kPerThread = 8192;
  // Below 16384 books the whole check runs on the calling thread; 20000 books give 20000 / 8192 =
  // 2 parts, and from 32768 on it is the full four.
  const size_t parts = std::clamp<size_t>(paths.size() / kPerThread, 1, kPurgeThreads);
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < parts; ++k) {
    // Each part starts where the one before ends, so every path is judged once whatever the
    // remainder. With 20000 paths in 2 parts the helper takes 10000 to 19999.
    const size_t from = paths.size() * k / parts;
    const size_t to = paths.size() * (k + 1) / parts;
    try {
      // `judge` is captured by reference and reaches `paths` and `gone` in turn, so all helpers
      // must be joined before this function returns.
      helpers.push_back(platform::StartThread("lx-purge", [&judge, from, to] { judge(from, to); }));
    } catch (const std::system_error&) {
      // When the system gives no further thread, its share is judged right here; skipping it would
      // leave missing books unnoticed.
      judge(from, to);
    }
  }
  // The calling thread takes part 0, which the helper loop left out.
  judge(0, paths.size() / parts);
  // `gone` may be read only after this; the joins make the helpers' writes visible.
  for (auto& helper : helpers) helper.join();
  std::vector<std::uint32_t> missing;
  for (size_t i = 0; i < ids.size(); ++i)
    if (gone[i]) missing.push_back(ids[i]);
  // With nothing to remove, the database is not written to.
  if (missing.empty()) return;
  try {
    execDML("begin transaction;");
    for (const char* sql : kBookRowsSql) {
      // Each of the four statements is compiled once and bound again for each missing book.
      CppSQLite3Statement del = compileStatement(sql);
      for (std::uint32_t id : missing) {
        try {
          del.bind(1, I64(id));
          (void)del.execDML();
        } catch (const CppSQLite3Exception& e) {
          // A failing delete is skipped; the sweep goes on.
          Failed(e, {"PurgeMissingBooks", I64(id)});
        }
      }
    }
    execDML("commit transaction;");
  } catch (const CppSQLite3Exception& e) {
    // Reached when beginning, compiling or committing fails; the whole sweep is then undone and
    // the next call can try it again.
    Failed(e, {"PurgeMissingBooks"});
    RollbackIfOpen(*this);
  }
}

// One above the highest id, or `first` in an empty table: with `first` 1000 an empty library gives
// 1000, and one whose highest id is 1004 gives 1005. It reserves nothing, so the insert must
// follow before another id is asked for. Errors are thrown to the caller.
std::uint32_t LibraryDb::NextId(const char* countSql, const char* maxSql, std::uint32_t first) {
  // Asked separately because max() over an empty table still returns a row, holding null; that
  // would read as 0 and start the ids at 1.
  if (execScalar(countSql) == 0) return first;
  CppSQLite3Query q = execQuery(maxSql);
  return ColumnToU32(q.eof() ? nullptr : q.fieldValue(0)) + 1;
}

// Sets record.id and record.type itself, the type from the path, overwriting what the caller put
// there. The id is set before the insert, so after -1 it names no stored row. Nothing here looks
// for the same book already present; the callers do that first.
int LibraryDb::AddBook(BookRecord& record) {
  try {
    record.id = NextId("select count() from book;", "select max(id) from book;", 1000);
    record.type = bookfile::LibraryType(record.path);
    // The insert names no columns, so the 18 values must follow the table's own column order, and
    // a column added to the table breaks it.
    CppSQLite3Statement stmt =
        compileStatement("insert into book values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    stmt.bind(1, I64(record.id));
    stmt.bind(2, record.path);
    stmt.bind(3, record.name);
    stmt.bind(4, record.author);
    stmt.bind(5, record.publisher);
    stmt.bind(6, I64(record.size));
    stmt.bind(7, I64(record.curpage));
    stmt.bind(8, I64(record.totalpages));
    stmt.bind(9, LibraryTimeStamp());
    stmt.bind(10, std::string_view());
    stmt.bind(11, record.type);
    stmt.bind(12, std::int64_t{0});
    stmt.bind(13, std::int64_t{record.discard});
    stmt.bind(14, std::int64_t{0});
    stmt.bind(15, std::int64_t{record.isborrow});
    // The four letters as text, not a SQL null; UnlockBook writes the same text when it clears a
    // password.
    stmt.bind(16, std::string_view("NULL"));
    stmt.bind(17, I64(record.resid));
    stmt.bind(18, record.md5sum);
    (void)stmt.execDML();
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"AddBook", -1, record.path});
  }
}

// Replaces a book's file data in place. The row's id, category, lock, type and fingerprint are not
// in the update and stay, so its notes and bookmarks still belong to it, while the reading
// position is overwritten from the record. Returns the number of rows changed: 0 means no book has
// this resource id.
int LibraryDb::UpdateBookByResId(std::uint32_t resid, const BookRecord& record) {
  try {
    CppSQLite3Statement stmt = compileStatement(
        "update book set path = ?, name = ?, author = ?, publisher = ?, size = ?, curpage = ?, totalpages = ?, "
        "downtime = ?, discard = ? where resid = ?;");
    stmt.bind(1, record.path);
    stmt.bind(2, record.name);
    stmt.bind(3, record.author);
    stmt.bind(4, record.publisher);
    stmt.bind(5, I64(record.size));
    stmt.bind(6, I64(record.curpage));
    stmt.bind(7, I64(record.totalpages));
    stmt.bind(8, LibraryTimeStamp());
    stmt.bind(9, std::int64_t{record.discard});
    stmt.bind(10, I64(resid));
    return stmt.execDML();
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"UpdateBookByResId", I64(resid)});
  }
}

// The counterpart for books known by fingerprint, which also rewrites the resource id. `md5sum`
// must not be empty, or the update hits every row with an empty fingerprint. Returns the rows
// changed, 0 for none.
int LibraryDb::UpdateBookByFingerprint(const std::string& md5sum, const BookRecord& record) {
  try {
    CppSQLite3Statement stmt = compileStatement(
        "update book set name = ?, author = ?, publisher = ?, size = ?, curpage = ?, totalpages = ?, downtime = ?, "
        "discard = ?, resid = ?, path = ? where md5sum = ?;");
    stmt.bind(1, record.name);
    stmt.bind(2, record.author);
    stmt.bind(3, record.publisher);
    stmt.bind(4, I64(record.size));
    stmt.bind(5, I64(record.curpage));
    stmt.bind(6, I64(record.totalpages));
    stmt.bind(7, LibraryTimeStamp());
    stmt.bind(8, std::int64_t{record.discard});
    stmt.bind(9, I64(record.resid));
    stmt.bind(10, record.path);
    stmt.bind(11, md5sum);
    return stmt.execDML();
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"UpdateBookByFingerprint", -1, md5sum});
  }
}

namespace {

// Copies the column out, so the result stays good after the query moves on or closes.
std::string Text(const CppSQLite3Query& q, const char* column) {
  return std::string(q.fieldView(q.fieldIndex(column)));
}
std::uint32_t Number(const CppSQLite3Query& q, const char* column) { return ColumnToU32(q.fieldValue(column)); }

}  // namespace

// -1 stands both for an unknown id and for a failed read; only the second is logged. The record's
// md5sum and discard are not filled in: GetBookFingerprint and GetBookState give those.
int LibraryDb::GetBook(std::uint32_t id, BookRecord* recordOut) {
  try {
    CppSQLite3Statement stmt = compileStatement("select * from book where id = ?;");
    stmt.bind(1, I64(id));
    CppSQLite3Query q = stmt.execQuery();
    if (q.eof()) return -1;
    // With a null `recordOut` the call merely tests whether the book exists.
    if (recordOut) {
      recordOut->id = id;
      recordOut->path = Text(q, "path");
      recordOut->name = Text(q, "name");
      recordOut->author = Text(q, "author");
      recordOut->publisher = Text(q, "publisher");
      recordOut->type = Text(q, "type");
      recordOut->size = Number(q, "size");
      recordOut->curpage = Number(q, "curpage");
      recordOut->totalpages = Number(q, "totalpages");
      recordOut->resid = Number(q, "resid");
      recordOut->isborrow = static_cast<std::uint8_t>(Number(q, "isborrow"));
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"GetBook", I64(id)});
  }
}

// Fills fewer fields than GetBook: type, resid and isborrow keep what the caller had in them. When
// several rows share the resource id, the first one SQLite returns is taken.
int LibraryDb::GetBookByResId(std::uint32_t resid, BookRecord* recordOut) {
  try {
    CppSQLite3Statement stmt = compileStatement("select * from book where resid = ?;");
    stmt.bind(1, I64(resid));
    CppSQLite3Query q = stmt.execQuery();
    if (q.eof()) return -1;
    if (recordOut) {
      recordOut->id = Number(q, "id");
      recordOut->path = Text(q, "path");
      recordOut->name = Text(q, "name");
      recordOut->author = Text(q, "author");
      recordOut->publisher = Text(q, "publisher");
      recordOut->size = Number(q, "size");
      recordOut->curpage = Number(q, "curpage");
      recordOut->totalpages = Number(q, "totalpages");
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"GetBookByResId", I64(resid)});
  }
}

// `idOut` is written only when a book was found. An empty fingerprint would match any book stored
// without one, so check for that before calling.
int LibraryDb::FindBookByFingerprint(const std::string& md5sum, std::uint32_t& idOut) {
  try {
    CppSQLite3Statement stmt = compileStatement("select id from book where md5sum = ?;");
    stmt.bind(1, md5sum);
    CppSQLite3Query q = stmt.execQuery();
    if (q.eof()) return -1;
    idOut = ColumnToU32(q.fieldValue(0));
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"FindBookByFingerprint", -1, md5sum});
  }
}

// Groups the single-statement calls that follow into one commit. Methods built on InTransaction,
// such as SetDiscard, DeleteBook or ApplySyncChanges, cannot be used until EndBatch: their own
// "begin" fails and their rollback throws the batch away.
int LibraryDb::BeginBatch() {
  try {
    execDML("begin transaction;");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"BeginBatch"});
  }
}

// On a failed commit everything written since BeginBatch is rolled back, although the single calls
// had reported success; the caller must treat the whole batch as lost.
int LibraryDb::EndBatch() {
  try {
    execDML("commit transaction;");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    Failed(e, {"EndBatch"});
    RollbackIfOpen(*this);
    return -1;
  }
}

// 0 with an empty string means the book is there but has no fingerprint; -1 means no such book or
// a failed read.
int LibraryDb::GetBookFingerprint(std::uint32_t id, std::string& md5sumOut) {
  try {
    CppSQLite3Statement stmt = compileStatement("select md5sum from book where id = ?;");
    stmt.bind(1, I64(id));
    CppSQLite3Query q = stmt.execQuery();
    if (q.eof()) return -1;
    md5sumOut.assign(q.fieldView(0));
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"GetBookFingerprint", I64(id)});
  }
}

// Returns 0 in every case. An unknown book and a failed read both look like a book in category 0
// that is not discarded, so this cannot serve as a test for existence.
int LibraryDb::GetBookState(std::uint32_t id, std::uint8_t& discardOut, std::uint32_t& categoryOut) {
  discardOut = 0;
  categoryOut = 0;
  try {
    CppSQLite3Statement stmt = compileStatement("select discard, category from book where id = ?;");
    stmt.bind(1, I64(id));
    CppSQLite3Query q = stmt.execQuery();
    if (!q.eof()) {
      discardOut = static_cast<std::uint8_t>(ColumnToU32(q.fieldValue(0)));
      categoryOut = ColumnToU32(q.fieldValue(1));
    }
  } catch (const CppSQLite3Exception& e) {
    Failed(e, {"GetBookState", I64(id)});
  }
  return 0;
}

namespace {

// One statement whose values are all integers; changes or -1.
int ExecInts(CppSQLite3DB& db, const Op& op, const char* sql, std::initializer_list<std::int64_t> values) {
  try {
    CppSQLite3Statement stmt = db.compileStatement(sql);
    // SQLite numbers parameters from 1; the values must be listed in the order of the question
    // marks.
    int param = 1;
    for (std::int64_t v : values) stmt.bind(param++, v);
    return stmt.execDML();
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, op);
  }
}

}  // namespace

// Returns the rows changed, so 0 means no such book. That the category exists is not checked.
int LibraryDb::SetCategory(std::uint32_t id, std::uint32_t category) {
  return ExecInts(*this, {"SetCategory", I64(id)}, "update book set category = ? where id = ?;",
                  {I64(category), I64(id)});
}

int LibraryDb::SetTotalPages(std::uint32_t id, std::uint32_t pages) {
  return ExecInts(*this, {"SetTotalPages", I64(id)}, "update book set totalpages = ? where id = ?;",
                  {I64(pages), I64(id)});
}

int LibraryDb::SetCurPage(std::uint32_t id, std::uint32_t page) {
  return ExecInts(*this, {"SetCurPage", I64(id)}, "update book set curpage = ? where id = ?;", {I64(page), I64(id)});
}

// `pageOut` is left untouched when the book is missing or the read fails.
int LibraryDb::GetCurPage(std::uint32_t id, std::uint32_t& pageOut) {
  try {
    CppSQLite3Statement stmt = compileStatement("select curpage from book where id = ?;");
    stmt.bind(1, I64(id));
    CppSQLite3Query q = stmt.execQuery();
    if (q.eof()) return -1;
    pageOut = ColumnToU32(q.fieldValue(0));
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"GetCurPage", I64(id)});
  }
}

int LibraryDb::TouchReadTime(std::uint32_t id) {
  try {
    CppSQLite3Statement stmt = compileStatement("update book set readtime = ? where id = ?;");
    stmt.bind(1, LibraryTimeStamp());
    stmt.bind(2, I64(id));
    return stmt.execDML();
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"TouchReadTime", I64(id)});
  }
}

// Returns 0 once committed, even when no book has this id.
int LibraryDb::SetDiscard(std::uint32_t id, int flag) {
  return InTransaction(*this, {"SetDiscard", I64(id)}, [&] {
    CppSQLite3Statement stmt = compileStatement("update book set discard = ? where id = ?;");
    // Any positive flag is stored as 1 and the rest as 0, because the shelf and recycle lists ask
    // for exactly 0 and exactly 1.
    stmt.bind(1, std::int64_t{flag > 0 ? 1 : 0});
    stmt.bind(2, I64(id));
    (void)stmt.execDML();
  });
}

// The four deletions stand or fall together, so a failure cannot leave notes behind for a later
// book with the same id. Deleting an unknown id succeeds.
int LibraryDb::DeleteBook(std::uint32_t id) {
  return InTransaction(*this, {"DeleteBook", I64(id)}, [&] {
    for (const char* sql : kBookRowsSql) {
      CppSQLite3Statement stmt = compileStatement(sql);
      stmt.bind(1, I64(id));
      (void)stmt.execDML();
    }
  });
}

// 1 when the book was locked, 0 when it is unknown or already locked, -1 on failure.
int LibraryDb::LockBook(std::uint32_t id, std::string_view password) {
  const std::string hashed = HashLockPassword(password);
  if (hashed.empty()) return -1;
  try {
    // The condition on islocked keeps a second call from replacing the password of a book that is
    // locked already.
    CppSQLite3Statement stmt = compileStatement("update book set pwd = ?, islocked = 1 where id = ? and islocked = 0;");
    stmt.bind(1, hashed);
    stmt.bind(2, I64(id));
    return stmt.execDML();
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"LockBook", I64(id)});
  }
}

// 0 for the right password, -2 for a wrong one. -1 covers the rest: an empty password, an unknown
// or unlocked book, and a failed read.
int LibraryDb::VerifyPassword(std::uint32_t id, std::string_view password) {
  if (password.empty()) return -1;
  // Copied out so that the query is closed before the slow hash is computed.
  std::string stored;
  try {
    CppSQLite3Statement stmt = compileStatement("select pwd from book where id = ? and islocked = 1;");
    stmt.bind(1, I64(id));
    CppSQLite3Query q = stmt.execQuery();
    if (q.eof()) return -1;
    stored.assign(q.fieldView(0));
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"VerifyPassword", I64(id)});
  }
  if (stored.empty()) return -1;
  return LockPasswordMatches(stored, password) ? 0 : -2;
}

// Passes on VerifyPassword's -1 or -2 unchanged. After a right password it returns the number of
// rows unlocked, so success is 1, not 0.
int LibraryDb::UnlockBook(std::uint32_t id, std::string_view password) {
  const int verified = VerifyPassword(id, password);
  if (verified < 0) return verified;
  return ExecInts(*this, {"UnlockBook", I64(id)},
                  "update book set pwd = 'NULL', islocked = 0 where id = ? and islocked = 1;", {I64(id)});
}

// The first category of an empty table gets id 6, later ones the highest id plus one. The same
// name can be added twice; ApplySyncChanges is the place that looks for an existing name first.
int LibraryDb::AddCategory(const CategoryRecord& record) {
  try {
    const std::uint32_t id = NextId("select count() from bookcategory;", "select max(id) from bookcategory;", 6);
    CppSQLite3Statement stmt = compileStatement("insert into bookcategory values (?, ?);");
    stmt.bind(1, I64(id));
    stmt.bind(2, record.name);
    (void)stmt.execDML();
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"AddCategory", -1, record.name});
  }
}

// Returns 0 whether or not a category with this id exists.
int LibraryDb::RenameCategory(std::uint32_t id, const CategoryRecord& record) {
  try {
    CppSQLite3Statement stmt = compileStatement("update bookcategory set name = ? where id = ?;");
    stmt.bind(1, record.name);
    stmt.bind(2, I64(id));
    (void)stmt.execDML();
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"RenameCategory", I64(id)});
  }
}

// The books of the category are kept and move to category 0 in the same transaction, so none is
// left pointing at an id that a later category may get again.
int LibraryDb::DeleteCategory(std::uint32_t id) {
  return InTransaction(*this, {"DeleteCategory", I64(id)}, [&] {
    CppSQLite3Statement del = compileStatement("delete from bookcategory where id = ?;");
    del.bind(1, I64(id));
    (void)del.execDML();
    CppSQLite3Statement move = compileStatement("update book set category = 0 where category = ?;");
    move.bind(1, I64(id));
    (void)move.execDML();
  });
}

// Turns the row count into plain 0. It does not look for an existing bookmark, so a second call
// for the same page adds a second row, and DeleteLabel removes both.
int LibraryDb::AddLabel(std::uint32_t bookid, std::uint32_t page) {
  const int rc =
      ExecInts(*this, {"AddLabel", I64(bookid)}, "insert into label values (?, ?, '');", {I64(bookid), I64(page)});
  return rc < 0 ? -1 : 0;
}

int LibraryDb::DeleteLabel(std::uint32_t bookid, std::uint32_t page) {
  return ExecInts(*this, {"DeleteLabel", I64(bookid)}, "delete from label where bookid = ? and page = ?;",
                  {I64(bookid), I64(page)});
}

// A note is identified by book, page and markid together: the first save inserts it, later ones
// change its text and position. Returns the rows written, or -1.
int LibraryDb::SaveRemark(const RemarkRecord& record) {
  try {
    CppSQLite3Statement find =
        compileStatement("select count(*) from remark where bookid = ? and page = ? and markid = ?;");
    find.bind(1, I64(record.bookid));
    find.bind(2, I64(record.page));
    find.bind(3, I64(record.markid));
    bool exists;
    {
      // The inner block closes the query before the table it read is written.
      CppSQLite3Query q = find.execQuery();
      exists = !q.eof() && ColumnToU32(q.fieldValue(0)) > 0;
    }
    if (exists) {
      // The creation time is left out on purpose of the update, so an edited note keeps the one it
      // was inserted with.
      CppSQLite3Statement stmt = compileStatement(
          "update remark set text = ?, markx = ?, marky = ? where bookid = ? and page = ? and markid = ?;");
      stmt.bind(1, record.text);
      stmt.bind(2, std::int64_t{record.markx});
      stmt.bind(3, std::int64_t{record.marky});
      stmt.bind(4, I64(record.bookid));
      stmt.bind(5, I64(record.page));
      stmt.bind(6, I64(record.markid));
      return stmt.execDML();
    }
    CppSQLite3Statement stmt = compileStatement("insert into remark values (?, ?, ?, ?, ?, ?, ?);");
    stmt.bind(1, I64(record.bookid));
    stmt.bind(2, I64(record.page));
    stmt.bind(3, I64(record.markid));
    stmt.bind(4, record.text);
    // The time of saving; record.createtime is not used here, unlike in ApplySyncChanges.
    stmt.bind(5, LibraryTimeStamp());
    stmt.bind(6, std::int64_t{record.markx});
    stmt.bind(7, std::int64_t{record.marky});
    return stmt.execDML();
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"SaveRemark", I64(record.bookid)});
  }
}

int LibraryDb::DeleteRemark(std::uint32_t bookid, std::uint32_t page, std::uint32_t markid) {
  return ExecInts(*this, {"DeleteRemark", I64(bookid)},
                  "delete from remark where bookid = ? and page = ? and markid = ?;",
                  {I64(bookid), I64(page), I64(markid)});
}

int LibraryDb::DeleteRemarks(std::uint32_t bookid) {
  return ExecInts(*this, {"DeleteRemarks", I64(bookid)}, "delete from remark where bookid = ?;", {I64(bookid)});
}

// 0 means there are notes and -1 means none or a failed read, so the result must not be used as a
// boolean.
int LibraryDb::HasRemarks(std::uint32_t bookid) {
  try {
    CppSQLite3Statement stmt = compileStatement("select * from remark where bookid = ? limit 1;");
    stmt.bind(1, I64(bookid));
    CppSQLite3Query q = stmt.execQuery();
    return q.eof() ? -1 : 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"HasRemarks", I64(bookid)});
  }
}

// Unlike SaveRemark, a line already stored under the same book, page and lineid is left as it is
// and 0 is returned; a new one gives 1. To change a line, delete it first.
int LibraryDb::SaveLine(const LineRecord& record) {
  try {
    CppSQLite3Statement find =
        compileStatement("select count(*) from bookline where bookid = ? and pageno = ? and lineid = ?;");
    find.bind(1, I64(record.bookid));
    find.bind(2, I64(record.pageno));
    find.bind(3, I64(record.lineid));
    {
      CppSQLite3Query q = find.execQuery();
      if (!q.eof() && ColumnToU32(q.fieldValue(0)) > 0) return 0;
    }
    // The seventh value is fixed in the statement, so record.type is not stored.
    CppSQLite3Statement stmt = compileStatement("insert into bookline values (?, ?, ?, ?, ?, ?, '0', ?, ?);");
    stmt.bind(1, I64(record.bookid));
    stmt.bind(2, I64(record.pageno));
    stmt.bind(3, I64(record.lineid));
    stmt.bind(4, record.x);
    stmt.bind(5, record.y);
    stmt.bind(6, record.width);
    stmt.bind(7, record.style);
    stmt.bind(8, record.color);
    return stmt.execDML();
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"SaveLine", I64(record.bookid)});
  }
}

// Gives 0 for success whether or not a line was there; the number removed is not passed on.
int LibraryDb::DeleteLine(std::uint32_t bookid, std::uint32_t pageno, std::uint32_t lineid) {
  const int rc = ExecInts(*this, {"DeleteLine", I64(bookid)},
                          "delete from bookline where bookid = ? and pageno = ? and lineid = ?;",
                          {I64(bookid), I64(pageno), I64(lineid)});
  return rc < 0 ? -1 : 0;
}

int LibraryDb::DeletePageLines(std::uint32_t bookid, std::uint32_t pageno) {
  const int rc = ExecInts(*this, {"DeletePageLines", I64(bookid)},
                          "delete from bookline where bookid = ? and pageno = ?;", {I64(bookid), I64(pageno)});
  return rc < 0 ? -1 : 0;
}

// Like the other lists into a vector, this appends without clearing `out`, and after -1 the rows
// read so far remain in it.
int LibraryDb::ListLabels(std::uint32_t bookid, std::vector<LabelRecord>& out) {
  try {
    CppSQLite3Statement stmt = compileStatement("select page from label where bookid = ?;");
    stmt.bind(1, I64(bookid));
    for (CppSQLite3Query q = stmt.execQuery(); !q.eof(); q.nextRow()) {
      out.push_back(LabelRecord{bookid, ColumnToU32(q.fieldValue(0))});
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListLabels", I64(bookid)});
  }
}

int LibraryDb::ListRemarks(std::uint32_t bookid, std::vector<RemarkRecord>& out) {
  try {
    CppSQLite3Statement stmt =
        compileStatement("select page, markid, text, markx, marky, createtime from remark where bookid = ?;");
    stmt.bind(1, I64(bookid));
    for (CppSQLite3Query q = stmt.execQuery(); !q.eof(); q.nextRow()) {
      RemarkRecord r;
      r.bookid = bookid;
      r.page = ColumnToU32(q.fieldValue(0));
      r.markid = ColumnToU32(q.fieldValue(1));
      r.text.assign(q.fieldView(2));
      // Goes through the unsigned reader and back, which keeps negative positions: "-5" is read as
      // 4294967291 and cast to -5.
      r.markx = static_cast<std::int32_t>(ColumnToU32(q.fieldValue(3)));
      r.marky = static_cast<std::int32_t>(ColumnToU32(q.fieldValue(4)));
      r.createtime.assign(q.fieldView(5));
      out.push_back(std::move(r));
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListRemarks", I64(bookid)});
  }
}

int LibraryDb::ListLines(std::uint32_t bookid, std::vector<LineRecord>& out) {
  try {
    CppSQLite3Statement stmt =
        compileStatement("select pageno, lineid, x, y, width, style, color, type from bookline where bookid = ?;");
    stmt.bind(1, I64(bookid));
    for (CppSQLite3Query q = stmt.execQuery(); !q.eof(); q.nextRow()) {
      LineRecord r;
      r.bookid = bookid;
      r.pageno = ColumnToU32(q.fieldValue(0));
      r.lineid = ColumnToU32(q.fieldValue(1));
      // Positions, width, style and color are carried as the text the database holds, so no
      // rounding takes place between reading and saving.
      r.x.assign(q.fieldView(2));
      r.y.assign(q.fieldView(3));
      r.width.assign(q.fieldView(4));
      r.style.assign(q.fieldView(5));
      r.color.assign(q.fieldView(6));
      r.type.assign(q.fieldView(7));
      out.push_back(std::move(r));
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListLines", I64(bookid)});
  }
}

namespace {

// The index is the kind number of SyncAnchor and the text is what the table stores. Reordering the
// entries would make existing rows read as another kind.
constexpr const char* kAnchorKinds[] = {"label", "remark", "bookline", "curpage"};

// The table is made by the first write of anchors, so readers must ask first; compiling a select
// on a missing table would throw.
bool HasAnchorTable(CppSQLite3DB& db) {
  return db.execScalar("select count(*) from sqlite_master where type = 'table' and name = 'markanchor';") > 0;
}

}  // namespace

namespace {
// `kind` is an index into kAnchorKinds. Without the table the list is simply empty. SQLite
// exceptions pass to the public methods, which log them under their own names. The order by rowid
// matters to GetCurPageAnchor, which takes the last row.
int ListAnchors(CppSQLite3DB& sql, std::uint32_t bookid, int kind, std::vector<LibraryDb::TextAnchor>& out) {
  if (!HasAnchorTable(sql)) return 0;
  CppSQLite3Statement stmt = sql.compileStatement(
      "select page, id, place, offset, length from markanchor where bookid = ? and kind = ? order by rowid;");
  stmt.bind(1, I64(bookid));
  stmt.bind(2, kAnchorKinds[kind]);
  for (CppSQLite3Query q = stmt.execQuery(); !q.eof(); q.nextRow()) {
    LibraryDb::TextAnchor a;
    a.page = ColumnToU32(q.fieldValue(0));
    a.id = ColumnToU32(q.fieldValue(1));
    a.place.assign(q.fieldView(2));
    a.offset = std::strtoull(std::string(q.fieldView(3)).c_str(), nullptr, 10);
    a.length = std::strtoull(std::string(q.fieldView(4)).c_str(), nullptr, 10);
    out.push_back(std::move(a));
  }
  return 0;
}
}  // namespace

namespace {
// The book's anchors replaced (inside the caller's transaction); the table is made on
// first need, since the shipped schema has none.
void ReplaceAnchors(CppSQLite3DB& sql, std::uint32_t bookid, const std::vector<SyncAnchor>& anchors) {
  (void)sql.execDML(
      "create table if not exists markanchor (bookid INTEGER, kind TEXT, page INTEGER, id INTEGER, place TEXT, "
      "offset INTEGER, length INTEGER);");
  // Everything stored for the book goes first, so an empty list leaves it without anchors.
  CppSQLite3Statement clear = sql.compileStatement("delete from markanchor where bookid = ?;");
  clear.bind(1, I64(bookid));
  (void)clear.execDML();
  for (const SyncAnchor& a : anchors) {
    // Guards the lookup in kAnchorKinds just below; an anchor of another kind is passed over and
    // the others are still written.
    if (a.kind < 0 || a.kind > 3) continue;
    CppSQLite3Statement add = sql.compileStatement("insert into markanchor values (?, ?, ?, ?, ?, ?, ?);");
    add.bind(1, I64(bookid));
    add.bind(2, kAnchorKinds[a.kind]);
    add.bind(3, I64(a.page));
    add.bind(4, I64(a.id));
    add.bind(5, a.place.c_str());
    add.bind(6, static_cast<std::int64_t>(a.offset));
    add.bind(7, static_cast<std::int64_t>(a.length));
    (void)add.execDML();
  }
}
}  // namespace

// The anchors of all books in one read, each paired with its book id.
int LibraryDb::ListAllAnchors(std::vector<std::pair<std::uint32_t, SyncAnchor>>& out) {
  try {
    if (!HasAnchorTable(*this)) return 0;
    CppSQLite3Statement stmt =
        compileStatement("select bookid, kind, page, id, place, offset, length from markanchor order by rowid;");
    for (CppSQLite3Query q = stmt.execQuery(); !q.eof(); q.nextRow()) {
      SyncAnchor a;
      // Stays -1 when the stored text matches none of the four kinds; such a row is then skipped,
      // so callers get kinds from 0 to 3.
      a.kind = -1;
      const std::string_view kind = q.fieldView(1);
      for (int k = 0; k < 4; ++k)
        if (kind == kAnchorKinds[k]) a.kind = k;
      if (a.kind < 0) continue;
      a.page = ColumnToU32(q.fieldValue(2));
      a.id = ColumnToU32(q.fieldValue(3));
      a.place.assign(q.fieldView(4));
      a.offset = std::strtoull(std::string(q.fieldView(5)).c_str(), nullptr, 10);
      a.length = std::strtoull(std::string(q.fieldView(6)).c_str(), nullptr, 10);
      out.emplace_back(ColumnToU32(q.fieldValue(0)), std::move(a));
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListAllAnchors"});
  }
}

int LibraryDb::ListLabelAnchors(std::uint32_t bookid, std::vector<TextAnchor>& out) {
  try {
    return ListAnchors(*this, bookid, 0, out);
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListLabelAnchors", I64(bookid)});
  }
}

int LibraryDb::ListRemarkAnchors(std::uint32_t bookid, std::vector<TextAnchor>& out) {
  try {
    return ListAnchors(*this, bookid, 1, out);
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListRemarkAnchors", I64(bookid)});
  }
}

int LibraryDb::ListLineAnchors(std::uint32_t bookid, std::vector<TextAnchor>& out) {
  try {
    return ListAnchors(*this, bookid, 2, out);
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListLineAnchors", I64(bookid)});
  }
}

// -1 when the book has no anchor for its reading position; `out` is then unchanged.
int LibraryDb::GetCurPageAnchor(std::uint32_t bookid, TextAnchor& out) {
  try {
    std::vector<TextAnchor> found;
    (void)ListAnchors(*this, bookid, 3, found);
    if (found.empty()) return -1;
    // Should there be several, the one with the highest rowid counts.
    out = found.back();
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"GetCurPageAnchor", I64(bookid)});
  }
}

// Gathers a book's bookmarks, notes and lines as uniform rows with their rowids. RewriteMarks
// takes the rows back, and the rowid lets it hit the exact row even when two share page and id.
int LibraryDb::ListMarkRows(std::uint32_t bookid, std::vector<MarkRow>& out) {
  try {
    // All three selects give the same six columns, with constants where a table has none, so one
    // loop reads them. Their order must match the values of MarkRow::Kind, since the index is cast
    // to it.
    static constexpr const char* kSelects[] = {
        "select rowid, page, 0, '', '', '' from label where bookid = ?;",
        "select rowid, page, markid, markx, marky, '' from remark where bookid = ?;",
        "select rowid, pageno, lineid, x, y, width from bookline where bookid = ?;",
    };
    for (int kind = 0; kind < 3; ++kind) {
      CppSQLite3Statement stmt = compileStatement(kSelects[kind]);
      stmt.bind(1, I64(bookid));
      for (CppSQLite3Query q = stmt.execQuery(); !q.eof(); q.nextRow()) {
        MarkRow r;
        r.kind = static_cast<MarkRow::Kind>(kind);
        r.row = std::strtoll(std::string(q.fieldView(0)).c_str(), nullptr, 10);
        r.page = ColumnToU32(q.fieldValue(1));
        r.id = ColumnToU32(q.fieldValue(2));
        r.x.assign(q.fieldView(3));
        r.y.assign(q.fieldView(4));
        r.width.assign(q.fieldView(5));
        out.push_back(std::move(r));
      }
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListMarkRows", I64(bookid)});
  }
}

int LibraryDb::RewriteMarks(std::uint32_t bookid, const std::vector<MarkRow>& rows, std::uint32_t curpage,
                            const std::vector<KindAnchor>& anchors) {
  // Marks, reading position and anchors change in one transaction, so a failure cannot leave some
  // marks on new pages and others on old ones. Passing no anchors removes the book's old ones.
  return InTransaction(*this, {"RewriteMarks", I64(bookid)}, [&] {
    for (const MarkRow& r : rows) {
      CppSQLite3Statement stmt;
      switch (r.kind) {
        case MarkRow::kLabel:
          // The rowid alone names the row; the test on bookid keeps a stale rowid from changing a
          // mark of another book.
          stmt = compileStatement("update label set page = ? where rowid = ? and bookid = ?;");
          stmt.bind(1, I64(r.page));
          stmt.bind(2, r.row);
          stmt.bind(3, I64(bookid));
          break;
        case MarkRow::kRemark:
          stmt = compileStatement(
              "update remark set page = ?, markid = ?, markx = ?, marky = ? where rowid = ? and bookid = ?;");
          stmt.bind(1, I64(r.page));
          stmt.bind(2, I64(r.id));
          // A negative position is stored as its unsigned equivalent, -5 as 4294967291; the cast
          // in ListRemarks brings -5 back.
          stmt.bind(3, I64(ColumnToU32(r.x.c_str())));
          stmt.bind(4, I64(ColumnToU32(r.y.c_str())));
          stmt.bind(5, r.row);
          stmt.bind(6, I64(bookid));
          break;
        case MarkRow::kLine:
          stmt = compileStatement(
              "update bookline set pageno = ?, lineid = ?, x = ?, y = ?, width = ? where rowid = ? and bookid = ?;");
          stmt.bind(1, I64(r.page));
          stmt.bind(2, I64(r.id));
          // A line's position and width are written as text, unlike a note's, because bookline may
          // hold more than a single integer there.
          stmt.bind(3, r.x.c_str());
          stmt.bind(4, r.y.c_str());
          stmt.bind(5, r.width.c_str());
          stmt.bind(6, r.row);
          stmt.bind(7, I64(bookid));
          break;
      }
      (void)stmt.execDML();
    }
    CppSQLite3Statement page = compileStatement("update book set curpage = ? where id = ?;");
    page.bind(1, I64(curpage));
    page.bind(2, I64(bookid));
    (void)page.execDML();
    // ReplaceAnchors takes flat SyncAnchor records, so each anchor is unpacked with its kind; the
    // values must follow SyncAnchor's field order.
    std::vector<SyncAnchor> rowsOut;
    rowsOut.reserve(anchors.size());
    for (const KindAnchor& k : anchors)
      rowsOut.push_back({k.kind, k.anchor.page, k.anchor.id, k.anchor.place, k.anchor.offset, k.anchor.length});
    ReplaceAnchors(*this, bookid, rowsOut);
  });
}

namespace {

// Column positions of "select * from book", looked up once per read.
struct BookColumns {
  // Found by name, so reading does not depend on the table's column order the way AddBook's insert
  // does.
  int id, path, name, author, publisher, readtime, downtime, curpage, totalpages, islocked, category, isborrow, type,
      size, resid;
  explicit BookColumns(const CppSQLite3Query& q)
      : id(q.fieldIndex("id")),
        path(q.fieldIndex("path")),
        name(q.fieldIndex("name")),
        author(q.fieldIndex("author")),
        publisher(q.fieldIndex("publisher")),
        readtime(q.fieldIndex("readtime")),
        downtime(q.fieldIndex("downtime")),
        curpage(q.fieldIndex("curpage")),
        totalpages(q.fieldIndex("totalpages")),
        islocked(q.fieldIndex("islocked")),
        category(q.fieldIndex("category")),
        isborrow(q.fieldIndex("isborrow")),
        type(q.fieldIndex("type")),
        size(q.fieldIndex("size")),
        resid(q.fieldIndex("resid")) {}
};

// The pattern SearchBooks matches its key with.
std::string ContainsPattern(std::string_view key) {
  // The key "ab" becomes "%ab%". A "%" or "_" within the key keeps its LIKE meaning, and an empty
  // key gives "%%", which matches any text.
  std::string pattern;
  pattern.reserve(key.size() + 2);
  pattern += '%';
  pattern += key;
  pattern += '%';
  return pattern;
}

// Hands the rows of a "select * from book" query to `row`, one at a time.
void ReadBookRows(CppSQLite3Query& q, const LibraryDb::BookRowFn& row) {
  // An empty result needs no column lookup, and the callback is not called at all.
  if (q.eof()) return;
  const BookColumns c(q);
  for (; !q.eof(); q.nextRow()) {
    // The fields are views into the current row and end with the next step of the query, so the
    // callback must copy what it wants to keep. The values must stand in BookListRow's field
    // order.
    const BookListRow r{q.fieldView(c.id),       q.fieldView(c.path),      q.fieldView(c.name),
                        q.fieldView(c.author),   q.fieldView(c.publisher), q.fieldView(c.readtime),
                        q.fieldView(c.downtime), q.fieldView(c.curpage),   q.fieldView(c.totalpages),
                        q.fieldView(c.islocked), q.fieldView(c.category),  q.fieldView(c.isborrow),
                        q.fieldView(c.type),     q.fieldView(c.size),      q.fieldView(c.resid)};
    row(r);
  }
}

}  // namespace

// Gives the books of one category that are not in the recycle list. There is no "order by";
// ListShelfRowIds depends on the same scan, so change the conditions in both or in neither.
int LibraryDb::ListShelfBooks(std::uint32_t category, const BookRowFn& row) {
  try {
    CppSQLite3Statement stmt = compileStatement("select * from book where discard = 0 and category = ?;");
    stmt.bind(1, I64(category));
    CppSQLite3Query q = stmt.execQuery();
    ReadBookRows(q, row);
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListShelfBooks", I64(category)});
  }
}

// Discarded books of all categories together.
int LibraryDb::ListRecycledBooks(const BookRowFn& row) {
  try {
    CppSQLite3Query q = execQuery("select * from book where discard = 1;");
    ReadBookRows(q, row);
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListRecycledBooks"});
  }
}

// Matches the name or the publisher, not the author. `start` counts matches, not rows of the
// table: start 40 and count 20 give the 41st to the 60th match.
int LibraryDb::SearchBooks(std::string_view key, std::uint32_t start, std::uint32_t count, const BookRowFn& row) {
  try {
    CppSQLite3Statement stmt = compileStatement(
        "select * from book where discard = 0 and (name like ? or publisher like ?) limit ? offset ?;");
    const std::string pattern = ContainsPattern(key);
    stmt.bind(1, pattern);
    stmt.bind(2, pattern);
    stmt.bind(3, I64(count));
    stmt.bind(4, I64(start));
    CppSQLite3Query q = stmt.execQuery();
    ReadBookRows(q, row);
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"SearchBooks", -1, key});
  }
}

namespace {

// A rowid is never null, so the text can go straight to strtoll; it is kept at 64 bits, as SQLite
// defines it.
void ReadRowIds(CppSQLite3Query& q, std::vector<std::int64_t>& out) {
  for (; !q.eof(); q.nextRow()) out.push_back(std::strtoll(q.fieldValue(0), nullptr, 10));
}

}  // namespace

int LibraryDb::ListShelfRowIds(std::uint32_t category, std::vector<std::int64_t>& out) {
  try {
    // The same scan as ListShelfBooks's, so the same order.
    CppSQLite3Statement stmt = compileStatement("select rowid from book where discard = 0 and category = ?;");
    stmt.bind(1, I64(category));
    CppSQLite3Query q = stmt.execQuery();
    ReadRowIds(q, out);
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListShelfRowIds", I64(category)});
  }
}

// The same condition as SearchBooks but without a limit, so a caller can hold the whole result as
// ids and fetch parts of it through ReadBooksAt.
int LibraryDb::SearchRowIds(std::string_view key, std::vector<std::int64_t>& out) {
  try {
    CppSQLite3Statement stmt =
        compileStatement("select rowid from book where discard = 0 and (name like ? or publisher like ?);");
    const std::string pattern = ContainsPattern(key);
    stmt.bind(1, pattern);
    stmt.bind(2, pattern);
    CppSQLite3Query q = stmt.execQuery();
    ReadRowIds(q, out);
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"SearchRowIds", -1, key});
  }
}

// Calls `row` once for each rowid, in the order given.
int LibraryDb::ReadBooksAt(std::span<const std::int64_t> rows, const BookRowFn& row) {
  try {
    CppSQLite3Statement stmt = compileStatement("select * from book where rowid = ?;");
    for (const std::int64_t rowid : rows) {
      stmt.bind(1, rowid);
      bool found = false;
      {
        // The block ends the query before the statement is reset and bound to the next rowid.
        CppSQLite3Query q = stmt.execQuery();
        found = !q.eof();
        ReadBookRows(q, row);
      }
      // A book deleted since the ids were listed yields an empty row, so the n-th callback still
      // belongs to the n-th id.
      if (!found) row(BookListRow{});
      stmt.reset();
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ReadBooksAt"});
  }
}

// The count field of each row stays empty here; ListCategoriesWithCounts fills it.
int LibraryDb::ListCategories(const CategoryRowFn& row) {
  try {
    CppSQLite3Query q = execQuery("select * from bookcategory");
    const int id = q.fieldIndex("id");
    const int name = q.fieldIndex("name");
    for (; !q.eof(); q.nextRow()) row(CategoryListRow{q.fieldView(id), q.fieldView(name), {}});
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListCategories"});
  }
}

int LibraryDb::ListCategoriesWithCounts(const CategoryRowFn& row) {
  try {
    // The outer join keeps categories without books, and count(k.id) ignores the null they join
    // with, so they show 0. Recycled books are counted too, since discard is not tested.
    CppSQLite3Query q = execQuery(
        "select count(k.id), b.id, b.name from bookcategory b left outer join book k on b.id=k.category group by "
        "b.id;");
    // The select puts the count first, so the columns are rearranged to id, name, count.
    for (; !q.eof(); q.nextRow()) row(CategoryListRow{q.fieldView(1), q.fieldView(2), q.fieldView(0)});
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListCategoriesWithCounts"});
  }
}

// Returns 0 even after a failed read. An output is written only when its column holds a value, so
// whatever the caller put in before serves as the default.
int LibraryDb::LoadUserInfo(std::string& accOut, std::string& pwdOut) {
  try {
    CppSQLite3Query q = execQuery("select * from userinfo limit 1;");
    if (!q.eof()) {
      if (const char* acc = q.fieldValue("acc")) accOut = acc;
      if (const char* pwd = q.fieldValue("pwd")) pwdOut = pwd;
    }
  } catch (const CppSQLite3Exception& e) {
    Failed(e, {"LoadUserInfo"});
  }
  return 0;
}

// The table is meant to hold one row: the old one is deleted and the new one added in one
// transaction, so a failure keeps the previous account.
int LibraryDb::SaveUserInfo(std::string_view acc, std::string_view pwd) {
  return InTransaction(*this, {"SaveUserInfo"}, [&] {
    (void)execDML("delete from userinfo;");
    CppSQLite3Statement stmt = compileStatement("insert into userinfo (acc, pwd) values (?, ?);");
    stmt.bind(1, acc);
    stmt.bind(2, pwd);
    (void)stmt.execDML();
  });
}

// Follows LoadUserInfo: outputs without a stored value keep the caller's defaults, and the result
// is 0 even when the read failed.
int LibraryDb::LoadReadHabit(std::string& isdoubleOut, std::int32_t& scaleOut) {
  try {
    CppSQLite3Query q = execQuery("select * from readhabit limit 1;");
    if (!q.eof()) {
      if (const char* isdouble = q.fieldValue("isdouble")) isdoubleOut = isdouble;
      if (const char* scale = q.fieldValue("scale"))
        scaleOut = static_cast<std::int32_t>(std::strtol(scale, nullptr, 10));
    }
  } catch (const CppSQLite3Exception& e) {
    Failed(e, {"LoadReadHabit"});
  }
  return 0;
}

// Replaces the single row in one transaction, as SaveUserInfo does.
int LibraryDb::SaveReadHabit(std::string_view isdouble, std::int32_t scale) {
  return InTransaction(*this, {"SaveReadHabit"}, [&] {
    (void)execDML("delete from readhabit;");
    CppSQLite3Statement stmt = compileStatement("insert into readhabit (isdouble, scale) values (?, ?);");
    stmt.bind(1, isdouble);
    stmt.bind(2, std::int64_t{scale});
    (void)stmt.execDML();
  });
}

// ---- the reading-state sync ----

int LibraryDb::ListSyncBooks(std::vector<SyncBookRow>& out) {
  try {
    // Books with neither a resource id nor a fingerprint are left out. The outer join keeps books
    // whose category has no row; their category name comes out empty, which ApplySyncChanges maps
    // back to category 0.
    CppSQLite3Query q = execQuery(
        "select k.id, k.resid, k.md5sum, k.name, k.curpage, c.name, k.discard, k.path from book k left outer join "
        "bookcategory c on c.id = k.category where k.resid > 0 or length(k.md5sum) > 0;");
    for (; !q.eof(); q.nextRow()) {
      SyncBookRow r;
      r.id = ColumnToU32(q.fieldValue(0));
      r.resid = ColumnToU32(q.fieldValue(1));
      r.md5sum.assign(q.fieldView(2));
      r.name.assign(q.fieldView(3));
      r.curpage = ColumnToU32(q.fieldValue(4));
      r.categoryName.assign(q.fieldView(5));
      // Reduced to 0 or 1, the two values the lists test for.
      r.discard = ColumnToU32(q.fieldValue(6)) > 0 ? 1 : 0;
      r.path.assign(q.fieldView(7));
      out.push_back(std::move(r));
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListSyncBooks"});
  }
}

// Reads the bookmarks of all books at once, in place of one query for each book; callers sort them
// out by bookid.
int LibraryDb::ListAllLabels(std::vector<LabelRecord>& out) {
  try {
    for (CppSQLite3Query q = execQuery("select bookid, page from label;"); !q.eof(); q.nextRow())
      out.push_back(LabelRecord{ColumnToU32(q.fieldValue(0)), ColumnToU32(q.fieldValue(1))});
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListAllLabels"});
  }
}

// Carries the creation time along, which ApplySyncChanges can write back unchanged.
int LibraryDb::ListAllRemarks(std::vector<RemarkRecord>& out) {
  try {
    for (CppSQLite3Query q = execQuery("select bookid, page, markid, text, markx, marky, createtime from remark;");
         !q.eof(); q.nextRow()) {
      RemarkRecord r;
      r.bookid = ColumnToU32(q.fieldValue(0));
      r.page = ColumnToU32(q.fieldValue(1));
      r.markid = ColumnToU32(q.fieldValue(2));
      r.text.assign(q.fieldView(3));
      r.markx = static_cast<std::int32_t>(ColumnToU32(q.fieldValue(4)));
      r.marky = static_cast<std::int32_t>(ColumnToU32(q.fieldValue(5)));
      r.createtime.assign(q.fieldView(6));
      out.push_back(std::move(r));
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListAllRemarks"});
  }
}

// Includes the line's type, though saving a line writes a fixed value there.
int LibraryDb::ListAllLines(std::vector<LineRecord>& out) {
  try {
    for (CppSQLite3Query q = execQuery("select bookid, pageno, lineid, x, y, width, style, color, type from bookline;");
         !q.eof(); q.nextRow()) {
      LineRecord r;
      r.bookid = ColumnToU32(q.fieldValue(0));
      r.pageno = ColumnToU32(q.fieldValue(1));
      r.lineid = ColumnToU32(q.fieldValue(2));
      r.x.assign(q.fieldView(3));
      r.y.assign(q.fieldView(4));
      r.width.assign(q.fieldView(5));
      r.style.assign(q.fieldView(6));
      r.color.assign(q.fieldView(7));
      r.type.assign(q.fieldView(8));
      out.push_back(std::move(r));
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    return Failed(e, {"ListAllLines"});
  }
}

int LibraryDb::ApplySyncChanges(std::uint32_t bookid, const SyncBookChanges& c) {
  const std::int64_t book = I64(bookid);
  // One book's changes are applied whole or not at all. Removals come before additions within each
  // kind of mark, so a mark named in both lists ends up present.
  return InTransaction(*this, {"ApplySyncChanges", book}, [&] {
    for (std::uint32_t page : c.removeLabels) {
      CppSQLite3Statement s = compileStatement("delete from label where bookid = ? and page = ?;");
      s.bind(1, book);
      s.bind(2, I64(page));
      (void)s.execDML();
    }
    // Inserts without looking for an existing row, so `addLabels` should name pages that have no
    // bookmark yet, or that are also in `removeLabels`.
    for (std::uint32_t page : c.addLabels) {
      CppSQLite3Statement s = compileStatement("insert into label values (?, ?, '');");
      s.bind(1, book);
      s.bind(2, I64(page));
      (void)s.execDML();
    }
    for (const auto& [page, markid] : c.removeRemarks) {
      CppSQLite3Statement s = compileStatement("delete from remark where bookid = ? and page = ? and markid = ?;");
      s.bind(1, book);
      s.bind(2, I64(page));
      s.bind(3, I64(markid));
      (void)s.execDML();
    }
    // The library has no indexes: a statement per row scans its table, so the new rows
    // skip the delete.
    auto saveRemark = [&](const RemarkRecord& r, bool replace) {
      // Replacing is done by delete and insert, which also works when the note is not there yet.
      // Without `replace` the caller vouches that the note is new; otherwise it would be stored
      // twice.
      if (replace) {
        CppSQLite3Statement del = compileStatement("delete from remark where bookid = ? and page = ? and markid = ?;");
        del.bind(1, book);
        del.bind(2, I64(r.page));
        del.bind(3, I64(r.markid));
        (void)del.execDML();
      }
      CppSQLite3Statement s = compileStatement("insert into remark values (?, ?, ?, ?, ?, ?, ?);");
      s.bind(1, book);
      s.bind(2, I64(r.page));
      s.bind(3, I64(r.markid));
      s.bind(4, r.text);
      // A creation time that came with the note is kept; the current time stands in when there is
      // none.
      s.bind(5, r.createtime.empty() ? LibraryTimeStamp() : r.createtime);
      s.bind(6, std::int64_t{r.markx});
      s.bind(7, std::int64_t{r.marky});
      (void)s.execDML();
    };
    for (const RemarkRecord& r : c.saveRemarks) saveRemark(r, true);
    for (const RemarkRecord& r : c.addRemarks) saveRemark(r, false);
    for (const auto& [pageno, lineid] : c.removeLines) {
      CppSQLite3Statement s = compileStatement("delete from bookline where bookid = ? and pageno = ? and lineid = ?;");
      s.bind(1, book);
      s.bind(2, I64(pageno));
      s.bind(3, I64(lineid));
      (void)s.execDML();
    }
    // Differs from SaveLine: with `replace` a stored line of the same page and lineid is
    // overwritten, not left alone.
    auto saveLine = [&](const LineRecord& r, bool replace) {
      if (replace) {
        CppSQLite3Statement del =
            compileStatement("delete from bookline where bookid = ? and pageno = ? and lineid = ?;");
        del.bind(1, book);
        del.bind(2, I64(r.pageno));
        del.bind(3, I64(r.lineid));
        (void)del.execDML();
      }
      CppSQLite3Statement s = compileStatement("insert into bookline values (?, ?, ?, ?, ?, ?, '0', ?, ?);");
      s.bind(1, book);
      s.bind(2, I64(r.pageno));
      s.bind(3, I64(r.lineid));
      s.bind(4, r.x);
      s.bind(5, r.y);
      s.bind(6, r.width);
      s.bind(7, r.style);
      s.bind(8, r.color);
      (void)s.execDML();
    };
    for (const LineRecord& r : c.saveLines) saveLine(r, true);
    for (const LineRecord& r : c.addLines) saveLine(r, false);
    // Each of the following parts is applied only when its flag is set; without it the stored
    // value stays, whatever the field in `c` holds.
    if (c.setCurpage) {
      CppSQLite3Statement s = compileStatement("update book set curpage = ? where id = ?;");
      s.bind(1, I64(c.curpage));
      s.bind(2, book);
      (void)s.execDML();
    }
    if (c.setCategory) {
      // An empty name means no category and stores 0.
      std::int64_t category = 0;
      if (!c.categoryName.empty()) {
        // Categories are matched by name and an unknown one is created on the spot, inside this
        // transaction, so a rollback removes it again.
        CppSQLite3Statement find = compileStatement("select id from bookcategory where name = ? limit 1;");
        find.bind(1, c.categoryName);
        CppSQLite3Query q = find.execQuery();
        if (!q.eof()) {
          category = I64(ColumnToU32(q.fieldValue(0)));
        } else {
          // Ends the read of bookcategory before the same table is queried for its next id and
          // written to.
          q.finalize();
          // The same first id and counting as AddCategory: 6 in an empty table, 10 when the
          // highest is 9.
          category = I64(NextId("select count() from bookcategory;", "select max(id) from bookcategory;", 6));
          CppSQLite3Statement add = compileStatement("insert into bookcategory values (?, ?);");
          add.bind(1, category);
          add.bind(2, c.categoryName);
          (void)add.execDML();
        }
      }
      CppSQLite3Statement s = compileStatement("update book set category = ? where id = ?;");
      s.bind(1, category);
      s.bind(2, book);
      (void)s.execDML();
    }
    if (c.setDiscard) {
      CppSQLite3Statement s = compileStatement("update book set discard = ? where id = ?;");
      s.bind(1, std::int64_t{c.discard ? 1 : 0});
      s.bind(2, book);
      (void)s.execDML();
    }
    // With the flag set, an empty list clears the book's anchors; without it they are left alone.
    if (c.setAnchors) ReplaceAnchors(*this, bookid, c.anchors);
  });
}

}  // namespace library

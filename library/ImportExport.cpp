#include "library/ImportExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/Settings.h"
#include "app/TipDialogs.h"
#include "bookfile/BookCheck.h"
#include "bookfile/BookInfo.h"
#include "bookfile/Formats.h"
#include "bridge/Xml.h"
#include "library/BookFolder.h"
#include "library/BookRegistration.h"
#include "platform/AsciiCase.h"
#include "platform/Backend.h"
#include "platform/System.h"
#include "platform/Thread.h"
#include "platform/Utf.h"

namespace library {

namespace fs = std::filesystem;

namespace {

constexpr char16_t kImportFolderTitle[] = u"请选择要导入图书的文件夹";
constexpr char16_t kExportFolderTitle[] = u"请选择图书的保存路径";
constexpr char16_t kBusyText[] = u"正在导入或导出图书，请等待完成或取消后再试";
constexpr char16_t kEncodingCaption[] = u"重新选择编码";
constexpr char kNotABookText[] = " 不是有效的图书文件";
// Notes files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxNotesFile = 16u << 20;
// Books the worker may prepare ahead of the user-interface thread: copies overlap the
// database work, the books waiting are written in one transaction, and a cancel still
// registers the ones already copied (at most this many).
constexpr int kPreparedAhead = 32;
constexpr std::uint32_t kDerivedIdBase = 2000000000u;
constexpr std::uint32_t kDerivedIdRange = 147483648u;  // up to 2^31 - 1

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file name between the last '/' and the last '.'.
std::string BaseName(const std::string& path) {
  const std::string name = FileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The notes file an imported book brings: its path with ".xml" for the extension.
std::string NotesFileOf(const std::string& path) {
  const std::string_view extension = bookfile::Extension(path);
  const size_t keep = extension.empty() ? path.size() : path.size() - extension.size() - 1;
  return path.substr(0, keep) + ".xml";
}

std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// A resource id written by a store: all decimal digits, 1 to 2^31 - 1.
bool IsStoreId(const std::string& name) {
  if (name.empty() || name.size() > 10) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const long long v = std::stoll(name);
  return v > 0 && v <= 0x7FFFFFFF;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool CopyBytes(int from, int to) {
  // copy_file_range keeps the data in the kernel; other file systems get the loop.
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool IsLink(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool CopyTree(const std::string& source, const std::string& target, bool failIfExists, const struct stat& targetRoot,
              const std::atomic<bool>* cancel) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (!fs::is_directory(target, ec)) return false;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return false;
  for (const auto& entry : entries) {
    if (Cancelled(cancel)) return false;
    const std::string name = entry.path().filename().string();
    const std::string from = Join(source, name);
    const std::string to = Join(target, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      // The target inside the source: copying it would copy the copy again.
      if (SameFile(st, targetRoot)) continue;
      if (IsLink(to)) return false;  // never written through
      if (!CopyTree(from, to, failIfExists, targetRoot, cancel)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!CopyBookFile(from, to, failIfExists)) return false;
    }
  }
  return true;
}

std::string AttributeOf(const TiXmlElement* e, const char* name) {
  const char* v = e->Attribute(name);
  return v ? v : "";
}

bool ReadSmallFile(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxNotesFile) return false;
  out.clear();
  char buffer[1 << 14];
  for (;;) {
    const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(got));
    if (out.size() > kMaxNotesFile) return false;
  }
}

void ListInto(const std::string& folder, std::vector<std::string>& out, std::uint32_t& skipped,
              const std::atomic<bool>* cancel) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return;  // unreadable: skipped with what it holds
  std::sort(names.begin(), names.end());
  // A converted book's folder keeps the text it was made from (KeptTextOf): part of
  // that book, not a book of its own.
  const bool convertedBook = std::binary_search(names.begin(), names.end(), std::string(lxb::kBookInfoFile));
  for (const std::string& name : names) {
    if (Cancelled(cancel)) return;
    const std::string path = Join(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListInto(path, out, skipped, cancel);
    } else if (S_ISREG(st.st_mode)) {
      // A book's own swfbook.xml and notes file come with it; they are not skipped books.
      const auto type = bookfile::TypeOfFile(name, bookfile::Match::kImport);
      if (type == bookfile::FileType::kText && convertedBook) continue;
      if (type != bookfile::FileType::kUnknown) {
        out.push_back(path);
      } else if (name != lxb::kBookInfoFile && bookfile::Extension(name) != "xml") {
        ++skipped;
      }
    }
  }
}

// Copies an LXB book's own files into the staged folder: the book file as <id>.lxb, its
// swfbook.xml and its notes file (as <id>.xml), never the other files or folders that
// happen to lie beside it.
bool StageLxbFiles(const std::string& path, const std::string& folder, const std::string& id) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !CopyBookFile(path, folder + id + ".lxb", true)) return false;
  const std::string info = Join(FolderOf(path), lxb::kBookInfoFile);
  if (fs::exists(info, ec) && !CopyBookFile(info, folder + lxb::kBookInfoFile, true)) return false;
  const std::string notes = NotesFileOf(path);
  if (fs::exists(notes, ec)) (void)CopyBookFile(notes, folder + id + ".xml", true);
  if (const std::string kept = KeptTextOf(path); !kept.empty()) (void)CopyBookFile(kept, folder + FileName(kept), true);
  return true;
}

// What the re-import prompt names: the book's title and its file, since a folder import
// may ask several times.
std::u16string ReimportDetail(const PreparedImport& prepared) {
  std::u16string detail;
  if (!prepared.record.name.empty()) detail += u"《" + platform::Utf8ToUtf16Replacing(prepared.record.name) + u"》";
  const std::string file = FileName(prepared.source.empty() ? prepared.record.path : prepared.source);
  if (!file.empty()) detail += (detail.empty() ? u"" : u" ") + platform::Utf8ToUtf16Replacing(file);
  return detail;
}

PreparedImport Refused(const std::string& path, const char* why) {
  PreparedImport p;
  p.kind = PreparedImport::Kind::kMessage;
  p.message = FileName(path) + why;
  return p;
}

PreparedImport PrepareLxb(const std::string& path, const ImportContext& context) {
  PreparedImport p;
  // Only the file's header says which id the book takes; the full check comes on the
  // staged copy, which is what joins the library.
  const auto header = bookfile::BookFile::Open(path.c_str());
  if (!header || !header->HasContent()) return Refused(path, kNotABookText);
  std::string id =
      header->Version() == bookfile::kPagedVersion ? BaseName(path) : std::to_string(header->Metadata().resourceId);
  if (!IsStoreId(id)) {
    const std::uint32_t derived = DerivedResourceId(BookFingerprint(path));
    if (derived == 0) return Refused(path, " 无法读取");
    id = std::to_string(derived);
  }
  std::shared_ptr<StagedBookFolder> staged = StagedBookFolder::Make(context.bookpath, id, kImportStaging);
  if (!staged || !StageLxbFiles(path, staged->Folder(), id)) return Refused(path, " 无法复制到书库");
  // The check a downloaded book passes: a book the reader cannot show never joins the
  // library.
  const bookfile::CheckedBook checked = bookfile::CheckBook(staged->Folder(), id + ".lxb");
  if (!checked.opens) return Refused(path, kNotABookText);
  p.kind = PreparedImport::Kind::kLxb;
  p.record = BookRecordOf(context.bookpath, id, checked);
  p.notesPath = NotesFileOf(path);
  p.staged = std::move(staged);
  p.source = path;
  return p;
}

PreparedImport PrepareOwnFile(const std::string& path, const ImportContext& context) {
  const std::uint32_t resid = context.resid ? context.resid : DerivedResourceId(BookFingerprint(path));
  if (resid == 0) return Refused(path, " 无法读取");
  if (!context.convertOwnFile) return Refused(path, " 无法导入：本程序还不能转换这类文件");
  const std::string id = std::to_string(resid);
  std::shared_ptr<StagedBookFolder> staged = StagedBookFolder::Make(context.bookpath, id, kImportStaging);
  if (!staged) return Refused(path, " 无法复制到书库");
  std::string folder = staged->Folder();
  folder.pop_back();
  std::string note;
  int told = 0;
  const auto going = [&](double done) {
    const int percent = static_cast<int>(done * 100);
    if (context.converting && percent > told && percent < 100) context.converting(path, told = percent);
    return !Cancelled(context.cancel);
  };
  const bool text = bookfile::TypeOfFile(path, bookfile::Match::kAnyCase) == bookfile::FileType::kText;
  std::string message;
  if (context.encoding.empty())
    message = context.convertOwnFile(path, folder, id, &note, going);
  else if (text && context.convertInEncoding)
    message = context.convertInEncoding(path, folder, id, context.encoding, &note, going);
  else
    message = "无法重新转换：本程序还不能转换这类文件";
  // A stopped conversion is no refusal; its staging folder goes with `staged`.
  if (!message.empty() && Cancelled(context.cancel)) return {};
  if (!message.empty()) {
    PreparedImport p;
    p.kind = PreparedImport::Kind::kMessage;
    p.message = std::move(message);
    return p;
  }
  // The text stays with its book, so that it can be read in another set later; a copy
  // that fails only takes that choice away.
  if (text) (void)CopyBookFile(path, staged->Folder() + FileName(path), false);
  PreparedImport p;
  p.kind = PreparedImport::Kind::kLxb;
  p.record = BookRecordOf(context.bookpath, id, bookfile::CheckBook(staged->Folder(), id + ".lxb"));
  p.staged = std::move(staged);
  p.source = path;
  if (!note.empty()) p.note = FileName(path) + "：" + note;
  // A text's only note is the set it had to guess.
  p.textGuessed = text && !note.empty();
  return p;
}

platform::Dialogs* DialogsOf(const app::AppServices& services) {
  auto* backend = services.backend;
  return backend ? &backend->Dialog() : nullptr;
}

// The process's current directory, put back when the command ends: the library file
// and many others are opened by relative paths.
class CurrentDirectoryKept {
 public:
  CurrentDirectoryKept() : saved_(fs::current_path(ec_)) {}
  ~CurrentDirectoryKept() {
    if (!ec_) fs::current_path(saved_, ec_);
  }

 private:
  std::error_code ec_;
  fs::path saved_;
};

}  // namespace

std::string SafeFileTitle(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    switch (c) {
      case ':':
      case '?':
      case '|':
      case '*':
      case '"':
      case '/':
      case '\\':
      case '<':
      case '>':
        c = '-';
        break;
      default:
        break;
    }
  }
  if (out.empty()) return "-";
  if (out == "." || out == "..") return std::string(out.size(), '-');
  return out;
}

bool CopyBookFile(const std::string& source, const std::string& target, bool failIfExists) {
  // The source may be a link (a PDF the user keeps elsewhere); folder copies never
  // get here with one.
  Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (from.fd < 0 || ::fstat(from.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0) {
    if (failIfExists) return false;
    if (SameFile(st, existing)) return true;  // truncating it would empty the source
  }
  // Written beside the target and renamed over it: a copy that fails half-way leaves the
  // old file whole, a reader that has the old one open keeps reading it, and a link at
  // the target is replaced rather than written through.
  const std::string part = target + ".lx-part";
  ::unlink(part.c_str());
  Fd to(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (to.fd < 0) return false;
  if (!CopyBytes(from.fd, to.fd) || ::close(std::exchange(to.fd, -1)) != 0 ||
      ::rename(part.c_str(), target.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

bool CopyFolder(const std::string& source, const std::string& target, bool failIfExists,
                const std::atomic<bool>* cancel) {
  if (source.empty() || target.empty()) return false;
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0 || !S_ISDIR(src.st_mode)) return false;
  // A link where the copy goes (planted on a stick or in a shared folder) would send the
  // files wherever it points: refused.
  if (IsLink(target)) return false;
  std::error_code ec;
  fs::create_directories(target, ec);
  struct stat dst {};
  if (::lstat(target.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return false;
  if (SameFile(src, dst)) return true;
  return CopyTree(source, target, failIfExists, dst, cancel);
}

std::uint32_t DerivedResourceId(std::string_view fingerprint) {
  if (fingerprint.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : fingerprint) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return 0;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return kDerivedIdBase + static_cast<std::uint32_t>(value % kDerivedIdRange);
}

int ImportNotes(LibraryDb& db, const std::string& path, std::uint32_t bookId) {
  std::string bytes;
  if (!ReadSmallFile(path, bytes)) return -1;
  // The file is UTF-8 by definition; what is not becomes U+FFFD, so the library only
  // ever holds UTF-8 texts.
  TiXmlDocument doc;
  if (!bridge::ParseUtf8Xml(bytes, doc)) return -1;
  const TiXmlElement* remark = doc.FirstChildElement("remark");
  if (!remark) return 0;
  bool haveTarget = false;
  std::uint32_t target = 0;
  for (const TiXmlElement* e = remark->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string name = e->ValueStr();
    if (name == "id") {
      const bookfile::FileType type = bookfile::TypeNamed(AttributeOf(e, "type"), bookfile::Match::kExact);
      target = 0;
      if (type == bookfile::FileType::kPdf) {
        std::uint32_t found = 0;
        const std::string md5sum = AttributeOf(e, "md5sum");
        target = !md5sum.empty() && db.FindBookByFingerprint(md5sum, found) == 0 ? found : bookId;
      } else if (type == bookfile::FileType::kLxb) {
        BookRecord found;
        const auto resid = static_cast<std::uint32_t>(bridge::DecimalToLong(AttributeOf(e, "resid")));
        target = db.GetBookByResId(resid, &found) == 0 ? found.id : bookId;
      }
      haveTarget = true;
    } else if (name == "item" && haveTarget) {
      RemarkRecord note;
      note.bookid = target;
      note.page = static_cast<std::uint32_t>(bridge::DecimalToLong(AttributeOf(e, "page")));
      note.markid = static_cast<std::uint32_t>(bridge::DecimalToLong(AttributeOf(e, "markid")));
      note.text = AttributeOf(e, "text");
      note.markx = static_cast<std::int32_t>(bridge::DecimalToLong(AttributeOf(e, "markx")));
      note.marky = static_cast<std::int32_t>(bridge::DecimalToLong(AttributeOf(e, "marky")));
      (void)db.SaveRemark(note);
    }
  }
  return 0;
}

int BuildNotesDocument(LibraryDb& db, std::uint32_t bookId, std::string& textOut) {
  if (db.HasRemarks(bookId) != 0) return -1;
  BookRecord book;
  std::string md5sum;
  if (db.GetBook(bookId, &book) == 0) (void)db.GetBookFingerprint(bookId, md5sum);
  std::vector<RemarkRecord> notes;
  if (db.ListRemarks(bookId, notes) != 0 || notes.empty()) return -1;
  std::string& out = textOut;
  out = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><remark><id";
  bridge::AppendXmlAttribute(out, "type", book.type);
  bridge::AppendXmlAttribute(out, "md5sum", md5sum);
  bridge::AppendXmlAttribute(out, "resid", std::to_string(book.resid));
  out += "/>";
  for (const RemarkRecord& note : notes) {
    out += "<item";
    bridge::AppendXmlAttribute(out, "page", std::to_string(note.page));
    bridge::AppendXmlAttribute(out, "text", note.text);
    bridge::AppendXmlAttribute(out, "markid", std::to_string(note.markid));
    bridge::AppendXmlAttribute(out, "createtime", note.createtime);
    bridge::AppendXmlAttribute(out, "markx", std::to_string(note.markx));
    bridge::AppendXmlAttribute(out, "marky", std::to_string(note.marky));
    out += "/>";
  }
  out += "</remark>";
  return 0;
}

int SaveNotesDocument(const std::string& text, const std::string& path) {
  TiXmlDocument doc;
  if (!bridge::ParseUtf8Xml(text, doc)) return -1;
  struct stat st {};
  // A link in the export folder is replaced, never written through.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0) return -1;
  return doc.SaveFile(path.c_str()) ? 0 : -1;
}

int ExportNotes(LibraryDb& db, const std::string& path, std::uint32_t bookId) {
  std::string text;
  if (BuildNotesDocument(db, bookId, text) != 0) return -1;
  (void)SaveNotesDocument(text, path);
  return 0;
}

std::uint32_t ListImportFiles(const std::string& folder, std::vector<std::string>& out,
                              const std::atomic<bool>* cancel) {
  std::uint32_t skipped = 0;
  ListInto(folder, out, skipped, cancel);
  return skipped;
}

PreparedImport PrepareImport(bookfile::FileType type, const std::string& path, const ImportContext& context) {
  if (type == bookfile::FileType::kPdf) {
    PreparedImport p;
    auto record = BookRecordFromPdf(path);
    if (!record) return p;  // no size or no fingerprint: skipped
    p.kind = PreparedImport::Kind::kPdf;
    p.record = std::move(*record);
    p.source = path;
    p.notesPath = NotesFileOf(path);
    return p;
  }
  switch (bookfile::FormatOf(type).import) {
    case bookfile::ImportRoute::kCopied:
      return PrepareLxb(path, context);
    case bookfile::ImportRoute::kConverted:
      return PrepareOwnFile(path, context);
    case bookfile::ImportRoute::kReferenced:
      break;
  }
  return {};
}

std::string KeptTextOf(const std::string& bookPath) {
  const fs::path folder = fs::path(bookPath).parent_path();
  std::error_code ec;
  if (folder.empty() || !fs::is_regular_file(folder / lxb::kBookInfoFile, ec)) return {};
  std::vector<std::string> texts;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (bookfile::TypeOfFile(name, bookfile::Match::kAnyCase) == bookfile::FileType::kText && it->is_regular_file(ec) &&
        !it->is_symlink(ec))
      texts.push_back(it->path().string());
  }
  if (texts.empty()) return {};
  std::sort(texts.begin(), texts.end());
  return texts.front();
}

bool WouldAskToReplace(LibraryDb& db, const PreparedImport& prepared) {
  if (prepared.asks) return *prepared.asks;
  if (prepared.kind == PreparedImport::Kind::kPdf) {
    std::uint32_t id = 0;
    return !prepared.record.md5sum.empty() && db.FindBookByFingerprint(prepared.record.md5sum, id) == 0;
  }
  return prepared.kind == PreparedImport::Kind::kLxb && db.GetBookByResId(prepared.record.resid, nullptr) == 0;
}

int ApplyImport(LibraryDb& db, const app::AppServices& services, platform::WindowId owner, PreparedImport& prepared,
                const std::function<void(std::u16string, int)>& reportInstead) {
  using Kind = PreparedImport::Kind;
  if (prepared.kind != Kind::kPdf && prepared.kind != Kind::kLxb) return -1;
  auto log = [&services](std::string_view line) { app::Log(services, line); };
  auto report = [&](std::u16string text, int code) {
    if (reportInstead) {
      reportInstead(std::move(text), code);
    } else {
      app::ReportError(services, std::move(text), code);
    }
  };
  BookRecord& record = prepared.record;
  record.discard = 0;
  if (prepared.replaces) {
    // The same book in new pages: it keeps what the user gave it and where they were.
    BookRecord existing;
    if (db.GetBook(prepared.replaces, &existing) != 0 || existing.resid != record.resid) return -1;
    record.name = existing.name;
    record.author = existing.author;
    record.publisher = existing.publisher;
    record.curpage = std::min(existing.curpage, record.totalpages);
    prepared.asks = false;
  }
  // The staged folder takes the book's place only once the user has said yes (or when
  // there is nothing to replace): on no, neither its files nor its notes change.
  bool declined = false, swapFailed = false;
  auto placeBook = [&] {
    if (!prepared.staged || prepared.staged->SwapIn()) return true;
    swapFailed = true;
    return false;
  };
  auto confirm = [&] {
    auto* backend = services.backend;
    if (!backend || !app::AskReimport(*backend, owner, ReimportDetail(prepared))) {
      declined = true;
      return false;
    }
    return placeBook();
  };
  int rc;
  if (WouldAskToReplace(db, prepared)) {
    rc = prepared.kind == Kind::kPdf ? RegisterPdfBook(db, record, log, report, confirm)
                                     : RegisterBook(db, record, log, report, confirm);
  } else if (!placeBook()) {
    rc = -1;
  } else {
    rc = prepared.kind == Kind::kPdf ? RegisterPdfBook(db, record, log, report) : RegisterBook(db, record, log, report);
  }
  if (swapFailed) {
    report(u"无法将图书放入书库：" + platform::Utf8ToUtf16Replacing(FileName(prepared.source)), -1);
    return -1;
  }
  if (declined) return 0;
  prepared.applied = rc >= 0;
  if (!prepared.notesPath.empty()) (void)ImportNotes(db, prepared.notesPath, record.id);
  return rc;
}

int ImportBook(LibraryDb& db, const app::AppServices& services, platform::WindowId owner, const std::string& type,
               const std::string& path) {
  ImportContext context;
  context.bookpath = services.BookDirectory();
  context.convertOwnFile = services.convertOwnFile;
  PreparedImport prepared = PrepareImport(bookfile::TypeNamed(type, bookfile::Match::kExact), path, context);
  if (prepared.kind == PreparedImport::Kind::kMessage) {
    if (platform::Dialogs* dialogs = DialogsOf(services))
      dialogs->MessageBox(owner, platform::Utf8ToUtf16Replacing(prepared.message), app::kImportTipCaption);
    return -1;
  }
  const int rc = ApplyImport(db, services, owner, prepared);
  if (prepared.applied && !prepared.note.empty())
    if (platform::Dialogs* dialogs = DialogsOf(services))
      dialogs->MessageBox(owner, bridge::U16(prepared.note), app::kImportTipCaption);
  return rc;
}

std::vector<ExportStep> PlanExport(LibraryDb& db, const std::string& bookpath, std::string_view selection,
                                   const std::string& targetFolder) {
  std::vector<ExportStep> steps;
  TiXmlDocument doc;
  if (!bridge::ParseUtf8Xml(selection, doc)) return steps;
  const TiXmlElement* result = doc.FirstChildElement("result");
  if (!result) return steps;
  for (const TiXmlElement* item = result->FirstChildElement("item"); item; item = item->NextSiblingElement("item")) {
    const auto id = static_cast<std::uint32_t>(bridge::DecimalToLong(AttributeOf(item, "id")));
    const std::string name = SafeFileTitle(AttributeOf(item, "name"));
    BookRecord book;
    if (db.GetBook(id, &book) != 0) continue;
    const std::string resid = std::to_string(book.resid);
    ExportStep step;
    step.title = book.name.empty() ? name : book.name;
    const bookfile::FileType type = bookfile::TypeNamed(book.type, bookfile::Match::kAnyCase);
    if (type == bookfile::FileType::kLxb) {
      step.sourceFolder = bookpath + resid;
      step.target = Join(targetFolder, name);
      step.notesPath = Join(step.target, resid + ".xml");
    } else if (type == bookfile::FileType::kPdf) {
      step.sourceFile = book.path;
      step.target = Join(targetFolder, name + "." + std::string(bookfile::ExtensionOf(type)));
      step.notesPath = Join(targetFolder, name + ".xml");
    } else {
      continue;
    }
    if (BuildNotesDocument(db, id, step.notesText) != 0) step.notesText.clear();
    steps.push_back(std::move(step));
  }
  return steps;
}

bool RunExportStep(const ExportStep& step, const std::atomic<bool>* cancel) {
  const bool copied = !step.sourceFolder.empty() ? CopyFolder(step.sourceFolder, step.target, false, cancel)
                                                 : CopyBookFile(step.sourceFile, step.target, false);
  // The notes never go where the book could not: into a folder that is a link.
  if (!copied && !step.sourceFolder.empty()) return false;
  if (!step.notesText.empty()) (void)SaveNotesDocument(step.notesText, step.notesPath);
  return copied;
}

// ---------------------------------------------------------------------------------
// The jobs.

// Shared by the user-interface thread and the worker.
struct ImportExport::Job {
  bool isExport = false;
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::condition_variable room;
  int outstanding = 0;  // steps posted and not yet handled

  // Worker: waits until the user-interface thread has caught up enough.
  void WaitForRoom() {
    std::unique_lock lock(mutex);
    room.wait(lock, [this] { return outstanding < kPreparedAhead || cancel.load(); });
    ++outstanding;
  }
  void Handled() {
    {
      std::lock_guard lock(mutex);
      --outstanding;
    }
    room.notify_all();
  }
  void Cancel() {
    cancel = true;
    {
      std::lock_guard lock(mutex);  // no waiter misses the flag between test and wait
    }
    room.notify_all();
  }
};

struct ImportExport::Step {
  enum class Kind { kStart, kImported, kExported, kConverting, kEnd } kind = Kind::kStart;
  std::uint32_t total = 0;
  PreparedImport prepared;
  std::string title;
  bool counted = false;       // holds a place among the outstanding steps
  bool failed = false;        // an exported book whose files could not be written
  std::uint32_t skipped = 0;  // kStart: files passed over for their kind
  int percent = 0;            // kConverting: of the file being converted
  int source = -1;            // kImported: the place of the file's source in StartImport's list
  std::string titleOverride;  // kImported: the source's title and author, if it gave them
  std::string authorOverride;
};

// The worker reaches the object only through this, looked up on the user-interface
// thread: a step posted after the object has gone finds nothing and is dropped.
struct ImportExport::Inbox {
  ImportExport* owner;
};

ImportExport::ImportExport(LibraryDb& db, const app::AppServices& services, LibraryHost& host,
                           std::function<void()> refreshBooks)
    : db_(db),
      services_(services),
      host_(host),
      refreshBooks_(std::move(refreshBooks)),
      inbox_(std::make_shared<Inbox>(Inbox{this})) {}

ImportExport::~ImportExport() {
  Stop();
  inbox_.reset();
}

void ImportExport::AddCommands(bridge::CommandTable& table) {
  table.Doc("toExport", bridge::Compare::kExact, [this](const Args& d) { ToExport(d); })
      .None("toImport", bridge::Compare::kExact, [this] { ToImport(); })
      .None("importfolder", bridge::Compare::kExact, [this] { ImportFolder(); })
      .None("cancelImport", bridge::Compare::kExact, [this] { Cancel(); })
      .None("cancelExport", bridge::Compare::kExact, [this] { Cancel(); })
      .Doc("chooseEncoding", bridge::Compare::kExact, [this](const Args& d) {
        if (d && d->HasRoot()) ChooseEncoding(static_cast<std::uint32_t>(bridge::DecimalToLong(d->Attr("id"))));
      });
}

bool ImportExport::RefuseWhileBusy() {
  if (!Busy()) return false;
  if (platform::Dialogs* dialogs = DialogsOf(services_)) dialogs->MessageBox(host_.MainWindowId(), kBusyText, u"");
  return true;
}

void ImportExport::ToImport() {
  if (RefuseWhileBusy()) return;
  platform::Dialogs* dialogs = DialogsOf(services_);
  if (!dialogs) return;
  std::vector<std::string> chosen;
  {
    CurrentDirectoryKept keep;
    const std::string pattern = bookfile::ImportPattern();
    chosen = dialogs->OpenFiles(host_.MainWindowId(), u"导入图书",
                                {{u"支持的电子书格式 (" + bridge::U16(pattern) + u")", pattern}}, false);
  }
  if (chosen.empty()) return;
  // Each kind's own letter-case rule: "Book.PDF" is not a PDF and imports nothing.
  StartImport({{chosen.front(), bookfile::TypeOfFile(chosen.front(), bookfile::Match::kImport)}});
}

std::string ImportExport::StartFolder(const std::string& last) const {
  // The last folder used for the purpose, else the user's documents: never a folder of
  // the library itself, whose numbered folders mean nothing to the user.
  const std::string books = services_.BookDirectory();
  auto ofLibrary = [&](const std::string& folder) {
    return !books.empty() &&
           (fs::path(folder).lexically_normal() == fs::path(books).lexically_normal() || InsideFolder(folder, books));
  };
  std::error_code ec;
  if (!last.empty() && fs::is_directory(last, ec) && !ofLibrary(last)) return last;
  const std::string documents = platform::XdgDocumentsDir();
  return ofLibrary(documents) ? std::string() : documents;
}

std::optional<std::string> ImportExport::ChooseFolder(const char16_t* title, std::string* last) {
  platform::Dialogs* dialogs = DialogsOf(services_);
  if (!dialogs) return std::nullopt;
  std::optional<std::string> folder;
  {
    CurrentDirectoryKept keep;
    folder = dialogs->ChooseFolder(host_.MainWindowId(), title, StartFolder(last ? *last : std::string()));
  }
  if (!folder || folder->empty()) return std::nullopt;
  if (last) *last = *folder;
  return folder;
}

void ImportExport::ImportFolder() {
  if (RefuseWhileBusy()) return;
  auto* settings = services_.settings;
  const auto folder = ChooseFolder(kImportFolderTitle, settings ? &settings->importFolder : nullptr);
  if (!folder) return;
  StartImport({{*folder}});
}

void ImportExport::ToExport(const Args& args) {
  if (!args || !args->HasRoot()) return;
  if (RefuseWhileBusy()) return;
  const std::string selection = args->Attr("xml");
  auto* settings = services_.settings;
  const auto folder = ChooseFolder(kExportFolderTitle, settings ? &settings->exportFolder : nullptr);
  if (!folder) return;
  StartExport(PlanExport(db_, services_.BookDirectory(), selection, *folder));
}

void ImportExport::Drop(const std::vector<std::string>& paths) {
  std::vector<Source> sources;
  std::uint32_t skipped = 0;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      sources.push_back({path});
    } else {
      const bookfile::FileType type = bookfile::TypeOfFile(path, bookfile::Match::kImport);
      if (type != bookfile::FileType::kUnknown) {
        sources.push_back({path, type});
      } else {
        ++skipped;
      }
    }
  }
  if (sources.empty() || RefuseWhileBusy()) return;
  StartImport(std::move(sources), skipped);
}

void ImportExport::Cancel() {
  if (job_) job_->Cancel();
}

void ImportExport::Stop() {
  stopped_ = true;
  if (job_) job_->Cancel();
  if (worker_.joinable()) worker_.join();
  queue_.clear();
  job_.reset();
}

void ImportExport::StartJob(bool isExport, std::function<void(Job&)> work) {
  if (worker_.joinable()) worker_.join();  // the last job's worker has ended or is ending
  auto job = std::make_shared<Job>();
  job->isExport = isExport;
  job_ = job;
  stopped_ = false;
  count_ = 0;
  total_ = 0;
  imported_ = 0;
  skipped_ = 0;
  refused_.clear();
  notes_.clear();
  guessed_.clear();
  try {
    worker_ = platform::StartThread("lx-impex", [job, work = std::move(work)] { work(*job); });
  } catch (const std::system_error&) {
    job_.reset();
  }
}

void ImportExport::StartImport(std::vector<Source> sources, std::uint32_t skipped) {
  RunImport(std::move(sources), skipped, std::nullopt);
}

void ImportExport::StartReconvert(const BookRecord& book, const std::string& keptText, const std::string& encoding) {
  RunImport({{keptText, bookfile::FileType::kText}}, 0, Reconversion{book.id, book.resid, encoding});
}

void ImportExport::RunImport(std::vector<Source> sources, std::uint32_t skipped, std::optional<Reconversion> again) {
  if (Busy()) return;
  auto* backend = services_.backend;
  if (!backend) return;
  platform::EventLoop& loop = backend->Loop();
  std::weak_ptr<Inbox> inbox = inbox_;
  ImportContext context;
  context.bookpath = services_.BookDirectory();
  context.convertOwnFile = services_.convertOwnFile;
  context.convertInEncoding = services_.convertOwnFileInEncoding;
  if (again) {
    context.encoding = again->encoding;
    context.resid = again->resid;
  }
  const std::uint32_t replaces = again ? again->bookId : 0;
  // One import runs at a time: staged folders still there are a crashed run's.
  if (!context.bookpath.empty()) CleanInstallLeftovers(context.bookpath, kImportStaging);
  appliedHooks_.clear();
  for (Source& source : sources) appliedHooks_.push_back(std::move(source.onApplied));
  StartJob(false, [&loop, inbox, context, skipped, replaces, sources = std::move(sources)](Job& job) mutable {
    auto post = [&](Step step) {
      auto carried = std::make_shared<Step>(std::move(step));
      loop.PostTask("impex-step", [inbox, carried] {
        if (auto alive = inbox.lock()) alive->owner->OnStep(std::move(*carried));
      });
    };
    context.cancel = &job.cancel;
    // Not counted: a long conversion reports while the books before it are applied.
    context.converting = [&](const std::string& path, int percent) {
      Step step;
      step.kind = Step::Kind::kConverting;
      step.title = FileName(path);
      step.percent = percent;
      post(std::move(step));
    };
    struct File {
      bookfile::FileType type;
      std::string path;
      int source;  // -1 for a file found in a folder
    };
    std::vector<File> files;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const Source& source = sources[i];
      if (source.type != bookfile::FileType::kUnknown) {
        files.push_back({source.type, source.path, static_cast<int>(i)});
        continue;
      }
      std::vector<std::string> found;
      skipped += ListImportFiles(source.path, found, &job.cancel);
      for (std::string& path : found)
        files.push_back({bookfile::TypeOfFile(path, bookfile::Match::kImport), std::move(path), -1});
    }
    Step start;
    start.kind = Step::Kind::kStart;
    start.total = static_cast<std::uint32_t>(files.size());
    start.skipped = skipped;
    post(std::move(start));
    for (const auto& [type, path, sourceIndex] : files) {
      if (job.cancel) break;
      Step step;
      step.kind = Step::Kind::kImported;
      step.prepared = PrepareImport(type, path, context);
      step.prepared.replaces = replaces;
      if (replaces) step.prepared.asks = false;  // replacing it is what the user asked for
      step.title = FileName(path);
      step.source = sourceIndex;
      if (sourceIndex >= 0) {
        step.titleOverride = sources[static_cast<std::size_t>(sourceIndex)].title;
        step.authorOverride = sources[static_cast<std::size_t>(sourceIndex)].author;
      }
      job.WaitForRoom();
      step.counted = true;
      post(std::move(step));
    }
    Step end;
    end.kind = Step::Kind::kEnd;
    post(std::move(end));
  });
  if (Busy()) Progress("find");
}

void ImportExport::StartExport(std::vector<ExportStep> steps) {
  if (Busy()) return;
  auto* backend = services_.backend;
  if (!backend) return;
  platform::EventLoop& loop = backend->Loop();
  std::weak_ptr<Inbox> inbox = inbox_;
  const auto total = static_cast<std::uint32_t>(steps.size());
  StartJob(true, [&loop, inbox, steps = std::move(steps)](Job& job) {
    auto post = [&](Step step) {
      auto carried = std::make_shared<Step>(std::move(step));
      loop.PostTask("impex-step", [inbox, carried] {
        if (auto alive = inbox.lock()) alive->owner->OnStep(std::move(*carried));
      });
    };
    for (const ExportStep& exportStep : steps) {
      if (job.cancel) break;
      Step step;
      step.kind = Step::Kind::kExported;
      step.failed = !RunExportStep(exportStep, &job.cancel);
      step.title = exportStep.title;
      job.WaitForRoom();
      step.counted = true;
      post(std::move(step));
    }
    Step end;
    end.kind = Step::Kind::kEnd;
    post(std::move(end));
  });
  if (Busy()) {
    total_ = total;
    Progress("start");
  }
}

void ImportExport::OnStep(Step step) {
  if (stopped_ || !job_) return;
  queue_.push_back(std::move(step));
  // One pass over the queue after the steps posted so far: while the user-interface
  // thread writes one run of books, the next run gathers.
  if (pumpPosted_) return;
  auto* backend = services_.backend;
  if (!backend) return;
  pumpPosted_ = true;
  std::weak_ptr<Inbox> inbox = inbox_;
  backend->Loop().PostTask("impex-apply", [inbox] {
    if (auto alive = inbox.lock()) {
      alive->owner->pumpPosted_ = false;
      alive->owner->Pump();
    }
  });
}

void ImportExport::Pump() {
  // A prompt runs a nested loop that delivers the next steps: they wait in the queue
  // until the prompt has been answered, so books are applied strictly in order.
  if (pumping_) return;
  pumping_ = true;
  bool batch = false;
  auto endBatch = [&] {
    if (batch) (void)db_.EndBatch();
    batch = false;
    for (auto& [text, code] : std::exchange(deferredErrors_, {})) app::ReportError(services_, std::move(text), code);
  };
  while (!queue_.empty() && !stopped_) {
    Step& next = queue_.front();
    using Kind = PreparedImport::Kind;
    const bool applies =
        next.kind == Step::Kind::kImported && (next.prepared.kind == Kind::kPdf || next.prepared.kind == Kind::kLxb);
    // Books that only write go into one transaction; a prompt, the end of the job and
    // its messages run nested loops, so the transaction is committed before them.
    // Asked once here; applying the book uses the same answer.
    if (applies) next.prepared.asks = WouldAskToReplace(db_, next.prepared);
    if (applies && !*next.prepared.asks) {
      if (!batch) batch = db_.BeginBatch() == 0;
    } else if (applies || next.kind == Step::Kind::kEnd) {
      endBatch();
    }
    Step step = std::move(next);
    queue_.pop_front();
    Handle(step, batch);
  }
  endBatch();
  pumping_ = false;
}

void ImportExport::Handle(Step& step, bool inBatch) {
  std::shared_ptr<Job> job = job_;
  if (!job) return;
  switch (step.kind) {
    case Step::Kind::kStart:
      total_ = step.total;
      skipped_ = step.skipped;
      Progress("start");
      break;
    case Step::Kind::kImported: {
      ++count_;
      using Kind = PreparedImport::Kind;
      if (step.prepared.kind == Kind::kMessage) {
        refused_.push_back(step.prepared.message);
      } else if (step.prepared.kind != Kind::kSkip) {
        if (!step.titleOverride.empty()) step.prepared.record.name = step.titleOverride;
        if (!step.authorOverride.empty()) step.prepared.record.author = step.authorOverride;
        if (inBatch) {
          (void)ApplyImport(db_, services_, host_.MainWindowId(), step.prepared, [this](std::u16string text, int code) {
            deferredErrors_.emplace_back(std::move(text), code);
          });
        } else {
          (void)ApplyImport(db_, services_, host_.MainWindowId(), step.prepared);
        }
        if (step.prepared.applied) ++imported_;
        if (step.prepared.applied && !step.prepared.note.empty()) notes_.push_back(step.prepared.note);
        if (step.prepared.applied && step.prepared.textGuessed) guessed_.push_back(step.prepared.record.id);
        if (step.prepared.applied && step.prepared.replaces)
          notes_.push_back("《" + step.prepared.record.name + "》已重新转换");
        if (!step.prepared.record.name.empty()) step.title = step.prepared.record.name;
      }
      if (step.source >= 0 && static_cast<std::size_t>(step.source) < appliedHooks_.size()) {
        // Taken out first: the hook may start the next import.
        auto hook = std::move(appliedHooks_[static_cast<std::size_t>(step.source)]);
        if (hook) hook(step.prepared.applied ? &step.prepared.record : nullptr);
      }
      if (!stopped_) Progress("book", step.title);
      break;
    }
    case Step::Kind::kExported:
      ++count_;
      if (step.failed) refused_.push_back("《" + step.title + "》未能导出：无法写入目标文件夹");
      Progress("book", step.title);
      break;
    case Step::Kind::kConverting:
      if (!stopped_ && !job->cancel) Progress("convert", step.title, step.percent);
      break;
    case Step::Kind::kEnd:
      Finish(job->cancel.load());
      return;
  }
  if (step.counted) job->Handled();
}

void ImportExport::Progress(const char* state, const std::string& title, int percent) {
  const bool isExport = job_ && job_->isExport;
  std::string payload = isExport ? "<export" : "<import";
  bridge::AppendXmlAttribute(payload, "state", state);
  bridge::AppendXmlAttribute(payload, "count", std::to_string(count_));
  bridge::AppendXmlAttribute(payload, "total", std::to_string(total_));
  bridge::AppendXmlAttribute(payload, "title", title);
  if (percent >= 0) bridge::AppendXmlAttribute(payload, "percent", std::to_string(percent));
  // At the end: the books that did go in, where some were declined or refused, and the
  // files passed over for their kind.
  const bool end = std::string_view(state) == "done" || std::string_view(state) == "cancelled";
  if (end && !isExport && imported_ != count_)
    bridge::AppendXmlAttribute(payload, "imported", std::to_string(imported_));
  if (end && !isExport && skipped_ > 0) bridge::AppendXmlAttribute(payload, "skipped", std::to_string(skipped_));
  payload += "/>";
  host_.Deliver(isExport ? u"exportResult" : u"importResult", payload, true);
}

void ImportExport::Finish(bool cancelled) {
  const bool isExport = job_->isExport;
  if (worker_.joinable()) worker_.join();  // the end step was the worker's last act
  if (!isExport && refreshBooks_) refreshBooks_();
  Progress(cancelled ? "cancelled" : "done");
  job_.reset();
  // Sources whose file never came to be applied (a cancel) are told so.
  for (auto& hook : std::exchange(appliedHooks_, {}))
    if (hook) hook(nullptr);
  std::vector<std::string> refused = std::move(refused_);
  refused_.clear();
  std::vector<std::string> notes = std::move(notes_);
  notes_.clear();
  std::vector<std::uint32_t> guessed = std::move(guessed_);
  guessed_.clear();
  if (refused.empty() && notes.empty()) {
    // The next book the user asked to choose a set for.
    if (!toChoose_.empty()) {
      PostChooseEncoding(toChoose_.front());
      toChoose_.pop_front();
    }
    return;
  }
  std::string text;
  if (!refused.empty()) {
    text = refused.front();
    if (refused.size() > 1)
      text += "\n（另有 " + std::to_string(refused.size() - 1) + (isExport ? " 本未能导出）" : " 个文件未能导入）");
  }
  // Books that went in with something to know, after the refusals.
  constexpr std::size_t kNotesShown = 3;
  for (std::size_t i = 0; i < notes.size() && i < kNotesShown; ++i) text += (text.empty() ? "" : "\n") + notes[i];
  if (notes.size() > kNotesShown)
    text += "\n（另有 " + std::to_string(notes.size() - kNotesShown) + " 个文件也有同样的提示）";
  platform::Dialogs* dialogs = DialogsOf(services_);
  if (!dialogs) return;
  if (!guessed.empty()) {
    // Where a set was guessed the user may choose another, book by book.
    text += guessed.size() == 1 ? "\n\n现在重新选择它的编码吗？" : "\n\n现在逐一重新选择这些图书的编码吗？";
    if (dialogs->YesNo(host_.MainWindowId(), platform::Utf8ToUtf16Replacing(text), app::kImportTipCaption)) {
      toChoose_.assign(guessed.begin() + 1, guessed.end());
      PostChooseEncoding(guessed.front());
    }
    return;
  }
  dialogs->MessageBox(host_.MainWindowId(), platform::Utf8ToUtf16Replacing(text),
                      isExport ? u"导出提示" : app::kImportTipCaption);
  if (!toChoose_.empty()) {
    PostChooseEncoding(toChoose_.front());
    toChoose_.pop_front();
  }
}

void ImportExport::PostChooseEncoding(std::uint32_t bookId) {
  auto* backend = services_.backend;
  if (!backend) return;
  std::weak_ptr<Inbox> inbox = inbox_;
  backend->Loop().PostTask("impex-choose-encoding", [inbox, bookId] {
    if (auto alive = inbox.lock()) alive->owner->ChooseEncoding(bookId);
  });
}

void ImportExport::ChooseEncoding(std::uint32_t bookId) {
  if (stopped_ || RefuseWhileBusy()) return;
  platform::Dialogs* dialogs = DialogsOf(services_);
  BookRecord book;
  if (!dialogs || db_.GetBook(bookId, &book) != 0) return;
  auto tell = [&](const std::string& text) {
    toChoose_.clear();
    dialogs->MessageBox(host_.MainWindowId(), platform::Utf8ToUtf16Replacing(text), kEncodingCaption);
  };
  const std::string title = "《" + book.name + "》";
  const std::string kept = KeptTextOf(book.path);
  if (kept.empty() || !services_.textReadings || !services_.convertOwnFileInEncoding)
    return tell(title + "不是由文本文件转换的图书（或没有保留原文），无法重新选择编码");
  // The reader would go on showing the pages that are about to go.
  if (!host_.CurrentBookPath().empty() && host_.CurrentBookPath() == book.path)
    return tell("请先关闭正在阅读的" + title + "，再重新选择编码");
  const auto readings = services_.textReadings(kept);
  if (readings.empty()) return tell(title + "的原文无法按任何支持的编码读取");
  std::vector<std::u16string> choices;
  for (const auto& [charset, sample] : readings)
    choices.push_back(platform::Utf8ToUtf16Replacing(charset + "：" + (sample.empty() ? "（无文字）" : sample)));
  const auto chosen =
      dialogs->Choose(host_.MainWindowId(),
                      platform::Utf8ToUtf16Replacing("请选择" + title + "的文本编码（每项后是按该编码读出的开头）："),
                      kEncodingCaption, choices, 0);
  if (!chosen) {
    toChoose_.clear();
    return;
  }
  StartReconvert(book, kept, readings[*chosen].first);
}

}  // namespace library

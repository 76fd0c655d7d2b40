#include "library/BookRegistration.h"

#include <sys/stat.h>

#include "bridge/Bridge.h"

namespace library {

BookRecord BookRecordOf(const std::string& bookpath, const std::string& id, const bookfile::CheckedBook& checked) {
  BookRecord record;
  record.resid = static_cast<std::uint32_t>(bridge::DecimalToLong(id));
  record.path = bridge::AnsiToUtf8(bookpath + id + "/" + id + ".lxb");
  if (checked.version == bookfile::kPagedVersion) {
    if (!checked.hasInfo) return record;
    const lxb::BookInfo& info = checked.info;
    record.name = info.bookname;
    record.author = info.author;
    record.publisher = info.publish;
    record.size = static_cast<std::uint32_t>(info.bytes);
    record.curpage = static_cast<std::uint32_t>(info.chapter);
    record.totalpages = static_cast<std::uint32_t>(info.pagenum);
    return record;
  }
  // The resource id inside the file is not trusted: a file naming another book must
  // not take over that book's row. The metadata's texts are in the installation's
  // ANSI set.
  if (checked.metadataResult != 0) return record;
  record.name = bridge::AnsiToUtf8(checked.title);
  record.author = bridge::AnsiToUtf8(checked.author);
  record.publisher = bridge::AnsiToUtf8(checked.publisher);
  record.size = static_cast<std::uint32_t>(checked.size);
  record.totalpages = static_cast<std::uint32_t>(checked.pageCount);
  return record;
}

BookRecord BookRecordFromFile(const std::string& bookpath, const std::string& id) {
  return BookRecordOf(bookpath, id, bookfile::CheckBook(bookpath + id + "/", id + ".lxb"));
}

namespace {

void Insert(LibraryDb& db, BookRecord& record, const std::function<void(std::string_view)>& log,
            const std::function<void(std::u16string, int)>& reportError, int& rc) {
  log("数据库中插入本书信息\n");
  rc = db.AddBook(record);
  if (rc != 0) reportError(u"数据库中插入本书信息", rc);
}

}  // namespace

std::optional<BookRecord> BookRecordFromPdf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  BookRecord record;
  record.path = path;
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  record.name = path.substr(start, dot == std::string::npos || dot < start ? std::string::npos : dot - start);
  record.author = "未知";
  record.publisher = "未知";
  record.size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size) / 1024);
  record.md5sum = BookFingerprint(path);
  if (record.md5sum.empty()) return std::nullopt;
  return record;
}

int RegisterBook(LibraryDb& db, BookRecord& record, const std::function<void(std::string_view)>& log,
                 const std::function<void(std::u16string, int)>& reportError, const ConfirmReplace& confirm) {
  BookRecord existing;
  if (db.GetBookByResId(record.resid, &existing) == 0) {
    record.id = existing.id;
    if (confirm && !confirm()) return 0;
    log("更新数据库中本书信息\n");
    return db.UpdateBookByResId(record.resid, record);
  }
  int rc = -1;
  Insert(db, record, log, reportError, rc);
  return rc;
}

int RegisterPdfBook(LibraryDb& db, BookRecord& record, const std::function<void(std::string_view)>& log,
                    const std::function<void(std::u16string, int)>& reportError, const ConfirmReplace& confirm) {
  std::uint32_t id = 0;
  if (!record.md5sum.empty() && db.FindBookByFingerprint(record.md5sum, id) == 0) {
    record.id = id;
    if (confirm && !confirm()) return 0;
    log("更新数据库中本书信息\n");
    return db.UpdateBookByFingerprint(record.md5sum, record);
  }
  int rc = -1;
  Insert(db, record, log, reportError, rc);
  return rc;
}

}  // namespace library

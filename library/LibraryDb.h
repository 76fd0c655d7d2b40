// The library database: the books on this computer, the user's categories, the
// reader's bookmarks, notes and lines, the saved store account and the reading habit.
// Every read and change of the library goes through one LibraryDb object.
//
// Conventions of every operation: 0 (or a count of changed rows) for success, a
// negative number for failure; no exception leaves an operation. Every value goes to
// SQLite as a bound parameter. All texts are UTF-8; paths are UTF-8 with '/'.
//
// Threads: one object is one connection, used by one thread only: the program's own
// lives on the user-interface thread; the library worker opens one of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/CppSQLite3.h"

namespace library {

struct BookRecord {
  std::uint32_t id = 0;
  std::string path;
  std::string name;
  std::string author;
  std::string publisher;
  std::string type;
  std::uint32_t size = 0;
  std::uint32_t curpage = 0;
  std::uint32_t totalpages = 0;
  std::uint8_t discard = 0;
  std::uint8_t isborrow = 0;
  std::uint32_t resid = 0;
  std::string md5sum;
};

struct CategoryRecord {
  std::uint32_t id = 0;
  std::string name;
};

struct LabelRecord {
  std::uint32_t bookid = 0;
  std::uint32_t page = 0;
};

struct RemarkRecord {
  std::uint32_t bookid = 0;
  std::uint32_t page = 0;
  std::uint32_t markid = 0;
  std::string text;
  std::int32_t markx = 0;
  std::int32_t marky = 0;
  std::string createtime{};  // filled by the list read; a save stamps its own
};

struct LineRecord {
  std::uint32_t bookid = 0;
  std::uint32_t pageno = 0;
  std::uint32_t lineid = 0;
  std::string x;
  std::string y;
  std::string width;
  std::string style;
  std::string color;
  std::string type{};  // filled by the list read; a save always stores "0"
};

// One book row as the library's lists show it: each column's text as stored (empty
// for NULL). The texts belong to the read that hands the row over and are valid only
// during that call.
struct BookListRow {
  std::string_view id, path, name, author, publisher, readtime, downtime, curpage, totalpages, islocked, category,
      isborrow, type, size, resid;
};

// One category row (texts as stored, valid only during the call that receives it);
// `books` is the number of books filed in it, given only by ListCategoriesWithCounts.
struct CategoryListRow {
  std::string_view id, name, books;
};

// A book as the reading-state sync sees it: what identifies it on any machine (resid
// for store books, md5sum for the reader's own) and its synced columns.
struct SyncBookRow {
  std::uint32_t id = 0;
  std::uint32_t resid = 0;
  std::string md5sum;
  std::string path;
  std::string name;
  std::uint32_t curpage = 0;
  std::string categoryName;  // empty: no category
  std::uint8_t discard = 0;
};

// A mark's anchor as the sync keeps it (LibraryDb::TextAnchor with its kind: 0 label,
// 1 note, 2 line, 3 last-read page).
struct SyncAnchor {
  int kind = 0;
  std::uint32_t page = 0, id = 0;
  std::string place;
  std::uint64_t offset = 0, length = 0;
  bool operator==(const SyncAnchor&) const = default;
};

// What a sync changes in one book, applied in one transaction. Removals run before
// the saves; a saved note or line replaces the row of the same page and number, an
// added one takes a number the book does not use yet. With setAnchors the book's
// anchors become `anchors`.
struct SyncBookChanges {
  std::vector<std::uint32_t> removeLabels;                             // pages
  std::vector<std::uint32_t> addLabels;                                // pages
  std::vector<std::pair<std::uint32_t, std::uint32_t>> removeRemarks;  // page, markid
  std::vector<RemarkRecord> saveRemarks;
  std::vector<RemarkRecord> addRemarks;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> removeLines;  // pageno, lineid
  std::vector<LineRecord> saveLines;
  std::vector<LineRecord> addLines;
  bool setCurpage = false;
  std::uint32_t curpage = 0;
  bool setCategory = false;
  std::string categoryName;  // made when no category has the name; empty: none
  bool setDiscard = false;
  std::uint8_t discard = 0;
  bool setAnchors = false;
  std::vector<SyncAnchor> anchors;
  bool Empty() const {
    return removeLabels.empty() && addLabels.empty() && removeRemarks.empty() && saveRemarks.empty() &&
           addRemarks.empty() && removeLines.empty() && saveLines.empty() && addLines.empty() && !setCurpage &&
           !setCategory && !setDiscard && !setAnchors;
  }
};

// The book fingerprint: 16 lower-case hexadecimal digits derived with MD5 from the
// file's size and at most 3072 sampled bytes; empty when the file is missing, empty
// or unreadable. Export files carry it, so the digits never change.
std::string BookFingerprint(const std::string& path);

// The current local time as "%Y%m%d%H%M%S".
std::string LibraryTimeStamp();

// The protected form of a lock password: "$pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
// Empty only when the random source fails.
std::string HashLockPassword(std::string_view password);
// True when `password` matches `stored`; a stored value without the marker is compared
// byte for byte (values written before passwords were hashed).
bool LockPasswordMatches(std::string_view stored, std::string_view password);

// The SQLite connection is private: every statement of the program lives in the
// operations below. A failed statement leaves a line in the run log.
class LibraryDb : private CppSQLite3DB {
 public:
  using CppSQLite3DB::busyTimeout;
  using CppSQLite3DB::inTransaction;
  using CppSQLite3DB::setBusyTimeout;

  explicit LibraryDb(int busyTimeoutMs = kDefaultBusyTimeoutMs);

  // Opens the database file (relative to the current directory by default), checks
  // for the `book` table (a database without it still opens). -1 when the file is
  // not a database or cannot be opened.
  [[nodiscard]] int Open(const std::string& file = "Lexora.db");
  // The file Open was given, made absolute (empty before an Open): another thread
  // opens its own connection to it.
  const std::string& FilePath() const { return filePath_; }
  // Rows changed through this connection since it was opened (SQLite's total count).
  long long TotalChanges() const;
  // Removes the rows of books whose file was deleted, with their bookmarks, notes and
  // lines: the file's folder is there, or the folder is gone from a folder that holds
  // other entries. Any other missing book lies on a drive or share that is not mounted
  // now and keeps its rows.
  void PurgeMissingBooks();
  // Gives the book table an index of its ids when it holds more than `minBooks` books
  // and has none: every command names its book by id, which is otherwise a read of the
  // whole table (40 ms at a million books); a small library's file stays as it is. The
  // shelf and search lists never use it, so their order stays the table's.
  void IndexBookIds(std::uint32_t minBooks);

  // Books.
  [[nodiscard]] int AddBook(BookRecord& record);
  int UpdateBookByResId(std::uint32_t resid, const BookRecord& record);
  int UpdateBookByFingerprint(const std::string& md5sum, const BookRecord& record);
  [[nodiscard]] int GetBook(std::uint32_t id, BookRecord* recordOut);
  [[nodiscard]] int GetBookByResId(std::uint32_t resid, BookRecord* recordOut);
  [[nodiscard]] int FindBookByFingerprint(const std::string& md5sum, std::uint32_t& idOut);
  // The book's fingerprint column (export files carry it). 0 found, -1 not found.
  [[nodiscard]] int GetBookFingerprint(std::uint32_t id, std::string& md5sumOut);
  int GetBookState(std::uint32_t id, std::uint8_t& discardOut, std::uint32_t& categoryOut);
  int SetCategory(std::uint32_t id, std::uint32_t category);
  int SetTotalPages(std::uint32_t id, std::uint32_t pages);
  int SetCurPage(std::uint32_t id, std::uint32_t page);
  [[nodiscard]] int GetCurPage(std::uint32_t id, std::uint32_t& pageOut);
  int TouchReadTime(std::uint32_t id);
  int SetDiscard(std::uint32_t id, int flag);
  int DeleteBook(std::uint32_t id);  // with its bookmarks, notes and lines

  // Groups the statements of the operations in between into one transaction, so that a
  // run of imported books is written to disk once. Nothing in between may run a nested
  // loop (another command's transaction would fail inside it). 0 or -1; EndBatch rolls
  // back when the commit fails.
  int BeginBatch();
  int EndBatch();

  // Password lock.
  int LockBook(std::uint32_t id, std::string_view password);
  [[nodiscard]] int VerifyPassword(std::uint32_t id, std::string_view password);
  int UnlockBook(std::uint32_t id, std::string_view password);

  // Categories.
  int AddCategory(const CategoryRecord& record);
  int RenameCategory(std::uint32_t id, const CategoryRecord& record);
  int DeleteCategory(std::uint32_t id);

  // Bookmarks, notes and lines.
  int AddLabel(std::uint32_t bookid, std::uint32_t page);
  int DeleteLabel(std::uint32_t bookid, std::uint32_t page);
  int SaveRemark(const RemarkRecord& record);
  int DeleteRemark(std::uint32_t bookid, std::uint32_t page, std::uint32_t markid);
  int DeleteRemarks(std::uint32_t bookid);
  [[nodiscard]] int HasRemarks(std::uint32_t bookid);
  int SaveLine(const LineRecord& record);
  int DeleteLine(std::uint32_t bookid, std::uint32_t pageno, std::uint32_t lineid);
  int DeletePageLines(std::uint32_t bookid, std::uint32_t pageno);
  // The book's rows in the order the database gives them, appended to `out`. 0, or
  // -1 when the read failed (the rows read until then stay in `out`).
  int ListLabels(std::uint32_t bookid, std::vector<LabelRecord>& out);
  int ListRemarks(std::uint32_t bookid, std::vector<RemarkRecord>& out);
  int ListLines(std::uint32_t bookid, std::vector<LineRecord>& out);

  // Marks anchored to a converted book's text (the reader keeps them as its layout
  // changes). The anchor of a mark is the character offset of its words in the book's
  // text (and how many it covers), with the place it was found for: it holds while the
  // mark's row still has that page and place. They live in the side table `markanchor`,
  // which the installation's schema does not have: it is made when the first anchor is
  // written, and reading a database without it gives no anchors.
  struct TextAnchor {
    std::uint32_t page = 0;
    std::uint32_t id = 0;  // the note's markid or the line's lineid; 0 for the others
    std::string place;     // "markx,marky" of a note, "x,y,width" of a line, empty otherwise
    std::uint64_t offset = 0, length = 0;
  };
  int ListLabelAnchors(std::uint32_t bookid, std::vector<TextAnchor>& out);
  int ListRemarkAnchors(std::uint32_t bookid, std::vector<TextAnchor>& out);
  int ListLineAnchors(std::uint32_t bookid, std::vector<TextAnchor>& out);
  // The last-read page's anchor: 0, or -1 when there is none.
  [[nodiscard]] int GetCurPageAnchor(std::uint32_t bookid, TextAnchor& out);

  // A book's marks with their rows, to be moved to a new layout all at once.
  struct MarkRow {
    enum Kind { kLabel, kRemark, kLine } kind = kLabel;
    std::int64_t row = 0;  // the row's rowid
    std::uint32_t page = 0, id = 0;
    std::string x, y, width;  // a note's markx and marky (width unused), a line's x, y and width
  };
  int ListMarkRows(std::uint32_t bookid, std::vector<MarkRow>& out);
  // In one transaction: every row of `rows` set to its page, id and place, the book's
  // curpage, and the book's anchors replaced by `anchors` (kind: 0 label, 1 note,
  // 2 line, 3 last-read page, as MarkRow's and then the page). 0 or -1 (nothing changed).
  struct KindAnchor {
    int kind = 0;
    TextAnchor anchor;
  };
  int RewriteMarks(std::uint32_t bookid, const std::vector<MarkRow>& rows, std::uint32_t curpage,
                   const std::vector<KindAnchor>& anchors);
  // The reading-state sync. Every book with a resid or a fingerprint; the bookmarks,
  // notes and lines of every book, each table in one read (bookid filled in). 0 or -1.
  int ListSyncBooks(std::vector<SyncBookRow>& out);
  int ListAllLabels(std::vector<LabelRecord>& out);
  int ListAllRemarks(std::vector<RemarkRecord>& out);
  int ListAllLines(std::vector<LineRecord>& out);
  // Every book's anchors in one read, with their book ids (none without the table).
  int ListAllAnchors(std::vector<std::pair<std::uint32_t, SyncAnchor>>& out);
  // Applies a sync's changes to one book in one transaction (all or nothing). 0 or -1.
  int ApplySyncChanges(std::uint32_t bookid, const SyncBookChanges& changes);

  // The lists of the main movie, read row by row into `row` in the order the database
  // gives them (a library of many thousand books is never copied whole). 0, or -1 when
  // the read failed (the rows given until then stand).
  using BookRowFn = std::function<void(const BookListRow&)>;
  using CategoryRowFn = std::function<void(const CategoryListRow&)>;
  // The books of a category (0: those in none) outside the recycle bin.
  int ListShelfBooks(std::uint32_t category, const BookRowFn& row);
  // The books in the recycle bin.
  int ListRecycledBooks(const BookRowFn& row);
  // At most `count` books outside the recycle bin whose name or publisher contains
  // `key`, from the `start`th match on. The key stays a LIKE pattern: '%' and '_'
  // inside it act as wildcards.
  int SearchBooks(std::string_view key, std::uint32_t start, std::uint32_t count, const BookRowFn& row);
  int ListCategories(const CategoryRowFn& row);
  int ListCategoriesWithCounts(const CategoryRowFn& row);
  // A long list kept by its row numbers (SQLite's rowids) and read a part at a time:
  // the rows ListShelfBooks, and SearchBooks from the first match on, give, in the same
  // order, appended to `out`. 0, or -1 when the read failed.
  int ListShelfRowIds(std::uint32_t category, std::vector<std::int64_t>& out);
  int SearchRowIds(std::string_view key, std::vector<std::int64_t>& out);
  // The books of the given rows in that order; a row that is gone by now gives a row of
  // empty texts, so that the others keep their places. 0, or -1 when a read failed.
  int ReadBooksAt(std::span<const std::int64_t> rows, const BookRowFn& row);

  // Single-row tables.
  int LoadUserInfo(std::string& accOut, std::string& pwdOut);
  int SaveUserInfo(std::string_view acc, std::string_view pwd);
  int LoadReadHabit(std::string& isdoubleOut, std::int32_t& scaleOut);
  int SaveReadHabit(std::string_view isdouble, std::int32_t scale);

 private:
  std::uint32_t NextId(const char* countSql, const char* maxSql, std::uint32_t first);

  std::string filePath_;
};

// Column values are stored as decimal text or integers and read back as text with
// the standard decimal conversion (no digits gives 0).
std::uint32_t ColumnToU32(const char* text);

}  // namespace library

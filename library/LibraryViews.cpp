/*
 * Turns library rows into XML payloads for the movie and carries out the library commands the
 * movie sends back. A command reads its attributes, changes the database through db_, and then
 * usually has a fresh list built and delivered through host_, so the movie shows what is stored
 * rather than what it asked for. The book and recycle lists first purge books whose files were
 * deleted. Two size hints survive between calls and only save reallocations. Deleting a book also
 * removes files from disk, which is why that path checks the open book and the book directory
 * first.
 */
#include "library/LibraryViews.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/AsciiCase.h"

namespace {

// Tells the user that the book is being read and must be closed first. DragTo and DeleteBook share
// it.
constexpr char16_t kBookBeingReadText[] = u"该书正在阅读中,请关闭后再试";

// Column positions of "select * from book", looked up once per query.
struct BookColumns {
  int id, path, name, author, publisher, readtime, downtime, curpage, totalpages, islocked, category, isborrow, type,
      size, resid;
  // Finds positions by name because "select *" returns columns in table order, so a reordered
  // table still reads correctly.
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

// The cast wraps modulo 2^32, so a parsed -1 becomes 4294967295 rather than being rejected.
std::uint32_t ArgNumber(const bridge::ArgumentDocument& doc, const char* name) {
  return static_cast<std::uint32_t>(bridge::DecimalToLong(doc.Attr(name)));
}

// Tests the pointer before using it, so a command that arrives without a document is ignored like
// one without a root element.
bool HasRoot(const LibraryViews::Args& args) { return args && args->HasRoot(); }

// The text after the last '.', or nothing when there is no '.'.
std::string Extension(std::string_view path) {
  // Searches the whole path, folders included: "a.b/c" gives "b/c", which matches no book type.
  // Letter case is kept, so callers compare without regard to case.
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
}

// Keeps a lone "/" so that the root does not turn into an empty path.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Removes the files below the folder, the folder itself if nothing is left in it, and the archive
// of the same name beside it. Removal errors are ignored, so one file that cannot be deleted does
// not stop the rest.
void RemoveBookFolder(const std::string& folderPath) {
  namespace fs = std::filesystem;
  // The slash has to go because ".zip" is appended later: "books/a/" must lead to "books/a.zip",
  // not to "books/a/.zip".
  const std::string folder = WithoutTrailingSlash(folderPath);
  if (folder.empty()) return;
  std::error_code ec;
  // Collect first, delete after: the walk never sees a half-emptied folder. Links are
  // removed as links; the walk never follows one out of the book's folder.
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    // Ends the walk on an error; the files collected until then are still deleted.
    if (ec) break;
    if (!fs::is_directory(status)) files.push_back(it->path());
  }
  for (const fs::path& file : files) fs::remove(file, ec);
  fs::remove(folder, ec);  // fails while sub-folders remain, which is intended
  fs::remove(folder + ".zip", ec);
}

// Appends one book element per remaining row and leaves the enclosing tags to the caller. The
// query must select all columns of the book table, since the positions are looked up by name.
void LibraryViews::AppendBooks(std::string& out, CppSQLite3Query& q) {
  // A failure while reading ends the list at the items appended so far.
  try {
    if (q.eof()) return;
    const BookColumns c(q);
    for (; !q.eof(); q.nextRow()) {
      out += "<book id =\"";
      out += q.fieldView(c.id);
      out += "\" path=\"";
      // Free text goes through the XML escaping because a quote or "<" in a path or title would
      // break the attribute. Columns such as id and size are appended as they are.
      bridge::AppendXmlText(out, q.fieldView(c.path));
      out += "\" name=\"";
      bridge::AppendXmlText(out, q.fieldView(c.name));
      out += "\" auth=\"";
      bridge::AppendXmlText(out, q.fieldView(c.author));
      out += "\" pub=\"";
      bridge::AppendXmlText(out, q.fieldView(c.publisher));
      out += "\" time=\"";
      out += q.fieldView(c.readtime);
      out += "\" downLoadtime=\"";
      out += q.fieldView(c.downtime);
      out += "\" totalpages=\"";
      // One attribute carries two values, current page and page count: page 12 of 340 is sent as
      // "12_340".
      out += q.fieldView(c.curpage);
      out += '_';
      out += q.fieldView(c.totalpages);
      out += "\" islocked=\"";
      out += q.fieldView(c.islocked);
      out += "\" catid=\"";
      out += q.fieldView(c.category);
      out += "\" isborrow=\"";
      out += q.fieldView(c.isborrow);
      out += "\" type=\"";
      bridge::AppendXmlText(out, q.fieldView(c.type));
      out += "\" size=\"";
      out += q.fieldView(c.size);
      out += "\" resid=\"";
      out += q.fieldView(c.resid);
      out += "\" />";
    }
  } catch (const CppSQLite3Exception&) {
  }
}

namespace {

std::string Start(const char* openTag, size_t hint) {
  std::string out;
  // Reserves the last payload size plus an eighth and 256 bytes, so a slightly longer list still
  // fits without reallocating: a hint of 8000 reserves 9256.
  out.reserve(hint + hint / 8 + 256);
  out += openTag;
  return out;
}

}  // namespace

// Category 0 stands for books without a category, and its payload also starts with the list of
// categories and their book counts. The two reads have separate handlers, so a failed category
// read still lets the books follow.
std::string LibraryViews::BuildBookList(std::uint32_t category) {
  std::string out = Start("<bookResult>", category == 0 ? bookListHint_ : 0);
  if (category == 0) {
    try {
      // The outer join keeps categories that have no books; count(k.id) skips the null it yields
      // for them, so they are sent with num 0.
      CppSQLite3Query q = db_.execQuery(
          "select count(k.id), b.id, b.name from bookcategory b left outer join book k on b.id=k.category group by "
          "b.id;");
      for (; !q.eof(); q.nextRow()) {
        out += "<cat id=\"";
        out += q.fieldView(1);
        out += "\" name=\"";
        bridge::AppendXmlText(out, q.fieldView(2));
        out += "\" num=\"";
        out += q.fieldView(0);
        out += "\" />";
      }
    } catch (const CppSQLite3Exception&) {
    }
  }
  try {
    CppSQLite3Statement stmt = db_.compileStatement("select * from book where discard = 0 and category = ?;");
    stmt.bind(1, static_cast<std::int64_t>(category));
    CppSQLite3Query q = stmt.execQuery();
    AppendBooks(out, q);
  } catch (const CppSQLite3Exception&) {
  }
  out += "</bookResult>";
  // Only the category 0 list updates the hint; a small category would otherwise shrink the
  // reservation for the main list.
  if (category == 0) bookListHint_ = out.size();
  return out;
}

std::string LibraryViews::BuildCategoryList() {
  std::string out = "<catInfo>";
  try {
    CppSQLite3Query q = db_.execQuery("select * from bookcategory");
    const int id = q.fieldIndex("id");
    const int name = q.fieldIndex("name");
    for (; !q.eof(); q.nextRow()) {
      out += "<cat id=\"";
      out += q.fieldView(id);
      out += "\" name=\"";
      bridge::AppendXmlText(out, q.fieldView(name));
      out += "\" />";
    }
  } catch (const CppSQLite3Exception&) {
  }
  out += "</catInfo>";
  return out;
}

std::string LibraryViews::BuildRecycleList() {
  std::string out = Start("<recycle>", recycleHint_);
  try {
    CppSQLite3Query q = db_.execQuery("select *  from book where discard = 1;");
    AppendBooks(out, q);
  } catch (const CppSQLite3Exception&) {
  }
  out += "</recycle>";
  recycleHint_ = out.size();
  return out;
}

// Matches the key anywhere in the name or publisher of books outside the recycle bin. An empty key
// gives the pattern "%%", which matches any text.
std::string LibraryViews::BuildSearchList(std::string_view key, std::uint32_t start, std::uint32_t count) {
  std::string out = "<localsearch>";
  try {
    // The key stays a LIKE pattern: '%' and '_' inside it act as wildcards.
    CppSQLite3Statement stmt = db_.compileStatement(
        "select * from book where discard = 0 and (name like ? or publisher like ?) limit ? offset ?;");
    std::string pattern;
    pattern.reserve(key.size() + 2);
    pattern += '%';
    pattern += key;
    pattern += '%';
    stmt.bind(1, pattern);
    stmt.bind(2, pattern);
    // Widened to 64 bits so that the largest count, 4294967295, stays positive and acts as no
    // practical limit.
    stmt.bind(3, static_cast<std::int64_t>(count));
    stmt.bind(4, static_cast<std::int64_t>(start));
    CppSQLite3Query q = stmt.execQuery();
    AppendBooks(out, q);
  } catch (const CppSQLite3Exception&) {
  }
  out += "</localsearch>";
  return out;
}

void LibraryViews::SendBookList(std::uint32_t category) {
  // Purging comes before the build, so books whose files were deleted are already gone from the
  // list.
  db_.PurgeMissingBooks();
  host_.Deliver(u"bookResult", BuildBookList(category), true);
}

void LibraryViews::SendCategoryList() { host_.Deliver(u"catResult", BuildCategoryList(), true); }

void LibraryViews::SendRecycleList() {
  db_.PurgeMissingBooks();
  host_.Deliver(u"recycleResult", BuildRecycleList(), true);
}

void LibraryViews::SendDownloadList() { host_.SendDownloadList(); }

// Kind 0 sends the books without a category, 1 the downloads and 2 the recycle bin; other values
// send nothing.
void LibraryViews::RefreshView(int kind) {
  switch (kind) {
    case 0:
      SendBookList(0);
      break;
    case 1:
      SendDownloadList();
      break;
    case 2:
      SendRecycleList();
      break;
    default:
      break;
  }
}

// Compares the paths byte for byte. With no book open the answer is false, even for an empty path.
bool LibraryViews::IsBeingRead(const std::string& path) {
  const std::string current = host_.CurrentBookPath();
  return !current.empty() && current == path;
}

void LibraryViews::ToBook(const Args& args) {
  if (!HasRoot(args)) return;
  SendBookList(ArgNumber(*args, "id"));
}

void LibraryViews::ToRecycle() { SendRecycleList(); }

void LibraryViews::ToDownLoad() { SendDownloadList(); }

void LibraryViews::ToSetCat() { SendCategoryList(); }

// Type 0 adds, 1 deletes and 2 renames a category. Results are dropped, since the list sent
// afterwards shows the stored categories whether or not the change worked.
void LibraryViews::SetCat(const Args& args) {
  if (!HasRoot(args)) return;
  const long type = bridge::DecimalToLong(args->Attr("type"));
  const std::uint32_t id = ArgNumber(*args, "id");
  CategoryRecord record;
  record.name = args->Attr("name");
  switch (type) {
    case 0:
      (void)db_.AddCategory(record);
      break;
    case 1:
      (void)db_.DeleteCategory(id);
      break;
    case 2:
      record.id = id;
      (void)db_.RenameCategory(id, record);
      break;
    default:
      break;
  }
  RefreshView(0);
}

// The target is "recycle", "book" or the decimal id of a category.
void LibraryViews::DragTo(const Args& args) {
  if (!HasRoot(args)) return;
  const std::uint32_t id = ArgNumber(*args, "id");
  const std::string target = args->Attr("dragToid");
  if (target == "recycle") {
    BookRecord stored;
    const bool found = db_.GetBook(id, &stored) == 0;
    // Checks both the path the movie names and the recorded one, so a stale path from the movie
    // cannot hide that the book is open.
    if (IsBeingRead(args->Attr("path")) || (found && IsBeingRead(stored.path))) {
      host_.ReportError(kBookBeingReadText, kErrorBookBeingRead);
      return;
    }
    (void)db_.SetDiscard(id, 1);
    RefreshView(0);
  } else if (target == "book") {
    std::uint8_t discard = 0;
    std::uint32_t category = 0;
    db_.GetBookState(id, discard, category);
    // A discarded book is only restored: its category stays as it was, and the recycle list it
    // left is sent again.
    if (discard == 1) {
      (void)db_.SetDiscard(id, 0);
      RefreshView(2);
    } else {
      db_.SetCategory(id, 0);
      // Sends the category the book was in before the move, read above, because that is the list
      // it has to vanish from.
      SendBookList(category);
    }
  } else {
    db_.SetCategory(id, static_cast<std::uint32_t>(bridge::DecimalToLong(target)));
    RefreshView(0);
  }
}

// Reads the stored record before deleting the row, because the path needed to remove the files is
// lost with it.
void LibraryViews::DeleteBook(const Args& args) {
  if (!HasRoot(args)) return;
  const std::uint32_t id = ArgNumber(*args, "id");
  const std::string given = args->Attr("path");
  // Files are removed by the path the library recorded for the book, never by a path
  // the movie names; a book that is not in the library has no files to remove.
  BookRecord stored;
  const bool found = db_.GetBook(id, &stored) == 0;
  if (IsBeingRead(given) || (found && IsBeingRead(stored.path))) {
    host_.ReportError(kBookBeingReadText, kErrorBookBeingRead);
    return;
  }
  // The movie's path serves only to pick the branch by extension when the book is unknown; file
  // removal below requires a found record.
  const std::string& path = found ? stored.path : given;
  const std::string extension = Extension(path);
  const bool isPdf = platform::EqualsNoCase(extension, "pdf");
  const bool isLxb = platform::EqualsNoCase(extension, "lxb");
  // Flagged first, so that if the row deletion then fails, the book sits in the recycle bin
  // instead of the normal list.
  if (isPdf) (void)db_.SetDiscard(id, 1);
  (void)db_.DeleteBook(id);
  (void)db_.DeleteRemarks(id);
  if (isLxb) {
    if (found) {
      const size_t slash = path.rfind('/');
      const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
      // A book file lying straight in the book directory (or above it) must not take
      // every other book's files with it.
      const std::string bookDir = WithoutTrailingSlash(host_.BookDirectory());
      // True when the folder is the book directory or one of its parents. With "/home/u/books" as
      // book directory, "/home/u" matches through the prefix "/home/u/", while "/home/u/books/a"
      // does not and may be removed. The added slash keeps "/home/u/bo" from counting as a parent.
      const bool coversBookDir =
          !bookDir.empty() && (bookDir == folder || bookDir.compare(0, folder.size() + 1, folder + "/") == 0);
      if (!folder.empty() && !coversBookDir) RemoveBookFolder(folder);
    }
    RefreshView(2);
  } else if (isPdf) {
    if (found) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    RefreshView(0);
  }
}

// Sends no answer to the movie; an empty id or password leaves the book as it is.
void LibraryViews::SetLockOn(const Args& args) {
  if (!HasRoot(args)) return;
  const std::string id = args->Attr("id");
  const std::string password = args->Attr("password");
  if (id.empty() || password.empty()) return;
  (void)db_.LockBook(static_cast<std::uint32_t>(bridge::DecimalToLong(id)), password);
}

void LibraryViews::Verify(const Args& args) {
  if (!HasRoot(args)) return;
  const std::string id = args->Attr("id");
  const std::string password = args->Attr("password");
  if (id.empty() || password.empty()) return;
  const int rc = db_.VerifyPassword(static_cast<std::uint32_t>(bridge::DecimalToLong(id)), password);
  // The movie receives "0" for a match and "1" otherwise. With an empty id or password it gets no
  // callback at all.
  host_.Deliver(u"verifyComplete", rc == 0 ? "0" : "1", false);
}

void LibraryViews::Unlock(const Args& args) {
  if (!HasRoot(args)) return;
  const std::string id = args->Attr("id");
  const std::string password = args->Attr("password");
  if (id.empty() || password.empty()) return;
  const int rc = db_.UnlockBook(static_cast<std::uint32_t>(bridge::DecimalToLong(id)), password);
  // Success is tested with >= 0, unlike in Verify, because a changing operation may return the
  // number of changed rows.
  host_.Deliver(u"unlockComplete", rc >= 0 ? "0" : "1", false);
}

void LibraryViews::Search(const Args& args) {
  if (!HasRoot(args)) return;
  // Type "0" is the search in the local library; other types are left to the command handler.
  if (args->Attr("type") != "0") return;
  host_.Deliver(u"searchResult", BuildSearchList(args->Attr("key"), 0, 4294967295u), true);
}

void LibraryViews::DeleteHistory(const Args& args) {
  if (!HasRoot(args)) return;
  RefreshView(3);
}

// The handlers capture this object, so it must outlive the table. Commands that switch to one of
// the library's pages hide the store windows before sending data.
void LibraryViews::AddCommands(bridge::CommandTable& table, std::function<void(const std::string&)> storeSearch) {
  using bridge::Compare;
  // tousb only shows the movie's own page: the drive list comes from the drive poll.
  table.None("tousb", Compare::kAnyCase, [this] { host_.HideWebWindows(); })
      .Doc("toBook", Compare::kAnyCase,
           [this](const Args& d) {
             host_.HideWebWindows();
             ToBook(d);
           })
      .None("toRecycle", Compare::kAnyCase,
            [this] {
              host_.HideWebWindows();
              ToRecycle();
            })
      .Doc("deletehistory", Compare::kAnyCase, [this](const Args& d) { DeleteHistory(d); })
      .Doc("Search", Compare::kAnyCase,
           [this, storeSearch = std::move(storeSearch)](const Args& d) {
             if (d->Attr("type") == "0") Search(d);
             // Type "1" hands the key to the store search, which the caller may leave empty.
             if (d->Attr("type") == "1" && storeSearch) storeSearch(d->Attr("key"));
           })
      .Doc("dragTo", Compare::kAnyCase, [this](const Args& d) { DragTo(d); })
      .None("toSetCat", Compare::kAnyCase, [this] { ToSetCat(); })
      .Doc("SetCat", Compare::kAnyCase, [this](const Args& d) { SetCat(d); })
      .Doc("deleteBook", Compare::kAnyCase, [this](const Args& d) { DeleteBook(d); })
      .Doc("setlockOn", Compare::kExact, [this](const Args& d) { SetLockOn(d); })
      .Doc("verify", Compare::kExact, [this](const Args& d) { Verify(d); })
      .Doc("unlock", Compare::kExact, [this](const Args& d) { Unlock(d); });
  impex_.AddCommands(table);
}

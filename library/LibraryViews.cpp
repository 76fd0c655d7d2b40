#include "library/LibraryViews.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "bookfile/Formats.h"
#include "platform/AsciiCase.h"
#include "platform/Utf.h"

namespace library {

namespace {

// Tells the user that the book is being read and must be closed first. DragTo and DeleteBook share
// it.
constexpr char16_t kBookBeingReadText[] = u"该书正在阅读中,请关闭后再试";

// The cast wraps modulo 2^32, so a parsed -1 becomes 4294967295 rather than being rejected.
std::uint32_t ArgNumber(const bridge::ArgumentDocument& doc, const char* name) {
  return static_cast<std::uint32_t>(bridge::DecimalToLong(doc.Attr(name)));
}

// Tests the pointer before using it, so a command that arrives without a document is ignored like
// one without a root element.
bool HasRoot(const LibraryViews::Args& args) { return args && args->HasRoot(); }

// Keeps a lone "/" so that the root does not turn into an empty path.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

void RemoveBookFolder(const std::string& folderPath) {
  namespace fs = std::filesystem;
  const std::string folder = WithoutTrailingSlash(folderPath);
  if (folder.empty()) return;
  std::error_code ec;
  // A link in the folder's place goes as a link: what it points at is not the book's.
  if (fs::is_symlink(fs::symlink_status(folder, ec))) {
    fs::remove(folder, ec);
    return;
  }
  // Collect first, delete after: the walk never sees a half-emptied folder. Links are
  // removed as links; the walk never follows one out of the book's folder.
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(status)) files.push_back(it->path());
  }
  for (const fs::path& file : files) fs::remove(file, ec);
  fs::remove(folder, ec);  // fails while sub-folders remain, which is intended
  fs::remove(folder + ".zip", ec);
}

namespace {

// Builds a payload as it is sent: markup as it is, values escaped as XML text.
struct PayloadText {
  std::string& out;
  void Markup(std::string_view text) { out += text; }
  void Raw(std::string_view value) { out += value; }
  void Text(std::string_view value) { bridge::AppendXmlText(out, value); }
};

// Builds the same payload already escaped for the call around it, in one pass: what
// bridge::BuildPayloadCallUtf8 makes of the PayloadText, byte for byte. Most values are
// plain (well-formed UTF-8 with no markup or control bytes), which both escapings and
// the UTF-8 repair leave as they are; the others take those three steps one by one.
struct CallText {
  std::string& out;
  bool ok = true;  // false: the call would be refused (never, with repaired UTF-8)

  // The fixed pieces hold no '&', apostrophe or control byte: the payload escaping only
  // turns their markup into entities.
  void Markup(std::string_view text) { bridge::AppendEscapedPayload(out, text); }
  void Raw(std::string_view value) {
    if (Plain(value)) {
      out += value;
    } else {
      Escaped(value);
    }
  }
  void Text(std::string_view value) {
    if (Plain(value)) {
      out += value;
    } else {
      std::string text;
      bridge::AppendXmlText(text, value);
      Escaped(text);
    }
  }

 private:
  void Escaped(std::string_view payloadPart) {
    if (!bridge::AppendPayloadPart(out, payloadPart)) ok = false;
  }
  static bool Plain(std::string_view value) {
    for (size_t i = 0; i < value.size();) {
      const auto b = static_cast<unsigned char>(value[i]);
      if (b < 0x80) {
        if (b < 0x20 || b == '&' || b == '<' || b == '>' || b == '"' || b == '\'') return false;
        ++i;
        continue;
      }
      const platform::Utf8Step step = platform::DecodeUtf8(value, i);
      if (!step.wellFormed) return false;
      i += step.length;
    }
    return true;
  }
};

// One book item of a list. Flattened, so that the appends of a row stay inline: a list
// of 100,000 books is built here row by row.
template <class Out>
[[gnu::flatten]] void AppendBookRow(Out& out, const BookListRow& r) {
  out.Markup("<book id =\"");
  out.Raw(r.id);
  out.Markup("\" path=\"");
  out.Text(r.path);
  out.Markup("\" name=\"");
  out.Text(r.name);
  out.Markup("\" auth=\"");
  out.Text(r.author);
  out.Markup("\" pub=\"");
  out.Text(r.publisher);
  out.Markup("\" time=\"");
  out.Raw(r.readtime);
  out.Markup("\" downLoadtime=\"");
  out.Raw(r.downtime);
  out.Markup("\" totalpages=\"");
  out.Raw(r.curpage);
  out.Markup("_");
  out.Raw(r.totalpages);
  out.Markup("\" islocked=\"");
  out.Raw(r.islocked);
  out.Markup("\" catid=\"");
  out.Raw(r.category);
  out.Markup("\" isborrow=\"");
  out.Raw(r.isborrow);
  out.Markup("\" type=\"");
  out.Text(r.type);
  out.Markup("\" size=\"");
  out.Raw(r.size);
  out.Markup("\" resid=\"");
  out.Raw(r.resid);
  out.Markup("\" />");
}

}  // namespace

namespace {

// A list's opening tag; a paged list's names its length and its number.
template <class Out>
void OpenList(Out& out, const char* root, std::size_t total, std::uint32_t serial, bool paged) {
  out.Markup("<");
  out.Markup(root);
  if (paged) {
    out.Markup(" total=\"");
    out.Raw(std::to_string(total));
    out.Markup("\" list=\"");
    out.Raw(std::to_string(serial));
    out.Markup("\"");
  }
  out.Markup(">");
}

template <class Out>
void AppendBooksAt(Out& out, LibraryDb& db, std::span<const std::int64_t> rows) {
  (void)db.ReadBooksAt(rows, [&out](const BookListRow& r) { AppendBookRow(out, r); });
}

}  // namespace

template <class Out>
void LibraryViews::AppendBookList(Out& out, LibraryDb& db, std::uint32_t category, const KeptList* paged) {
  OpenList(out, "bookResult", paged ? paged->rows.size() : 0, paged ? paged->serial : 0, paged != nullptr);
  if (category == 0) {
    (void)db.ListCategoriesWithCounts([&out](const CategoryListRow& c) {
      out.Markup("<cat id=\"");
      out.Raw(c.id);
      out.Markup("\" name=\"");
      out.Text(c.name);
      out.Markup("\" num=\"");
      out.Raw(c.books);
      out.Markup("\" />");
    });
  }
  if (paged) {
    const std::span<const std::int64_t> rows(paged->rows);
    AppendBooksAt(out, db, rows.first(std::min<std::size_t>(rows.size(), kFirstPageBooks)));
  } else {
    // A failed read (logged by the database) ends a list at the items given so far.
    (void)db.ListShelfBooks(category, [&out](const BookListRow& r) { AppendBookRow(out, r); });
  }
  out.Markup("</bookResult>");
}

const LibraryViews::KeptList* LibraryViews::KeepIfLong(std::vector<std::int64_t> rows) {
  if (rows.size() <= wholeListBooks_) return nullptr;
  // Two at most: a million books are 8 MB of rows.
  if (kept_.size() == 2) kept_.pop_front();
  kept_.push_back({nextListSerial_++, std::move(rows)});
  return &kept_.back();
}

std::string LibraryViews::BuildBookRange(LibraryDb& db, std::uint32_t list, std::uint32_t from, std::uint32_t count) {
  std::string out;
  PayloadText text{out};
  out += "<bookRange list=\"" + std::to_string(list) + "\" from=\"" + std::to_string(from) + "\">";
  for (const KeptList& kept : kept_) {
    if (kept.serial != list || from >= kept.rows.size()) continue;
    const std::span<const std::int64_t> rows(kept.rows);
    AppendBooksAt(text, db, rows.subspan(from, std::min<std::size_t>({count, kMaxRangeBooks, rows.size() - from})));
  }
  out += "</bookRange>";
  return out;
}

namespace {

// A payload's buffer with room for the last one of its kind and a little more.
std::string Reserved(size_t hint) {
  std::string out;
  out.reserve(hint + hint / 8 + 256);
  return out;
}

}  // namespace

std::string LibraryViews::BuildBookList(LibraryDb& db, std::uint32_t category) {
  std::vector<std::int64_t> rows;
  (void)db.ListShelfRowIds(category, rows);
  const KeptList* paged = KeepIfLong(std::move(rows));
  std::string out = Reserved(category == 0 && !paged ? bookListHint_ : 0);
  PayloadText text{out};
  AppendBookList(text, db, category, paged);
  if (category == 0) bookListHint_ = out.size();
  return out;
}

std::optional<std::string> LibraryViews::BuildBookListCall(LibraryDb& db, std::uint32_t category) {
  std::vector<std::int64_t> rows;
  (void)db.ListShelfRowIds(category, rows);
  const KeptList* paged = KeepIfLong(std::move(rows));
  std::string out;
  // The whole list is reserved up front: a large list then never holds a half-grown copy
  // of itself beside it.
  if (category == 0 && !paged) out.reserve(bookListCallHint_ + bookListCallHint_ / 16 + 256);
  bridge::AppendPayloadCallHead(out, "bookResult");
  CallText text{out};
  AppendBookList(text, db, category, paged);
  bridge::AppendPayloadCallTail(out);
  if (!text.ok) return std::nullopt;
  if (category == 0) bookListCallHint_ = out.size();
  return out;
}

std::string LibraryViews::BuildCategoryList(LibraryDb& db) {
  std::string out = "<catInfo>";
  (void)db.ListCategories([&out](const CategoryListRow& c) {
    out += "<cat id=\"";
    out += c.id;
    out += "\" name=\"";
    bridge::AppendXmlText(out, c.name);
    out += "\" />";
  });
  out += "</catInfo>";
  return out;
}

std::string LibraryViews::BuildRecycleList(LibraryDb& db) {
  std::string out = Reserved(recycleHint_);
  out += "<recycle>";
  PayloadText text{out};
  (void)db.ListRecycledBooks([&text](const BookListRow& r) { AppendBookRow(text, r); });
  out += "</recycle>";
  recycleHint_ = out.size();
  return out;
}

template <class Out>
void LibraryViews::AppendSearchList(Out& out, LibraryDb& db, std::string_view key, std::uint32_t start,
                                    std::uint32_t count) {
  out.Markup("<localsearch>");
  (void)db.SearchBooks(key, start, count, [&out](const BookListRow& r) { AppendBookRow(out, r); });
  out.Markup("</localsearch>");
}

template <class Out>
void LibraryViews::AppendPagedSearchList(Out& out, LibraryDb& db, const KeptList& paged) {
  OpenList(out, "localsearch", paged.rows.size(), paged.serial, true);
  const std::span<const std::int64_t> rows(paged.rows);
  AppendBooksAt(out, db, rows.first(std::min<std::size_t>(rows.size(), kFirstPageBooks)));
  out.Markup("</localsearch>");
}

std::string LibraryViews::BuildSearchList(LibraryDb& db, std::string_view key, std::uint32_t start,
                                          std::uint32_t count) {
  std::string out;
  PayloadText text{out};
  AppendSearchList(text, db, key, start, count);
  return out;
}

std::optional<std::string> LibraryViews::BuildSearchListCall(LibraryDb& db, std::string_view key) {
  std::string out;
  bridge::AppendPayloadCallHead(out, "searchResult");
  CallText text{out};
  AppendSearchList(text, db, key, 0, 4294967295u);
  bridge::AppendPayloadCallTail(out);
  if (!text.ok) return std::nullopt;
  return out;
}

// What one request works with: the connection of the thread it runs on, where its
// answers go, and what the user-interface thread knew when the request came.
struct LibraryViews::Work {
  LibraryDb& db;
  std::vector<LibraryWorker::UiAction>* ui;  // null: answers go out at once
  LibraryHost& host;
  bool skipPurge = false;
  std::string currentBook;  // the book open in the reader
  std::string bookDir;

  void Purge() {
    if (skipPurge) {
      skipPurge = false;
      return;
    }
    db.PurgeMissingBooks();
  }
  void Deliver(std::u16string_view callback, const std::string& payload, bool escape) {
    if (!ui) {
      host.Deliver(callback, payload, escape);
      return;
    }
    // Escaped and wrapped here; the user-interface thread only hands the call over.
    auto call = bridge::BuildPayloadCallUtf8(bridge::Utf16ToUtf8(callback), payload, escape);
    if (call) DeliverCall(std::move(*call));
  }
  void DeliverCall(std::string call) {
    auto shared = std::make_shared<std::string>(std::move(call));
    ui->push_back([host = &host, shared] { host->DeliverCallUtf8(std::move(*shared)); });
  }
  void OnUi(LibraryWorker::UiAction action) {
    if (ui) {
      ui->push_back(std::move(action));
    } else {
      action();
    }
  }
};

LibraryViews::~LibraryViews() = default;

bool LibraryViews::UseWorker(platform::EventLoop& loop) {
  auto worker = std::make_unique<LibraryWorker>(db_.FilePath(), loop);
  if (!worker->Ready()) {
    db_.PurgeMissingBooks();
    return false;
  }
  worker_ = std::move(worker);
  startupPurgePending_ = true;
  indexPending_ = true;
  changesAtStartup_ = db_.TotalChanges();
  worker_->Submit("library-start", [this](LibraryDb& db, std::vector<LibraryWorker::UiAction>&) {
    db.PurgeMissingBooks();
    startupList_ = BuildBookListCall(db, 0);
  });
  return true;
}

void LibraryViews::DeliverInOrder(std::u16string_view callback, std::string_view payloadUtf8, bool escape) {
  if (!worker_) {
    host_.Deliver(callback, payloadUtf8, escape);
    return;
  }
  Run("library-ordered-call", [callback = std::u16string(callback), payload = std::string(payloadUtf8),
                               escape](Work& w) { w.Deliver(callback, payload, escape); });
}

void LibraryViews::DrainWorker() {
  if (worker_) worker_->Drain();
}

void LibraryViews::Run(const char* name, Step step) {
  const bool skip = startupPurgePending_ && db_.TotalChanges() == changesAtStartup_;
  startupPurgePending_ = false;
  std::string current = host_.CurrentBookPath();
  std::string bookDir = services_.BookDirectory();
  if (!worker_) {
    Work w{db_, nullptr, host_, skip, std::move(current), std::move(bookDir)};
    step(w);
    return;
  }
  worker_->Submit(name, [this, skip, current = std::move(current), bookDir = std::move(bookDir),
                         step = std::move(step)](LibraryDb& db, std::vector<LibraryWorker::UiAction>& ui) {
    Work w{db, &ui, host_, skip, current, bookDir};
    step(w);
    startupList_.reset();
  });
  if (indexPending_) {
    // Once, after the first request has its answer: at a million books it takes 150 ms.
    indexPending_ = false;
    worker_->Submit("library-index", [limit = wholeListBooks_](LibraryDb& db, std::vector<LibraryWorker::UiAction>&) {
      db.IndexBookIds(limit);
    });
  }
}

void LibraryViews::SendBookList(Work& w, std::uint32_t category) {
  if (category == 0 && w.skipPurge && startupList_) {
    // Nothing changed since the list was built at start: it goes out as it is.
    w.skipPurge = false;
    w.DeliverCall(std::move(*startupList_));
    startupList_.reset();
    return;
  }
  w.Purge();
  if (!w.ui) {
    w.Deliver(u"bookResult", BuildBookList(w.db, category), true);
    return;
  }
  auto call = BuildBookListCall(w.db, category);
  if (call) w.DeliverCall(std::move(*call));
}

void LibraryViews::SendRecycleList(Work& w) {
  w.Purge();
  w.Deliver(u"recycleResult", BuildRecycleList(w.db), true);
}

void LibraryViews::RefreshView(Work& w, int kind) {
  switch (kind) {
    case 0:
      SendBookList(w, 0);
      break;
    case 1:
      // The download list lives on the user-interface thread, and goes out in turn.
      w.OnUi([this] { host_.SendDownloadList(); });
      break;
    case 2:
      SendRecycleList(w);
      break;
    default:
      break;
  }
}

void LibraryViews::SendBookList(std::uint32_t category) {
  Run("library-book-list", [this, category](Work& w) { SendBookList(w, category); });
}

void LibraryViews::SendCategoryList() {
  Run("library-categories", [this](Work& w) { w.Deliver(u"catResult", BuildCategoryList(w.db), true); });
}

void LibraryViews::SendRecycleList() {
  Run("library-recycle", [this](Work& w) { SendRecycleList(w); });
}

void LibraryViews::SendDownloadList() {
  Run("library-downloads", [this](Work& w) { RefreshView(w, 1); });
}

void LibraryViews::RefreshView(int kind) {
  Run("library-refresh", [this, kind](Work& w) { RefreshView(w, kind); });
}

bool LibraryViews::IsBeingRead(const std::string& current, const std::string& path) {
  return !current.empty() && current == path;
}

void LibraryViews::ToBook(const Args& args) {
  if (!HasRoot(args)) return;
  SendBookList(ArgNumber(*args, "id"));
}

void LibraryViews::ToRecycle() { SendRecycleList(); }

void LibraryViews::ToDownLoad() { SendDownloadList(); }

void LibraryViews::ToSetCat() { SendCategoryList(); }

void LibraryViews::SetCat(const Args& args) {
  if (!HasRoot(args)) return;
  const long type = bridge::DecimalToLong(args->Attr("type"));
  const std::uint32_t id = ArgNumber(*args, "id");
  CategoryRecord record;
  record.name = args->Attr("name");
  Run("library-setcat", [this, type, id, record](Work& w) mutable {
    switch (type) {
      case 0:
        (void)w.db.AddCategory(record);
        break;
      case 1:
        (void)w.db.DeleteCategory(id);
        break;
      case 2:
        record.id = id;
        (void)w.db.RenameCategory(id, record);
        break;
      default:
        break;
    }
    RefreshView(w, 0);
  });
}

void LibraryViews::DragTo(const Args& args) {
  if (!HasRoot(args)) return;
  const std::uint32_t id = ArgNumber(*args, "id");
  const std::string target = args->Attr("dragToid");
  const std::string given = args->Attr("path");
  Run("library-drag", [this, id, target, given](Work& w) {
    if (target == "recycle") {
      BookRecord stored;
      const bool found = w.db.GetBook(id, &stored) == 0;
      if (IsBeingRead(w.currentBook, given) || (found && IsBeingRead(w.currentBook, stored.path))) {
        w.OnUi([this] { app::ReportError(services_, kBookBeingReadText, kErrorBookBeingRead); });
        return;
      }
      (void)w.db.SetDiscard(id, 1);
      RefreshView(w, 0);
    } else if (target == "book") {
      std::uint8_t discard = 0;
      std::uint32_t category = 0;
      w.db.GetBookState(id, discard, category);
      if (discard == 1) {
        (void)w.db.SetDiscard(id, 0);
        RefreshView(w, 2);
      } else {
        w.db.SetCategory(id, 0);
        SendBookList(w, category);
      }
    } else {
      w.db.SetCategory(id, static_cast<std::uint32_t>(bridge::DecimalToLong(target)));
      RefreshView(w, 0);
    }
  });
}

void LibraryViews::DeleteBook(const Args& args) {
  if (!HasRoot(args)) return;
  const std::uint32_t id = ArgNumber(*args, "id");
  const std::string given = args->Attr("path");
  Run("library-delete", [this, id, given](Work& w) {
    // Files are removed by the path the library recorded for the book, never by a path
    // the movie names; a book that is not in the library has no files to remove.
    BookRecord stored;
    const bool found = w.db.GetBook(id, &stored) == 0;
    if (IsBeingRead(w.currentBook, given) || (found && IsBeingRead(w.currentBook, stored.path))) {
      w.OnUi([this] { app::ReportError(services_, kBookBeingReadText, kErrorBookBeingRead); });
      return;
    }
    const std::string& path = found ? stored.path : given;
    const bookfile::FileType type = bookfile::TypeOfFile(path, bookfile::Match::kAnyCase);
    const bookfile::BookFormat* format = type == bookfile::FileType::kUnknown ? nullptr : &bookfile::FormatOf(type);
    const bool referenced = format && format->import == bookfile::ImportRoute::kReferenced;
    if (referenced) (void)w.db.SetDiscard(id, 1);
    (void)w.db.DeleteBook(id);
    (void)w.db.DeleteRemarks(id);
    if (format && format->removes == bookfile::DeleteRemoves::kBookFolder) {
      // Only a folder of the library's own goes: a book added where it lay (the reader's
      // 加入书库) keeps its folder, which is the user's.
      if (found) {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        if (InsideFolder(folder, w.bookDir)) RemoveBookFolder(folder);
      }
      RefreshView(w, 2);
    } else if (referenced) {
      // The row names the user's own file, which stays where it is.
      RefreshView(w, 0);
    }
  });
}

void LibraryViews::SetLockOn(const Args& args) {
  if (!HasRoot(args)) return;
  const std::string id = args->Attr("id");
  const std::string password = args->Attr("password");
  if (id.empty() || password.empty()) return;
  const auto book = static_cast<std::uint32_t>(bridge::DecimalToLong(id));
  Run("library-lock", [book, password](Work& w) { (void)w.db.LockBook(book, password); });
}

void LibraryViews::Verify(const Args& args) {
  if (!HasRoot(args)) return;
  const std::string id = args->Attr("id");
  const std::string password = args->Attr("password");
  if (id.empty() || password.empty()) return;
  const auto book = static_cast<std::uint32_t>(bridge::DecimalToLong(id));
  Run("library-verify", [book, password](Work& w) {
    const int rc = w.db.VerifyPassword(book, password);
    w.Deliver(u"verifyComplete", rc == 0 ? "0" : "1", false);
  });
}

void LibraryViews::Unlock(const Args& args) {
  if (!HasRoot(args)) return;
  const std::string id = args->Attr("id");
  const std::string password = args->Attr("password");
  if (id.empty() || password.empty()) return;
  const auto book = static_cast<std::uint32_t>(bridge::DecimalToLong(id));
  Run("library-unlock", [book, password](Work& w) {
    const int rc = w.db.UnlockBook(book, password);
    w.Deliver(u"unlockComplete", rc >= 0 ? "0" : "1", false);
  });
}

void LibraryViews::Search(const Args& args) {
  if (!HasRoot(args)) return;
  if (args->Attr("type") != "0") return;
  const std::string key = args->Attr("key");
  Run("library-search", [this, key](Work& w) {
    std::vector<std::int64_t> rows;
    (void)w.db.SearchRowIds(key, rows);
    if (const KeptList* paged = KeepIfLong(std::move(rows))) {
      std::string payload;
      PayloadText text{payload};
      AppendPagedSearchList(text, w.db, *paged);
      w.Deliver(u"searchResult", payload, true);
      return;
    }
    if (!w.ui) {
      w.Deliver(u"searchResult", BuildSearchList(w.db, key, 0, 4294967295u), true);
      return;
    }
    // A key every book matches makes a list as long as the library's: written straight
    // into its call, never beside a payload copy of itself.
    auto call = BuildSearchListCall(w.db, key);
    if (call) w.DeliverCall(std::move(*call));
  });
}

void LibraryViews::DeleteHistory(const Args& args) {
  if (!HasRoot(args)) return;
  RefreshView(3);
}

void LibraryViews::GetBookRange(const Args& args) {
  if (!HasRoot(args)) return;
  const std::uint32_t list = ArgNumber(*args, "list");
  const std::uint32_t from = ArgNumber(*args, "from");
  const std::uint32_t count = ArgNumber(*args, "count");
  Run("library-range",
      [this, list, from, count](Work& w) { w.Deliver(u"bookRange", BuildBookRange(w.db, list, from, count), true); });
}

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
             if (d->Attr("type") == "1" && storeSearch) storeSearch(d->Attr("key"));
           })
      .Doc("getBookRange", Compare::kAnyCase, [this](const Args& d) { GetBookRange(d); })
      .Doc("dragTo", Compare::kAnyCase, [this](const Args& d) { DragTo(d); })
      .None("toSetCat", Compare::kAnyCase, [this] { ToSetCat(); })
      .Doc("SetCat", Compare::kAnyCase, [this](const Args& d) { SetCat(d); })
      .Doc("deleteBook", Compare::kAnyCase, [this](const Args& d) { DeleteBook(d); })
      .Doc("setlockOn", Compare::kExact, [this](const Args& d) { SetLockOn(d); })
      .Doc("verify", Compare::kExact, [this](const Args& d) { Verify(d); })
      .Doc("unlock", Compare::kExact, [this](const Args& d) { Unlock(d); });
  impex_.AddCommands(table);
}

}  // namespace library

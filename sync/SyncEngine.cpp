/*
 * Brings the library's reading state and the server folder's files together, book by book. Run::Go
 * loads the rows and the stored bases, works out what changed here, lists the folder once, then
 * hands SyncBook those books where either side differs. SyncBook merges, writes the server's file,
 * applies the library changes and stores the new base, in that order. The listing is shared by all
 * books and refreshed when the lock is taken or a PUT is refused. Failures go through Fail, which
 * keeps the first error and makes Go stop.
 */
#include "sync/SyncEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "library/LibraryDb.h"
#include "sync/Merge.h"
#include "sync/SyncState.h"

namespace readingsync {
namespace {

// Lifetime asked for with the folder lock, in seconds, so a lock we never release does not have to
// last for good.
constexpr int kLockSeconds = 300;
// Rounds of read, merge and write for one book before giving up on a file that keeps changing.
constexpr int kPutAttempts = 3;

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// State of a single sync. Go is meant to run once per object: locals_, prepared_ and the counters
// in out_ are filled along the way and not reset.
class Run {
 public:
  Run(const SyncJob& job) : job_(job), dav_(job.dav) {}

  SyncOutcome Go() {
    if (std::string error = CheckSyncAddress(job_.dav.url); !error.empty()) return Fail(error);
    std::string error;
    if (state_.Open(job_.stateFile, error) != 0) return Fail(error);
    if (db_.Open(job_.libraryFile) != 0) return Fail("书库无法打开");
    // Read once, so every change found in this sync carries the same time, whichever book it is in
    // and however often its merge is repeated.
    const std::int64_t now = job_.clock ? job_.clock() : SystemNow();

    // The bases belong to one server; another address starts afresh.
    if (state_.Meta("url") != dav_.FolderUrl()) {
      // Bases and ETags from another folder would make its missing records look like deletions.
      // The lock token is dropped too, before the unlock below could send it to a server that
      // never issued it.
      state_.ForgetBooks();
      state_.SetMeta("lock", "");
      state_.SetMeta("url", dav_.FolderUrl());
    }
    // A lock a cut-off sync of ours left behind.
    if (std::string stale = state_.Meta("lock"); !stale.empty()) {
      (void)dav_.Unlock(stale);
      state_.SetMeta("lock", "");
    }

    // Must come before the stored bases are sifted: locals_ decides which of them still have a
    // book.
    if (!ReadLibrary()) return Fail("书库无法读取");
    std::map<std::string, SyncState::Entry> stored;
    state_.LoadAll(stored);
    for (auto it = stored.begin(); it != stored.end();) {
      if (locals_.count(it->first)) {
        ++it;
      } else {
        // Deleted from this library (with its marks): that is no deletion of the marks
        // on the other machines.
        state_.ForgetBook(it->first);
        it = stored.erase(it);
      }
    }

    // What changed here, known before any request.
    struct Book {
      // Points into locals_, a std::map, so it stays valid while other books are added.
      LocalBook* local;
      BookFile base;
      std::string etag;
      std::vector<Record> records;
      bool changedHere = false;
    };
    std::vector<Book> books;
    for (auto& [key, local] : locals_) {
      Book b{&local, {}, {}, {}, false};
      if (auto it = stored.find(key); it != stored.end()) {
        std::string ignored;
        if (!ReadBookFile(it->second.base, key, b.base, ignored)) b.base = BookFile();
        b.etag = it->second.etag;
      }
      b.base.book = key;
      b.base.title = local.title;
      const bool rows = !local.labels.empty() || !local.remarks.empty() || !local.lines.empty() || local.curpage;
      // Anchors have to be in place before LocalRecords turns the rows into records. A book
      // without rows has nothing to anchor, and its layout is worked out in SyncBook if it gets
      // that far.
      if (rows && !(job_.skipBook && job_.skipBook(local.path))) PrepareAnchors(local);
      // Built once per book: a new row's random id must stay the same through every merge attempt
      // in SyncBook.
      b.records = LocalRecords(b.base, local, now, RandomRecordId);
      // A book never synced and never touched (only the book-wide records, never set)
      // has nothing to tell the server.
      const bool untouched = b.base.records.empty() && std::all_of(b.records.begin(), b.records.end(),
                                                                   [](const Record& r) { return r.time == 0; });
      // A trial merge against the base alone, used just for its answer whether local changes need
      // writing. The result is thrown away; SyncBook merges again with the server's file if that
      // has changed.
      b.changedHere = !untouched && Merge(b.base, b.records, nullptr, now, RandomRecordId).writeRemote;
      books.push_back(std::move(b));
    }
    out_.books = static_cast<int>(books.size());

    std::map<std::string, std::string> listing;
    if (!ListFolder(listing)) return Finish();
    for (const auto& [name, etag] : listing)
      if (!locals_.count(KeyOfFileName(name))) ++out_.waiting;

    int done = 0;
    const int total = static_cast<int>(books.size());
    for (auto& b : books) {
      if (Cancelled()) return Fail("同步已取消");
      const std::string& key = b.base.book;
      const std::string name = ReadingStateFileName(key);
      // The stored base is left as it was, so this book's changes on both sides are found again by
      // the next sync.
      if (job_.skipBook && job_.skipBook(b.local->path)) {
        Progress(++done, total);
        continue;
      }
      auto listed = listing.find(name);
      // An empty stored ETag (a book never synced, or a PUT that returned none) counts as changed,
      // so the file is read. With stored "a" and listed "a" nothing is fetched; with listed "b" it
      // is.
      const bool changedThere = listed != listing.end() && (listed->second != b.etag || b.etag.empty());
      if (!b.changedHere && !changedThere) {
        Progress(++done, total);
        continue;
      }
      // Without fatal_ the trouble concerns this book alone, such as an unreadable file, and the
      // loop goes on to the next one.
      if (!SyncBook(b.local, b.base, b.etag, b.records, listing, now)) {
        if (fatal_) return Finish();
      }
      Progress(++done, total);
    }
    return Finish();
  }

 private:
  // Later errors do not replace the first, which is usually the cause of the others. fatal_ is
  // what tells callers that got a plain false to end the whole sync.
  SyncOutcome Fail(const std::string& error) {
    if (out_.error.empty()) out_.error = error;
    fatal_ = true;
    return Finish();
  }

  // May run twice, once inside Fail and again from Go; clearing lock_ keeps the second call from
  // unlocking again. An error in one book makes ok false even if the others were synced.
  SyncOutcome Finish() {
    if (!lock_.empty()) {
      (void)dav_.Unlock(lock_);
      state_.SetMeta("lock", "");
      lock_.clear();
    }
    out_.ok = out_.error.empty();
    out_.requests = dav_.Requests();
    return out_;
  }

  bool Cancelled() const { return job_.dav.cancel && job_.dav.cancel->load(); }

  void Progress(int done, int total) {
    if (job_.progress) job_.progress(done, total);
  }

  void Log(const std::string& line) {
    if (job_.log) job_.log(line);
  }

  bool ReadLibrary() {
    std::vector<library::SyncBookRow> rows;
    if (db_.ListSyncBooks(rows) != 0) return false;
    std::map<std::uint32_t, LocalBook*> byId;
    for (auto& row : rows) {
      const std::string key = BookKey(row.resid, row.md5sum);
      // The first row listed for a key wins. The second copy never enters byId, so its marks are
      // passed over in the loops below.
      if (key.empty() || locals_.count(key)) continue;  // a second copy of a book keeps its own state
      LocalBook& b = locals_[key];
      b.id = row.id;
      b.key = key;
      b.title = row.name;
      b.path = row.path;
      b.curpage = row.curpage;
      b.categoryName = row.categoryName;
      b.discard = row.discard;
      byId[row.id] = &b;
    }
    std::vector<library::LabelRecord> labels;
    std::vector<library::RemarkRecord> remarks;
    std::vector<library::LineRecord> lines;
    std::vector<std::pair<std::uint32_t, library::SyncAnchor>> anchors;
    if (db_.ListAllLabels(labels) != 0 || db_.ListAllRemarks(remarks) != 0 || db_.ListAllLines(lines) != 0 ||
        db_.ListAllAnchors(anchors) != 0)
      return false;
    for (auto& [book, a] : anchors)
      if (byId.count(book)) anchors_[book].push_back(std::move(a));
    for (const auto& l : labels)
      if (auto it = byId.find(l.bookid); it != byId.end()) it->second->labels.push_back(l.page);
    for (auto& r : remarks)
      if (auto it = byId.find(r.bookid); it != byId.end()) it->second->remarks.push_back(std::move(r));
    for (auto& l : lines)
      if (auto it = byId.find(l.bookid); it != byId.end()) it->second->lines.push_back(std::move(l));
    return true;
  }

  // This machine's layout of a converted book and its rows' anchors: the library's where
  // they hold (the row still has the page and place the anchor was found for), the
  // others found from the rows' places and kept in the library. Once per book.
  void PrepareAnchors(LocalBook& b) {
    // Later calls return here, keeping the anchors and layout found first; SyncBook can therefore
    // call this without checking.
    if (!prepared_.insert(b.id).second) return;
    std::vector<library::SyncAnchor>& stored = anchors_[b.id];
    SortAnchors(stored);
    b.storedAnchors = stored;
    std::optional<lxb::TextSize> layout;
    // The last-read page's anchor names the layout the rows were moved to last.
    for (const auto& a : stored)
      if (a.kind == 3) layout = lxb::ParseLayoutKey(a.place);
    if (!layout) layout = lxb::ReflowSizeOf(b.path);
    if (!layout) return;
    b.layout = lxb::LayoutKey(*layout);

    struct Row {
      // One library row on its way to an anchor. `at` is the row's name in records: note 3 on page
      // 12 is "12:3".
      Kind kind;
      std::string at;
      library::SyncAnchor anchor;  // page, id and place filled in
      double x = 0, y = 0, width = 0;
    };
    std::vector<Row> rows;
    // The set folds repeated labels on a page into one row, as a label is named by its page alone.
    for (std::uint32_t page : std::set<std::uint32_t>(b.labels.begin(), b.labels.end()))
      rows.push_back({Kind::kMark, std::to_string(page), {0, page, 0, "", 0, 0}});
    for (const auto& n : b.remarks)
      rows.push_back({Kind::kNote,
                      std::to_string(n.page) + ':' + std::to_string(n.markid),
                      {1, n.page, n.markid, std::to_string(n.markx) + ',' + std::to_string(n.marky), 0, 0},
                      static_cast<double>(n.markx),
                      static_cast<double>(n.marky)});
    // The place keeps the stored texts of x, y and width, so comparing it with a stored anchor is
    // exact; the parsed numbers serve only the placing call.
    for (const auto& l : b.lines)
      rows.push_back({Kind::kLine,
                      std::to_string(l.pageno) + ':' + std::to_string(l.lineid),
                      {2, l.pageno, l.lineid, l.x + ',' + l.y + ',' + l.width, 0, 0},
                      std::strtod(l.x.c_str(), nullptr),
                      std::strtod(l.y.c_str(), nullptr),
                      std::strtod(l.width.c_str(), nullptr)});
    if (b.curpage) rows.push_back({Kind::kPosition, "book", {3, b.curpage, 0, b.layout, 0, 0}});

    std::vector<std::size_t> missing;
    std::vector<lxb::MarkPlace> marks;
    std::vector<bool> known(rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // A stored anchor is reused only if the row has not moved: a note anchored at "40,55" and
      // now at "40,60" needs a new one. For kind 3 the place is a layout key rather than a
      // position, so page and id decide.
      library::SyncAnchor& want = rows[i].anchor;
      for (const auto& a : stored)
        if (a.kind == want.kind && a.page == want.page && a.id == want.id && (a.kind == 3 || a.place == want.place)) {
          want.offset = a.offset;
          want.length = a.length;
          known[i] = true;
        }
      if (known[i]) continue;
      lxb::MarkPlace m;
      m.kind = want.kind == 0   ? lxb::MarkPlace::kLabel
               : want.kind == 1 ? lxb::MarkPlace::kRemark
               : want.kind == 2 ? lxb::MarkPlace::kLine
                                : lxb::MarkPlace::kCurPage;
      m.page = want.page;
      m.id = want.id;
      m.x = rows[i].x;
      m.y = rows[i].y;
      m.width = rows[i].width;
      // missing[k] is the row that marks[k] stands for; the two lists must grow together.
      missing.push_back(i);
      marks.push_back(m);
    }
    // The callback fills in offsets in place. If it is absent, fails or returns another number of
    // marks, these rows stay unknown and their records go out without an anchor.
    if (!missing.empty() && job_.placeMarks && job_.placeMarks(b.path, *layout, marks) == 0 &&
        marks.size() == missing.size()) {
      for (std::size_t k = 0; k < missing.size(); ++k) {
        rows[missing[k]].anchor.offset = marks[k].offset;
        rows[missing[k]].anchor.length = rows[missing[k]].kind == Kind::kLine ? marks[k].length : 0;
        known[missing[k]] = true;
      }
    }
    // Rebuilt from the present rows, so anchors of deleted or moved rows drop out.
    std::vector<library::SyncAnchor> keep;
    bool position = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!known[i]) continue;
      b.anchors[RowKey(rows[i].kind, rows[i].at)] = AnchorText(rows[i].anchor.offset, rows[i].anchor.length);
      keep.push_back(rows[i].anchor);
      position = position || rows[i].kind == Kind::kPosition;
    }
    // The last-read page's anchor is kept even without a known place: it names the layout.
    if (!position) keep.push_back({3, 0, 0, b.layout, 0, 0});
    SortAnchors(keep);
    // Both lists are sorted the same way, so equality means equal content and an unchanged book
    // costs no database write.
    if (keep == b.storedAnchors) return;
    library::SyncBookChanges changes;
    changes.setAnchors = true;
    changes.anchors = keep;
    // storedAnchors follows only a successful write; otherwise it still tells what the library
    // really holds, and ChangesForLibrary sees the difference.
    if (db_.ApplySyncChanges(b.id, changes) == 0) b.storedAnchors = std::move(keep);
  }

  bool ListFolder(std::map<std::string, std::string>& listing) {
    listing.clear();
    DavAnswer a = dav_.List(listing);
    // A first sync finds no folder: it is made, and the empty listing counts as success.
    if (a.status == DavStatus::kNotFound) {
      DavAnswer made = dav_.MakeFolder();
      if (!made.ok()) {
        Fail(made.error.empty() ? "无法在同步服务器上建立文件夹" : made.error);
        return false;
      }
      return true;
    }
    if (!a.ok()) {
      Fail(a.error);
      return false;
    }
    return true;
  }

  // Takes the folder lock before the first write and lists the folder again under it,
  // so no other machine writes between our reading and our writing. A server without
  // locks relies on If-Match alone.
  bool EnsureLock(std::map<std::string, std::string>& listing) {
    if (locked_) return true;
    // Waits one second after each refusal, so another machine's lock is given about five seconds
    // before the sync gives up.
    for (int attempt = 0; attempt < 5; ++attempt) {
      DavAnswer a = dav_.Lock(kLockSeconds);
      if (a.ok()) {
        lock_ = a.lockToken;
        state_.SetMeta("lock", lock_);
        break;
      }
      if (a.status == DavStatus::kUnsupported) break;
      if (a.status != DavStatus::kLocked) {
        Fail(a.error);
        return false;
      }
      if (Cancelled()) return false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (attempt == 4) {
        Fail("另一台电脑正在同步，稍后再试");
        return false;
      }
    }
    // Also set when the server has no locks; lock_ is then empty and Finish has nothing to
    // release. The new listing replaces the old one, so iterators into it from before this call
    // are dead.
    locked_ = true;
    return ListFolder(listing);
  }

  bool SyncBook(LocalBook* local, BookFile& base, std::string& etag, const std::vector<Record>& records,
                std::map<std::string, std::string>& listing, std::int64_t now) {
    const std::string& key = base.book;
    const std::string name = ReadingStateFileName(key);
    for (int attempt = 0; attempt < kPutAttempts; ++attempt) {
      auto listed = listing.find(name);
      // The listing's ETag is what the lock's second listing is compared with.
      const std::string listedEtag = listed == listing.end() ? std::string() : listed->second;
      // Copied, like the ETag, because EnsureLock may refill the listing and leave `listed`
      // dangling.
      const bool listedFile = listed != listing.end();
      BookFile remote;
      bool haveRemote = false;
      // When this is false the file is the one the base came from, or there is none, and Merge
      // gets a null remote.
      if (listedFile && (listedEtag != etag || etag.empty())) {
        DavAnswer got = dav_.Get(name);
        if (!got.ok() && got.status != DavStatus::kNotFound) {
          Fail(got.error);
          return false;
        }
        if (got.ok()) {
          std::string error;
          if (!ReadBookFile(got.body, key, remote, error)) {
            // Changes nothing here or there; the next sync tries again.
            Log("sync: " + name + ": " + error);
            if (out_.error.empty()) out_.error = local->title + "：" + error;
            return false;
          }
          haveRemote = true;
        }
      }
      MergeResult m = Merge(base, records, haveRemote ? &remote : nullptr, now, RandomRecordId);
      m.merged.book = key;
      m.merged.title = local->title;
      for (const auto& c : m.conflicts) Log("sync: " + key + " " + c);

      // Without a PUT the new base belongs to the version just read, or to the one already known.
      std::string newEtag = haveRemote ? listedEtag : etag;
      // A file missing from the server (a folder someone emptied) is written again.
      const bool missing = !listedFile && !base.records.empty();
      if (m.writeRemote || missing) {
        if (!EnsureLock(listing)) return false;
        auto relisted = listing.find(name);
        const std::string current = relisted == listing.end() ? std::string() : relisted->second;
        // Compares existence as well as ETag. If the file was "a" when read and is "b" under the
        // lock, the merge is out of date, and the next round reads "b" and merges again.
        if ((relisted != listing.end()) != listedFile || current != listedEtag) continue;  // written meanwhile
        DavAnswer put = dav_.Put(name, WriteBookFile(m.merged, false), current, !listedFile, lock_);
        if (put.status == DavStatus::kPrecondition) {
          // The refreshed listing shows the ETag that caused the refusal, so the next round
          // fetches that version instead of sending the same merge again.
          ListFolder(listing);
          if (fatal_) return false;
          continue;
        }
        if (!put.ok()) {
          Fail(put.error);
          return false;
        }
        newEtag = put.etag;  // empty when the server gives none: the next sync reads it once
        // Keeps the shared listing in step with our own write.
        listing[name] = newEtag;
        ++out_.written;
        if (job_.onStep) job_.onStep("written", key);
      }

      // Does nothing for a book prepared in Go; one without rows here gets its layout now, which
      // the placing below needs.
      PrepareAnchors(*local);
      const auto layout = lxb::ParseLayoutKey(local->layout);
      // Returning false makes PlaceHere leave the records on the pages they came with.
      const auto placed = PlaceHere(m.merged, *local, [&](std::vector<lxb::MarkPlace>& marks) {
        return job_.placeMarks && layout && job_.placeMarks(local->path, *layout, marks) == 0;
      });
      // Also gives records new to this library their row in `at`, so it has to run before Store:
      // the next sync pairs rows with base records by it.
      library::SyncBookChanges changes = ChangesForLibrary(m.merged, *local, placed);
      if (!changes.Empty()) {
        if (db_.ApplySyncChanges(local->id, changes) != 0) {
          Fail("书库无法写入同步的记录");
          return false;
        }
        ++out_.applied;
      }
      // Counted once the book is through, so a repeated attempt does not count the same conflict
      // twice, though it may log it again.
      out_.conflicts += static_cast<int>(m.conflicts.size());
      if (job_.onStep) job_.onStep("applied", key);
      // Comes last, since a base stored ahead of the library changes would make rows not yet added
      // look deleted here.
      if (state_.Store(key, {newEtag, WriteBookFile(m.merged, true)}) != 0) {
        Fail("同步数据库无法写入");
        return false;
      }
      return true;
    }
    if (out_.error.empty()) out_.error = local->title + "：服务器上的文件一直在变，稍后再试";
    return false;
  }

  // A reference: the job must outlive the Run, which holds in RunSync because Go finishes inside
  // the call.
  const SyncJob& job_;
  DavClient dav_;
  SyncState state_;
  library::LibraryDb db_;
  std::map<std::string, LocalBook> locals_;
  std::map<std::uint32_t, std::vector<library::SyncAnchor>> anchors_;  // as the library holds them, by book
  // Ids of books PrepareAnchors has already handled.
  std::set<std::uint32_t> prepared_;
  SyncOutcome out_;
  // Token of the lock held now; the copy under "lock" in the sync database lets the next run
  // release it if this one is cut off.
  std::string lock_;
  bool locked_ = false;
  bool fatal_ = false;
};

}  // namespace

SyncOutcome RunSync(const SyncJob& job) { return Run(job).Go(); }

}  // namespace readingsync

// The library as the main movie sees it: the book list of a category, the category
// list, the recycle bin and the local search, each built as one XML payload from the
// database and delivered through the host; and the library commands of the main movie.
//
// Payload values are copied as they stand in the database; the escaping of the whole
// payload by the host is the only escaping.
//
// Threads: called on the user-interface thread. With a worker (UseWorker) every
// command and list runs on the library thread with that thread's own connection, and
// the answers come back to the user-interface thread in request order; without one
// (tests) everything runs at once on the given database. The object keeps references
// to the database, the services and the host, which must outlive it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/AppServices.h"
#include "bridge/Bridge.h"
#include "bridge/FlashHost.h"
#include "library/BookFolder.h"
#include "library/ImportExport.h"
#include "library/LibraryDb.h"
#include "library/LibraryHost.h"
#include "library/LibraryWorker.h"

namespace library {

class LibraryViews {
 public:
  using Args = std::optional<bridge::ArgumentDocument>;

  // Error shown when a command would move or delete the book open in the reader.
  static constexpr int kErrorBookBeingRead = -10003;

  LibraryViews(LibraryDb& db, const app::AppServices& services, LibraryHost& host)
      : db_(db), services_(services), host_(host), ordered_(*this), impex_(db, services, ordered_, [this] {
          RefreshView(0);
        }) {}
  ~LibraryViews();

  // From now on the commands and lists run on a library thread of their own (false,
  // and everything stays inline, when its connection cannot be opened). It starts with
  // the missing-book purge and category 0's list built ahead, for the movie's first
  // request; that list is dropped unanswered if anything changed before it is asked for.
  bool UseWorker(platform::EventLoop& loop);
  // Waits until the library thread has run everything given so far (its answers are
  // then queued on the user-interface thread). Nothing without a worker.
  void DrainWorker();

  // The main movie's library rows, the import and export rows and the drive row among
  // them. `Search` of type "1" is the store's search: storeSearch
  // gets its key (UTF-8).
  void AddCommands(bridge::CommandTable& table, std::function<void(const std::string&)> storeSearch);

  // View senders.
  void SendBookList(std::uint32_t category);  // purges missing books first
  void SendCategoryList();
  void SendRecycleList();  // purges missing books first
  void SendDownloadList();
  // 0 book list of category 0, 1 download list, 2 recycle bin, others nothing.
  void RefreshView(int kind);

  // Payload builders (no purge, no delivery), on the given database's connection.
  std::string BuildBookList(std::uint32_t category) { return BuildBookList(db_, category); }
  std::string BuildCategoryList() { return BuildCategoryList(db_); }
  std::string BuildRecycleList() { return BuildRecycleList(db_); }
  std::string BuildSearchList(std::string_view key, std::uint32_t start, std::uint32_t count) {
    return BuildSearchList(db_, key, start, count);
  }
  std::string BuildBookList(LibraryDb& db, std::uint32_t category);
  // The call that delivers BuildBookList's payload (bridge::BuildPayloadCallUtf8 of it,
  // escaped), built in one pass without the payload; nothing when that would refuse it.
  std::optional<std::string> BuildBookListCall(LibraryDb& db, std::uint32_t category);
  std::string BuildCategoryList(LibraryDb& db);
  std::string BuildRecycleList(LibraryDb& db);
  std::string BuildSearchList(LibraryDb& db, std::string_view key, std::uint32_t start, std::uint32_t count);
  // The call that delivers the whole search list (BuildSearchList's payload from 0 on,
  // escaped), in one pass like BuildBookListCall.
  std::optional<std::string> BuildSearchListCall(LibraryDb& db, std::string_view key);

  // A shelf or search list of more books than this goes to the movie a part at a time:
  // its call carries the count and the first books, and the movie asks for the others
  // as they come into sight (GetBookRange). Shorter lists go whole, as they always did.
  static constexpr std::uint32_t kWholeListBooks = 20000;
  // The books of a paged list's first call, and the most one range answer carries.
  static constexpr std::uint32_t kFirstPageBooks = 100;
  static constexpr std::uint32_t kMaxRangeBooks = 500;
  // Another limit for lists that go whole (tests); before UseWorker.
  void SetWholeListLimit(std::uint32_t books) { wholeListBooks_ = books; }

  // Commands of the main movie. A missing argument document (or one without `pxp`)
  // does nothing.
  void ToBook(const Args& args);
  void ToRecycle();
  void ToDownLoad();
  void ToSetCat();
  void SetCat(const Args& args);
  void DragTo(const Args& args);
  void DeleteBook(const Args& args);
  void SetLockOn(const Args& args);
  void Verify(const Args& args);
  void Unlock(const Args& args);
  // Only the local search (`type` "0"); the store search belongs to the main window.
  void Search(const Args& args);
  void DeleteHistory(const Args& args);
  // `list`, `from`, `count`: the books at those places of a paged list, answered with
  // bookRange (nothing in it once the list is no longer kept).
  void GetBookRange(const Args& args);
  std::string BuildBookRange(LibraryDb& db, std::uint32_t list, std::uint32_t from, std::uint32_t count);

  // Import and export (files dropped on the main window come here too).
  ImportExport& Impex() { return impex_; }

 private:
  struct Work;
  using Step = std::function<void(Work&)>;
  // Runs a step on the library thread (or at once without one).
  void Run(const char* name, Step step);
  static bool IsBeingRead(const std::string& current, const std::string& path);
  // The book list into a payload or straight into its call (see the .cpp).
  // A paged list: the rows of its books in list order, under the number the movie asks
  // for its parts by. Library thread only.
  struct KeptList {
    std::uint32_t serial = 0;
    std::vector<std::int64_t> rows;
  };
  // The list kept when it is longer than a whole list may be (the rows' read failing
  // counts as short); null otherwise.
  const KeptList* KeepIfLong(std::vector<std::int64_t> rows);
  template <class Out>
  static void AppendBookList(Out& out, LibraryDb& db, std::uint32_t category, const KeptList* paged);
  template <class Out>
  static void AppendSearchList(Out& out, LibraryDb& db, std::string_view key, std::uint32_t start, std::uint32_t count);
  template <class Out>
  static void AppendPagedSearchList(Out& out, LibraryDb& db, const KeptList& paged);
  void SendBookList(Work& w, std::uint32_t category);
  void SendRecycleList(Work& w);
  void RefreshView(Work& w, int kind);

  LibraryDb& db_;
  const app::AppServices& services_;
  LibraryHost& host_;
  std::unique_ptr<LibraryWorker> worker_;
  // The first request after the start-up purge may skip its own purge when nothing
  // changed in between (the program's connection counts its changes).
  bool startupPurgePending_ = false;
  // The books' ids of a library of more books than go whole in a list are indexed on
  // the library thread after the first request.
  bool indexPending_ = false;
  long long changesAtStartup_ = 0;
  // Category 0's call built ahead at start; library thread only.
  std::optional<std::string> startupList_;
  // Sizes of the last whole lists built (category 0, recycle bin), reserved up front
  // next time: a large list then never holds a half-grown copy of itself beside it.
  size_t bookListHint_ = 0;
  size_t bookListCallHint_ = 0;
  size_t recycleHint_ = 0;
  std::uint32_t wholeListBooks_ = kWholeListBooks;
  // The last paged lists made, newest last: the one shown, and the one before while the
  // movie may still ask for its parts. Library thread only.
  std::deque<KeptList> kept_;
  std::uint32_t nextListSerial_ = 1;

  // The host as the import and export see it: their calls to the movie queue behind the
  // library's own answers (an import's list goes before its "done"); the rest is the
  // host's.
  struct OrderedHost final : LibraryHost {
    explicit OrderedHost(LibraryViews& views) : views_(views) {}
    void Deliver(std::u16string_view callback, std::string_view payloadUtf8, bool escape) override {
      views_.DeliverInOrder(callback, payloadUtf8, escape);
    }
    void DeliverCallUtf8(std::string call) override { views_.host_.DeliverCallUtf8(std::move(call)); }
    std::string CurrentBookPath() override { return views_.host_.CurrentBookPath(); }
    platform::WindowId MainWindowId() override { return views_.host_.MainWindowId(); }
    void HideWebWindows() override { views_.host_.HideWebWindows(); }
    void SendDownloadList() override { views_.host_.SendDownloadList(); }
    void ImportFiles(const std::vector<std::string>& paths) override { views_.host_.ImportFiles(paths); }
    LibraryViews& views_;
  };
  void DeliverInOrder(std::u16string_view callback, std::string_view payloadUtf8, bool escape);
  OrderedHost ordered_;
  ImportExport impex_;
};

// Removes a book folder: every file in it and below it, then the folder itself when it
// holds no folders any more, then the archive "<folder>.zip" beside it. Failures are
// ignored.
void RemoveBookFolder(const std::string& folder);

}  // namespace library

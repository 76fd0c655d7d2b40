// The library as the main movie sees it: the book list of a category, the category
// list, the recycle bin and the local search, each built as one XML payload from the
// database and delivered through the host; and the library commands of the main movie.
//
// Payload values are copied as they stand in the database; the escaping of the whole
// payload by the host is the only escaping.
//
// Threads: user-interface thread only. The object keeps references to the database
// and the host, which must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/Bridge.h"
#include "bridge/FlashHost.h"
#include "library/ImportExport.h"
#include "library/LibraryDb.h"
#include "library/LibraryHost.h"

class LibraryViews {
 public:
  using Args = std::optional<bridge::ArgumentDocument>;

  // Error shown when a command would move or delete the book open in the reader.
  static constexpr int kErrorBookBeingRead = -10003;

  LibraryViews(LibraryDb& db, LibraryHost& host) : db_(db), host_(host), impex_(db, host, [this] { RefreshView(0); }) {}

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

  // Payload builders (no purge, no delivery).
  std::string BuildBookList(std::uint32_t category);
  std::string BuildCategoryList();
  std::string BuildRecycleList();
  std::string BuildSearchList(std::string_view key, std::uint32_t start, std::uint32_t count);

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

  // Import and export (files dropped on the main window come here too).
  ImportExport& Impex() { return impex_; }

 private:
  bool IsBeingRead(const std::string& path);
  void AppendBooks(std::string& out, CppSQLite3Query& q);

  LibraryDb& db_;
  LibraryHost& host_;
  // Sizes of the last whole lists built (category 0, recycle bin), reserved up front
  // next time: a large list then never holds a half-grown copy of itself beside it.
  size_t bookListHint_ = 0;
  size_t recycleHint_ = 0;
  ImportExport impex_;
};

// Removes a book folder: every file in it and below it, then the folder itself when it
// holds no folders any more, then the archive "<folder>.zip" beside it. Failures are
// ignored.
void RemoveBookFolder(const std::string& folder);

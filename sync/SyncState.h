// The sync database, `sync.db` in the user's data folder: what this installation
// last agreed with the server, kept apart from the library (whose shipped schema the
// program never extends). The sync makes its own tables here.
//
//   book(key, etag, base)  per book: the server file's ETag when last read or written,
//                          and the base, the book's file as last agreed (with `at`)
//   meta(name, value)      url (the server the bases belong to), lock (a folder lock
//                          still held by a sync that was cut off), last, result
//
// Threads: one object on the sync worker.
#pragma once

#include <map>
#include <string>

#include "library/CppSQLite3.h"

namespace readingsync {

class SyncState {
 public:
  struct Entry {
    std::string etag;
    std::string base;
  };

  // Opens or makes the file and its tables. 0 or -1 (`error` says why).
  int Open(const std::string& file, std::string& error);
  int LoadAll(std::map<std::string, Entry>& out);
  // One book's new etag and base, committed at once.
  int Store(const std::string& key, const Entry& entry);
  std::string Meta(const std::string& name);
  int SetMeta(const std::string& name, const std::string& value);
  // A book gone from the library: its base is dropped, so a later copy of the book
  // merges afresh instead of deleting on every machine what the library lost with it.
  int ForgetBook(const std::string& key);
  // Another server: every base is dropped (the next sync starts afresh with it).
  int ForgetBooks();

 private:
  library::CppSQLite3DB db_;
};

}  // namespace readingsync

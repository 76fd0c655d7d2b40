/*
 * Keeps, in a small SQLite database, the etag and base text of each book by key, plus named values
 * in a second table. Open must succeed before the other calls. SQLite exceptions are caught in
 * each method and become -1, or an empty string from Meta.
 */
#include "sync/SyncState.h"

namespace readingsync {

using library::CppSQLite3Exception;
using library::CppSQLite3Query;
using library::CppSQLite3Statement;

// Both tables are created only if absent, so an existing file keeps its rows.
int SyncState::Open(const std::string& file, std::string& error) {
  try {
    db_.open(file);
    db_.setBusyTimeout(10000);
    // One commit per book: a write-ahead log spares a journal file made and removed each time.
    db_.execQuery("pragma journal_mode = wal;").finalize();
    db_.execDML("create table if not exists book (key text primary key, etag text, base text);");
    db_.execDML("create table if not exists meta (name text primary key, value text);");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    error = std::string("同步数据库无法打开（") + e.errorMessage() + "）";
    return -1;
  }
}

// Adds to `out` without clearing it; after -1 it may hold some of the rows.
int SyncState::LoadAll(std::map<std::string, Entry>& out) {
  try {
    for (CppSQLite3Query q = db_.execQuery("select key, etag, base from book;"); !q.eof(); q.nextRow())
      out[std::string(q.fieldView(0))] = Entry{std::string(q.fieldView(1)), std::string(q.fieldView(2))};
    return 0;
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
}

// Replaces the whole row, so the caller must give etag and base together.
int SyncState::Store(const std::string& key, const Entry& entry) {
  try {
    CppSQLite3Statement s = db_.compileStatement("insert or replace into book values (?, ?, ?);");
    s.bind(1, key);
    s.bind(2, entry.etag);
    s.bind(3, entry.base);
    (void)s.execDML();
    return 0;
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
}

// An unknown name and a failed query both give an empty string.
std::string SyncState::Meta(const std::string& name) {
  try {
    CppSQLite3Statement s = db_.compileStatement("select value from meta where name = ?;");
    s.bind(1, name);
    CppSQLite3Query q = s.execQuery();
    return q.eof() ? std::string() : std::string(q.fieldView(0));
  } catch (const CppSQLite3Exception&) {
    return {};
  }
}

int SyncState::SetMeta(const std::string& name, const std::string& value) {
  try {
    CppSQLite3Statement s = db_.compileStatement("insert or replace into meta values (?, ?);");
    s.bind(1, name);
    s.bind(2, value);
    (void)s.execDML();
    return 0;
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
}

// Returns 0 even when the key has no row.
int SyncState::ForgetBook(const std::string& key) {
  try {
    CppSQLite3Statement s = db_.compileStatement("delete from book where key = ?;");
    s.bind(1, key);
    (void)s.execDML();
    return 0;
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
}

// Empties the book table only; the values in meta stay.
int SyncState::ForgetBooks() {
  try {
    db_.execDML("delete from book;");
    return 0;
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
}

}  // namespace readingsync

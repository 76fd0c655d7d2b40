// A thin access layer over SQLite 3: one connection, statements with bound values,
// a forward-only query cursor and a scalar query. Every failure is thrown as
// CppSQLite3Exception; the library database catches them inside each of its
// operations, so none of them ever reaches the rest of the program.
//
// Threads: an object and everything made from it belong to the thread that opened
// it (the user-interface thread); nothing here locks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace library {

// The layer's own error code, beside SQLite's result codes.
inline constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception : public std::exception {
 public:
  // The message reads "<code name>[<code>]: <message>", for example
  // "SQLITE_BUSY[5]: database is locked".
  CppSQLite3Exception(int errorCode, std::string_view errorMessage);

  int errorCode() const noexcept { return code_; }
  const char* errorMessage() const noexcept { return message_.c_str(); }
  const char* what() const noexcept override { return message_.c_str(); }

  // "SQLITE_BUSY" for 5, "CPPSQLITE_ERROR" for 1000, "UNKNOWN_ERROR" otherwise.
  static const char* errorCodeAsString(int errorCode);

 private:
  int code_;
  std::string message_;
};

// A cursor over the rows of a query. Move-only; finalises its statement when
// destroyed. Field texts stay valid until the next nextRow() or finalize().
class CppSQLite3Query {
 public:
  CppSQLite3Query() = default;
  CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owned);
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
  ~CppSQLite3Query();

  bool eof() const noexcept { return eof_; }
  void nextRow();
  int numFields() const;
  // -1 when the query has no column of that name.
  int fieldIndex(const char* name) const;
  const char* fieldName(int column) const;
  // The field as text, or null for SQL NULL (and for a column out of range).
  const char* fieldValue(int column) const;
  const char* fieldValue(const char* name) const;
  bool fieldIsNull(int column) const;
  std::string_view fieldView(int column) const;  // empty for SQL NULL
  void finalize();

 private:
  void checkStmt() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool eof_ = true;
  bool owned_ = true;  // false when a CppSQLite3Statement keeps the statement
};

// A prepared statement with positional parameters (1-based, as in SQLite).
// Values are always bound, never spliced into the statement text.
class CppSQLite3Statement {
 public:
  CppSQLite3Statement() = default;
  CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt);
  CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
  CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;
  CppSQLite3Statement(const CppSQLite3Statement&) = delete;
  CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
  ~CppSQLite3Statement();

  void bind(int param, std::string_view text);  // copied by SQLite
  void bind(int param, std::int64_t value);
  void bindNull(int param);

  // Runs a statement that returns no rows; the number of changed rows.
  int execDML();
  // Runs a query; the cursor borrows the statement, which must outlive it.
  CppSQLite3Query execQuery();
  void reset();
  void finalize();

 private:
  void checkStmt() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class CppSQLite3DB {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 60000;

  CppSQLite3DB() = default;
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
  virtual ~CppSQLite3DB();

  // Opens (or creates) the file, UTF-8 path; sets the busy timeout afterwards.
  void open(const std::string& file);
  void close();
  bool isOpen() const noexcept { return db_ != nullptr; }

  // Kept for every later open; applied at once when a connection is open.
  void setBusyTimeout(int milliseconds);
  int busyTimeout() const noexcept { return busyTimeoutMs_; }

  // Statement texts without values; anything variable goes through compileStatement.
  int execDML(const char* sql);
  CppSQLite3Query execQuery(const char* sql);
  // First column of the first row as an integer; throws "Invalid scalar query"
  // when there is no row or no column.
  int execScalar(const char* sql);
  CppSQLite3Statement compileStatement(const char* sql);
  bool tableExists(const char* table);

  // True while an explicit transaction is open on the connection.
  bool inTransaction() const;
  sqlite3* handle() const noexcept { return db_; }

 private:
  void checkDB() const;
  sqlite3_stmt* compile(const char* sql);
  sqlite3* db_ = nullptr;
  int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
};

}  // namespace library

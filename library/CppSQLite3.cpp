#include "library/CppSQLite3.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace library {

namespace {

[[noreturn]] void ThrowFrom(sqlite3* db, int code) {
  throw CppSQLite3Exception(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

}  // namespace

CppSQLite3Exception::CppSQLite3Exception(int errorCode, std::string_view errorMessage) : code_(errorCode) {
  const std::string text(errorMessage);
  const char* name = errorCodeAsString(errorCode);
  const int n = std::snprintf(nullptr, 0, "%s[%d]: %s", name, errorCode, text.c_str());
  message_.resize(static_cast<size_t>(n > 0 ? n : 0));
  std::snprintf(message_.data(), message_.size() + 1, "%s[%d]: %s", name, errorCode, text.c_str());
}

const char* CppSQLite3Exception::errorCodeAsString(int errorCode) {
  switch (errorCode) {
    case SQLITE_OK:
      return "SQLITE_OK";
    case SQLITE_ERROR:
      return "SQLITE_ERROR";
    case SQLITE_INTERNAL:
      return "SQLITE_INTERNAL";
    case SQLITE_PERM:
      return "SQLITE_PERM";
    case SQLITE_ABORT:
      return "SQLITE_ABORT";
    case SQLITE_BUSY:
      return "SQLITE_BUSY";
    case SQLITE_LOCKED:
      return "SQLITE_LOCKED";
    case SQLITE_NOMEM:
      return "SQLITE_NOMEM";
    case SQLITE_READONLY:
      return "SQLITE_READONLY";
    case SQLITE_INTERRUPT:
      return "SQLITE_INTERRUPT";
    case SQLITE_IOERR:
      return "SQLITE_IOERR";
    case SQLITE_CORRUPT:
      return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND:
      return "SQLITE_NOTFOUND";
    case SQLITE_FULL:
      return "SQLITE_FULL";
    case SQLITE_CANTOPEN:
      return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL:
      return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY:
      return "SQLITE_EMPTY";
    case SQLITE_SCHEMA:
      return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG:
      return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT:
      return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH:
      return "SQLITE_MISMATCH";
    case SQLITE_MISUSE:
      return "SQLITE_MISUSE";
    case SQLITE_NOLFS:
      return "SQLITE_NOLFS";
    case SQLITE_AUTH:
      return "SQLITE_AUTH";
    case SQLITE_FORMAT:
      return "SQLITE_FORMAT";
    case SQLITE_RANGE:
      return "SQLITE_RANGE";
    case SQLITE_NOTADB:
      return "SQLITE_NOTADB";
    case SQLITE_ROW:
      return "SQLITE_ROW";
    case SQLITE_DONE:
      return "SQLITE_DONE";
    case CPPSQLITE_ERROR:
      return "CPPSQLITE_ERROR";
    default:
      return "UNKNOWN_ERROR";
  }
}

// ---------------------------------------------------------------- query

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owned)
    : db_(db), stmt_(stmt), eof_(eof), owned_(owned) {}

CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), eof_(other.eof_), owned_(other.owned_) {
  other.eof_ = true;
}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this != &other) {
    finalize();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    eof_ = std::exchange(other.eof_, true);
    owned_ = other.owned_;
  }
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() { finalize(); }

void CppSQLite3Query::checkStmt() const {
  if (!stmt_) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

void CppSQLite3Query::nextRow() {
  checkStmt();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return;
  eof_ = true;
  if (rc == SQLITE_DONE) return;
  const int code = sqlite3_errcode(db_);
  const std::string message = sqlite3_errmsg(db_);
  finalize();
  throw CppSQLite3Exception(code, message);
}

int CppSQLite3Query::numFields() const {
  checkStmt();
  return sqlite3_column_count(stmt_);
}

int CppSQLite3Query::fieldIndex(const char* name) const {
  checkStmt();
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column && sqlite3_stricmp(column, name) == 0) return i;
  }
  return -1;
}

const char* CppSQLite3Query::fieldName(int column) const {
  checkStmt();
  return sqlite3_column_name(stmt_, column);
}

const char* CppSQLite3Query::fieldValue(int column) const {
  checkStmt();
  if (eof_ || column < 0 || column >= sqlite3_column_count(stmt_)) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
}

const char* CppSQLite3Query::fieldValue(const char* name) const { return fieldValue(fieldIndex(name)); }

bool CppSQLite3Query::fieldIsNull(int column) const { return fieldValue(column) == nullptr; }

std::string_view CppSQLite3Query::fieldView(int column) const {
  const char* text = fieldValue(column);
  if (!text) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

void CppSQLite3Query::finalize() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
  }
  stmt_ = nullptr;
  eof_ = true;
}

// ---------------------------------------------------------------- statement

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) noexcept {
  if (this != &other) {
    finalize();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() { finalize(); }

void CppSQLite3Statement::checkStmt() const {
  if (!stmt_) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

void CppSQLite3Statement::bind(int param, std::string_view text) {
  checkStmt();
  // A default-constructed view has no data pointer, which SQLite would bind as NULL.
  const char* data = text.data() ? text.data() : "";
  const int rc = sqlite3_bind_text64(stmt_, param, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) ThrowFrom(db_, rc);
}

void CppSQLite3Statement::bind(int param, std::int64_t value) {
  checkStmt();
  const int rc = sqlite3_bind_int64(stmt_, param, value);
  if (rc != SQLITE_OK) ThrowFrom(db_, rc);
}

void CppSQLite3Statement::bindNull(int param) {
  checkStmt();
  const int rc = sqlite3_bind_null(stmt_, param);
  if (rc != SQLITE_OK) ThrowFrom(db_, rc);
}

int CppSQLite3Statement::execDML() {
  checkStmt();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
    const int changes = sqlite3_changes(db_);
    sqlite3_reset(stmt_);
    return changes;
  }
  const int code = sqlite3_errcode(db_);
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw CppSQLite3Exception(code, message);
}

CppSQLite3Query CppSQLite3Statement::execQuery() {
  checkStmt();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return CppSQLite3Query(db_, stmt_, true, false);
  if (rc == SQLITE_ROW) return CppSQLite3Query(db_, stmt_, false, false);
  const int code = sqlite3_errcode(db_);
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw CppSQLite3Exception(code, message);
}

void CppSQLite3Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

void CppSQLite3Statement::finalize() {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

// ---------------------------------------------------------------- database

CppSQLite3DB::~CppSQLite3DB() { close(); }

void CppSQLite3DB::open(const std::string& file) {
  close();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw CppSQLite3Exception(rc, message);
  }
  db_ = db;
  setBusyTimeout(busyTimeoutMs_);
}

void CppSQLite3DB::close() {
  if (!db_) return;
  // Statements still alive elsewhere would make a plain close fail; v2 defers it.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void CppSQLite3DB::setBusyTimeout(int milliseconds) {
  busyTimeoutMs_ = milliseconds;
  if (db_) sqlite3_busy_timeout(db_, milliseconds);
}

void CppSQLite3DB::checkDB() const {
  if (!db_) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Database not open");
}

sqlite3_stmt* CppSQLite3DB::compile(const char* sql) {
  checkDB();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) ThrowFrom(db_, rc);
  if (!stmt) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Empty statement");
  return stmt;
}

int CppSQLite3DB::execDML(const char* sql) {
  CppSQLite3Statement stmt(db_, compile(sql));
  return stmt.execDML();
}

CppSQLite3Query CppSQLite3DB::execQuery(const char* sql) {
  sqlite3_stmt* stmt = compile(sql);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return CppSQLite3Query(db_, stmt, true, true);
  if (rc == SQLITE_ROW) return CppSQLite3Query(db_, stmt, false, true);
  const int code = sqlite3_errcode(db_);
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  throw CppSQLite3Exception(code, message);
}

int CppSQLite3DB::execScalar(const char* sql) {
  CppSQLite3Query q = execQuery(sql);
  if (q.eof() || q.numFields() < 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
  const char* value = q.fieldValue(0);
  return value ? static_cast<int>(std::strtol(value, nullptr, 10)) : 0;
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const char* sql) { return CppSQLite3Statement(db_, compile(sql)); }

bool CppSQLite3DB::tableExists(const char* table) {
  CppSQLite3Statement stmt = compileStatement("select count(*) from sqlite_master where type='table' and name=?;");
  stmt.bind(1, std::string_view(table));
  CppSQLite3Query q = stmt.execQuery();
  if (q.eof() || q.numFields() < 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
  const char* value = q.fieldValue(0);
  return value && std::strtol(value, nullptr, 10) > 0;
}

bool CppSQLite3DB::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

}  // namespace library

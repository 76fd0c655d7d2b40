/*
 * Builds SQLite files for tests and gives direct access to their rows. MakeLibraryFile feeds the
 * schema script to RunSqlFile, which opens a connection, executes the whole text and closes it
 * again. RawDb instead keeps one connection for its lifetime, and its methods turn SQLite errors
 * into exceptions.
 */
#include "support/Library.h"

#include <sqlite3.h>

#include <stdexcept>

#include "support/Sandbox.h"

namespace testsupport {

void RunSqlFile(const std::string& databaseFile, const std::filesystem::path& sqlFile) {
  const std::string sql = ReadFile(sqlFile);
  sqlite3* db = nullptr;
  if (sqlite3_open(databaseFile.c_str(), &db) != SQLITE_OK) {
    // sqlite3_open usually hands out a handle even when it fails, so it must be closed here too.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + databaseFile);
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlFile.string() + ": " + message);
}

std::string MakeLibraryFile(const std::string& databaseFile) {
  RunSqlFile(databaseFile, SourceDir() / "library" / "schema.sql");
  return databaseFile;
}

RawDb::RawDb(const std::string& file) {
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + file);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + message);
  }
}

std::string RawDb::Scalar(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
  std::string out = "<none>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    // The text belongs to the statement, so it is copied before sqlite3_finalize releases it.
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace testsupport

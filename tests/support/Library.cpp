#include "support/Library.h"

#include <sqlite3.h>

#include <stdexcept>

#include "support/Sandbox.h"

namespace testsupport {

void RunSqlFile(const std::string& databaseFile, const std::filesystem::path& sqlFile) {
  const std::string sql = ReadFile(sqlFile);
  sqlite3* db = nullptr;
  if (sqlite3_open(databaseFile.c_str(), &db) != SQLITE_OK) {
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

}  // namespace testsupport

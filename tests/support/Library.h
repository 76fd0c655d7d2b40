// Library database files for tests, made from the shipped schema.
#pragma once

#include <filesystem>
#include <string>

struct sqlite3;

namespace testsupport {

// Runs every statement of an SQL file on the database file (created when missing).
// Throws on failure.
void RunSqlFile(const std::string& databaseFile, const std::filesystem::path& sqlFile);

// Creates `databaseFile` with the tables of library/schema.sql and returns its path.
std::string MakeLibraryFile(const std::string& databaseFile);

// Raw access to a library file through a connection of its own, to set up and check
// rows behind LibraryDb's back.
class RawDb {
 public:
  explicit RawDb(const std::string& file);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  void Exec(const std::string& sql);
  // First column of the first row as text; "<none>" without a row, "<null>" for NULL.
  std::string Scalar(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace testsupport

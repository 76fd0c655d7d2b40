// Library database files for tests, made from the shipped schema.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Runs every statement of an SQL file on the database file (created when missing).
// Throws on failure.
void RunSqlFile(const std::string& databaseFile, const std::filesystem::path& sqlFile);

// Creates `databaseFile` with the tables of library/schema.sql and returns its path.
std::string MakeLibraryFile(const std::string& databaseFile);

}  // namespace testsupport

#include "LibraryFixture.h"

#include <stdexcept>

#include "support/Library.h"

namespace librarytest {

std::string MakeLibraryFile(const testsupport::TempDir& dir) {
  return testsupport::MakeLibraryFile((dir / "Lexora.db").string());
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
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  sqlite3_finalize(stmt);
  return out;
}

void LibraryTest::SetUp() {
  file = MakeLibraryFile(sandbox);
  ASSERT_EQ(db.Open(file), 0);
}

std::uint32_t LibraryTest::AddBookWithFile(const std::string& name, const std::string& fileName, std::uint32_t category,
                                           std::uint8_t discard) {
  BookRecord record;
  record.path = (sandbox / "books" / fileName).string();
  testsupport::WriteFile(record.path, "book " + name);
  record.name = name;
  record.discard = discard;
  EXPECT_EQ(db.AddBook(record), 0);
  if (category != 0) {
    EXPECT_EQ(db.SetCategory(record.id, category), 1);
  }
  return record.id;
}

}  // namespace librarytest

/*
 * Checks a thin C++ layer over SQLite: how its errors are worded, how scalar queries, cursors and
 * table checks answer, and what a closed handle does. The fixture opens a new library file for
 * each test, so a row or table made in one never shows in another. Failures are expected as
 * exceptions carrying a numeric code and a ready-made message.
 */
#include <array>
#include <string>

#include "LibraryFixture.h"
#include "library/CppSQLite3.h"

namespace {

using librarytest::MakeLibraryFile;

TEST(CppSQLite3Exception, MessageNamesTheCode) {
  static constexpr auto kCases = std::array{
      std::tuple{SQLITE_BUSY, "database is locked", "SQLITE_BUSY[5]: database is locked"},
      std::tuple{SQLITE_NOTADB, "file is not a database", "SQLITE_NOTADB[26]: file is not a database"},
      std::tuple{library::CPPSQLITE_ERROR, "Invalid scalar query", "CPPSQLITE_ERROR[1000]: Invalid scalar query"},
      std::tuple{4242, "odd", "UNKNOWN_ERROR[4242]: odd"},
  };
  for (const auto& [code, message, expected] : kCases) {
    const library::CppSQLite3Exception e(code, message);
    EXPECT_EQ(e.errorCode(), code);
    EXPECT_STREQ(e.errorMessage(), expected);
  }
}

class CppSQLite3Test : public testsupport::SandboxTest {
 protected:
  void SetUp() override { db.open(MakeLibraryFile(sandbox)); }
  library::CppSQLite3DB db;
};

TEST_F(CppSQLite3Test, ScalarQueryWithoutRowOrColumnIsAnError) {
  EXPECT_EQ(db.execScalar("select count(*) from book;"), 0);
  // The first statement has a column but no row, as the book table is still empty; the second has
  // no column at all. Both must end in the same error and not in a zero, which would look like a
  // real count.
  for (const char* sql : {"select id from book;", "create table t (a);"}) {
    try {
      (void)db.execScalar(sql);
      ADD_FAILURE() << sql;
    } catch (const library::CppSQLite3Exception& e) {
      EXPECT_EQ(e.errorCode(), library::CPPSQLITE_ERROR) << sql;
      EXPECT_STREQ(e.errorMessage(), "CPPSQLITE_ERROR[1000]: Invalid scalar query") << sql;
    }
  }
}

TEST_F(CppSQLite3Test, SqlErrorsCarrySqliteCode) {
  try {
    (void)db.execDML("insert into nosuchtable values (1);");
    ADD_FAILURE();
  } catch (const library::CppSQLite3Exception& e) {
    EXPECT_EQ(e.errorCode(), SQLITE_ERROR);
    EXPECT_STREQ(e.errorMessage(), "SQLITE_ERROR[1]: no such table: nosuchtable");
  }
}

TEST_F(CppSQLite3Test, TableCheckTakesTheNameAsAValue) {
  EXPECT_TRUE(db.tableExists("book"));
  EXPECT_FALSE(db.tableExists("nosuch"));
  // The quotes must stay part of the name. Pasted into the statement's text they would end the
  // literal and add a condition that holds for each row.
  EXPECT_FALSE(db.tableExists("book' or '1'='1"));
}

TEST_F(CppSQLite3Test, CursorGivesNullForSqlNullAndByName) {
  (void)db.execDML("insert into userinfo (acc) values ('me');");
  library::CppSQLite3Query q = db.execQuery("select * from userinfo;");
  ASSERT_FALSE(q.eof());
  EXPECT_STREQ(q.fieldValue("acc"), "me");
  // A null pointer answers both for an SQL NULL and for an unknown column name, so it alone does
  // not tell a caller which of the two happened.
  EXPECT_EQ(q.fieldValue("pwd"), nullptr);
  EXPECT_TRUE(q.fieldIsNull(1));
  EXPECT_EQ(q.fieldValue("nosuch"), nullptr);
  EXPECT_EQ(q.fieldValue(7), nullptr);
  q.nextRow();
  EXPECT_TRUE(q.eof());
}

TEST_F(CppSQLite3Test, ClosedDatabaseThrowsInsteadOfCrashing) {
  db.close();
  EXPECT_THROW((void)db.execDML("delete from book;"), library::CppSQLite3Exception);
  EXPECT_THROW((void)db.execQuery("select * from book;"), library::CppSQLite3Exception);
}

}  // namespace

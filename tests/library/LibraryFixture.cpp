/*
 * Gives a library test its own database file and books backed by real files. SetUp makes and opens
 * the database before the test body runs, so AddBookWithFile can count on an open db.
 */
#include "LibraryFixture.h"

#include "support/Library.h"

namespace librarytest {

std::string MakeLibraryFile(const testsupport::TempDir& dir) {
  return testsupport::MakeLibraryFile((dir / "Lexora.db").string());
}

void LibraryTest::SetUp() {
  file = MakeLibraryFile(sandbox);
  ASSERT_EQ(db.Open(file), 0);
}

std::uint32_t LibraryTest::AddBookWithFile(const std::string& name, const std::string& fileName, std::uint32_t category,
                                           std::uint8_t discard) {
  library::BookRecord record;
  record.path = (sandbox / "books" / fileName).string();
  testsupport::WriteFile(record.path, "book " + name);
  record.name = name;
  record.discard = discard;
  EXPECT_EQ(db.AddBook(record), 0);
  // Category 0 means none, so SetCategory is skipped.
  if (category != 0) {
    EXPECT_EQ(db.SetCategory(record.id, category), 1);
  }
  return record.id;
}

}  // namespace librarytest

// A library database made from the shipped schema in the test's own folder.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "library/LibraryDb.h"
#include "support/Library.h"
#include "support/Sandbox.h"

namespace librarytest {

// Creates <folder>/Lexora.db from library/schema.sql.
std::string MakeLibraryFile(const testsupport::TempDir& dir);

using testsupport::RawDb;

class LibraryTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override;
  // Adds a book whose file exists (so purges keep it); returns the id.
  std::uint32_t AddBookWithFile(const std::string& name, const std::string& fileName, std::uint32_t category = 0,
                                std::uint8_t discard = 0);

  std::string file;
  library::LibraryDb db;
};

}  // namespace librarytest

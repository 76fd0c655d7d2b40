// A notes file read into the library, then the book's notes written out again and read
// back: whatever the file holds, the reader must not fault, and what the writer makes of
// the stored notes must read back as the same notes.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "library/ImportExport.h"
#include "support/FuzzScratch.h"

namespace {

library::LibraryDb& Library(const testsupport::FuzzScratch& scratch) {
  static library::LibraryDb* db = [&] {
    const std::string file = scratch.Dir() + "Lexora.db";
    std::ifstream in(LEXORA_SCHEMA_FILE);
    std::stringstream schema;
    schema << in.rdbuf();
    sqlite3* h = nullptr;
    if (sqlite3_open(file.c_str(), &h) != SQLITE_OK) abort();
    const std::string rows = schema.str() +
                             "insert into book values (1000, '/b/1.pdf', 'P', '', '', 0, 0, 0, '', '', 'pdf', 0, 0, "
                             "0, 0, 'NULL', 0, '0123456789abcdef');"
                             "insert into book values (1001, '/b/7/7.lxb', 'L', '', '', 0, 0, 0, '', '', 'lxb', 0, 0, "
                             "0, 0, 'NULL', 7, '');";
    if (sqlite3_exec(h, rows.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    sqlite3_close(h);
    auto* opened = new library::LibraryDb;
    if (opened->Open(file) != 0) abort();
    return opened;
  }();
  return *db;
}

std::vector<library::RemarkRecord> Notes(library::LibraryDb& db, std::uint32_t id) {
  std::vector<library::RemarkRecord> out;
  (void)db.ListRemarks(id, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The scratch folder keeps the database; only the notes files change per input.
  static testsupport::FuzzScratch scratch("notes-fuzz");
  library::LibraryDb& db = Library(scratch);
  for (std::uint32_t id : {0u, 1000u, 1001u}) (void)db.DeleteRemarks(id);
  const std::string in = scratch.Dir() + "in.xml";
  testsupport::FuzzScratch::Write(in, std::string_view(reinterpret_cast<const char*>(bytes), size));
  (void)library::ImportNotes(db, in, 1000);

  const auto before = Notes(db, 1000);
  const std::string out = scratch.Dir() + "out.xml";
  std::remove(out.c_str());
  if (library::ExportNotes(db, out, 1000) != 0) return 0;
  (void)db.DeleteRemarks(1000);
  if (library::ImportNotes(db, out, 1000) != 0) abort();
  const auto after = Notes(db, 1000);
  if (after.size() != before.size()) abort();
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i].page != before[i].page || after[i].markid != before[i].markid || after[i].text != before[i].text ||
        after[i].markx != before[i].markx || after[i].marky != before[i].marky)
      abort();
  }
  return 0;
}

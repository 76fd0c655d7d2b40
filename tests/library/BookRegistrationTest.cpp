// Registering a book file: the record each kind of book file gives, and the update or
// insert of its row with the run-log lines.
#include <gtest/gtest.h>

#include "bookfile/BookFile.h"
#include "library/BookRegistration.h"
#include "library/LibraryFixture.h"

namespace {

using testsupport::WriteFile;

class BookRegistrationTest : public librarytest::LibraryTest {
 protected:
  // Ends with a slash because the expected paths, and the path the library builds, are made by
  // appending to it directly.
  std::string BookPath() { return (sandbox / "books").string() + "/"; }
  // Puts the file at id/id.lxb below the book folder, the place where BookRecordFromFile looks
  // when given that folder and the id.
  void PutBook(const std::string& id, const std::string& bytes) {
    WriteFile(BookPath() + id + "/" + id + ".lxb", bytes);
  }
};

// The version follows the three letters with its low byte first: E8 03 is 0x03E8, which is 1000.
// In the same way D0 07 in book 14 is 0x07D0, or 2000.
const std::string kPagedHead("LXB\xE8\x03", 5);  // version 1000

TEST_F(BookRegistrationTest, RecordOfEachKindOfBookFile) {
  PutBook("11", kPagedHead + "rest");
  WriteFile(BookPath() + "11/swfbook.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<book><info bookname=\"河流\" author=\"某人\" "
            "publish=\"社\" bytes=\"2000\" chapter=\"3\" pagenum=\"120\"/></book>");
  PutBook("12", kPagedHead);  // no swfbook.xml
  bookfile::DocumentMetadata meta;
  meta.title = "Wrapped";
  meta.author = "Writer";
  meta.publisher = "House";
  meta.pageCount = 7;
  // Deliberately different from the 13 under which the book is stored, to show which of the two
  // ids wins.
  meta.resourceId = 4321;
  const std::string pdf = "%PDF-1.7 tiny";
  PutBook("13", bookfile::EncodeDocumentBook(meta, pdf));
  PutBook("14", std::string("LXB\xD0\x07garbage", 12));  // document book with a broken wrapper

  struct Case {
    std::string id;
    std::uint32_t resid;
    std::string path, name, author, publisher;
    std::uint32_t size, curpage, totalpages;
  };
  // In case 11 size, curpage and totalpages come from bytes, chapter and pagenum. In case 13 size
  // is the length of the wrapped PDF, 13 bytes, and not that of the whole .lxb file. Cases 12, 14
  // and 15 show that unreadable or missing data still gives a record with its id and path, the
  // rest being empty or zero.
  const Case cases[] = {
      {"11", 11, BookPath() + "11/11.lxb", "河流", "某人", "社", 2000, 3, 120},
      {"12", 12, BookPath() + "12/12.lxb", "", "", "", 0, 0, 0},
      // The wrapper names another book: the record stays the downloaded one's.
      {"13", 13, BookPath() + "13/13.lxb", "Wrapped", "Writer", "House", static_cast<std::uint32_t>(pdf.size()), 0, 7},
      {"14", 14, BookPath() + "14/14.lxb", "", "", "", 0, 0, 0},
      {"15", 15, BookPath() + "15/15.lxb", "", "", "", 0, 0, 0},  // no file at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const library::BookRecord r = library::BookRecordFromFile(BookPath(), c.id);
    EXPECT_EQ(r.resid, c.resid);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.author, c.author);
    EXPECT_EQ(r.publisher, c.publisher);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.curpage, c.curpage);
    EXPECT_EQ(r.totalpages, c.totalpages);
    EXPECT_EQ(r.discard, 0);
    EXPECT_TRUE(r.md5sum.empty());
  }
}

TEST_F(BookRegistrationTest, UpdatesTheRowOfTheResourceIdOrAddsOne) {
  std::vector<std::string> lines;
  std::vector<int> errors;
  auto log = [&](std::string_view line) { lines.emplace_back(line); };
  auto report = [&](std::u16string text, int code) {
    EXPECT_EQ(text, u"数据库中插入本书信息");
    errors.push_back(code);
  };
  library::BookRecord record;
  record.resid = 77;
  record.path = BookPath() + "77/77.lxb";
  record.name = "first";
  // The return value tells what happened: 0 for a new row, 1 for an updated one, -1 for a failure.
  // The second call has the same resid and so changes the name in place.
  EXPECT_EQ(library::RegisterBook(db, record, log, report), 0);
  record.name = "second";
  EXPECT_EQ(library::RegisterBook(db, record, log, report), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"数据库中插入本书信息\n", "更新数据库中本书信息\n"}));
  librarytest::RawDb raw(file);
  // Reads the file through a separate connection. The count of 1 proves that the second call added
  // no further row.
  EXPECT_EQ(raw.Scalar("select count() || '|' || name || '|' || type from book where resid = 77"), "1|second|lxb");
  EXPECT_TRUE(errors.empty());

  // This object was never opened, so the insert cannot succeed.
  library::LibraryDb closed;  // a failing insert is reported with its code
  EXPECT_EQ(library::RegisterBook(closed, record, log, report), -1);
  EXPECT_EQ(errors, std::vector<int>{-1});
}

}  // namespace

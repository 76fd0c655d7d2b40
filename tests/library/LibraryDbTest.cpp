/*
 * Drives the library database class against real SQLite files and pins down its row layout, id
 * numbering, return codes and behaviour on failure. Most tests call the fixture's `db` and then
 * look at the same `file` through a second raw connection, so a result is judged by what reached
 * the tables as well as by what the class reports. Return codes differ by call: some give 0 for
 * success, others 1 when a row changed and 0 when none did, so each expectation has to be read
 * with its own method in mind. The last tests cover a bad file, a missing one, a failure in
 * mid-transaction and a lock held by a forked process.
 */
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "library/LibraryDb.h"

namespace {

using librarytest::LibraryTest;
using librarytest::RawDb;
using testsupport::WriteFile;

// Texts that would break a statement or a document if spliced into one.
const std::vector<std::string> kHostileTexts = {
    "it's", "say \"hi\"", "100% sure", "a_b", "<b>&amp;</b>", "'); drop table book;--", "中文书名《测试》", "",
};

// A new id is one above the highest in the table, with 1000 as the first. After 1001 is deleted
// the highest is 1000 again, so the third book gets 1001 too. Ids are therefore not unique over
// time, and whatever is keyed by a book id must go when the book goes.
TEST_F(LibraryTest, BookIdsStartAt1000AndReuseTheHighest) {
  library::BookRecord a, b, c;
  a.path = b.path = c.path = "/nowhere/x.lxb";
  ASSERT_EQ(db.AddBook(a), 0);
  ASSERT_EQ(db.AddBook(b), 0);
  EXPECT_EQ(a.id, 1000u);
  EXPECT_EQ(b.id, 1001u);
  ASSERT_EQ(db.DeleteBook(1001), 0);
  ASSERT_EQ(db.AddBook(c), 0);
  EXPECT_EQ(c.id, 1001u);
}

// The 0 passed as id is not stored: an empty table hands out 6, then 7. Other tests rely on these
// numbers when they name a category by id.
TEST_F(LibraryTest, CategoryIdsStartAt6) {
  ASSERT_EQ(db.AddCategory({0, "A"}), 0);
  ASSERT_EQ(db.AddCategory({0, "B"}), 0);
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select group_concat(id || '=' || name) from bookcategory;"), "6=A,7=B");
}

// The row is read as one joined string. In SQLite, || gives NULL as soon as one operand is NULL,
// so the match also proves that no listed column is SQL NULL: an unlocked book's pwd is the
// four-letter text 'NULL', and an unread book's readtime is an empty string, seen as the ||
// between 9 and lxb.
TEST_F(LibraryTest, AddBookWritesTheRowInColumnOrder) {
  library::BookRecord r;
  r.path = "/b/1/1.LXB";
  r.name = "N";
  r.author = "Au";
  r.publisher = "P";
  r.size = 7;
  r.curpage = 2;
  r.totalpages = 9;
  r.discard = 1;
  r.isborrow = 1;
  r.resid = 55;
  r.md5sum = "0123456789abcdef";
  ASSERT_EQ(db.AddBook(r), 0);
  RawDb raw(file);
  const std::string row = raw.Scalar(
      "select id||'|'||path||'|'||name||'|'||author||'|'||publisher||'|'||size||'|'||curpage||'|'||totalpages||'|'||"
      "readtime||'|'||type||'|'||category||'|'||discard||'|'||islocked||'|'||isborrow||'|'||pwd||'|'||resid||'|'||"
      "md5sum from book;");
  EXPECT_EQ(row, "1000|/b/1/1.LXB|N|Au|P|7|2|9||lxb|0|1|0|1|NULL|55|0123456789abcdef");
  // Left out of the joined row and checked for shape only, fourteen characters, all digits.
  const std::string downtime = raw.Scalar("select downtime from book;");
  EXPECT_EQ(downtime.size(), 14u) << downtime;
  EXPECT_EQ(downtime.find_first_not_of("0123456789"), std::string::npos) << downtime;
}

// The type is the lower-cased text after the last dot of the last path part. Where that part has
// no dot the whole path, lower-cased, becomes the type, so "/books/NoDot" gives "/books/nodot".
// Letters outside ASCII before the dot do no harm.
TEST_F(LibraryTest, TypeComesFromThePath) {
  static constexpr auto kCases = std::array{
      std::pair{"C:\\Books\\Sample.PDF", "pdf"},
      std::pair{"/books/1001/1001.lxb", "lxb"},
      std::pair{"/books/NoDot", "/books/nodot"},
      std::pair{"/a.b/Book", "/a.b/book"},  // a dot in a folder name is no extension
      std::pair{"/x/书.Pdf", "pdf"},
  };
  for (const auto& [path, type] : kCases) {
    library::BookRecord r;
    r.path = path;
    ASSERT_EQ(db.AddBook(r), 0);
    // AddBook fills in the type in the caller's record as well as in the row; the read below
    // checks the row.
    EXPECT_EQ(r.type, type) << path;
    library::BookRecord back;
    ASSERT_EQ(db.GetBook(r.id, &back), 0);
    EXPECT_EQ(back.type, type) << path;
  }
}

// The fingerprint computed here from first principles: MD5 of the buffer, folded.
std::string ExpectedFingerprint(const std::string& buffer) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(buffer.data(), buffer.size(), d, &n, EVP_md5(), nullptr);
  char hex[17];
  // Byte i is XORed with byte i + 8, which folds 16 bytes into 8 and so into 16 hex digits: 0x1f
  // and 0x0e give "11". Each call writes two digits and a terminator, which the next call
  // overwrites; the last one lands in hex[16].
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i] ^ d[i + 8]);
  return hex;
}

std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 256 bytes, and blocks cut 256 apart would look the same. The i
  // / 251 term shifts the pattern as it goes, so a sample taken 256 or 1024 bytes off gives
  // another digest.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The digest covers the first decimal digit of the file size, then the content. Up to 3072 bytes
// the content is taken whole; beyond that it is three blocks of 1024 from the start, the middle
// and the end.
TEST_F(LibraryTest, FingerprintSamplesSizeDigitAndBlocks) {
  const std::string b3073 = PatternBytes(3073);
  const std::string b4096 = PatternBytes(4096);
  const std::string b100k = PatternBytes(100000);
  struct Case {
    const char* label;
    std::string content;
    std::string buffer;  // what the digest must be taken of
  };
  // The middle block starts at size / 2 - 1536 in whole numbers: 3073 gives 1536 - 1536 = 0, 4096
  // gives 512, and 100000 gives 50000 - 1536 = 48464. At 3073 bytes the first and middle blocks
  // are therefore the same bytes, while the last starts at 2049. 3072 and 3073 sit on either side
  // of the switch to sampling.
  const std::vector<Case> cases = {
      {"10 bytes", "0123456789", "1" + std::string("0123456789")},
      {"3072 bytes read whole", PatternBytes(3072), "3" + PatternBytes(3072)},
      {"3073 bytes, middle at 0", b3073, "3" + b3073.substr(0, 1024) + b3073.substr(0, 1024) + b3073.substr(2049)},
      {"4096 bytes, middle at 512", b4096, "4" + b4096.substr(0, 1024) + b4096.substr(512, 1024) + b4096.substr(3072)},
      {"100000 bytes", b100k, "1" + b100k.substr(0, 1024) + b100k.substr(48464, 1024) + b100k.substr(100000 - 1024)},
  };
  for (const auto& c : cases) {
    const auto path = sandbox / "fp.bin";
    WriteFile(path, c.content);
    const std::string fp = library::BookFingerprint(path.string());
    EXPECT_EQ(fp, ExpectedFingerprint(c.buffer)) << c.label;
    EXPECT_EQ(fp.size(), 16u) << c.label;
  }
  // A known value pins the folding and the digit order for every implementation.
  WriteFile(sandbox / "known.bin", "0123456789");
  EXPECT_EQ(library::BookFingerprint((sandbox / "known.bin").string()), ExpectedFingerprint("10123456789"));
}

// An empty file, a missing one and a folder all give an empty string, not the digest of an empty
// buffer, so callers can tell "no fingerprint" from a real one by its length.
TEST_F(LibraryTest, FingerprintOfNothingIsEmpty) {
  WriteFile(sandbox / "empty.bin", "");
  std::filesystem::create_directory(sandbox / "folder");
  for (const auto& path : {sandbox / "empty.bin", sandbox / "missing.bin", sandbox / "folder"}) {
    EXPECT_EQ(library::BookFingerprint(path.string()), "") << path;
  }
}

// VerifyPassword gives 0 for a match, -2 for a wrong password and -1 when there is nothing to
// compare: no such book, a book that is not locked, or an empty password. UnlockBook uses the same
// two negative codes but 1 for success. LockBook gives 1 when it locks and 0 when the book is
// locked already.
TEST_F(LibraryTest, LockVerifyUnlock) {
  library::BookRecord r;
  r.path = "/b/x.pdf";
  ASSERT_EQ(db.AddBook(r), 0);
  const std::uint32_t id = r.id;
  RawDb raw(file);

  EXPECT_EQ(db.VerifyPassword(id, "secret"), -1) << "not locked";
  EXPECT_EQ(db.UnlockBook(id, "secret"), -1) << "not locked";
  EXPECT_EQ(db.LockBook(id, "secret"), 1);
  const std::string stored = raw.Scalar("select pwd from book;");
  // rfind with position 0 can match only at the start, so this is a prefix test. The marker is
  // what separates derived passwords from plain ones when they are verified later.
  EXPECT_EQ(stored.rfind("$pbkdf2-sha256$", 0), 0u) << stored;
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_EQ(db.LockBook(id, "other"), 0) << "a locked book keeps its password";
  EXPECT_EQ(raw.Scalar("select pwd from book;"), stored);

  // "secre" shows that a leading part of the password is not enough, and "other" that the refused
  // second lock left nothing behind.
  static constexpr auto kChecks = std::array{
      std::pair{"", -1}, std::pair{"wrong", -2}, std::pair{"secre", -2}, std::pair{"other", -2}, std::pair{"secret", 0},
  };
  for (const auto& [password, expected] : kChecks) EXPECT_EQ(db.VerifyPassword(id, password), expected) << password;
  EXPECT_EQ(db.VerifyPassword(id + 1, "secret"), -1) << "no such book";

  EXPECT_EQ(db.UnlockBook(id, "wrong"), -2);
  EXPECT_EQ(db.UnlockBook(id, "secret"), 1);
  // Unlocking puts back the text 'NULL' and not an SQL NULL, which would have turned the whole
  // joined result into NULL.
  EXPECT_EQ(raw.Scalar("select pwd || '|' || islocked from book;"), "NULL|0");
  EXPECT_EQ(db.VerifyPassword(id, "secret"), -1);
}

TEST_F(LibraryTest, StoredPasswordsWithoutTheMarkerCompareByteForByte) {
  library::BookRecord r;
  r.path = "/b/x.pdf";
  ASSERT_EQ(db.AddBook(r), 0);
  RawDb raw(file);
  struct Case {
    const char* stored;
    const char* given;
    int expected;
  };
  // The first three rows hold a plain value, where case and a trailing space count. An empty
  // stored value gives -1 even with the lock flag set. The last three begin with the marker but
  // are malformed after it; they must count as a wrong password, and must not fall back to the
  // plain comparison.
  static constexpr auto kCases = std::array{
      Case{"plain", "plain", 0},
      Case{"plain", "Plain", -2},
      Case{"plain", "plain ", -2},
      Case{"", "x", -1},
      Case{"$pbkdf2-sha256$", "x", -2},
      Case{"$pbkdf2-sha256$99999999999$00$00", "x", -2},
      Case{"$pbkdf2-sha256$1$zz$00", "x", -2},
  };
  for (const auto& c : kCases) {
    // Written straight into the row because LockBook stores only the marked form. The flag has to
    // be set along with it, since a book that is not locked gives -1 whatever pwd holds.
    raw.Exec(std::string("update book set islocked = 1, pwd = '") + c.stored + "';");
    EXPECT_EQ(db.VerifyPassword(r.id, c.given), c.expected) << c.stored << " / " << c.given;
  }
  raw.Exec("update book set islocked = 1, pwd = 'plain';");
  EXPECT_EQ(db.UnlockBook(r.id, "plain"), 1);
}

// Notes and lines treat a repeated save differently. A note with the same book, page and number is
// updated and reports 1; a line with the same key is left as first stored and reports 0, so the
// changed colour does not arrive.
TEST_F(LibraryTest, RemarksUpdateInPlaceAndLinesAreKept) {
  RawDb raw(file);
  ASSERT_EQ(db.SaveRemark({1000, 3, 1, "first", 10, 20}), 1);
  // An old, fixed creation time makes a rewrite of that column visible. Two saves within the same
  // second could otherwise carry equal stamps and hide it.
  raw.Exec("update remark set createtime = '20000101000000';");
  ASSERT_EQ(db.SaveRemark({1000, 3, 1, "second", -5, 40}), 1);
  ASSERT_EQ(db.SaveRemark({1000, 3, 2, "other note", 0, 0}), 1);
  EXPECT_EQ(raw.Scalar("select text||'|'||createtime||'|'||markx||'|'||marky from remark where markid = 1;"),
            "second|20000101000000|-5|40");
  EXPECT_EQ(raw.Scalar("select count(*) from remark;"), "2");

  library::LineRecord line{1000, 4, 1, "1.5", "2", "3", "solid", "0xFF0000"};
  EXPECT_EQ(db.SaveLine(line), 1);
  library::LineRecord again = line;
  again.color = "0x00FF00";
  EXPECT_EQ(db.SaveLine(again), 0);
  EXPECT_EQ(raw.Scalar("select x||'|'||y||'|'||width||'|'||type||'|'||style||'|'||color from bookline;"),
            "1.5|2|3|0|solid|0xFF0000");

  // 0 means the book has notes and -1 that it has none, so the result must not be used as a
  // boolean. DeleteLine likewise gives 0 on success, where DeleteRemark gives 1.
  EXPECT_EQ(db.HasRemarks(1000), 0);
  EXPECT_EQ(db.HasRemarks(1001), -1);
  EXPECT_EQ(db.DeleteRemark(1000, 3, 2), 1);
  EXPECT_EQ(db.DeleteRemarks(1000), 1);
  EXPECT_EQ(db.HasRemarks(1000), -1);
  EXPECT_EQ(db.DeleteLine(1000, 4, 1), 0);
  EXPECT_EQ(raw.Scalar("select count(*) from bookline;"), "0");
}

// A database as shipped has no anchor table: reading gives no anchors, the first write
// makes it. A rewrite moves every mark by its row, so two marks that trade pages (or
// numbers) do not collide, and leaves the other books' marks alone.
TEST_F(LibraryTest, MarksMoveByRowAndAnchorsLiveInASideTableMadeOnFirstNeed) {
  RawDb raw(file);
  library::BookRecord book;
  book.path = "/b/1.lxb";
  ASSERT_EQ(db.AddBook(book), 0);
  std::vector<library::LibraryDb::TextAnchor> none;
  // Without the table the three list calls succeed with nothing to return, while the single
  // current-page anchor reports -1. The count below proves that none of these reads created the
  // table.
  EXPECT_EQ(db.ListLabelAnchors(book.id, none), 0);
  EXPECT_EQ(db.ListRemarkAnchors(book.id, none), 0);
  EXPECT_EQ(db.ListLineAnchors(book.id, none), 0);
  library::LibraryDb::TextAnchor cur;
  EXPECT_EQ(db.GetCurPageAnchor(book.id, cur), -1);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(raw.Scalar("select count(*) from sqlite_master where name = 'markanchor';"), "0");

  ASSERT_EQ(db.AddLabel(book.id, 50), 0);
  ASSERT_EQ(db.SaveRemark({book.id, 50, 1, "one", 90, 6}), 1);
  ASSERT_EQ(db.SaveRemark({book.id, 51, 1, "two", 90, 6}), 1);
  ASSERT_EQ(db.SaveLine({book.id, 50, 1, "20.00", "40.00", "30.00", "solid", "#e0463c"}), 1);
  // Same page and number as the first note but under the next book id, so a rewrite that matched
  // on page and number alone would move it as well.
  ASSERT_EQ(db.SaveRemark({book.id + 1, 50, 1, "another book's", 1, 1}), 1);
  std::vector<library::LibraryDb::MarkRow> rows;
  ASSERT_EQ(db.ListMarkRows(book.id, rows), 0);
  ASSERT_EQ(rows.size(), 4u);
  std::vector<library::LibraryDb::KindAnchor> anchors;
  // Plays the part of a new page layout. The notes start as page 50 number 1 and page 51 number 1;
  // both go to page 70, where they need the numbers 1 and 2 to stay apart. The label and the line
  // go to page 71. Each row otherwise stays as ListMarkRows returned it, which is how RewriteMarks
  // can find it again.
  for (auto& r : rows) {
    if (r.kind == library::LibraryDb::MarkRow::kRemark) {
      // The two notes come to one page; the second keeps a number of its own.
      r.id = r.page == 50 ? 1 : 2;
      r.page = 70;
      r.x = "12";
      r.y = "34";
    } else {
      r.page = 71;
    }
    if (r.kind == library::LibraryDb::MarkRow::kLine) r.width = "10.50";
    // The place becomes "12,34" for the notes and the offset 1234 for every mark. Only kind 2,
    // which comes back through ListLineAnchors, gets a length other than 0.
    anchors.push_back({r.kind, {r.page, r.id, r.x + "," + r.y, 1234, r.kind == 2 ? 7u : 0u}});
  }
  // Kind 3 belongs to the reading position and not to a mark; it comes back through
  // GetCurPageAnchor. The page itself is the separate argument 71 in the next call, read back with
  // GetCurPage.
  anchors.push_back({3, {71, 0, "", 1200, 0}});
  ASSERT_EQ(db.RewriteMarks(book.id, rows, 71, anchors), 0);
  EXPECT_EQ(raw.Scalar("select group_concat(page || ':' || markid || ':' || markx || ':' || marky || ':' || text, ' ') "
                       "from remark where bookid = " +
                       std::to_string(book.id) + ";"),
            "70:1:12:34:one 70:2:12:34:two");
  EXPECT_EQ(raw.Scalar("select page from label;"), "71");
  EXPECT_EQ(raw.Scalar("select pageno || ':' || width || ':' || color from bookline;"), "71:10.50:#e0463c");
  EXPECT_EQ(raw.Scalar("select page || ':' || text from remark where bookid = " + std::to_string(book.id + 1) + ";"),
            "50:another book's");
  std::uint32_t page = 0;
  ASSERT_EQ(db.GetCurPage(book.id, page), 0);
  EXPECT_EQ(page, 71u);

  std::vector<library::LibraryDb::TextAnchor> remarks, lines, labels;
  EXPECT_EQ(db.ListRemarkAnchors(book.id, remarks), 0);
  EXPECT_EQ(db.ListLineAnchors(book.id, lines), 0);
  EXPECT_EQ(db.ListLabelAnchors(book.id, labels), 0);
  ASSERT_EQ(remarks.size(), 2u);
  EXPECT_EQ(remarks[1].id, 2u);
  EXPECT_EQ(remarks[1].place, "12,34");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].length, 7u);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].offset, 1234u);
  ASSERT_EQ(db.GetCurPageAnchor(book.id, cur), 0);
  EXPECT_EQ(cur.offset, 1200u);
  // A second rewrite replaces the book's anchors.
  ASSERT_EQ(db.RewriteMarks(book.id, {}, 71, {{3, {71, 0, "", 99, 0}}}), 0);
  // The list still holds the anchor read above. Clearing it makes the check depend on the table
  // alone, not on whether the call empties its output first.
  labels.clear();
  EXPECT_EQ(db.ListLabelAnchors(book.id, labels), 0);
  EXPECT_TRUE(labels.empty());
}

// Nothing keeps a page from being labelled twice, so DeleteLabel removes every match and returns
// how many there were, here 2. An unset title is stored as an empty string.
TEST_F(LibraryTest, LabelsAllowDuplicatesAndDeleteByPage) {
  ASSERT_EQ(db.AddLabel(1000, 5), 0);
  ASSERT_EQ(db.AddLabel(1000, 5), 0);
  ASSERT_EQ(db.AddLabel(1000, 6), 0);
  EXPECT_EQ(db.DeleteLabel(1000, 5), 2);
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select page || '|' || title from label;"), "6|");
}

// A missing id returns 0 and sets both outputs to 0, so the return code cannot tell it from an
// existing book in category 0 that is not discarded. The starting 9s show that the outputs really
// are written.
TEST_F(LibraryTest, BookStateOfAMissingIdIsZero) {
  std::uint8_t discard = 9;
  std::uint32_t category = 9;
  EXPECT_EQ(db.GetBookState(4242, discard, category), 0);
  EXPECT_EQ(discard, 0);
  EXPECT_EQ(category, 0u);

  const std::uint32_t id = AddBookWithFile("x", "x.pdf", 7, 1);
  EXPECT_EQ(db.GetBookState(id, discard, category), 0);
  EXPECT_EQ(discard, 1);
  EXPECT_EQ(category, 7u);
}

TEST_F(LibraryTest, PurgeRemovesBooksWithoutFilesAndTheirNotes) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(AddBookWithFile("b" + std::to_string(i), "f" + std::to_string(i) + ".pdf"));
    ASSERT_EQ(db.SaveRemark({ids.back(), 1, 1, "note", 0, 0}), 1);
  }
  // Every other file gone, including the first and the last row.
  for (int i : {0, 2, 5}) std::filesystem::remove(sandbox / "books" / ("f" + std::to_string(i) + ".pdf"));
  db.PurgeMissingBooks();
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select group_concat(name) from book;"), "b1,b3,b4");
  EXPECT_EQ(raw.Scalar("select count(*) from remark;"), "3");

  // Now the folder goes as well, but the sandbox above it remains, and the books still count as
  // deleted. Compare the "share" case further down, where the folder above is gone too and the
  // book stays.
  std::filesystem::remove_all(sandbox / "books");
  db.PurgeMissingBooks();
  EXPECT_EQ(raw.Scalar("select count(*) from book;"), "0");
  EXPECT_EQ(raw.Scalar("select count(*) from remark;"), "0");
}

// Since ids are reused, any label, note or line left under the old id would turn up in the next
// book. Both ways of losing a book, an explicit delete and a purge, must clear all three tables.
TEST_F(LibraryTest, ABookWithTheIdOfARemovedOneStartsWithoutItsNotes) {
  struct Way {
    const char* name;
    std::function<void(std::uint32_t)> remove;
  };
  // ASSERT_EQ returns from the function it stands in, here just the lambda. A failed removal
  // therefore does not end the loop by itself; the id comparison after the next insert does.
  const Way ways[] = {
      {"deleted", [&](std::uint32_t id) { ASSERT_EQ(db.DeleteBook(id), 0); }},
      {"purged",
       [&](std::uint32_t) {
         std::filesystem::remove(sandbox / "books" / "old.pdf");
         db.PurgeMissingBooks();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::uint32_t old = AddBookWithFile("old", "old.pdf");
    ASSERT_EQ(db.AddLabel(old, 3), 0);
    ASSERT_EQ(db.SaveRemark({old, 3, 1, "note", 0, 0}), 1);
    ASSERT_EQ(db.SaveLine({old, 3, 1, "1", "2", "3", "s", "c"}), 1);
    way.remove(old);
    const std::uint32_t next = AddBookWithFile("next", "next.pdf");
    // The rest proves nothing unless the id really was reused, so a different id stops the test
    // here.
    ASSERT_EQ(next, old) << "the id comes back";
    std::vector<library::LabelRecord> labels;
    std::vector<library::RemarkRecord> remarks;
    std::vector<library::LineRecord> lines;
    EXPECT_EQ(db.ListLabels(next, labels), 0);
    EXPECT_EQ(db.ListRemarks(next, remarks), 0);
    EXPECT_EQ(db.ListLines(next, lines), 0);
    EXPECT_TRUE(labels.empty());
    EXPECT_TRUE(remarks.empty());
    EXPECT_TRUE(lines.empty());
    // Empties the library again, so the second way also starts with no book and gets its id back.
    ASSERT_EQ(db.DeleteBook(next), 0);
  }
}

TEST_F(LibraryTest, PurgeKeepsBooksWhoseDriveIsNotMounted) {
  namespace fs = std::filesystem;
  // "shelf" is a book folder that is there; "usb" an empty mount point whose drive is
  // out; "share" a mount whose folder has gone with the folder above it.
  WriteFile(sandbox / "shelf" / "other.pdf", "x");
  fs::create_directories(sandbox / "usb");
  struct Case {
    std::string path;
    bool purged;
  };
  const Case cases[] = {
      {"shelf/gone.pdf", true},              // deleted from its folder
      {"shelf/1202/1202.lxb", true},         // deleted, its book folder left empty
      {"shelf/1203/1203.lxb", true},         // its book folder deleted from the shelf
      {"usb/1204/1204.lxb", false},          // below the empty mount point
      {"share/books/1205/1205.lxb", false},  // nothing of it is there
  };
  std::vector<std::uint32_t> ids;
  for (const Case& c : cases) {
    library::BookRecord r;
    r.path = (sandbox / c.path).string();
    // All five books start with a real file, and the removals after the loop make the difference
    // between them.
    WriteFile(r.path, "book");
    ASSERT_EQ(db.AddBook(r), 0);
    ids.push_back(r.id);
  }
  fs::remove(sandbox / "shelf" / "gone.pdf");
  fs::remove(sandbox / "shelf" / "1202" / "1202.lxb");
  fs::remove_all(sandbox / "shelf" / "1203");
  fs::remove_all(sandbox / "usb" / "1204");
  fs::remove_all(sandbox / "share");

  db.PurgeMissingBooks();
  for (size_t i = 0; i < ids.size(); ++i) {
    // A null record asks only whether the book exists. A nonzero result means the row is gone,
    // which must agree with the `purged` column.
    EXPECT_EQ(db.GetBook(ids[i], nullptr) != 0, cases[i].purged) << cases[i].path;
  }
}

TEST_F(LibraryTest, PurgeOfALargeLibraryJudgesEveryBookOnce) {
  // Enough books for the checks to be shared among threads: the gone ones are spread
  // over every share (the first and the last row among them), and books below an empty
  // mount point stay, whichever thread looks at them.
  namespace fs = std::filesystem;
  const std::string shelf = (sandbox / "shelf").string();
  const std::string usb = (sandbox / "usb").string();
  WriteFile(sandbox / "shelf" / "kept.pdf", "x");
  fs::create_directories(sandbox / "usb");
  constexpr int kBooks = 40000;
  // One recursive statement fills the table in place of 40000 separate inserts. Ids run from 1.
  // Rows 1, 40000 and the multiples of 997 point to files that do not exist, the multiples of 1001
  // to folders below the empty mount point, and the others all share kept.pdf.
  RawDb(file).Exec(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(kBooks) +
      ") insert into book select i, case when i % 997 = 0 or i = 1 or i = " + std::to_string(kBooks) + " then '" +
      shelf + "/gone-' || i || '.pdf' when i % 1001 = 0 then '" + usb + "/' || i || '/' || i || '.lxb' else '" + shelf +
      "/kept.pdf' end, 'b' || i, '', '', 0, 0, 0, '', '', 'pdf', 0, 0, 0, 0, 'NULL', 0, '' from n;");
  int gone = 0;
  // Repeats the SQL condition: 40 multiples of 997 plus the first and the last row make 42,
  // leaving 39958 books. No row up to 40000 is a multiple of both 997 and 1001, so all 40000 /
  // 1001 = 39 mount point rows survive.
  for (int i = 1; i <= kBooks; ++i) gone += i % 997 == 0 || i == 1 || i == kBooks;
  db.PurgeMissingBooks();
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select count(*) from book where path like '%/gone-%';"), "0");
  EXPECT_EQ(raw.Scalar("select count(*) from book;"), std::to_string(kBooks - gone));
  EXPECT_EQ(raw.Scalar("select count(*) from book where path like '" + usb + "/%';"), std::to_string(kBooks / 1001));
}

// Both updates return the number of rows they changed and leave their own search key alone: the
// book is still found under 77 although byRes never sets a resid, and under its fingerprint
// although byFp has none. An update by fingerprint does replace the resid.
TEST_F(LibraryTest, UpdatesByResIdAndFingerprint) {
  library::BookRecord r;
  r.path = "/b/1/1.lxb";
  r.name = "old";
  r.resid = 77;
  r.md5sum = "0011223344556677";
  ASSERT_EQ(db.AddBook(r), 0);

  library::BookRecord byRes;
  byRes.path = "/b/2/2.lxb";
  byRes.name = "by resid";
  byRes.totalpages = 30;
  byRes.discard = 1;
  EXPECT_EQ(db.UpdateBookByResId(77, byRes), 1);
  EXPECT_EQ(db.UpdateBookByResId(78, byRes), 0);
  library::BookRecord back;
  ASSERT_EQ(db.GetBookByResId(77, &back), 0);
  EXPECT_EQ(back.id, r.id);
  EXPECT_EQ(back.path, "/b/2/2.lxb");
  EXPECT_EQ(back.name, "by resid");
  EXPECT_EQ(back.totalpages, 30u);
  EXPECT_EQ(db.GetBookByResId(78, nullptr), -1);

  library::BookRecord byFp;
  byFp.path = "/c/x.pdf";
  byFp.name = "by fingerprint";
  byFp.resid = 99;
  EXPECT_EQ(db.UpdateBookByFingerprint(r.md5sum, byFp), 1);
  std::uint32_t found = 0;
  ASSERT_EQ(db.FindBookByFingerprint(r.md5sum, found), 0);
  EXPECT_EQ(found, r.id);
  EXPECT_EQ(db.FindBookByFingerprint("ffffffffffffffff", found), -1);
  ASSERT_EQ(db.GetBook(r.id, &back), 0);
  EXPECT_EQ(back.path, "/c/x.pdf");
  EXPECT_EQ(back.resid, 99u);
  EXPECT_EQ(back.type, "lxb") << "the type is not rewritten by an update";
}

// The setters return 1 for a changed row and 0 for an unknown id, whereas reading the page of an
// unknown id gives -1.
TEST_F(LibraryTest, PagesAndReadTime) {
  const std::uint32_t id = AddBookWithFile("x", "x.pdf");
  EXPECT_EQ(db.SetCurPage(id, 12), 1);
  EXPECT_EQ(db.SetTotalPages(id, 300), 1);
  EXPECT_EQ(db.TouchReadTime(id), 1);
  EXPECT_EQ(db.SetCurPage(id + 1, 1), 0);
  std::uint32_t page = 0;
  ASSERT_EQ(db.GetCurPage(id, page), 0);
  EXPECT_EQ(page, 12u);
  EXPECT_EQ(db.GetCurPage(id + 1, page), -1);
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select length(readtime) || '|' || totalpages from book;"), "14|300");
}

// Books of the deleted category fall back to category 0, the discarded a2 included, and other
// categories keep theirs. Renaming an id that does not exist returns 0 and adds no row.
TEST_F(LibraryTest, DeletingACategoryMovesItsBooksToNone) {
  ASSERT_EQ(db.AddCategory({0, "A"}), 0);
  ASSERT_EQ(db.AddCategory({0, "B"}), 0);
  AddBookWithFile("a1", "a1.pdf", 6);
  AddBookWithFile("a2", "a2.pdf", 6, 1);
  AddBookWithFile("b1", "b1.pdf", 7);
  ASSERT_EQ(db.DeleteCategory(6), 0);
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select group_concat(name || ':' || category) from book;"), "a1:0,a2:0,b1:7");
  EXPECT_EQ(raw.Scalar("select group_concat(name) from bookcategory;"), "B");
  EXPECT_EQ(db.RenameCategory(7, {7, "C"}), 0);
  EXPECT_EQ(db.RenameCategory(99, {99, "none"}), 0);
  EXPECT_EQ(raw.Scalar("select group_concat(name) from bookcategory;"), "C");
}

// A save replaces the one row, and a load from an empty table still returns 0. Callers must
// therefore set their defaults before loading, as success does not mean that the outputs were
// written.
TEST_F(LibraryTest, SingleRowTablesKeepOneRow) {
  std::string acc = "keep", pwd = "keep", isdouble = "keep";
  std::int32_t scale = -7;
  EXPECT_EQ(db.LoadUserInfo(acc, pwd), 0);
  EXPECT_EQ(db.LoadReadHabit(isdouble, scale), 0);
  EXPECT_EQ(acc + pwd + isdouble, "keepkeepkeep") << "no row leaves the outputs alone";
  EXPECT_EQ(scale, -7);

  ASSERT_EQ(db.SaveUserInfo("first", "p1"), 0);
  ASSERT_EQ(db.SaveUserInfo("读者", "p'2"), 0);
  ASSERT_EQ(db.SaveReadHabit("true", 150), 0);
  ASSERT_EQ(db.SaveReadHabit("false", 80), 0);
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select count(*) from userinfo;"), "1");
  EXPECT_EQ(raw.Scalar("select count(*) from readhabit;"), "1");
  EXPECT_EQ(db.LoadUserInfo(acc, pwd), 0);
  EXPECT_EQ(db.LoadReadHabit(isdouble, scale), 0);
  EXPECT_EQ(acc, "读者");
  EXPECT_EQ(pwd, "p'2");
  EXPECT_EQ(isdouble, "false");
  EXPECT_EQ(scale, 80);

  raw.Exec("delete from userinfo; insert into userinfo (acc) values ('only');");
  pwd = "untouched";
  EXPECT_EQ(db.LoadUserInfo(acc, pwd), 0);
  EXPECT_EQ(acc, "only");
  EXPECT_EQ(pwd, "untouched") << "SQL NULL is not copied";
}

TEST_F(LibraryTest, HostileTextIsStoredAndReadBackUnchanged) {
  for (const std::string& text : kHostileTexts) {
    library::BookRecord r;
    r.path = "/b/" + text + ".pdf";
    r.name = text;
    r.author = text;
    r.publisher = text;
    ASSERT_EQ(db.AddBook(r), 0) << text;
    library::BookRecord back;
    ASSERT_EQ(db.GetBook(r.id, &back), 0) << text;
    EXPECT_EQ(back.name, text);
    EXPECT_EQ(back.author, text);
    EXPECT_EQ(back.publisher, text);
    EXPECT_EQ(back.path, r.path);

    ASSERT_EQ(db.SaveRemark({r.id, 1, 1, text, 0, 0}), 1) << text;
    ASSERT_EQ(db.AddCategory({0, text}), 0) << text;
    ASSERT_EQ(db.SaveUserInfo(text, text), 0) << text;
    std::string acc, pwd;
    ASSERT_EQ(db.LoadUserInfo(acc, pwd), 0);
    EXPECT_EQ(acc, text);
    EXPECT_EQ(db.LockBook(r.id, text), 1);
    // LockBook accepts an empty password and returns 1, yet verifying with an empty one gives -1,
    // so the empty text is the one exception in this loop.
    EXPECT_EQ(db.VerifyPassword(r.id, text), text.empty() ? -1 : 0) << text;
  }
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select count(*) from book;"), std::to_string(kHostileTexts.size()));
  for (size_t i = 0; i < kHostileTexts.size(); ++i) {
    const std::string n = std::to_string(i);
    // Compare inside SQLite against a hex literal, so the check itself splices no text.
    std::string hex;
    // The bytes must be unsigned. Where char is signed, the first byte of 中, 0xE4, would widen to
    // FFFFFFE4 and be cut to "FF". Upper case is needed to match what SQLite's hex() returns.
    for (unsigned char ch : kHostileTexts[i]) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", ch);
      hex += two;
    }
    // Row i of the list has book id 1000 + i and category id 6 + i, which holds because the loop
    // above added one of each per text to empty tables.
    EXPECT_EQ(raw.Scalar("select count(*) from remark where bookid = " + std::to_string(1000 + i) +
                         " and hex(text) = '" + hex + "';"),
              "1")
        << kHostileTexts[i];
    EXPECT_EQ(raw.Scalar("select count(*) from bookcategory where id = " + std::to_string(6 + i) +
                         " and hex(name) = '" + hex + "';"),
              "1")
        << kHostileTexts[i];
  }
}

// SQLite puts off reading a file's header until it is first needed, so opening alone would not
// notice the bad content; Open has to touch the data to return -1. GetBookState still returns 0
// without a usable database.
TEST(LibraryOpen, FileThatIsNotADatabaseFailsToOpen) {
  testsupport::TempDir dir;
  WriteFile(dir / "Lexora.db", std::string("this is not a database file, just some text\n") + std::string(4096, 'x'));
  library::LibraryDb db;
  EXPECT_EQ(db.Open((dir / "Lexora.db").string()), -1);
  library::BookRecord r;
  EXPECT_EQ(db.AddBook(r), -1) << "operations after a failed open fail cleanly";
  std::uint8_t discard = 1;
  std::uint32_t category = 1;
  EXPECT_EQ(db.GetBookState(1000, discard, category), 0);
}

// SQLite creates a missing file as an empty database, so Open succeeds, but it adds no tables and
// the operations that need them fail. A failed call must not leave a transaction open, and a purge
// must simply return.
TEST(LibraryOpen, MissingFileOpensEmptyAndOperationsFail) {
  testsupport::TempDir dir;
  library::LibraryDb db;
  ASSERT_EQ(db.Open((dir / "Lexora.db").string()), 0);
  library::BookRecord r;
  r.path = "/x.pdf";
  EXPECT_EQ(db.AddBook(r), -1);
  EXPECT_EQ(db.GetBook(1000, nullptr), -1);
  EXPECT_EQ(db.SetDiscard(1000, 1), -1);
  EXPECT_FALSE(db.inTransaction());
  db.PurgeMissingBooks();
}

TEST_F(LibraryTest, FailureInsideATransactionRollsBack) {
  ASSERT_EQ(db.AddCategory({0, "A"}), 0);
  {
    RawDb raw(file);
    raw.Exec("drop table book;");
  }
  // The category delete succeeds, the book update fails: nothing of it may stay.
  EXPECT_EQ(db.DeleteCategory(6), -1);
  // A transaction left open here would keep its lock and make the next one fail to begin, which
  // the AddCategory at the end would show.
  EXPECT_FALSE(db.inTransaction());
  RawDb raw(file);
  EXPECT_EQ(raw.Scalar("select count(*) from bookcategory;"), "1");
  EXPECT_EQ(db.AddCategory({0, "B"}), 0) << "the connection stays usable";
}

// A child process holds a write transaction until told to let go.
class WriterProcess {
 public:
  explicit WriterProcess(const std::string& file) {
    // One pipe in each direction: the child reports over `ready` with a single byte whether it got
    // the lock, then blocks on `release`. The constructor waits for that byte, so the lock is
    // settled by the time it returns.
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The child drops the ends it does not use. If it kept its copy of release[1], its read
      // could never see end of file, and it would hang on should the parent end without writing.
      close(ready[0]);
      close(release[1]);
      sqlite3* db = nullptr;
      char ok = 'n';
      // An exclusive transaction takes its lock at once instead of at the first write. Outside WAL
      // mode it shuts out readers too, which the failing GetBook in the lock test depends on.
      if (sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
          sqlite3_exec(db, "begin exclusive; insert into bookcategory values (99, 'held');", nullptr, nullptr,
                       nullptr) == SQLITE_OK) {
        ok = 'y';
      }
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release[0], &c, 1);
      sqlite3_exec(db, "rollback;", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      // _exit skips destructors, exit handlers and the flushing of stdio buffers inherited from
      // the parent, so the child neither runs the rest of the tests nor prints buffered output a
      // second time.
      _exit(0);
    }
    // Has to come before the read below: with the parent's own write end still open, a child that
    // died early would never produce end of file and the read would block for good.
    close(ready[1]);
    close(release[0]);
    releaseFd_ = release[1];
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1) ok = 'n';
    close(ready[0]);
    holding_ = ok == 'y';
  }
  ~WriterProcess() { Release(); }
  bool holding() const { return holding_; }
  void Release() {
    // Makes a second call harmless, since the destructor calls Release again after an explicit
    // one. It also covers a failed fork, where there is no child to wait for.
    if (pid_ <= 0) return;
    (void)!write(releaseFd_, "x", 1);
    close(releaseFd_);
    int status = 0;
    // Waiting for the child to exit means that its rollback and close are done, so the caller can
    // write as soon as Release returns.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool holding_ = false;
};

TEST_F(LibraryTest, LockedDatabaseWaitsThenFails) {
  const std::uint32_t id = AddBookWithFile("x", "x.pdf");
  constexpr int kBusyMs = 200;
  // Each blocked call below may wait for the full timeout; with the default of a minute the test
  // would take several.
  db.setBusyTimeout(kBusyMs);
  WriterProcess writer(file);
  ASSERT_TRUE(writer.holding());

  const auto start = std::chrono::steady_clock::now();
  library::BookRecord r;
  r.path = "/b/y.pdf";
  EXPECT_EQ(db.AddBook(r), -1);
  // The 20 ms of slack allow for a wait that ends slightly early. The check tells a call that kept
  // trying from one that gave up at the first busy answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBusyMs - 20)) << "it waited";
  EXPECT_EQ(db.SetDiscard(id, 1), -1);
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(db.SetCategory(id, 3), -1);
  // Reads fail under the lock as well, with the same -1 as for a missing book, so that code alone
  // does not prove that a book is gone.
  EXPECT_EQ(db.GetBook(id, nullptr), -1);
  db.PurgeMissingBooks();

  writer.Release();
  // The same connection works again once the lock is gone, which shows that the failed calls left
  // no transaction or statement in the way.
  EXPECT_EQ(db.SetDiscard(id, 1), 0);
  EXPECT_EQ(db.AddBook(r), 0);
  std::uint8_t discard = 0;
  std::uint32_t category = 0;
  db.GetBookState(id, discard, category);
  EXPECT_EQ(discard, 1);
}

// The timeout is in milliseconds, and the constructor argument replaces the default of 60000.
TEST(LibraryDbDefaults, BusyTimeoutDefaultsToAMinute) {
  library::LibraryDb db;
  EXPECT_EQ(db.busyTimeout(), 60000);
  library::LibraryDb quick(50);
  EXPECT_EQ(quick.busyTimeout(), 50);
}

}  // namespace

// The page index, GetBlock and swfbook.xml.
#include <gtest/gtest.h>

#include "LxbTestBooks.h"
#include "bookfile/BookInfo.h"
#include "bookfile/lxb/PagedBook.h"
#include "bridge/Bridge.h"

using namespace lxb;

namespace {

// The values are strings so that a test can pass blanks, signs and garbage. Their order, with
// datalen before offset, differs from the fields of PageBlock.
std::string Block(const std::string& startpage, const std::string& pages, const std::string& datalen,
                  const std::string& offset) {
  return "<block startpage=\"" + startpage + "\" pages=\"" + pages + "\" datalen=\"" + datalen + "\" offset=\"" +
         offset + "\"/>";
}

TEST(PageIndex, ReadsTheBlockTable) {
  PageIndex index;
  ASSERT_TRUE(BuildPageIndex("<?xml version=\"1.0\"?><body page=\"99\">" + Block("1", "40", "100", "19") +
                                 Block("41", "40", "200", "119") + Block("81", "20", "300", "4294967296") + "</body>",
                             index));
  // The total is the page attribute plus one for the cover, 99 + 1, and is not added up from the
  // blocks.
  EXPECT_EQ(index.pageTotal, 100);
  ASSERT_EQ(index.blocks.size(), 3u);
  EXPECT_EQ(index.blocks[1].startpage, 41);
  // The end is startpage plus pages, 41 + 40 = 81, which is the first page of the next block.
  EXPECT_EQ(index.blocks[1].endpage, 81);
  EXPECT_EQ(index.blocks[1].datalen, 200);
  // This offset is 2 to the power of 32, so it would read as 0 if it were kept in 32 bits.
  EXPECT_EQ(index.blocks[2].offset, 4294967296);
}

// The tags are opened and none is closed. TinyXML reads nested elements by recursion, so a very
// deep text has to be refused without using up the stack.
std::string Deep(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<a>";
  return s;
}

TEST(PageIndex, MissingAndGarbageAttributes) {
  const std::string good = Block("1", "2", "3", "4");
  struct Case {
    const char* name;
    std::string xml;
    bool ok;
    int32_t total;    // when ok
    // The fields are startpage, endpage, offset and datalen. Block("1", "2", "3", "4") therefore
    // becomes {1, 3, 4, 3}: the end is 1 + 2, and the last two values change places.
    PageBlock first;  // when ok and a block exists
  } cases[] = {
      {"no blocks", "<body page=\"5\"/>", true, 6, {}},
      {"garbage page reads as 0", "<body page=\"abc\">" + good + "</body>", true, 1, {1, 3, 4, 3}},
      {"leading blanks and sign",
       "<body page=\"  +7x\">" + Block(" -2", "5", "12abc", "  9") + "</body>",
       true,
       8,
       {-2, 3, 9, 12}},
      {"empty values read as 0", "<body page=\"\">" + Block("", "", "", "") + "</body>", true, 1, {0, 0, 0, 0}},
      {"page beyond 32 bits wraps", "<body page=\"2147483647\"/>", true, INT32_MIN, {}},
      {"no page attribute", "<body>" + good + "</body>", false, 0, {}},
      {"no body", "<index page=\"1\">" + good + "</index>", false, 0, {}},
      {"block without offset",
       "<body page=\"1\"><block startpage=\"1\" pages=\"2\" datalen=\"3\"/></body>",
       false,
       0,
       {}},
      {"block without startpage",
       "<body page=\"1\"><block pages=\"2\" datalen=\"3\" offset=\"4\"/></body>",
       false,
       0,
       {}},
      {"not XML", "body page=1", false, 0, {}},
      {"unclosed", "<body page=\"1\">" + good, false, 0, {}},
      {"nested far too deep", "<body page=\"1\">" + Deep(20000) + "</body>", false, 0, {}},
      {"other children ignored", "<body page=\"1\"><note/>" + good + "<x/></body>", true, 2, {1, 3, 4, 3}},
  };
  for (const auto& c : cases) {
    PageIndex index;
    EXPECT_EQ(BuildPageIndex(c.xml, index), c.ok) << c.name;
    if (!c.ok) {
      // A refused index leaves no blocks behind, even where a good block came before the fault, as
      // in the "unclosed" row.
      EXPECT_TRUE(index.blocks.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(index.pageTotal, c.total) << c.name;
    // Where a row has blocks, the first one is compared; a row without them is checked by its
    // total alone.
    if (!index.blocks.empty()) {
      EXPECT_EQ(index.blocks[0].startpage, c.first.startpage) << c.name;
      EXPECT_EQ(index.blocks[0].endpage, c.first.endpage) << c.name;
      EXPECT_EQ(index.blocks[0].offset, c.first.offset) << c.name;
      EXPECT_EQ(index.blocks[0].datalen, c.first.datalen) << c.name;
    }
  }
}

class GetBlockTest : public testsupport::SandboxTest {};

TEST_F(GetBlockTest, Bounds) {
  const std::string path = (sandbox / "b.lxb").string();
  const std::string payload = "AAAABBBBBBCC";
  std::string file = BuildContainer({{kContentTextEntry, lxbtest::kValidContent}}, payload);
  testsupport::WriteFile(path, file);
  // The payload starts behind the container's single entry, and block offsets count from the start
  // of the file, so they are built from this position.
  const int64_t at = static_cast<int64_t>(PayloadOffset(1));
  const int64_t size = static_cast<int64_t>(file.size());
  PageIndex index;
  index.pageTotal = 4;
  // The blocks split the payload into 4, 6 and 2 bytes: the As, the Bs and the Cs.
  index.blocks = {{1, 2, at, 4}, {2, 3, at + 4, 6}, {3, 4, at + 10, 2}};
  struct Case {
    const char* name;
    PageBlock extra;  // appended as block 3
    int number;
    int code;
    // The expected bytes show how a length is read. (1 << 32) + 4 has 4 in its low 32 bits and
    // gives "AAAA", while the low bits of 0x7FFFFFFFFFFF are all set, which is no length this
    // small file can satisfy.
    std::string bytes;
  } cases[] = {
      {"first", {}, 0, 0, "AAAA"},
      {"last", {}, 2, 0, "CC"},
      {"negative", {}, -1, -1, ""},
      {"one past the end", {}, 3, -1, ""},
      {"empty block", {4, 5, at, 0}, 3, 0, ""},
      {"ends at the end of the file", {4, 5, size - 3, 3}, 3, 0, file.substr(file.size() - 3)},
      {"one byte beyond the file", {4, 5, size - 3, 4}, 3, -1, ""},
      {"offset beyond the file", {4, 5, size + 1, 1}, 3, -1, ""},
      {"negative offset", {4, 5, -1, 1}, 3, -1, ""},
      {"huge length", {4, 5, at, 0x7FFFFFFFFFFF}, 3, -1, ""},
      {"only the low 32 bits of the length count", {4, 5, at, (int64_t(1) << 32) + 4}, 3, 0, "AAAA"},
  };
  for (const auto& c : cases) {
    PageIndex withExtra = index;
    // The extra block is added only when a row fills it in. "One past the end" leaves it empty, so
    // number 3 then lies outside the three blocks.
    if (c.number == 3 && c.extra.startpage) withExtra.blocks.push_back(c.extra);
    // The old text shows that GetBlock clears its output when it fails, and also for an empty
    // block that succeeds.
    std::string out = "stale";
    EXPECT_EQ(GetBlock(withExtra, path, c.number, out), c.code) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
  std::string out;
  EXPECT_EQ(GetBlock(index, (sandbox / "gone.lxb").string(), 0, out), -1);
}

class BookInfoTest : public testsupport::SandboxTest {
 protected:
  // The file is written anew for each call, and the folder is passed with its closing slash.
  int Read(const std::string& xml, BookInfo& info) {
    testsupport::WriteFile(sandbox / "swfbook.xml", xml);
    return ReadBookInfo(sandbox.str() + "/", info);
  }
};

TEST_F(BookInfoTest, Attributes) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    const char* name;
    std::string xml;
    int result;
    // Texts and numbers differ when an attribute is missing: a text keeps the value it had, a
    // number becomes 0. The numbers also become 0 when the read fails.
    std::string bookname;  // previous value "old"
    int32_t bytes, pagenum, price, chapter;
  } cases[] = {
      {"complete",
       decl + "<book><info bookname=\"春江\" author=\"林\" publish=\"青岚\" year=\"2023\" bytes=\"7831\" "
              "chapter=\"1\" pagenum=\"6\" price=\"12\"/></book>",
       0, "春江", 7831, 6, 12, 1},
      {"missing texts keep the old value", decl + "<book><info bytes=\"5\"/></book>", 0, "old", 5, 0, 0, 0},
      {"garbage numbers read as their digits or 0",
       decl + "<book><info bookname=\"x\" bytes=\"12kb\" pagenum=\"abc\" price=\"-3\" chapter=\" 4\"/></book>", 0, "x",
       12, 0, -3, 4},
      {"no info", decl + "<book><other/></book>", -1, "old", 0, 0, 0, 0},
      {"wrong root", decl + "<books><info bookname=\"x\"/></books>", -1, "old", 0, 0, 0, 0},
      {"not XML", decl + "<book><info bookname=\"x\"", -1, "old", 0, 0, 0, 0},
      {"empty file", "", -1, "old", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    BookInfo info;
    info.bookname = "old";
    // No row expects 99, so a number that the read left untouched would show up in the checks
    // below.
    info.bytes = info.pagenum = info.price = info.chapter = 99;
    EXPECT_EQ(Read(c.xml, info), c.result) << c.name;
    EXPECT_EQ(info.bookname, c.bookname) << c.name;
    EXPECT_EQ(info.bytes, c.bytes) << c.name;
    EXPECT_EQ(info.pagenum, c.pagenum) << c.name;
    EXPECT_EQ(info.price, c.price) << c.name;
    EXPECT_EQ(info.chapter, c.chapter) << c.name;
  }
  BookInfo info;
  EXPECT_EQ(ReadBookInfo(sandbox.str() + "/nowhere/", info), -1);
}

TEST_F(BookInfoTest, FirstLineDecidesTheEncoding) {
  const std::string gbkName = "\xb4\xba\xbd\xad";  // 春江 in GBK
  // The same GBK bytes go into bookname and year, so the two checks below can tell a converted
  // field from one that is passed on as it stands.
  const std::string body = "<book><info bookname=\"" + gbkName + "\" year=\"" + gbkName + "\"/></book>";
  bridge::SetAnsiCharset("GBK");
  BookInfo info;
  EXPECT_EQ(Read("<?xml version=\"1.0\" encoding=\"GBK\"?>\n" + body, info), 0);
  // The set is put back to UTF-8 right after the read, because the test of declared encodings
  // below counts on it.
  bridge::SetAnsiCharset("UTF-8");
  EXPECT_EQ(info.bookname, "春江");
  EXPECT_EQ(info.year, gbkName) << "year is never converted";

  BookInfo utf8;
  EXPECT_EQ(Read("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<book><info bookname=\"春江\"/></book>", utf8), 0);
  EXPECT_EQ(utf8.bookname, "春江");
}

TEST_F(BookInfoTest, DeclaredEncodingIsHonoured) {
  // The installation's set stays UTF-8: the declaration alone tells how to read.
  struct Case {
    std::string declaration;
    std::string name, author, publisher;  // in the declared set
    std::string shown;                    // bookname as UTF-8
  };
  // The names are matched in either letter case and within either kind of quotes. The four-byte
  // GB18030 sequence stands for U+20000, which plain GBK cannot express. In the UTF-8 row the
  // three bad bytes after "a" become three replacement characters, one for each byte.
  const Case kCases[] = {
      {"encoding=\"GB2312\"", "\xb4\xba\xbd\xad", "\xc1\xd6", "\xc7\xe0\xe1\xb0", "春江"},
      {"encoding=\"gbk\"", "\xb4\xba\xbd\xad", "\xc1\xd6", "\xc7\xe0\xe1\xb0", "春江"},
      {"encoding='GB18030'", "\xb4\xba\xbd\xad\x95\x32\x82\x36", "\xc1\xd6", "\xc7\xe0\xe1\xb0",
       "春江\xF0\xA0\x80\x80"},
      // Declared UTF-8 holding an overlong '<' and a cut sequence: well-formed text.
      {"encoding=\"UTF-8\"", "a\xC0\xBC\xE6", "林", "青岚", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declaration);
    BookInfo info;
    ASSERT_EQ(Read("<?xml version=\"1.0\" " + c.declaration + "?>\n<book><info bookname=\"" + c.name + "\" author=\"" +
                       c.author + "\" publish=\"" + c.publisher + "\"/></book>",
                   info),
              0);
    EXPECT_EQ(info.bookname, c.shown);
    EXPECT_EQ(info.author, "林");
    EXPECT_EQ(info.publish, "青岚");
  }
}

}  // namespace

namespace {

// Inputs on which the parser, in its UTF-8 mode, read past the end of the text (found
// by the fuzz targets, which also keep them as seeds: the parser's own reads are only
// seen by the fuzz build). Here they must parse or fail without harm.
TEST(XmlInput, MalformedUtf8IsParsedByteByByte) {
  // Each file goes through all three readers, whichever one its name points to. The results are
  // dropped, since it only matters that the calls return.
  for (const char* name : {"cut-utf8-pageindex.bin", "cut-utf8-bookinfo.xml", "cut-utf8-container.bin"}) {
    const std::string bytes = testsupport::ReadFile(testsupport::SourceDir() / "tests/bookfile/data" / name);
    // This guards against a missing data file, which would otherwise let the test pass on empty
    // text.
    ASSERT_FALSE(bytes.empty()) << name;
    PageIndex index;
    BookInfo info;
    (void)BuildPageIndex(bytes, index);
    (void)CheckContentText(bytes);
    (void)ParseBookInfo(bytes, info);
  }
  PageIndex index;
  // The last byte announces a three-byte character, but the text ends there, so a parser that
  // skipped ahead by character length would pass the end.
  EXPECT_FALSE(BuildPageIndex("<body page=\"1\"><block\xe6", index));
  // The two bytes in startpage are neither valid UTF-8 nor digits. A value that is not a number
  // does not make the index fail, so the block is still accepted.
  EXPECT_TRUE(BuildPageIndex(
      "<body page=\"1\"><block startpage=\"\xb4\xba\" pages=\"1\" datalen=\"1\" offset=\"1\"/></body>", index))
      << "GBK bytes still parse";
}

}  // namespace

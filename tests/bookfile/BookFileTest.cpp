// The book-file library: versions, the document-book wrapper and read-at-offset.
#include <gtest/gtest.h>

#include <cstring>

#include "bookfile/BookFile.h"
#include "support/Sandbox.h"

using namespace bookfile;

namespace {

std::string Document(const DocumentMetadata& meta, const std::string& pdf) { return EncodeDocumentBook(meta, pdf); }

// The title must not be empty: InvalidWrappersGiveEmptyMetadataAndFailingReads patches the first
// byte of the texts.
DocumentMetadata SampleMeta() {
  DocumentMetadata m;
  m.title = "示例文档";
  m.author = "作者";
  m.publisher = "出版社";
  m.pageCount = 12;
  m.resourceId = 4711;
  return m;
}

// Patches bytes of an encoded document at `offset`.
std::string Patched(std::string bytes, size_t offset, std::string_view with) {
  bytes.replace(offset, with.size(), with);
  return bytes;
}

class BookFileTest : public testsupport::SandboxTest {
 protected:
  // Returns the path as a std::string. Where c_str() is taken from the temporary, it stays valid
  // only to the end of that full expression, which covers the library call it is passed to.
  std::string Put(const std::string& name, const std::string& bytes) {
    const auto path = sandbox / name;
    testsupport::WriteFile(path, bytes);
    return path.string();
  }
};

TEST_F(BookFileTest, VersionComesFromTheHead) {
  const std::string pdf = "%PDF-1.4 body";
  // The version is the two bytes after LXB, low byte first: E8 03 is 0x03E8, which is 1000. Any
  // number found there is reported, even an unknown one such as 1; -1 is given when the signature
  // or one of the two bytes is missing.
  struct Case {
    const char* name;
    std::string bytes;
    int32_t version;
  } cases[] = {
      {"empty file", "", -1},
      {"not LXB", "PK\x03\x04 something", -1},
      {"lxb lower case", "lxb\xe8\x03", -1},
      {"LXB without version", "LXB\xe8", -1},
      {"paged", std::string("LXB\xe8\x03", 5), 1000},
      {"document", Document(SampleMeta(), pdf), 2000},
      {"unknown version, not a wrapper", std::string("LXB\x01\x00garbage", 12), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BookVersion(Put("f.lxb", c.bytes).c_str()), c.version) << c.name;
  }
  EXPECT_EQ(BookVersion(""), -1);
  EXPECT_EQ(BookVersion(nullptr), -1);
  EXPECT_EQ(BookVersion((sandbox / "missing.lxb").c_str()), -1);
  EXPECT_EQ(BookVersion(sandbox.str().c_str()), -1) << "a folder is not a book";
}

TEST_F(BookFileTest, DocumentMetadataAndContent) {
  const std::string pdf = "%PDF-1.4\n" + std::string(5000, 'x') + "%%EOF";
  const std::string path = Put("书/文档.lxb", Document(SampleMeta(), pdf));
  char title[kTitleSize], author[kAuthorSize], publisher[kPublisherSize];
  int32_t pages = -1, size = -1, resid = -1;
  // The size reported is that of the wrapped PDF, 9 + 5000 + 5 = 5014 bytes, not that of the file
  // around it.
  ASSERT_EQ(BookMetadata(path.c_str(), title, author, publisher, &pages, &size, &resid), 0);
  EXPECT_STREQ(title, "示例文档");
  EXPECT_STREQ(author, "作者");
  EXPECT_STREQ(publisher, "出版社");
  EXPECT_EQ(pages, 12);
  EXPECT_EQ(size, static_cast<int32_t>(pdf.size()));
  EXPECT_EQ(resid, 4711);

  std::string whole(pdf.size(), '\0');
  // Offsets count from the start of the PDF, so offset 0 gives its first byte and not the LXB
  // head.
  ASSERT_EQ(BookReadAt(path.c_str(), 0, static_cast<uint32_t>(whole.size()), whole.data()), 0);
  EXPECT_EQ(whole, pdf);
  char tail[5];
  EXPECT_EQ(BookReadAt(path.c_str(), pdf.size() - 5, 5, tail), 0);
  EXPECT_EQ(std::string(tail, 5), "%%EOF");
  // Starts 4 bytes before the end and asks for 5. The whole read is refused; there is no short
  // read.
  EXPECT_EQ(BookReadAt(path.c_str(), pdf.size() - 4, 5, tail), kReadOutOfRange);
  // An offset with the top bit set would turn negative in a signed 64-bit number and slip past a
  // simple comparison with the size.
  EXPECT_EQ(BookReadAt(path.c_str(), uint64_t(1) << 63, 1, tail), kReadOutOfRange);
  // The end itself is a valid offset as long as no bytes are asked for.
  EXPECT_EQ(BookReadAt(path.c_str(), pdf.size(), 0, tail), 0);
}

TEST_F(BookFileTest, LongTextsAreCutAtACharacterBoundary) {
  DocumentMetadata meta = SampleMeta();
  meta.title = std::string(100, 'a');
  for (int i = 0; i < 100; ++i) meta.title += "书";  // 100 + 300 bytes
  const std::string path = Put("long.lxb", Document(meta, "%PDF-"));
  char title[kTitleSize];
  ASSERT_EQ(BookMetadata(path.c_str(), title, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // 100 + 3 * 51 = 253 bytes fit in 255, while one more character would end at 256. The cut
  // therefore leaves two bytes unused instead of splitting a character.
  EXPECT_EQ(std::strlen(title), 100u + 3 * 51) << "255 bytes would cut the 52nd character";
}

TEST_F(BookFileTest, InvalidWrappersGiveEmptyMetadataAndFailingReads) {
  // The patches below rely on the wrapper's layout: signature at 5, wrapper version at 9, author
  // length at 12, publisher length at 13, page count at 15, content offset at 23, content length
  // at 31, and the texts from 39 on. Numbers are stored low byte first, so 00 00 00 80 is 2^31,
  // one more than an int32_t size can hold. A change of the layout moves all of these.
  const std::string good = Document(SampleMeta(), "%PDF-1.4 data");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"wrong signature", Patched(good, 5, "XXXX")},
      {"wrong wrapper version", Patched(good, 9, std::string("\x02\x00", 2))},
      {"author longer than 63", Patched(good, 12, "\x40")},
      {"publisher above 127", Patched(good, 13, "\x80")},
      {"content beyond the file", Patched(good, 31, std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8))},
      {"content offset inside the texts", Patched(good, 23, std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8))},
      {"content length above 31 bits",
       Patched(good + std::string(10, 'x'), 31, std::string("\x00\x00\x00\x80\x00\x00\x00\x00", 8))},
      {"negative page count", Patched(good, 15, "\xff\xff\xff\xff")},
      {"text with a NUL byte", Patched(good, 39, std::string(1, '\0'))},
      {"text not UTF-8", Patched(good, 39, "\xff")},
      {"header cut short", good.substr(0, 30)},
  };
  for (const auto& c : cases) {
    const std::string path = Put("bad.lxb", c.bytes);
    // The outputs start with other values, so the checks prove that a failing call clears them and
    // does not merely leave them alone.
    char title[kTitleSize] = "x", author[kAuthorSize] = "x", publisher[kPublisherSize] = "x";
    int32_t pages = 7, size = 7, resid = 7;
    EXPECT_EQ(BookMetadata(path.c_str(), title, author, publisher, &pages, &size, &resid), -1) << c.name;
    EXPECT_STREQ(title, "") << c.name;
    EXPECT_STREQ(author, "") << c.name;
    EXPECT_STREQ(publisher, "") << c.name;
    EXPECT_EQ(pages + size + resid, 0) << c.name;
    // A damaged wrapper answers kReadNoContent even for the first byte: the wrapper has to be
    // valid as a whole before any content is given out.
    char byte;
    EXPECT_EQ(BookReadAt(path.c_str(), 0, 1, &byte), kReadNoContent) << c.name;
  }
}

TEST_F(BookFileTest, PagedContentIsTheFileAsStored) {
  // Only the five head bytes are real; what follows is no container. Reading and metadata still
  // succeed, so neither looks further into a paged book.
  const std::string bytes = std::string("LXB\xe8\x03", 5) + "rest of the container";
  const std::string path = Put("paged.lxb", bytes);
  std::string out(bytes.size(), '\0');
  ASSERT_EQ(BookReadAt(path.c_str(), 0, static_cast<uint32_t>(out.size()), out.data()), 0);
  EXPECT_EQ(out, bytes);
  // pages starts at 9 to show that the call sets it to 0; a paged book reports its file size but
  // no page count or title here.
  int32_t size = 0, pages = 9;
  char title[kTitleSize] = "x";
  EXPECT_EQ(BookMetadata(path.c_str(), title, nullptr, nullptr, &pages, &size, nullptr), 0);
  EXPECT_EQ(size, static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(pages, 0);
  EXPECT_STREQ(title, "");
  EXPECT_EQ(BookReadAt(path.c_str(), 1, static_cast<uint32_t>(bytes.size()), out.data()), kReadOutOfRange);
  // A file that is missing and a file that is no book give different codes, so a caller can tell
  // them apart.
  EXPECT_EQ(BookReadAt((sandbox / "none.lxb").c_str(), 0, 1, out.data()), kReadCannotOpen);
  EXPECT_EQ(BookReadAt(Put("x.pdf", "%PDF-1.4").c_str(), 0, 1, out.data()), kReadNoContent);
}

}  // namespace

// The container reader and LoadPagedBook: every code of the load, duplicate ids,
// bounds, 64-bit offsets and allocation limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>

#include "LxbTestBooks.h"
#include "bookfile/lxb/PagedBook.h"

using namespace lxb;
using lxbtest::Container;
using lxbtest::kValidContent;
using lxbtest::MinimalBook;
using lxbtest::PageIndexXml;

namespace {

// Plays a list of read results to ReadExactly. It keeps asking until n bytes are there or a read
// gives no data. If nothing had arrived by then, end of data becomes -3 and an error is passed on
// as it is; if something had, the count so far is returned and the reason is lost, as in 4 then -9
// giving 4.
TEST(ReadExactly, FollowsTheSourceResults) {
  struct Case {
    const char* name;
    std::vector<int64_t> results;  // what each read call gives (positive: that many bytes)
    uint32_t n;
    int64_t expected;
  } cases[] = {
      {"all at once", {10}, 10, 10},
      {"in pieces", {3, 3, 4}, 10, 10},
      {"end of data at once", {0}, 10, -3},
      {"error at once", {-7}, 10, -7},
      {"some, then end of data", {4, 0}, 10, 4},
      {"some, then an error", {4, -9}, 10, 4},
      {"nothing asked", {}, 0, 0},
  };
  for (const auto& c : cases) {
    std::deque<int64_t> script(c.results.begin(), c.results.end());
    int calls = 0;
    LxbCallbacks cb;
    cb.read = [&](void* buffer, uint32_t n) -> int64_t {
      ++calls;
      // Reached only if ReadExactly reads more often than the script allows; the count of calls
      // checked below then differs.
      if (script.empty()) return -100;
      const int64_t r = script.front();
      script.pop_front();
      if (r > 0) std::memset(buffer, 'x', std::min<int64_t>(r, n));
      return r;
    };
    auto container = LxbContainer::Open(cb);
    ASSERT_TRUE(container);
    char buffer[16];
    EXPECT_EQ(container->ReadExactly(buffer, c.n), c.expected) << c.name;
    // Equal counts show that reading stops at the first failure and once the request is filled,
    // and that a request for 0 bytes makes no call.
    EXPECT_EQ(calls, static_cast<int>(c.results.size())) << c.name;
  }
  auto noRead = LxbContainer::Open(LxbCallbacks{});
  char b;
  EXPECT_EQ(noRead->ReadExactly(&b, 1), -1);
}

class LoadTest : public testsupport::SandboxTest {
 protected:
  std::string Put(const std::string& bytes, const std::string& name = "book.lxb") {
    const auto path = sandbox / name;
    testsupport::WriteFile(path, bytes);
    return path.string();
  }
  // Passes an empty builder, so the content text is checked by the load itself. The book is thrown
  // away and only the code is of interest.
  int Load(const std::string& bytes, LoadOptions options = {}) {
    PagedBook book;
    return LoadPagedBook(Put(bytes), book, {}, options);
  }
};

// The codes follow the stages of the load: -20010 for the file and its header, -20011 for the
// entry table, -20001 for a needed entry that is missing or cannot be read, -20003 for a content
// text that does not hold up, -2 for the page index. The cuts at 19 and 19 + 18 + 5 rely on a
// 19-byte header and 18-byte records.
TEST_F(LoadTest, CodeTable) {
  const std::string good = MinimalBook();
  const std::string noContent = Container({{kPageIndexEntry, PageIndexXml("")}});
  const std::string noIndex = Container({{kContentTextEntry, kValidContent}});
  // 19 + 81 = 100 bytes, while 65535 records of 18 bytes would need 1179630.
  const std::string bigTable = EncodeHeader({}, 65535) + std::string(81, 'x');
  // Entry 288 whose stored block lies beyond the end of the file.
  std::string farEntry = EncodeHeader({}, 1) + EncodeRecord(kContentTextEntry, 1u << 20, 100);
  // Entry 288 whose size is below 10 (its data length wraps around).
  std::string tinyEntry = EncodeHeader({}, 1) + EncodeRecord(kContentTextEntry, 37, 3) + "abc";
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  } cases[] = {
      {"valid book", good, 0},
      {"empty file", "", -20010},
      {"not LXB", "PK\x03\x04" + good.substr(4), -20010},
      {"ten bytes", good.substr(0, 10), -20010},
      {"header only, table missing", good.substr(0, 19), -20011},
      {"table cut short", good.substr(0, 19 + 18 + 5), -20011},
      {"65535 entries on 100 bytes", bigTable, -20011},
      {"no entries", EncodeHeader({}, 0), -20001},
      {"content text missing", noContent, -20001},
      {"page index missing", noIndex, -20001},
      {"content text beyond the file", farEntry, -20001},
      {"content text smaller than 10 bytes", tinyEntry, -20001},
      {"content text data cut short", good.substr(0, good.size() - 60), -20001},
      {"empty content text", Container({{kContentTextEntry, ""}, {kPageIndexEntry, PageIndexXml("")}}), -20003},
      {"content text not XML",
       Container({{kContentTextEntry, "<content pages=\"1\"><page>"}, {kPageIndexEntry, PageIndexXml("")}}), -20003},
      {"content root is not content",
       Container({{kContentTextEntry, "<text><page/></text>"}, {kPageIndexEntry, PageIndexXml("")}}), -20003},
      {"content without page",
       Container({{kContentTextEntry, "<content pages=\"3\"/>"}, {kPageIndexEntry, "<body page=\"1\"/>"}}), -20003},
      {"page index not XML", MinimalBook("<body page=\"1\"><block"), -2},
      {"page index empty", MinimalBook(""), -2},
  };
  for (const auto& c : cases) EXPECT_EQ(Load(c.bytes), c.code) << c.name;
  // The book has to outlive the call only, so a temporary will do.
  EXPECT_EQ(LoadPagedBook((sandbox / "missing.lxb").string(), *std::make_unique<PagedBook>()), -20010);
}

// The reader's opening reads no content text: damage in its data shows when it is
// first read, with the load's code; a record that cannot hold it fails the opening.
TEST_F(LoadTest, OpeningLeavesTheContentTextForLater) {
  std::string farEntry = EncodeHeader({}, 1) + EncodeRecord(kContentTextEntry, 1u << 20, 100);
  const std::string good = MinimalBook();
  struct Case {
    const char* name;
    std::string bytes;
    int openCode;
    int textCode;
  } cases[] = {
      {"valid book", good, 0, 0},
      {"not LXB", "PK\x03\x04" + good.substr(4), -20010, 0},
      {"table cut short", good.substr(0, 19 + 18 + 5), -20011, 0},
      {"content text missing", Container({{kPageIndexEntry, PageIndexXml("")}}), -20001, 0},
      {"content text beyond the file", farEntry, -20001, 0},
      {"page index not XML", MinimalBook("<body page=\"1\"><block"), -2, 0},
      {"content text not XML",
       Container({{kContentTextEntry, "<content pages=\"1\"><page>"}, {kPageIndexEntry, PageIndexXml("")}}), 0, -20003},
      {"empty content text", Container({{kContentTextEntry, ""}, {kPageIndexEntry, PageIndexXml("")}}), 0, -20003},
  };
  // textCode counts only for books that open; where the opening fails, the loop goes on before
  // using it.
  for (const auto& c : cases) {
    const std::string path = Put(c.bytes);
    PagedBook book;
    ASSERT_EQ(OpenPagedBook(path, book), c.openCode) << c.name;
    if (c.openCode != 0) continue;
    std::string seen;
    // With a builder given, its answer decides the result. This one runs CheckContentText itself
    // to get the code that a plain load would give.
    auto keep = [&](std::string&& text) {
      seen = std::move(text);
      return CheckContentText(seen);
    };
    EXPECT_EQ(LoadContentText(path, book, keep), c.textCode) << c.name;
  }
  // The text is read when asked: a file cut short after the opening answers -20001 then.
  const std::string path = Put(good);
  PagedBook book;
  ASSERT_EQ(OpenPagedBook(path, book), 0);
  std::string seen;
  // This builder accepts anything, so the comparison below shows the exact text handed over.
  ASSERT_EQ(LoadContentText(path, book,
                            [&](std::string&& text) {
                              seen = std::move(text);
                              return true;
                            }),
            0);
  EXPECT_EQ(seen, kValidContent);
  // The opened book keeps only the place of the text, not the text itself, so cutting the file
  // here is noticed by the next read.
  std::filesystem::resize_file(path, book.contentOffset + 3);
  EXPECT_EQ(LoadContentText(path, book), -20001);
}

TEST_F(LoadTest, MemoryCodes) {
  const std::string book = MinimalBook();
  // The limits are built from the sizes of the types, so they follow a change in LxbContainer,
  // LxbHeader or LxbEntry. Each case leaves room for one stage more than the case before. The
  // plain 20 and 36 refer to the table as stored: two records take 2 * 18 = 36 bytes, and 20 is
  // too little for them.
  const uint64_t container = sizeof(LxbContainer);
  const uint64_t tableAndEntries = sizeof(LxbHeader) + 2 * sizeof(LxbEntry);
  struct Case {
    const char* name;
    uint64_t limit;
    int code;
  } cases[] = {
      {"not even the container", 0, -1},
      {"no room for the header", container + 1, -20002},
      {"no room for the table", container + sizeof(LxbHeader) + 20, -20002},
      {"no room for the content text", container + tableAndEntries + 40, -20002},
      {"enough", container + tableAndEntries + 36 + 4096, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Load(book, {c.limit}), c.code) << c.name;
  // An entry count the file cannot hold is a short table found before any allocation:
  // with room for a few kilobytes only it is still -20011, never "no memory".
  const std::string bigTable = EncodeHeader({}, 65535) + std::string(81, 'x');
  EXPECT_EQ(Load(bigTable, {container + 4096}), -20011);
}

TEST_F(LoadTest, FirstRecordOfAnIdWins) {
  const std::string index1 =
      PageIndexXml("<block startpage=\"1\" pages=\"2\" datalen=\"5\" offset=\"19\"/>", "page=\"9\"");
  const std::string index2 = PageIndexXml("", "page=\"99\"");
  PagedBook book;
  ASSERT_EQ(
      LoadPagedBook(
          Put(Container({{kContentTextEntry, kValidContent}, {kPageIndexEntry, index1}, {kPageIndexEntry, index2}})),
          book),
      0);
  // 10 belongs to page="9" of the first index. The second index has page="99" and no block, so
  // neither the total nor the single block below can come from it.
  EXPECT_EQ(book.pageIndex.pageTotal, 10);
  ASSERT_EQ(book.pageIndex.blocks.size(), 1u);

  // A bad first content text is not rescued by a good second one.
  EXPECT_EQ(
      Load(Container({{kContentTextEntry, "junk"}, {kContentTextEntry, kValidContent}, {kPageIndexEntry, index2}})),
      -20003);
  // Other ids are ignored.
  EXPECT_EQ(Load(Container({{7, "x"}, {kContentTextEntry, kValidContent}, {300, ""}, {kPageIndexEntry, index2}})), 0);
}

TEST_F(LoadTest, ContentTextGoesToTheBuilder) {
  std::string seen;
  PagedBook book;
  // The text arrives as an rvalue, so a builder may move it out and keep it without a copy.
  auto builder = [&](std::string&& text) {
    seen = std::move(text);
    return true;
  };
  ASSERT_EQ(LoadPagedBook(Put(MinimalBook()), book, builder), 0);
  EXPECT_EQ(seen, kValidContent);
  // The text is valid here, so the code comes from the builder's refusal alone: false is reported
  // like a bad content text.
  EXPECT_EQ(LoadPagedBook(Put(MinimalBook()), book, [](std::string&&) { return false; }), -20003);
}

// A sparse file of a bit more than 4 GiB: both entries and one block live above 32 bits.
TEST_F(LoadTest, OffsetsAbove32Bits) {
  // 2^32 is the first offset that needs more than 32 bits; cut to 32 bits it would be 0 and point
  // at the file's header.
  const uint64_t base = uint64_t(1) << 32;
  const std::string block = "<!DOCTYPE html><p>far away</p>";
  const std::string index = PageIndexXml(
      "<block startpage=\"1\" pages=\"1\" datalen=\"" + std::to_string(block.size()) + "\" offset=\"4294967296\"/>",
      "page=\"0\"");
  const std::string content = kValidContent;
  const uint64_t contentAt = base + 4096;
  const uint64_t indexAt = contentAt + 10 + content.size();
  // An entry's size includes the 10 bytes in front of its data, hence 10 + size here and the ten
  // zero bytes written below. The block has no such prefix: its offset and datalen cover just the
  // text.
  std::string head = EncodeHeader({}, 2) + EncodeRecord(kContentTextEntry, contentAt, 10 + content.size()) +
                     EncodeRecord(kPageIndexEntry, indexAt, 10 + index.size());
  const std::string path = (sandbox / "big.lxb").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // pwrite sets bytes at a place without filling the gap before it, which keeps the file sparse. A
  // short write counts as failure.
  auto put = [&](uint64_t at, const std::string& bytes) {
    return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
  };
  const bool written = put(0, head) && put(base, block) && put(contentAt, std::string(10, '\0') + content) &&
                       put(indexAt, std::string(10, '\0') + index);
  ::close(fd);
  // The file is closed before this point, so skipping leaves no descriptor open. A file system
  // that cannot hold such a file says nothing about the loader.
  if (!written) GTEST_SKIP() << "the temporary folder does not take a sparse file above 4 GiB";

  PagedBook book;
  ASSERT_EQ(LoadPagedBook(path, book), 0);
  ASSERT_EQ(book.pageIndex.blocks.size(), 1u);
  EXPECT_EQ(book.pageIndex.blocks[0].offset, int64_t(base));
  std::string bytes;
  // The block is read from the path again, using only the page index, so this tests the large
  // offset in a second reading path.
  ASSERT_EQ(GetBlock(book.pageIndex, path, 0, bytes), 0);
  EXPECT_EQ(bytes, block);
}

}  // namespace

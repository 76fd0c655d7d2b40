// Damaged book files: every truncation and random mutations of a valid book give a
// code of the load's table, never a crash or a large allocation.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "LxbTestBooks.h"
#include "bookfile/lxb/PagedBook.h"

using namespace lxb;

namespace {

const std::set<int> kCodes = {0, -1, -2, -20001, -20002, -20003, -20010, -20011};

// Memory the load may use for a book of `fileSize` bytes: the file's data and the
// container's own records; a mutation that makes it ask for more is a fault.
LoadOptions BoundedBy(size_t fileSize) { return {fileSize + 64 * 1024}; }

class Robustness : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    book_ = BuildPagedBook(lxbtest::SmallSpec());
    path_ = (sandbox / "book.lxb").string();
  }
  int Load(const std::string& bytes) {
    testsupport::WriteFile(path_, bytes);
    PagedBook book;
    const int code = LoadPagedBook(path_, book, {}, BoundedBy(bytes.size()));
    // The reader's opening and its later read of the content text find a damaged book
    // too: between them they fail exactly when the whole load fails.
    PagedBook opened;
    const int openCode = OpenPagedBook(path_, opened, BoundedBy(bytes.size()));
    EXPECT_TRUE(kCodes.count(openCode)) << openCode;
    const int textCode = openCode == 0 ? LoadContentText(path_, opened) : openCode;
    EXPECT_TRUE(textCode == 0 || textCode == openCode || textCode == kLoadMissingEntry || textCode == kLoadBadContent)
        << textCode;
    EXPECT_EQ(code == 0, textCode == 0) << "load " << code << ", open " << openCode << ", text " << textCode;
    if (code == 0) {
      // Every block the index names either reads or is refused.
      for (size_t i = 0; i < book.pageIndex.blocks.size(); ++i) {
        std::string out;
        const int rc = GetBlock(book.pageIndex, path_, static_cast<int>(i), out);
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
      }
    }
    return code;
  }
  std::string book_;
  std::string path_;
};

TEST_F(Robustness, ValidBookLoads) { EXPECT_EQ(Load(book_), 0); }

TEST_F(Robustness, EveryTruncation) {
  ASSERT_GT(book_.size(), 4096u) << "the fixture should be larger than the exhaustive range";
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 4096; ++n) lengths.push_back(n);
  for (size_t n = 4096; n < book_.size(); n += 97) lengths.push_back(n);
  lengths.push_back(book_.size() - 1);
  for (const size_t n : lengths) {
    const int code = Load(book_.substr(0, n));
    // The two entries sit at the end, so no truncation can still load.
    EXPECT_NE(code, 0) << "length " << n;
    EXPECT_TRUE(kCodes.count(code)) << "length " << n << " gave " << code;
    if (n < 19) {
      EXPECT_EQ(code, -20010) << "length " << n;
    }
  }
}

TEST_F(Robustness, RandomMutations) {
  std::mt19937 rng(20240601);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::map<int, int> seen;
  int runs = 0;
  for (; runs < 3000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::string bytes = book_;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // Favour the header, the table and the entries at the end, where bytes matter most.
      const size_t region = rng() % 3;
      size_t at = region == 0   ? rng() % std::min<size_t>(bytes.size(), 64)
                  : region == 1 ? bytes.size() - 1 - rng() % std::min<size_t>(bytes.size(), 1500)
                                : rng() % bytes.size();
      switch (rng() % 4) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
          break;
        case 2:
          bytes[at] = "\xff\x00<>\"="[rng() % 6];
          break;
        case 3:
          bytes.erase(at, 1 + rng() % 4);
          break;
      }
      if (bytes.empty()) bytes = "L";
    }
    const int code = Load(bytes);
    ++seen[code];
    ASSERT_TRUE(kCodes.count(code)) << "mutation " << runs << " gave " << code;
  }
  EXPECT_GE(runs, 1000) << "too few mutations within the time";
  EXPECT_GE(seen.size(), 4u) << "mutations should reach several codes";
}

TEST_F(Robustness, HugeCountsAllocateNothing) {
  // Entry count 65535 on a 100-byte file, and an entry claiming 4 GiB of data: both are
  // read failures found before allocating, even with only a few kilobytes allowed.
  std::string bigTable = EncodeHeader({}, 65535) + std::string(81, '\0');
  ASSERT_EQ(bigTable.size(), 100u);
  std::string bigEntry = EncodeHeader({}, 1) + EncodeRecord(kContentTextEntry, 37, 0xFFFFFFFFull + 10) + "data";
  for (const auto& [name, bytes, code] :
       {std::tuple{"table", bigTable, -20011}, std::tuple{"entry", bigEntry, -20001}}) {
    testsupport::WriteFile(path_, bytes);
    PagedBook book;
    EXPECT_EQ(LoadPagedBook(path_, book, {}, {sizeof(LxbContainer) + 8192}), code) << name;
  }
}

}  // namespace

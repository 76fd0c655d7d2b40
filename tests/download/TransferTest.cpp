// The resumable transfer against the test server: block writes and resume records,
// the ways an interrupted transfer is picked up again, and the failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/TestServer.h"
#include "download/Transfer.h"
#include "support/Sandbox.h"

namespace {

using downloadtest::PatternBytes;
using downloadtest::TestServer;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

std::string Record(std::int64_t length) {
  std::string r;
  for (int i = 0; i < 8; ++i) r += static_cast<char>(static_cast<std::uint64_t>(length) >> (8 * i));
  return r + "s";
}

class TransferTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override { download::InitTransfers(); }
  std::string Target() const { return (sandbox / "book.zip").string(); }
  std::string Temp() const { return Target() + ".temp"; }
  std::string Resume() const { return Target() + ".resume"; }

  // Runs until the body has arrived; the result of the run.
  int Run(const std::string& url, download::TransferState& state, std::int64_t* start = nullptr) {
    std::int64_t ignored = 0;
    return download::RunTransfer(state, url, nullptr, nullptr, start ? start : &ignored);
  }

  TestServer server;
};

TEST_F(TransferTest, FreshBodyIsWrittenInBlocksWithOneRecordEach) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::int64_t> records;
  };
  const Case cases[] = {
      {"two blocks and a part", 2 * 51200 + 1234, {51200, 102400}},
      {"exactly one block", 51200, {51200}},
      {"shorter than a block", 3000, {}},
      {"empty", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = PatternBytes(c.size, static_cast<unsigned>(c.size));
    server.Serve("/b.zip", body);
    download::TransferState state;
    ASSERT_EQ(download::OpenTransfer(state, server.Url("/b.zip"), Target()), 0);
    std::int64_t start = -1;
    ASSERT_EQ(Run(server.Url("/b.zip"), state, &start), 0);
    EXPECT_EQ(start, 0);
    std::string expected;
    for (auto r : c.records) expected += Record(r);
    EXPECT_EQ(ReadFile(Resume()), expected);
    EXPECT_EQ(ReadFile(Temp()), body);
    download::CommitTransfer(state);
    EXPECT_EQ(ReadFile(Target()), body);
    EXPECT_FALSE(fs::exists(Temp()));
    EXPECT_FALSE(fs::exists(Resume()));
    EXPECT_TRUE(state.targetPath.empty()) << "the state is released";
    fs::remove(Target());
  }
}

TEST_F(TransferTest, InterruptedTransferIsPickedUpFromItsSideFiles) {
  const std::string body = PatternBytes(300000, 3);
  const std::string junk(3000, 'J');
  // A torn record whose third byte is 's': the start of the record for 7577600.
  const std::string tornWithMarker("\x00\x9F\x73", 3);
  struct Case {
    const char* name;
    std::string temp;
    std::string resume;
    std::int64_t resumeAt;  // 0: afresh
  };
  const Case cases[] = {
      {"excess behind the last record is cut", body.substr(0, 102400) + junk, Record(51200) + Record(102400), 102400},
      {"exactly the recorded length", body.substr(0, 102400), Record(51200) + Record(102400), 102400},
      {"torn last record", body.substr(0, 120000), Record(51200) + Record(102400) + Record(153600).substr(0, 5),
       102400},
      {"torn record holding an 's'", body.substr(0, 120000), Record(51200) + Record(102400) + tornWithMarker, 102400},
      {"temporary file shorter than the record", body.substr(0, 60000), Record(51200) + Record(102400), 0},
      {"resume file without any record", body.substr(0, 60000), std::string(20, 'x'), 0},
      {"resume file of one byte", body.substr(0, 60000), "s", 0},
      {"empty resume file", body.substr(0, 60000), "", 0},
  };
  server.Serve("/b.zip", body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Temp(), c.temp);
    WriteFile(Resume(), c.resume);
    download::TransferState state;
    ASSERT_EQ(download::OpenTransfer(state, server.Url("/b.zip"), Target()), 0);
    EXPECT_EQ(state.committedLength, c.resumeAt);
    EXPECT_EQ(state.startLength, c.resumeAt);
    EXPECT_EQ(fs::file_size(Temp()), static_cast<std::uintmax_t>(c.resumeAt));
    const auto before = server.Requests().size();
    std::int64_t start = -1;
    ASSERT_EQ(Run(server.Url("/b.zip"), state, &start), 0);
    EXPECT_EQ(start, c.resumeAt);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().range, c.resumeAt ? "bytes=" + std::to_string(c.resumeAt) + "-" : "");
    download::CommitTransfer(state);
    EXPECT_EQ(ReadFile(Target()), body);
    EXPECT_FALSE(fs::exists(Resume()));
    fs::remove(Target());
  }
}

TEST_F(TransferTest, RecordsAfterATornTailStayReadable) {
  // Resumed over a torn tail, the new records must be found by the next resume.
  const std::string body = PatternBytes(400000, 4);
  server.Serve("/b.zip", downloadtest::Served{body, 0, 200000});  // the server cuts at 200000 bytes
  WriteFile(Temp(), body.substr(0, 51200));
  WriteFile(Resume(), Record(51200) + std::string("\x01\x02", 2));
  download::TransferState state;
  ASSERT_EQ(download::OpenTransfer(state, server.Url("/b.zip"), Target()), 0);
  // A cut connection discards the side files; keep them by stopping through the hook
  // instead once 150000 bytes are in.
  auto hook = +[](void* ctx, double, double now, double, double) -> int {
    return *static_cast<std::int64_t*>(ctx) + static_cast<std::int64_t>(now) >= 160000 ? 1 : 0;
  };
  std::int64_t start = 51200;
  EXPECT_EQ(download::RunTransfer(state, server.Url("/b.zip"), hook, &start, &start), download::kTransferAborted);
  EXPECT_TRUE(fs::exists(Temp()));
  const std::string resume = ReadFile(Resume());
  EXPECT_EQ(resume.size() % 9, 0u) << "the torn tail was cut off before new records were appended";
  download::TransferState again;
  ASSERT_EQ(download::OpenTransfer(again, server.Url("/b.zip"), Target()), 0);
  EXPECT_GE(again.committedLength, 153600);
  EXPECT_EQ(again.committedLength % 51200, 0);
  download::ReleaseTransfer(again);
}

TEST_F(TransferTest, ExistingTargetIsReplaced) {
  const std::string body = PatternBytes(70000, 5);
  server.Serve("/b.zip", body);
  WriteFile(Target(), "an older archive");
  download::TransferState state;
  ASSERT_EQ(download::OpenTransfer(state, server.Url("/b.zip"), Target()), 0);
  ASSERT_EQ(Run(server.Url("/b.zip"), state), 0);
  download::CommitTransfer(state);
  EXPECT_EQ(ReadFile(Target()), body);
}

TEST_F(TransferTest, FailedRunsDeleteTheSideFiles) {
  server.Serve("/cut.zip", downloadtest::Served{PatternBytes(200000, 6), 0, 120000});
  server.Serve("/err.zip", downloadtest::Served{"x", 0, -1, 500});
  downloadtest::RefusingPort closed;
  std::string refused = closed.Url("/b.zip");
  struct Case {
    const char* name;
    std::string url;
    int result;
  };
  const Case cases[] = {
      {"404", server.Url("/missing.zip"), download::kTransferNotFound},
      {"500", server.Url("/err.zip"), 22},
      {"connection cut mid-body", server.Url("/cut.zip"), 18},
      {"connection refused", refused, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Side files from an earlier attempt are gone as well.
    WriteFile(Temp(), PatternBytes(51200, 6));
    WriteFile(Resume(), Record(51200));
    download::TransferState state;
    ASSERT_EQ(download::OpenTransfer(state, c.url, Target()), 0);
    EXPECT_EQ(Run(c.url, state), c.result);
    EXPECT_FALSE(fs::exists(Temp()));
    EXPECT_FALSE(fs::exists(Resume()));
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_EQ(state.temporary, nullptr);
    EXPECT_TRUE(state.targetPath.empty());
  }
}

TEST_F(TransferTest, OpenWithoutUrlOrTargetTouchesNothing) {
  download::TransferState state;
  EXPECT_EQ(download::OpenTransfer(state, "", Target()), -1);
  EXPECT_EQ(download::OpenTransfer(state, server.Url("/b.zip"), ""), -1);
  EXPECT_FALSE(fs::exists(Temp()));
  EXPECT_FALSE(fs::exists(Resume()));
}

TEST_F(TransferTest, UnwritableTargetFolderFailsTheRun) {
  server.Serve("/b.zip", "abc");
  const std::string target = (sandbox / "no" / "such" / "b.zip").string();
  download::TransferState state;
  EXPECT_EQ(download::OpenTransfer(state, server.Url("/b.zip"), target), -1);
  std::int64_t start = 0;
  EXPECT_EQ(download::RunTransfer(state, server.Url("/b.zip"), nullptr, nullptr, &start), -1);
}

}  // namespace

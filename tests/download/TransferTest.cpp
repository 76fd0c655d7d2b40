// The resumable transfer against the test server: block writes and resume records,
// the ways an interrupted transfer is picked up again, and the failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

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
  // The length goes in as eight bytes, lowest first, and the 's' closes the record at nine bytes.
  // 51200 is 0xC800, so its record is 00 C8, six zero bytes and then 's'.
  for (int i = 0; i < 8; ++i) r += static_cast<char>(static_cast<std::uint64_t>(length) >> (8 * i));
  return r + "s";
}

// Each test gets a fresh fixture, so served paths, logged requests and side files do not carry
// over from one test to the next. Cases looped over inside one test do share them and have to
// clean up themselves.
class TransferTest : public testsupport::SandboxTest {
 protected:
  // Runs once per test, so InitTransfers has to bear being called again in the same process.
  void SetUp() override { download::InitTransfers(); }
  std::string Target() const { return (sandbox / "book.zip").string(); }
  std::string Temp() const { return Target() + ".temp"; }
  std::string Resume() const { return Target() + ".resume"; }

  // Runs until the body has arrived; the result of the run.
  int Run(const std::string& url, download::TransferState& state, std::int64_t* start = nullptr) {
    // Receives the start length when the caller does not ask for it.
    std::int64_t ignored = 0;
    return download::RunTransfer(state, url, nullptr, nullptr, start ? start : &ignored);
  }

  TestServer server;
};

// Checks the files twice, after the run and after the commit, because the run alone must already
// have written the unrecorded tail to the temporary file.
TEST_F(TransferTest, FreshBodyIsWrittenInBlocksWithOneRecordEach) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::int64_t> records;
  };
  // Records are written for full blocks alone. The first body has 103634 bytes: two blocks give
  // the records 51200 and 102400, and the last 1234 bytes reach the temporary file without one. A
  // body of exactly 51200 bytes still gets its record.
  const Case cases[] = {
      {"two blocks and a part", 2 * 51200 + 1234, {51200, 102400}},
      {"exactly one block", 51200, {51200}},
      {"shorter than a block", 3000, {}},
      {"empty", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size doubles as the seed, so the cases differ in pattern as well as in length.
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

// Plants side files as an interrupted run could leave them, then checks the length settled on at
// opening, the Range header sent and the final file.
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
  // The resume point is the last whole nine-byte record, provided the temporary file is at least
  // that long. In the torn case the log has 23 bytes: two records and 5 left over, so 102400
  // counts and the 120000 bytes are cut back to it. With 60000 bytes against a last record of
  // 102400 the transfer starts afresh, although the earlier record of 51200 would be covered. The
  // torn piece holding an 's' shows that the marker counts just at the end of a whole record.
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
    // Opening has already cut the file, before any request: bytes behind the committed length are
    // not covered by a record and will be fetched again.
    EXPECT_EQ(fs::file_size(Temp()), static_cast<std::uintmax_t>(c.resumeAt));
    // The server's log grows over all cases, so the new request is found by counting from here.
    const auto before = server.Requests().size();
    std::int64_t start = -1;
    ASSERT_EQ(Run(server.Url("/b.zip"), state, &start), 0);
    EXPECT_EQ(start, c.resumeAt);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    // A fresh start must send no Range header at all, not "bytes=0-".
    EXPECT_EQ(requests.back().range, c.resumeAt ? "bytes=" + std::to_string(c.resumeAt) + "-" : "");
    download::CommitTransfer(state);
    EXPECT_EQ(ReadFile(Target()), body);
    EXPECT_FALSE(fs::exists(Resume()));
    // The body is the same in all cases, so a target left behind would let the next case pass
    // without a commit.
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
    // The second number counts the bytes of this response, not of the file, so the start length is
    // added. Starting at 51200, the hook stops the run once 108800 bytes have come in, which is
    // past the third block's end at 153600.
    return *static_cast<std::int64_t*>(ctx) + static_cast<std::int64_t>(now) >= 160000 ? 1 : 0;
  };
  std::int64_t start = 51200;
  // The same variable is the hook's context and the run's start output, so the hook adds the start
  // that the run reports.
  EXPECT_EQ(download::RunTransfer(state, server.Url("/b.zip"), hook, &start, &start), download::kTransferAborted);
  EXPECT_TRUE(fs::exists(Temp()));
  const std::string resume = ReadFile(Resume());
  // The log began with 9 + 2 bytes. Had the 2 stayed, two further records would make 29 bytes, and
  // the new records would sit off the nine-byte grid where the next opening looks for them.
  EXPECT_EQ(resume.size() % 9, 0u) << "the torn tail was cut off before new records were appended";
  download::TransferState again;
  ASSERT_EQ(download::OpenTransfer(again, server.Url("/b.zip"), Target()), 0);
  // At least 160000 bytes had arrived at the stop, so three full blocks must be on record.
  EXPECT_GE(again.committedLength, 153600);
  EXPECT_EQ(again.committedLength % 51200, 0);
  // Closes the reopened transfer without committing, as the body is incomplete.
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

TEST_F(TransferTest, AStalledConnectionEndsAsAnInterruptionThatKeepsTheSideFiles) {
  server.Serve("/s.zip", PatternBytes(70000, 6));
  server.Hold("/s.zip");
  download::TransferState state;
  ASSERT_EQ(download::OpenTransfer(state, server.Url("/s.zip"), Target()), 0);
  // Shortens the wait for a silent server so that the test ends quickly.
  state.stallSeconds = 1;
  long status = 0;
  std::int64_t start = 0;
  const int result = download::RunTransfer(state, server.Url("/s.zip"), nullptr, nullptr, &start, &status);
  // The server's handler waits before the body until this call.
  server.Release("/s.zip");
  // Result and HTTP status are judged together, so the status has to be passed on from the same
  // run.
  EXPECT_TRUE(download::IsTransferInterruption(result, status)) << result;
  EXPECT_TRUE(fs::exists(Temp()));
  EXPECT_TRUE(fs::exists(Resume()));
}

// Starts each address from the same 51200 committed bytes and checks the result code and whether
// the side files survive. Answers such as 500, 503 or 403 may pass, so the progress is kept; 404,
// 410 and a 416 for a file of another size make it worthless.
TEST_F(TransferTest, OnlyAnswersThatTheFileIsGoneOrChangedDeleteTheSideFiles) {
  const std::string body = PatternBytes(200000, 6);
  server.Serve("/cut.zip", downloadtest::Served{body, 0, 120000});
  server.Serve("/err.zip", downloadtest::Served{"x", 0, -1, 500});
  server.Serve("/busy.zip", downloadtest::Served{"x", 0, -1, 503});
  server.Serve("/denied.zip", downloadtest::Served{"x", 0, -1, 403});
  server.Serve("/gone.zip", downloadtest::Served{"x", 0, -1, 410});
  server.Serve("/shrunk.zip", body.substr(0, 30000));  // shorter than what is committed
  downloadtest::RefusingPort closed;
  struct Case {
    const char* name;
    std::string url;
    int result;  // 0: any failure
    bool kept;
  };
  // The plain numbers are libcurl's result codes: 22 for an HTTP error status, 18 for a body that
  // ended early and 7 for a failed connection. The shrunk file has 30000 bytes, so a request from
  // 51200 on lies past its end and is answered with 416.
  const Case cases[] = {
      {"404", server.Url("/missing.zip"), download::kTransferNotFound, false},
      {"410", server.Url("/gone.zip"), download::kTransferNotFound, false},
      {"file changed: 416", server.Url("/shrunk.zip"), 0, false},
      {"500", server.Url("/err.zip"), 22, true},
      {"503", server.Url("/busy.zip"), 22, true},
      {"403", server.Url("/denied.zip"), 22, true},
      {"connection cut mid-body", server.Url("/cut.zip"), 18, true},
      {"connection refused", closed.Url("/b.zip"), 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the one before may have deleted or extended the side
    // files.
    WriteFile(Temp(), body.substr(0, 51200));
    WriteFile(Resume(), Record(51200));
    download::TransferState state;
    // Opening works on local files and succeeds even for the port that refuses connections; the
    // failure belongs to the run.
    ASSERT_EQ(download::OpenTransfer(state, c.url, Target()), 0);
    const int result = Run(c.url, state);
    if (c.result != 0) {
      EXPECT_EQ(result, c.result);
    } else {
      EXPECT_NE(result, 0);
    }
    EXPECT_EQ(state.temporary, nullptr);
    EXPECT_TRUE(state.targetPath.empty()) << "the state is released";
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_EQ(fs::exists(Temp()), c.kept);
    EXPECT_EQ(fs::exists(Resume()), c.kept);
    if (c.kept) {
      download::TransferState again;
      ASSERT_EQ(download::OpenTransfer(again, c.url, Target()), 0);
      // Not an exact match, because the cut connection delivers further bytes first and may commit
      // more blocks.
      EXPECT_GE(again.committedLength, 51200) << "a later run goes on from the committed length";
      EXPECT_EQ(ReadFile(Temp()), body.substr(0, static_cast<std::size_t>(again.committedLength)));
      download::ReleaseTransfer(again);
    }
  }
}

// Counterpart of the shrunk file above: there the 416 names a size other than the committed length
// and the side files go, here both are 102400 and the run counts as a success.
TEST_F(TransferTest, SideFilesHoldingTheWholeFileAreDone) {
  // The resume asks for the bytes after the end; the 416 answer names that very size.
  const std::string body = PatternBytes(2 * 51200, 8);
  server.Serve("/b.zip", body);
  WriteFile(Temp(), body);
  WriteFile(Resume(), Record(51200) + Record(102400));
  download::TransferState state;
  ASSERT_EQ(download::OpenTransfer(state, server.Url("/b.zip"), Target()), 0);
  ASSERT_EQ(Run(server.Url("/b.zip"), state), 0);
  // The last byte has offset 102399, so this range begins just past the end.
  EXPECT_EQ(server.Requests().back().range, "bytes=102400-");
  download::CommitTransfer(state);
  EXPECT_EQ(ReadFile(Target()), body);
}

// Accepts connections into its backlog without ever answering: after the runs, a
// pending connection shows that something was sent its way.
class ListeningPort {
 public:
  ListeningPort() {
    // Non-blocking, so that accept in Contacted returns at once when nobody has connected.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address asks for port 0, which lets the system choose a free one; getsockname then reads
    // which. If a step fails, port_ stays 0 and the test stops at its check for a positive port.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ListeningPort() { close(fd_); }
  int port() const { return port_; }
  bool Contacted() const {
    // The kernel completes connections into the backlog by itself, so a client shows up here even
    // though nothing was listening for it in a loop. Each call takes one connection off the queue.
    const int fd = accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TransferTest, OnlyHttpAndHttpsAreFetchedEvenThroughRedirects) {
  ListeningPort service;
  ASSERT_GT(service.port(), 0);
  const std::string local = (sandbox / "secret.zip").string();
  WriteFile(local, "a local archive");
  const std::string other = "127.0.0.1:" + std::to_string(service.port());
  server.Serve("/to-file.zip", downloadtest::Served{"", 0, -1, 0, false, "file://" + local});
  server.Serve("/to-gopher.zip", downloadtest::Served{"", 0, -1, 0, false, "gopher://" + other + "/_PING"});
  struct Case {
    const char* name;
    std::string url;
    bool opens;  // the address itself is http: the refusal comes with the redirect
  };
  const Case cases[] = {
      {"file", "file://" + local, false},
      {"gopher", "gopher://" + other + "/_SET%20k%20v", false},
      {"dict", "dict://" + other + "/info", false},
      {"ftp", "ftp://" + other + "/b.zip", false},
      {"redirect to file", server.Url("/to-file.zip"), true},
      {"redirect to gopher", server.Url("/to-gopher.zip"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download::TransferState state;
    // A scheme other than http is turned down at opening. A redirect can't be seen yet at that
    // point, so those two cases open and fail in the run.
    EXPECT_EQ(download::OpenTransfer(state, c.url, Target()), c.opens ? 0 : -1);
    // Holds for states that did not open as well: the run itself refuses the scheme and does not
    // rely on the caller having heeded the failed opening.
    EXPECT_EQ(Run(c.url, state), 1) << "CURLE_UNSUPPORTED_PROTOCOL";
    EXPECT_FALSE(fs::exists(Target()));
    if (fs::exists(Temp())) {
      EXPECT_EQ(ReadFile(Temp()), "") << "nothing of the redirect's target is written";
    }
    EXPECT_FALSE(service.Contacted());
    // Removing a file that does not exist is no error, so this also serves the cases that did not
    // open.
    fs::remove(Temp());
    fs::remove(Resume());
  }

  // A redirect within http is followed.
  const std::string body = PatternBytes(60000, 9);
  server.Serve("/b.zip", body);
  server.Serve("/moved.zip", downloadtest::Served{"", 0, -1, 0, false, server.Url("/b.zip")});
  download::TransferState state;
  ASSERT_EQ(download::OpenTransfer(state, server.Url("/moved.zip"), Target()), 0);
  ASSERT_EQ(Run(server.Url("/moved.zip"), state), 0);
  download::CommitTransfer(state);
  EXPECT_EQ(ReadFile(Target()), body);
}

TEST_F(TransferTest, ABodyTheDiskCannotHoldStopsTheRunAndKeepsWhatIsCommitted) {
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(sandbox.str().c_str(), &vfs), 0);
  // Blocks open to ordinary users times the fragment size gives bytes. With 3 TB free the server
  // announces 6 TB, so the announced length exceeds the space on a large disk too.
  const auto available = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  const std::string body = PatternBytes(300000, 10);
  // A terabyte announced (or more than the disk has), a few bytes sent.
  server.Serve("/huge.zip",
               downloadtest::Served{body, 0, -1, 0, false, "", std::max<std::int64_t>(1000000000000, 2 * available)});
  server.Serve("/b.zip", body);

  download::TransferState state;
  ASSERT_EQ(download::OpenTransfer(state, server.Url("/huge.zip"), Target()), 0);
  EXPECT_EQ(Run(server.Url("/huge.zip"), state), download::kTransferDiskFull);
  EXPECT_EQ(fs::file_size(Temp()), 0u) << "refused before any byte was written";

  // A disk that fills up while writing.
  WriteFile(Resume(), Record(51200));
  fs::remove(Temp());
  // On Linux, /dev/full fails each write with "no space left on device", which gives a full disk
  // without filling one. Its size reads as 0, less than the recorded 51200, hence the fresh start
  // below.
  fs::create_symlink("/dev/full", Temp());
  ASSERT_EQ(download::OpenTransfer(state, server.Url("/b.zip"), Target()), 0);
  ASSERT_EQ(state.committedLength, 0) << "the full device holds nothing: a fresh start";
  EXPECT_EQ(Run(server.Url("/b.zip"), state), download::kTransferDiskFull);
  // Asks about the link itself instead of the device it points to.
  EXPECT_TRUE(fs::exists(fs::symlink_status(Temp())));
  EXPECT_TRUE(fs::exists(Resume()));
  EXPECT_FALSE(fs::exists(Target()));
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
  // Running a state that failed to open must report the failure instead of writing through streams
  // it does not have.
  EXPECT_EQ(download::RunTransfer(state, server.Url("/b.zip"), nullptr, nullptr, &start), -1);
}

}  // namespace

namespace {

// Unlike a full disk, which keeps the side files, a file over the limit would be too large on the
// next attempt as well, so they are deleted.
TEST_F(TransferTest, AFileBeyondTheSizeLimitIsRefusedAndItsSideFilesGo) {
  // Refused at its announced length, before any byte is written.
  server.Serve("/announced.zip", PatternBytes(300000));
  {
    const char* path = "/announced.zip";
    download::TransferState state;
    ASSERT_EQ(download::OpenTransfer(state, server.Url(path), Target()), 0);
    download::TransferLimits limits;
    limits.maxBytes = 100000;
    std::int64_t start = 0;
    EXPECT_EQ(download::RunTransfer(state, server.Url(path), nullptr, nullptr, &start, nullptr, &limits),
              download::kTransferTooLarge);
    EXPECT_FALSE(fs::exists(Temp()));
    EXPECT_FALSE(fs::exists(Resume()));
  }
  download::TransferState state;
  ASSERT_EQ(download::OpenTransfer(state, server.Url("/announced.zip"), Target()), 0);
  download::TransferLimits roomy;
  // Exactly the body's length: the limit is inclusive.
  roomy.maxBytes = 300000;
  std::int64_t start = 0;
  EXPECT_EQ(download::RunTransfer(state, server.Url("/announced.zip"), nullptr, nullptr, &start, nullptr, &roomy), 0);
  download::CommitTransfer(state);
  EXPECT_EQ(fs::file_size(Target()), 300000u);
}

}  // namespace

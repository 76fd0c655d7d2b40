// Two installations syncing through a real WebDAV server (rclone serve webdav).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "DavServer.h"
#include "library/LibraryDb.h"
#include "support/HttpsServer.h"
#include "support/Library.h"
#include "support/Sandbox.h"
#include "sync/Merge.h"
#include "sync/SyncEngine.h"

extern char** environ;

namespace readingsync {
namespace {

using synctest::DavServer;

// One installation: its library and its sync database in a folder of its own.
class Machine {
 public:
  Machine() : file_(testsupport::MakeLibraryFile((dir_ / "Lexora.db").string())) { EXPECT_EQ(db_.Open(file_), 0); }

  // A store book (resid) or a reader's own book (fingerprint).
  void AddBook(std::uint32_t id, std::uint32_t resid, const std::string& md5 = {}) {
    testsupport::RawDb raw(file_);
    raw.Exec("insert into book values (" + std::to_string(id) + ", '/books/" + std::to_string(id) + ".lxb', 'Book " +
             std::to_string(id) + "', '', '', 1, 0, 10, '', '', 'lxb', 0, 0, 0, 0, 'NULL', " + std::to_string(resid) +
             ", '" + md5 + "');");
  }

  void Note(std::uint32_t book, std::uint32_t page, std::uint32_t markid, const std::string& text) {
    library::RemarkRecord r;
    r.bookid = book;
    r.page = page;
    r.markid = markid;
    r.text = text;
    ASSERT_GE(db_.SaveRemark(r), 0);
  }

  std::vector<std::string> Notes(std::uint32_t book) {
    std::vector<library::RemarkRecord> rows;
    (void)db_.ListRemarks(book, rows);
    std::vector<std::string> texts;
    for (const auto& r : rows) texts.push_back(std::to_string(r.page) + ":" + r.text);
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  std::uint32_t MarkIdOf(std::uint32_t book, const std::string& text) {
    std::vector<library::RemarkRecord> rows;
    (void)db_.ListRemarks(book, rows);
    for (const auto& r : rows)
      if (r.text == text) return r.markid;
    return 0;
  }

  SyncJob Job(const DavServer& server) const { return Job(server.Url()); }
  SyncJob Job(const std::string& url) const {
    SyncJob job;
    job.dav.url = url;
    job.dav.user = DavServer::kUser;
    job.dav.password = DavServer::kPassword;
    job.libraryFile = file_;
    job.stateFile = (dir_ / "sync.db").string();
    return job;
  }

  SyncOutcome Sync(const DavServer& server) { return RunSync(Job(server)); }

  // The same sync in a process of its own that kills itself at the nth `step`; true
  // when it died of SIGKILL.
  bool SyncKilledAt(const DavServer& server, const std::string& step, int nth) {
    const std::string exe = (testsupport::BuildDir() / "tests/sync/sync_child").string();
    const std::string url = server.Url(), n = std::to_string(nth), state = (dir_ / "sync.db").string();
    std::vector<std::string> args{exe, file_, state, url, DavServer::kUser, DavServer::kPassword, step, n};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  library::LibraryDb& db() { return db_; }

 private:
  testsupport::TempDir dir_;
  std::string file_;
  library::LibraryDb db_;
};

class DavSync : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    if (!synctest::HaveRclone()) GTEST_SKIP() << "rclone is not installed (scripts/setup installs it)";
    server = std::make_unique<DavServer>((sandbox / "dav").string());
    ASSERT_TRUE(server->Running()) << "rclone serve webdav did not start";
  }

  void ExpectSynced(Machine& m) {
    SyncOutcome out = m.Sync(*server);
    EXPECT_TRUE(out.ok) << out.error;
  }

  std::unique_ptr<DavServer> server;
  Machine a, b;
};

TEST_F(DavSync, NoteMadeOnOneAppearsOnTheOtherAndItsDeletionFollows) {
  for (Machine* m : {&a, &b}) {
    m->AddBook(1000, 501);
    m->AddBook(1001, 0, "0123456789abcdef");  // the reader's own file, by fingerprint
  }
  a.Note(1000, 4, 1, "读到这里：\n第二行");
  a.Note(1001, 2, 1, "own book");
  ExpectSynced(a);
  ExpectSynced(b);
  EXPECT_EQ(b.Notes(1000), std::vector<std::string>{"4:读到这里：\n第二行"});
  EXPECT_EQ(b.Notes(1001), std::vector<std::string>{"2:own book"});

  // Nothing changed: one request, the folder's listing.
  SyncOutcome quiet = b.Sync(*server);
  EXPECT_TRUE(quiet.ok);
  EXPECT_EQ(quiet.requests, 1);
  EXPECT_EQ(quiet.written + quiet.applied, 0);

  ASSERT_GE(b.db().DeleteRemark(1000, 4, b.MarkIdOf(1000, "读到这里：\n第二行")), 0);
  ExpectSynced(b);
  ExpectSynced(a);
  EXPECT_TRUE(a.Notes(1000).empty());
  EXPECT_EQ(a.Notes(1001), std::vector<std::string>{"2:own book"});
}

TEST_F(DavSync, DifferentNotesEditedAtOnceBothSurvive) {
  for (Machine* m : {&a, &b}) m->AddBook(1000, 501);
  a.Note(1000, 1, 1, "one");
  a.Note(1000, 2, 2, "two");
  ExpectSynced(a);
  ExpectSynced(b);

  // Each edits a different note and adds one, then both sync at the same moment.
  a.Note(1000, 1, a.MarkIdOf(1000, "one"), "one, edited on A");
  a.Note(1000, 7, 10, "new on A");
  b.Note(1000, 2, b.MarkIdOf(1000, "two"), "two, edited on B");
  b.Note(1000, 7, 10, "new on B");
  SyncOutcome outA, outB;
  std::thread ta([&] { outA = a.Sync(*server); });
  std::thread tb([&] { outB = b.Sync(*server); });
  ta.join();
  tb.join();
  // One of them may have found the folder locked by the other for its whole wait;
  // the next sync catches up, as it would after ten minutes.
  for (int round = 0; round < 2; ++round) {
    ExpectSynced(a);
    ExpectSynced(b);
  }
  const std::vector<std::string> all{"1:one, edited on A", "2:two, edited on B", "7:new on A", "7:new on B"};
  EXPECT_EQ(a.Notes(1000), all);
  EXPECT_EQ(b.Notes(1000), all);
}

TEST_F(DavSync, SameNoteEditedOnBothKeepsTheLaterAndTheEarlierAsACopy) {
  for (Machine* m : {&a, &b}) m->AddBook(1000, 501);
  a.Note(1000, 3, 1, "draft");
  ExpectSynced(a);
  ExpectSynced(b);
  b.Note(1000, 3, b.MarkIdOf(1000, "draft"), "B's words");
  ExpectSynced(b);  // B's change is the earlier one
  a.Note(1000, 3, 1, "A's words");
  ExpectSynced(a);
  ExpectSynced(b);
  const std::vector<std::string> both{"3:A's words", std::string("3:") + kConflictMark + "B's words"};
  EXPECT_EQ(a.Notes(1000), both);
  EXPECT_EQ(b.Notes(1000), both);
}

TEST_F(DavSync, KillDuringASyncLosesNothingOnEitherSide) {
  const struct {
    const char* step;
    int nth;
  } points[] = {{"written", 1}, {"applied", 1}, {"written", 3}, {"applied", 4}};
  for (const auto& point : points) {
    SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.nth));
    DavServer fresh((sandbox / ("dav-" + std::string(point.step) + std::to_string(point.nth))).string());
    ASSERT_TRUE(fresh.Running());
    Machine x, y;
    std::vector<std::string> expected[5];
    for (std::uint32_t i = 0; i < 5; ++i) {
      x.AddBook(1000 + i, 600 + i);
      y.AddBook(1000 + i, 600 + i);
      x.Note(1000 + i, 1, 1, "from x " + std::to_string(i));
      y.Note(1000 + i, 2, 1, "from y " + std::to_string(i));
      expected[i] = {"1:from x " + std::to_string(i), "2:from y " + std::to_string(i)};
    }
    ASSERT_TRUE(y.Sync(fresh).ok);
    EXPECT_TRUE(x.SyncKilledAt(fresh, point.step, point.nth));
    for (int round = 0; round < 2; ++round) {
      SyncOutcome ox = x.Sync(fresh);
      EXPECT_TRUE(ox.ok) << ox.error;
      SyncOutcome oy = y.Sync(fresh);
      EXPECT_TRUE(oy.ok) << oy.error;
    }
    for (std::uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(x.Notes(1000 + i), expected[i]) << "book " << i;
      EXPECT_EQ(y.Notes(1000 + i), expected[i]) << "book " << i;
    }
  }
}

TEST_F(DavSync, ABookDeletedHereAndAddedAgainDeletesNothingElsewhere) {
  for (Machine* m : {&a, &b}) m->AddBook(1000, 501);
  a.Note(1000, 1, 1, "keep me");
  ExpectSynced(a);
  ExpectSynced(b);
  // B deletes the book (its notes go with it), syncs, and later downloads it again.
  ASSERT_EQ(b.db().DeleteBook(1000), 0);
  ExpectSynced(b);
  b.AddBook(1000, 501);
  ExpectSynced(b);
  ExpectSynced(a);
  EXPECT_EQ(a.Notes(1000), std::vector<std::string>{"1:keep me"});
  EXPECT_EQ(b.Notes(1000), std::vector<std::string>{"1:keep me"});
}

TEST_F(DavSync, GarbageOrHugeFilesOnTheServerChangeNothingHere) {
  a.AddBook(1000, 501);
  a.AddBook(1001, 502);
  a.Note(1000, 1, 1, "kept");
  a.Note(1001, 1, 1, "also kept");
  ExpectSynced(a);
  // Another program writes over the two files through the server.
  DavClient other(a.Job(*server).dav);
  ASSERT_TRUE(other.Put("r501.xml", "<html>not ours</html>", "", false, "").ok());
  std::string huge = "<readingstate version=\"1\" book=\"r502\">";
  huge += std::string(kMaxFileBytes, ' ');
  ASSERT_TRUE(other.Put("r502.xml", huge, "", false, "").ok());
  SyncOutcome out = a.Sync(*server);
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.error.empty());
  EXPECT_EQ(out.applied, 0);
  EXPECT_EQ(a.Notes(1000), std::vector<std::string>{"1:kept"});
  EXPECT_EQ(a.Notes(1001), std::vector<std::string>{"1:also kept"});
}

TEST_F(DavSync, WrongPasswordIsAClearErrorAndTheBookWaitsOnTheServer) {
  a.AddBook(1000, 501);
  a.Note(1000, 1, 1, "only on A");
  SyncJob job = a.Job(*server);
  job.dav.password = "wrong";
  SyncOutcome out = RunSync(job);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("密码"), std::string::npos) << out.error;
  EXPECT_EQ(out.error.find("wrong"), std::string::npos);

  ExpectSynced(a);
  // B lacks the book: the state waits until it has it.
  b.AddBook(1007, 999);
  SyncOutcome waiting = b.Sync(*server);
  EXPECT_TRUE(waiting.ok);
  EXPECT_EQ(waiting.waiting, 1);
  b.AddBook(1000, 501);
  ExpectSynced(b);
  EXPECT_EQ(b.Notes(1000), std::vector<std::string>{"1:only on A"});
}

// A server that answers every request the same way, over https with a certificate of
// its own: redirects elsewhere, garbage, and a certificate nobody vouches for.
TEST(HostileSyncServer, BadAnswersAreClearErrorsAndChangeNothing) {
  const struct {
    const char* name;
    std::string answer;
    bool trusted;
    const char* error;
  } cases[] = {
      {"redirect to another host",
       "HTTP/1.1 301 Moved\r\nLocation: https://elsewhere.example/dav/\r\nContent-Length: 0\r\n\r\n", true, "其他地址"},
      {"garbage listing", "HTTP/1.1 207 Multi-Status\r\nContent-Length: 9\r\n\r\n<<<garbage", true, "无法识别"},
      {"html listing", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n<html></html>", true, "无法识别"},
      {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", true, "500"},
      {"untrusted certificate", "HTTP/1.1 207 Multi-Status\r\nContent-Length: 0\r\n\r\n", false, "无法连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpsServer server([&](const std::string&) { return c.answer; });
    ASSERT_TRUE(server.Started()) << server.Error();
    Machine m;
    m.AddBook(1000, 501);
    m.Note(1000, 1, 1, "stays");
    SyncJob job = m.Job(server.Url("/dav/"));
    if (c.trusted) job.dav.caFile = server.CaFile();
    job.dav.timeoutMs = 5000;
    SyncOutcome out = RunSync(job);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    EXPECT_EQ(out.error.find(DavServer::kPassword), std::string::npos);
    EXPECT_EQ(out.applied + out.written, 0);
    EXPECT_EQ(m.Notes(1000), std::vector<std::string>{"1:stays"});
  }
}

}  // namespace
}  // namespace readingsync

// Two installations syncing through a real WebDAV server (rclone serve webdav).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "DavServer.h"
#include "bookfile/lxb/Reflow.h"
#include "convert/OwnFile.h"
#include "convert/Reflow.h"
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
  // file_ is built from dir_, so dir_ has to stay declared before it.
  Machine() : file_(testsupport::MakeLibraryFile((dir_ / "Lexora.db").string())) { EXPECT_EQ(db_.Open(file_), 0); }

  // A store book (resid) or a reader's own book (fingerprint).
  void AddBook(std::uint32_t id, std::uint32_t resid, const std::string& md5 = {}, std::string path = {}) {
    // A plain test book needs just a row, so book 1000 gets the made-up path /books/1000.lxb.
    // ConvertedBookSync passes the path of a real file instead.
    if (path.empty()) path = "/books/" + std::to_string(id) + ".lxb";
    // The row goes in by SQL over a connection of its own, not through db_. The values are pasted
    // between single quotes, so path and md5 must not contain one.
    testsupport::RawDb raw(file_);
    raw.Exec("insert into book values (" + std::to_string(id) + ", '" + path + "', 'Book " + std::to_string(id) +
             "', '', '', 1, 0, 10, '', '', 'lxb', 0, 0, 0, 0, 'NULL', " + std::to_string(resid) + ", '" + md5 + "');");
  }

  // The tests edit a note by saving again with its page and the markid from MarkIdOf, and add one
  // with a new markid. ASSERT_GE leaves just this helper on failure; the calling test goes on.
  void Note(std::uint32_t book, std::uint32_t page, std::uint32_t markid, const std::string& text) {
    library::RemarkRecord r;
    r.bookid = book;
    r.page = page;
    r.markid = markid;
    r.text = text;
    ASSERT_GE(db_.SaveRemark(r), 0);
  }

  // Gives each note as "page:text" without its markid, since two machines may number the same note
  // differently. The order is that of strings, not of page numbers: "10:x" comes before "2:x", and
  // expected lists must follow it.
  std::vector<std::string> Notes(std::uint32_t book) {
    std::vector<library::RemarkRecord> rows;
    (void)db_.ListRemarks(book, rows);
    std::vector<std::string> texts;
    for (const auto& r : rows) texts.push_back(std::to_string(r.page) + ":" + r.text);
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  // Finds this machine's own number for a note that may have arrived by sync; 0 when no note has
  // that text.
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
    // The state file lives as long as the Machine, so each sync builds on what the last one
    // agreed. SyncKilledAt hands the same file to the child, and a later Sync() carries on from
    // whatever the killed process left there.
    job.stateFile = (dir_ / "sync.db").string();
    job.placeMarks = convert::PlaceMarks;  // as the program sets it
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
    // A child that finishes normally gives false, so a sync with fewer than nth such steps fails
    // the caller's check instead of passing without a kill.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  library::LibraryDb& db() { return db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // Members are destroyed in reverse order: db_ goes first and the folder with the library file
  // last.
  testsupport::TempDir dir_;
  std::string file_;
  library::LibraryDb db_;
};

// Each test gets its own server folder and two empty installations. The sandbox belongs to the
// base class and so outlives the server, which has stopped before its folder is removed.
class DavSync : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp leaves this function at once and keeps the test body from running, so the
    // bodies may use server without a null check.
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

// Covers both ways of recognising a book on two machines: by resid (501) and, with resid 0, by
// fingerprint. The first note has a line break and Chinese text, which must come through the
// server's file unchanged.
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

  // B has to sync first to bring the deletion to the server, and A's sync then fetches it. The
  // note in the other book shows that nothing more than the deleted one goes.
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
  // Both machines give their new note page 7 and markid 10 on purpose. The numbers are local, so
  // equal ones must not make two notes into one.
  a.Note(1000, 7, 10, "new on A");
  b.Note(1000, 2, b.MarkIdOf(1000, "two"), "two, edited on B");
  b.Note(1000, 7, 10, "new on B");
  SyncOutcome outA, outB;
  // Each thread has its own Machine and its own outcome; what they share is the server.
  std::thread ta([&] { outA = a.Sync(*server); });
  std::thread tb([&] { outB = b.Sync(*server); });
  ta.join();
  tb.join();
  // One of them may have found the folder locked by the other for its whole wait;
  // the next sync catches up, as it would after ten minutes.
  for (int round = 0; round < 2; ++round) {
    // Two rounds are needed. If B was the one shut out, A finds nothing new in the first round, B
    // then uploads its changes, and A receives them in the second.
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
  // A has not seen B's words yet, so at its next sync both sides differ from the agreed "draft".
  // That makes it a conflict and not a plain update.
  a.Note(1000, 3, 1, "A's words");
  ExpectSynced(a);
  ExpectSynced(b);
  // Notes() sorts by bytes, so this order holds as long as kConflictMark begins with a byte above
  // 'A'.
  const std::vector<std::string> both{"3:A's words", std::string("3:") + kConflictMark + "B's words"};
  EXPECT_EQ(a.Notes(1000), both);
  EXPECT_EQ(b.Notes(1000), both);
}

TEST_F(DavSync, KillDuringASyncLosesNothingOnEitherSide) {
  const struct {
    const char* step;
    // The child kills itself the nth time it reaches the step. With five books to sync, 1 stops it
    // near the start and 3 or 4 with part of the books done.
    int nth;
  } points[] = {{"written", 1}, {"applied", 1}, {"written", 3}, {"applied", 4}};
  for (const auto& point : points) {
    SCOPED_TRACE(std::string(point.step) + " " + std::to_string(point.nth));
    // A new server folder and new machines for each point keep one kill's leftovers out of the
    // next case.
    DavServer fresh((sandbox / ("dav-" + std::string(point.step) + std::to_string(point.nth))).string());
    ASSERT_TRUE(fresh.Running());
    Machine x, y;
    std::vector<std::string> expected[5];
    for (std::uint32_t i = 0; i < 5; ++i) {
      x.AddBook(1000 + i, 600 + i);
      y.AddBook(1000 + i, 600 + i);
      x.Note(1000 + i, 1, 1, "from x " + std::to_string(i));
      // Both notes have markid 1 but stand on different pages, so they are two notes and both must
      // be in the result.
      y.Note(1000 + i, 2, 1, "from y " + std::to_string(i));
      expected[i] = {"1:from x " + std::to_string(i), "2:from y " + std::to_string(i)};
    }
    // With y's notes already on the server, x has something to apply as well as something to write
    // for every book, so both kinds of step occur.
    ASSERT_TRUE(y.Sync(fresh).ok);
    EXPECT_TRUE(x.SyncKilledAt(fresh, point.step, point.nth));
    // In the first round x picks up after the kill and y takes what x wrote; the second lets
    // anything that came late reach the other side.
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
  // The book returns without notes, which looks just as if the reader had deleted them since the
  // last agreed state. It has to be treated as newly arrived instead, and take its notes from the
  // server.
  b.AddBook(1000, 501);
  ExpectSynced(b);
  // A syncs last, so a deletion wrongly sent by B would remove A's note here.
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
  // A book's file is named after its resid, so r501.xml is the state of book 1000 and r502.xml
  // that of book 1001.
  ASSERT_TRUE(other.Put("r501.xml", "<html>not ours</html>", "", false, "").ok());
  std::string huge = "<readingstate version=\"1\" book=\"r502\">";
  // The spaces alone are kMaxFileBytes long, so with the opening tag before them the file exceeds
  // that size.
  huge += std::string(kMaxFileBytes, ' ');
  ASSERT_TRUE(other.Put("r502.xml", huge, "", false, "").ok());
  SyncOutcome out = a.Sync(*server);
  // A file that can't be read must not count as one without records, or both notes would seem to
  // have been deleted on the server.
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
  // The message has to mention the password ("密码") without repeating the one that was typed.
  EXPECT_NE(out.error.find("密码"), std::string::npos) << out.error;
  EXPECT_EQ(out.error.find("wrong"), std::string::npos);

  ExpectSynced(a);
  // B lacks the book: the state waits until it has it.
  b.AddBook(1007, 999);
  SyncOutcome waiting = b.Sync(*server);
  EXPECT_TRUE(waiting.ok);
  // The server holds r501.xml, for which B has no book yet. That counts as one waiting state and
  // not as an error, so ok stays true.
  EXPECT_EQ(waiting.waiting, 1);
  b.AddBook(1000, 501);
  ExpectSynced(b);
  EXPECT_EQ(b.Notes(1000), std::vector<std::string>{"1:only on A"});
}

// A WebDAV server of the test's own on a loopback port that honours If-Match and
// If-None-Match and has no locks (as many servers do), with a hook that lets "another
// machine" write a file just before a PUT of ours arrives.
class StrictDav {
 public:
  // The etag is kept with its quotation marks, exactly as it travels in headers, so If-Match can
  // be compared as a plain string.
  struct File {
    std::string etag, body;
  };
  // Runs once, on the server's thread, before the next PUT is judged. Set it while no request is
  // under way, since no lock guards it.
  std::function<void(const std::string& name)> beforePut;

  StrictDav() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Listening starts before the constructor returns, so a client that connects before the thread
    // reaches accept simply waits in the queue.
    listen(fd_, 8);
    // Started in the body and not in the initialiser list, because Serve() uses mutex_ and files_,
    // which are declared after thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  ~StrictDav() {
    stop_ = true;
    // The thread is usually blocked in accept. On Linux, shutdown makes that call fail, Serve()
    // returns, and the join can finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Write(const std::string& name, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One counter serves all files and rises with each write, so putting back an old body still
    // gives a new ETag.
    files_[name] = {"\"" + std::to_string(++version_) + "\"", body};
  }
  std::string Read(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count check matters: files_[name] on a missing name would create an empty file, which
    // the next PROPFIND would list.
    return files_.count(name) ? files_[name].body : std::string();
  }
  int puts = 0, refused = 0;

 private:
  // Handles one connection at a time and one request on each; the closed connection ends the
  // exchange, as the reply's header announces.
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[8192];
      size_t headEnd = std::string::npos;
      size_t need = 0;
      for (;;) {
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
          const size_t cl = in.find("Content-Length: ");
          // Total bytes to wait for: a head of 100 bytes with "Content-Length: 20" needs 100 + 4 +
          // 20 = 124. A match beyond headEnd is body text and is ignored; without the header the
          // request ends with its head.
          need = headEnd + 4 + (cl != std::string::npos && cl < headEnd ? std::stoul(in.substr(cl + 16)) : 0);
        }
        if (headEnd != std::string::npos && in.size() >= need) break;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string answer =
          headEnd == std::string::npos ? "" : Answer(in.substr(0, headEnd), in.substr(headEnd + 4));
      // MSG_NOSIGNAL turns a client that has already hung up into an error return; otherwise
      // SIGPIPE could end the whole test process.
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  static std::string Header(const std::string& head, const std::string& name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    // Skips the line break, the name and ": ", so for If-Match the value starts 8 + 4 = 12
    // characters after the match. The name must be spelled in the same case as in the request.
    const size_t from = at + name.size() + 4;
    // The head arrives without its final line break, so for the last header find gives npos and
    // substr takes everything that is left.
    return head.substr(from, head.find("\r\n", from) - from);
  }

  std::string Answer(const std::string& head, const std::string& body) {
    const std::string method = head.substr(0, head.find(' '));
    const size_t p = head.find(' ') + 1;
    const std::string path = head.substr(p, head.find(' ', p) - p);
    // "PUT /r501.xml HTTP/1.1" gives r501.xml; the folder's own path "/" gives an empty name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    // extra is either empty or whole header lines, each with its line break, because the blank
    // line that ends the head follows it directly.
    auto reply = [](const std::string& status, const std::string& extra, const std::string& text) {
      return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" +
             extra + "\r\n" + text;
    };
    // The hook is taken out before it runs, so the client's second PUT goes through undisturbed.
    // It must run before mutex_ is locked: the hook calls Write(), which locks it too, and would
    // wait forever.
    if (method == "PUT" && beforePut) {
      auto hook = std::move(beforePut);
      beforePut = nullptr;
      hook(name);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (method == "PROPFIND") {
      // The folder itself is listed first, without an ETag, then each file. Names are appended
      // straight to the request's path, which therefore has to end in a slash.
      std::string x = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + path +
                      "</D:href></D:response>";
      for (const auto& [n, f] : files_)
        x += "<D:response><D:href>" + path + n + "</D:href><D:propstat><D:prop><D:getetag>" + f.etag +
             "</D:getetag></D:prop></D:propstat></D:response>";
      return reply("207 Multi-Status", "", x + "</D:multistatus>");
    }
    if (method == "MKCOL") return reply("201 Created", "", "");
    // Refusing both methods leaves the client with the ETag conditions alone to protect its
    // writes.
    if (method == "LOCK" || method == "UNLOCK") return reply("405 Method Not Allowed", "", "");
    if (method == "GET") {
      if (!files_.count(name)) return reply("404 Not Found", "", "");
      return reply("200 OK", "ETag: " + files_[name].etag + "\r\n", files_[name].body);
    }
    if (method == "PUT") {
      const bool exists = files_.count(name) > 0;
      const std::string match = Header(head, "If-Match");
      // "If-None-Match: *" means create only, so an existing file refuses it. If-Match needs the
      // file to exist with that very ETag: with the file at "4", a PUT that names "3" gets 412. A
      // PUT with neither header is accepted.
      if ((Header(head, "If-None-Match") == "*" && exists) ||
          (!match.empty() && (!exists || files_[name].etag != match))) {
        ++refused;
        return reply("412 Precondition Failed", "", "");
      }
      ++puts;
      files_[name] = {"\"" + std::to_string(++version_) + "\"", body};
      return reply("201 Created", "ETag: " + files_[name].etag + "\r\n", "");
    }
    return reply("400 Bad Request", "", "");
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, File> files_;
  int version_ = 0;
};

// Without locks, the ETag keeps a machine from writing over another's change: the PUT
// is refused, the file read again and merged, and both notes stay.
TEST(StrictDavServer, AWriteBetweenOurReadAndOurPutIsMergedNotOverwritten) {
  StrictDav server;
  Machine a, b;
  a.AddBook(1000, 501);
  b.AddBook(1000, 501);
  a.Note(1000, 1, 1, "from A");
  ASSERT_TRUE(RunSync(a.Job(server.Url())).ok);
  ASSERT_TRUE(RunSync(b.Job(server.Url())).ok);

  // B's change, which is to reach the server after A has read the file and before
  // A's PUT: made now, taken off the server, and written back from the hook.
  const std::string before = server.Read("r501.xml");
  b.Note(1000, 3, 5, "from B");
  ASSERT_TRUE(RunSync(b.Job(server.Url())).ok);
  const std::string fromB = server.Read("r501.xml");
  // The old content comes back under a new ETag, so A's next sync reads a file without B's note.
  server.Write("r501.xml", before);
  // Replacing the file as A's PUT arrives changes its ETag again, so the one A has just read no
  // longer matches and the PUT is refused.
  server.beforePut = [&](const std::string&) { server.Write("r501.xml", fromB); };
  a.Note(1000, 2, 2, "A again");
  SyncOutcome out = RunSync(a.Job(server.Url()));
  EXPECT_TRUE(out.ok) << out.error;
  // Exactly one refusal: the hook is gone by the second try, which names the ETag of B's version
  // and is accepted.
  EXPECT_EQ(server.refused, 1);
  const std::string file = server.Read("r501.xml");
  for (const char* text : {"from A", "A again", "from B"}) EXPECT_NE(file.find(text), std::string::npos) << text;
  // B's note was already in the file, but "A again" is new to B and needs this sync.
  ASSERT_TRUE(RunSync(b.Job(server.Url())).ok);
  const std::vector<std::string> all{"1:from A", "2:A again", "3:from B"};
  EXPECT_EQ(a.Notes(1000), all);
  EXPECT_EQ(b.Notes(1000), all);
}

// A server that answers every request the same way, over https with a certificate of
// its own: redirects elsewhere, garbage, and a certificate nobody vouches for.
TEST(HostileSyncServer, BadAnswersAreClearErrorsAndChangeNothing) {
  const struct {
    const char* name;
    std::string answer;
    bool trusted;
    // A piece of the expected message: "其他地址" is another address, "无法识别" not recognisable, "无法连接"
    // cannot connect.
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
    // The note gives the sync something to upload, so a written count of 0 below really shows that
    // it stopped in time.
    m.Note(1000, 1, 1, "stays");
    SyncJob job = m.Job(server.Url("/dav/"));
    // In the last case the client isn't given the server's CA file, so the connection has to fail
    // before any answer is read.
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

namespace readingsync {
namespace {

// A converted book, the same on both machines, read at text size 20 on A and 28 on B:
// a mark made on one arrives on the other at the page (and place) its words have
// there, as the reader's own change of size would have moved it.
class ConvertedBookSync : public DavSync {
 protected:
  static constexpr std::uint32_t kBook = 2000;

  void SetUp() override {
    DavSync::SetUp();
    // GTEST_SKIP in DavSync::SetUp() returns from that function alone. Without this check the
    // books would still be converted for a test that doesn't run.
    if (IsSkipped()) return;
    std::string text;
    for (int i = 1; i <= 1400; ++i) {
      // The numbers make every sentence different, so a place in the text can't be confused with
      // another. A line break after each sixth one makes paragraphs.
      text += "Sentence " + std::to_string(i) + " tells how the river ran past mill " + std::to_string(i * 7) +
              " and the miller counted his sacks.";
      text += i % 6 == 0 ? "\n" : " ";
    }
    testsupport::WriteFile(sandbox / "river.txt", text);
    for (Machine* m : {&a, &b}) {
      // PathOf() builds this same path again, so the two must be changed together.
      const std::string folder = (m->dir() / "books/7001").string();
      ASSERT_EQ(convert::ConvertOwnFile((sandbox / "river.txt").string(), folder, "7001"), "");
      m->AddBook(kBook, 0, "00112233aabbccdd", folder + "/7001.lxb");
    }
    // B's copy alone is laid out again at 28; A's stays as the conversion made it.
    ASSERT_EQ(convert::ReflowBook({PathOf(b), {28, 1, 1}, {}, {}}).result, 0);
  }

  static std::string PathOf(const Machine& m) { return (m.dir() / "books/7001/7001.lxb").string(); }

  // Where the reader's change of size takes `marks` from `from`'s layout to `size`.
  std::vector<lxb::MarkPlace> Relaid(const Machine& from, int size, std::vector<lxb::MarkPlace> marks) {
    // Works on a copy, because ReflowBook changes the file it is given and the machine's own book
    // must keep its layout. The copy is overwritten, as one test calls this more than once.
    const auto copy = sandbox / "relaid.lxb";
    std::filesystem::copy_file(PathOf(from), copy, std::filesystem::copy_options::overwrite_existing);
    auto result = convert::ReflowBook({copy.string(), {size, 1, 1}, std::move(marks), {}});
    EXPECT_EQ(result.result, 0);
    return result.marks;
  }

  static lxb::MarkPlace Mark(lxb::MarkPlace::Kind kind, std::uint32_t page, double x = 0, double y = 0,
                             double width = 0) {
    lxb::MarkPlace m;
    m.kind = kind;
    m.page = page;
    m.x = x;
    m.y = y;
    m.width = width;
    return m;
  }
};

TEST_F(ConvertedBookSync, MarksAndThePositionLandOnTheSameWordsAtTheOtherSize) {
  using K = lxb::MarkPlace;
  // Made on A at 20.
  ASSERT_GE(a.db().AddLabel(kBook, 40), 0);
  library::RemarkRecord note;
  note.bookid = kBook;
  note.page = 50;
  note.markid = 1;
  note.text = "mill";
  note.markx = 30;
  note.marky = 40;
  ASSERT_GE(a.db().SaveRemark(note), 0);
  library::LineRecord line;
  line.bookid = kBook;
  line.pageno = 52;
  line.lineid = 1;
  // The line record holds its numbers as text; the same 20, 50 and 40 go to Relaid() below as
  // numbers.
  line.x = "20.00";
  line.y = "50.00";
  line.width = "40.00";
  line.style = "1";
  line.color = "#ff0000";
  ASSERT_GE(a.db().SaveLine(line), 0);
  ASSERT_GE(a.db().SetCurPage(kBook, 60), 0);
  ExpectSynced(a);
  ExpectSynced(b);

  // The expected places come from a reflow of A's book without any sync. The results keep the
  // order of the marks passed in: 0 the label, 1 the note, 2 the line, 3 the reading position.
  const auto at28 = Relaid(
      a, 28,
      {Mark(K::kLabel, 40), Mark(K::kRemark, 50, 30, 40), Mark(K::kLine, 52, 20, 50, 40), Mark(K::kCurPage, 60)});
  ASSERT_EQ(at28.size(), 4u);
  ASSERT_NE(at28[1].page, 50u);  // the sizes really put the words on other pages
  std::vector<library::LabelRecord> labels;
  ASSERT_EQ(b.db().ListLabels(kBook, labels), 0);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].page, at28[0].page);
  std::vector<library::RemarkRecord> remarks;
  ASSERT_EQ(b.db().ListRemarks(kBook, remarks), 0);
  ASSERT_EQ(remarks.size(), 1u);
  EXPECT_EQ(remarks[0].page, at28[1].page);
  // The reflow gives fractions while the library keeps whole numbers, so a mark at 30.6 is stored
  // as 31.
  EXPECT_EQ(remarks[0].markx, std::lround(at28[1].x));
  EXPECT_EQ(remarks[0].marky, std::lround(at28[1].y));
  std::vector<library::LineRecord> lines;
  ASSERT_EQ(b.db().ListLines(kBook, lines), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].pageno, at28[2].page);
  EXPECT_EQ(lines[0].color, "#ff0000");
  std::uint32_t curpage = 0;
  ASSERT_EQ(b.db().GetCurPage(kBook, curpage), 0);
  EXPECT_EQ(curpage, at28[3].page);

  // B keeps their anchors for its own rows, so a change of size there moves them by their words.
  std::vector<library::LibraryDb::TextAnchor> anchors;
  ASSERT_EQ(b.db().ListRemarkAnchors(kBook, anchors), 0);
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].page, remarks[0].page);
  // The place is the row's own rounded position written as "x,y"; the offset is the mark's place
  // in the text, the same one the reflow reports.
  EXPECT_EQ(anchors[0].place, std::to_string(remarks[0].markx) + "," + std::to_string(remarks[0].marky));
  EXPECT_EQ(anchors[0].offset, at28[1].offset);
  library::LibraryDb::TextAnchor position;
  ASSERT_EQ(b.db().GetCurPageAnchor(kBook, position), 0);
  EXPECT_EQ(position.page, curpage);
  // For the reading position the place holds the layout instead of coordinates: the 28, 1, 1 that
  // SetUp() passed to ReflowBook.
  EXPECT_EQ(position.place, "28,1,1");

  // Nothing moves back and forth: each side's pages are its own.
  for (Machine* m : {&a, &b}) {
    SyncOutcome quiet = m->Sync(*server);
    EXPECT_TRUE(quiet.ok) << quiet.error;
    EXPECT_EQ(quiet.written + quiet.applied, 0);
  }

  // And back: a note made on B at 28 lands on A where its words are at 20.
  library::RemarkRecord fromB;
  fromB.bookid = kBook;
  fromB.page = 30;
  fromB.markid = 1;
  fromB.text = "from B";
  fromB.markx = 50;
  fromB.marky = 60;
  ASSERT_GE(b.db().SaveRemark(fromB), 0);
  ExpectSynced(b);
  ExpectSynced(a);
  // Now the other way round: the copy is taken from B's file at 28 and laid out at 20.
  const auto at20 = Relaid(b, 20, {Mark(K::kRemark, 30, 50, 60)});
  ASSERT_EQ(at20.size(), 1u);
  std::vector<library::RemarkRecord> onA;
  ASSERT_EQ(a.db().ListRemarks(kBook, onA), 0);
  std::vector<std::string> got;
  for (const auto& r : onA) got.push_back(std::to_string(r.page) + ":" + r.text);
  std::sort(got.begin(), got.end());
  // "mill" must still be on page 50, where A made it: its trip to B and back may not move it. Both
  // lists are sorted because the page of B's note is known only at run time.
  std::vector<std::string> want{"50:mill", std::to_string(at20[0].page) + ":from B"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace readingsync

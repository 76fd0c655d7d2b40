/*
 * Checks that one process owns a named instance, that later ones pass it messages over a Unix
 * socket, and that the socket's folder is private. The fixture gives each test its own
 * XDG_RUNTIME_DIR. A client's SendToRunning blocks while the listener posts the message to
 * QueueLoop, the test thread runs the handler, and the handler's result travels back as the
 * answer. Clients therefore run in another thread or a forked process while the test thread keeps
 * the loop turning.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"
#include "platform/linux/RuntimeFolder.h"
#include "support/Sandbox.h"

namespace {

using platform::SingleInstance;
using Outcome = SingleInstance::Outcome;

// The socket file in the runtime folder is this name plus ".sock", as SocketPath builds it.
constexpr const char* kName = "Lexora_Mutex";

// The user-interface thread of these tests: a queue the test thread drains.
class QueueLoop final : public platform::EventLoop {
 public:
  // Called from the listener's side while the test thread waits, so the queue is touched only
  // under the mutex.
  void PostTask(const char*, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  bool IsUiThread() const override { return std::this_thread::get_id() == ui_; }
  // Runs tasks until done() holds; gives up after a generous limit so a broken
  // hand-over fails the test instead of hanging it.
  void RunUntil(const std::function<bool()>& done) override {
    // The condition is usually an atomic flag or a waitpid call, which never signals cv_, so the
    // wait wakes every 10 ms to ask again. The time limit is looked at only when the queue is
    // empty.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !tasks_.empty(); });
      if (tasks_.empty()) {
        if (std::chrono::steady_clock::now() > end) {
          ADD_FAILURE() << "condition not reached";
          return;
        }
        continue;
      }
      // The task is taken out and the lock dropped before it runs; a task that posts another one
      // would otherwise deadlock on the mutex.
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }
  // Runs what is queued and returns as soon as the queue is empty, without waiting for more. Used
  // to prove that a leftover task does no harm.
  void Drain() {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }
  bool HasTasks() {
    std::lock_guard lock(mutex_);
    return !tasks_.empty();
  }

 protected:
  // Timers are not simulated: nothing is registered, so a repeating callback never fires here.
  std::uint64_t AddRepeating(unsigned, std::function<void()>) override { return 0; }
  void CancelRepeating(std::uint64_t) override {}

 private:
  // The thread that constructs the loop counts as the user-interface thread, so the loop has to be
  // created on the thread that later drains it.
  std::thread::id ui_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// Every test gets its own runtime folder.
class SingleInstanceTest : public testsupport::SandboxTest {
 protected:
  // The chmod matters: under a common umask the new folder would be 0755, and a runtime folder
  // that others can enter is passed over for the one in /tmp. SocketPath would then point to the
  // wrong place.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    run_ = sandbox / "run";
    std::filesystem::create_directory(run_);
    chmod(run_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

  std::filesystem::path SocketPath() const { return run_ / (std::string(kName) + ".sock"); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; callers assert
  // on the returned pointer themselves.
  std::unique_ptr<SingleInstance> Own() {
    Outcome outcome = Outcome::kFailed;
    auto owner = SingleInstance::Acquire(kName, &outcome);
    EXPECT_EQ(outcome, Outcome::kOwned);
    EXPECT_TRUE(owner);
    return owner;
  }

  // Connects to the instance socket by hand, for messages SendToRunning never sends.
  int RawConnect() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, SocketPath().c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    // Bounds the wait for a server that keeps the connection open: recv then fails with a
    // time-out, which ClosedUnanswered reports as false.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
  }

  std::filesystem::path run_;
  std::optional<std::string> saved_;
};

// Builds the eight bytes that start a message: tag, then body length, both little-endian.
// Header(4, 100) gives 04 00 00 00 64 00 00 00.
std::string Header(std::int32_t tag, std::uint32_t length) {
  std::string h(8, '\0');
  for (int i = 0; i < 4; ++i) {
    h[i] = static_cast<char>(static_cast<std::uint32_t>(tag) >> (8 * i));
    h[4 + i] = static_cast<char>(length >> (8 * i));
  }
  return h;
}

// The server closed the connection without a reply. Unread input makes the close
// a reset, which counts too; a time-out (the server kept it open) does not.
bool ClosedUnanswered(int fd) {
  char reply[8];
  ssize_t n = recv(fd, reply, sizeof(reply), 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Runs the loop until the forked child exits; returns its exit status.
int RunUntilChildExits(QueueLoop& loop, pid_t child) {
  // The child is polled without blocking because its messages are answered only while this loop
  // runs; a plain waitpid would leave both sides waiting. A child killed by signal 9 yields 109,
  // and a loop that gave up leaves status at -1 and yields 99, so neither passes for success.
  int status = -1;
  loop.RunUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
}

TEST_F(SingleInstanceTest, SecondInstanceInAnotherProcessHandsOver) {
  auto owner = Own();
  ASSERT_TRUE(owner);
  QueueLoop loop;
  std::vector<std::pair<int, std::string>> received;
  owner->Listen(loop, [&](int tag, const std::string& data) -> std::intptr_t {
    EXPECT_TRUE(loop.IsUiThread());
    received.emplace_back(tag, data);
    // The negative size checks that the sign survives the trip: the 16-byte file name must come
    // back as -16.
    return tag == 1 ? 1 : -static_cast<std::intptr_t>(data.size());
  });
  // A file name as UTF-16LE bytes: NULs and high bytes travel unchanged.
  const std::string file("/\x66\x4e/a\0.\0l\0x\0b\0\xff", 16);

  // The child gets a copy of the memory but only the forking thread, so its messages have to cross
  // the socket to the parent. It leaves through _exit, which skips the inherited destructors and
  // the rest of the test program, and its exit code tells which step failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Outcome outcome = Outcome::kOwned;
    auto second = SingleInstance::Acquire(kName, &outcome);
    if (second || outcome != Outcome::kAnotherRuns) _exit(1);
    if (SingleInstance::SendToRunning(kName, 1, "") != 1) _exit(2);
    if (SingleInstance::SendToRunning(kName, 4, file) != -16) _exit(3);
    _exit(0);
  }
  EXPECT_EQ(RunUntilChildExits(loop, child), 0);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], std::make_pair(1, std::string()));
  EXPECT_EQ(received[1], std::make_pair(4, file));
}

TEST_F(SingleInstanceTest, LockIsExclusiveUntilReleased) {
  auto owner = Own();
  ASSERT_TRUE(owner);
  Outcome outcome = Outcome::kOwned;
  // The second attempt comes from the same process and is refused too, so the lock belongs to the
  // owner object and not to the process as a whole.
  EXPECT_FALSE(SingleInstance::Acquire(kName, &outcome));
  EXPECT_EQ(outcome, Outcome::kAnotherRuns);
  // Another name is another lock.
  EXPECT_TRUE(SingleInstance::Acquire("Other_Mutex", &outcome));
  EXPECT_EQ(outcome, Outcome::kOwned);
  // These names are empty or would lead out of the runtime folder. They must be reported as a
  // failure and not as another running instance, which would send the caller looking for someone
  // to hand over to.
  for (const char* bad : {"", "../up", "a/b", "..", "."}) {
    EXPECT_FALSE(SingleInstance::Acquire(bad, &outcome)) << bad;
    EXPECT_EQ(outcome, Outcome::kFailed) << bad;
  }

  // A program started while we hold the lock must not keep it after we let go,
  // or a restart would find "another instance" in itself.
  ASSERT_EQ(platform::StartProcess("/bin/sh", {"-c", "exec sleep 1 </dev/null >/dev/null 2>&1"}), 0);
  // The started process sleeps for a second, so it is still alive here; had it inherited the
  // lock's descriptor, the Acquire below would find the lock taken.
  owner->Release();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  auto next = SingleInstance::Acquire(kName, &outcome);
  EXPECT_TRUE(next);
  EXPECT_EQ(outcome, Outcome::kOwned);
}

TEST_F(SingleInstanceTest, MessagesArriveInOrderWithTheirAnswers) {
  auto owner = Own();
  ASSERT_TRUE(owner);
  QueueLoop loop;
  std::vector<std::pair<int, std::size_t>> received;
  owner->Listen(loop, [&](int tag, const std::string& data) -> std::intptr_t {
    received.emplace_back(tag, data.size());
    // The value 1 << 40 does not fit in 32 bits, so it shows that the answer keeps its full width.
    return tag == 2 ? std::intptr_t{1} << 40 : tag * 10;
  });
  // Larger than the socket buffers, so both sides go through partial transfers.
  const std::string big(3 << 20, 'z');
  std::array<std::optional<std::intptr_t>, 3> answers;
  std::atomic<bool> finished{false};
  // The client writes the answers and sets the flag last; they are read only after the join, so
  // they need no lock of their own.
  std::thread client([&] {
    answers[0] = SingleInstance::SendToRunning(kName, 1, "");
    answers[1] = SingleInstance::SendToRunning(kName, 4, "/books/a.lxb");
    answers[2] = SingleInstance::SendToRunning(kName, 2, big);
    finished = true;
  });
  loop.RunUntil([&] { return finished.load(); });
  client.join();
  EXPECT_EQ(answers[0], 10);
  EXPECT_EQ(answers[1], 40);
  EXPECT_EQ(answers[2], std::intptr_t{1} << 40);
  // "/books/a.lxb" has 12 bytes. The order is guaranteed because each SendToRunning returns only
  // after its answer, so the client never has two messages under way.
  std::vector<std::pair<int, std::size_t>> expected = {{1, 0}, {4, 12}, {2, big.size()}};
  EXPECT_EQ(received, expected);
}

TEST_F(SingleInstanceTest, MalformedMessagesAreDroppedWithoutAnswer) {
  auto owner = Own();
  ASSERT_TRUE(owner);
  QueueLoop loop;
  int calls = 0;
  owner->Listen(loop, [&](int, const std::string&) -> std::intptr_t { return ++calls; });

  struct Case {
    const char* what;
    std::string bytes;
  };
  // The cap is 16 << 20 bytes, and the fourth case announces one byte more. In the last case the
  // bytes "/ HT" fall where the length belongs and read as 0x5448202F, about 1.4 billion, so stray
  // text is refused by the same cap.
  for (const auto& [what, bytes] : std::array<Case, 6>{{
           {"nothing", ""},
           {"short header", "\x01\x00\x00"},
           {"body shorter than its length", Header(4, 100) + "0123456789"},
           {"length over the cap", Header(4, (16u << 20) + 1) + "abc"},
           {"length of four gigabytes", Header(4, 0xFFFFFFFFu)},
           {"text instead of a header", "GET / HTTP/1.0\r\n\r\n"},
       }}) {
    int fd = RawConnect();
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())) << what;
    // Ending only the write side tells the server that no more bytes will come, so a short message
    // is recognised as cut off. The read side stays open to see whether a reply or a close
    // follows.
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedUnanswered(fd)) << what;
    close(fd);
    // Looked at after the close was seen, so a message handed over before the drop would already
    // be in the queue.
    EXPECT_FALSE(loop.HasTasks()) << what;
  }
  EXPECT_EQ(calls, 0);

  // Too long to send at all; the listener is still alive afterwards.
  EXPECT_EQ(SingleInstance::SendToRunning(kName, 4, std::string((16u << 20) + 1, 'x')), std::nullopt);
  std::optional<std::intptr_t> answer;
  std::atomic<bool> finished{false};
  std::thread client([&] {
    answer = SingleInstance::SendToRunning(kName, 1, "");
    finished = true;
  });
  loop.RunUntil([&] { return finished.load(); });
  client.join();
  // The handler returns its call count, so an answer of 1 also confirms that none of the malformed
  // messages reached it.
  EXPECT_EQ(answer, 1);
}

TEST_F(SingleInstanceTest, StaleSocketOfCrashedInstanceIsReplaced) {
  EXPECT_EQ(SingleInstance::SendToRunning(kName, 1, ""), std::nullopt) << "nobody there";

  // What a crashed instance leaves: a bound socket file nobody listens on.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, SocketPath().c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Closing the descriptor does not remove the file that bind created, so the path still exists
  // while a connect to it fails.
  close(stale);
  ASSERT_TRUE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(SingleInstance::SendToRunning(kName, 1, ""), std::nullopt) << "stale socket";

  // Acquire has to succeed although the socket path is taken, since binding to an existing path
  // fails unless the old file is removed first.
  auto owner = Own();
  ASSERT_TRUE(owner);
  struct stat st {};
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QueueLoop loop;
  owner->Listen(loop, [](int, const std::string&) -> std::intptr_t { return 5; });
  // Ownership alone would not show that the new socket works, so a message makes the full round
  // trip as well.
  std::optional<std::intptr_t> answer;
  std::atomic<bool> finished{false};
  std::thread client([&] {
    answer = SingleInstance::SendToRunning(kName, 1, "");
    finished = true;
  });
  loop.RunUntil([&] { return finished.load(); });
  client.join();
  EXPECT_EQ(answer, 5);
}

TEST_F(SingleInstanceTest, ReleaseDoesNotHangOnConnectedOrWaitingClients) {
  alarm(60);  // a hang kills the test binary instead of blocking the run
  auto owner = Own();
  ASSERT_TRUE(owner);
  QueueLoop loop;
  bool called = false;
  owner->Listen(loop, [&](int, const std::string&) -> std::intptr_t {
    called = true;
    return 1;
  });

  // One client whose message is waiting for the user-interface thread ...
  std::optional<std::intptr_t> answer = 99;
  // The answer starts at 99 so that an empty result later proves the call returned and stored it.
  // The loop is deliberately not run: the message must still be queued when Release is called.
  std::thread waiting([&] { answer = SingleInstance::SendToRunning(kName, 4, "/a.lxb"); });
  while (!loop.HasTasks()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // ... and one that connected and went silent halfway through a header.
  int silent = RawConnect();
  // Two of the eight header bytes, so the server is left in the middle of a read.
  send(silent, "\x04\x00", 2, MSG_NOSIGNAL);

  // Release runs on the user-interface thread itself, so it must not wait for the queued task:
  // nobody else would run it. It also has to end the read from the silent client.
  owner->Release();
  // The join returns only if Release also freed the blocked sender, which then gets no answer.
  waiting.join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  // The handler's owner may be gone after Release: the queued message is dropped.
  loop.Drain();
  EXPECT_FALSE(called);
  close(silent);
  owner.reset();
  alarm(0);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto owner = Own();
  ASSERT_TRUE(owner);
  QueueLoop loop;
  bool called = false;
  owner->Listen(loop, [&](int, const std::string&) -> std::intptr_t {
    called = true;
    return 1;
  });
  // Open the way on purpose, so only the credential check stands between.
  chmod(sandbox.path().c_str(), 0755);
  chmod(run_.c_str(), 0777);
  chmod(SocketPath().c_str(), 0666);
  std::string path = SocketPath().string();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process no longer has the right to
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(11);
    // A complete, valid message with no body, so its form gives the server no reason to drop it.
    std::string msg = Header(1, 0);
    // The server may drop us before the message is even written.
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != 8) _exit(0);
    _exit(ClosedUnanswered(fd) ? 0 : 13);
  }
  EXPECT_EQ(RunUntilChildExits(loop, child), 0);
  // Runs whatever was queued, so a message accepted by mistake would show up in the flag.
  loop.Drain();
  EXPECT_FALSE(called);
}

TEST_F(SingleInstanceTest, RuntimeFolderAndItsPrivateFallback) {
  EXPECT_EQ(SingleInstance::RuntimeFolder(), run_.string());

  using platform::linux_impl::EnsurePrivateFolder;
  // The folder does not exist yet; the call has to create it, and with mode 0700 whatever the
  // umask.
  auto fresh = sandbox / "fresh";
  EXPECT_EQ(EnsurePrivateFolder(fresh.string()), fresh.string());
  struct stat st {};
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loose = sandbox / "loose";
  std::filesystem::create_directory(loose);
  chmod(loose.c_str(), 0777);
  // A folder of our own that is too open is repaired and accepted. The session's runtime folder is
  // treated differently: the table test below expects it to be skipped and left as it is.
  EXPECT_EQ(EnsurePrivateFolder(loose.string()), loose.string());
  ASSERT_EQ(lstat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "tightened";

  auto link = sandbox / "link";
  std::filesystem::create_directory_symlink(fresh, link);
  auto file = sandbox / "file";
  testsupport::WriteFile(file, "");
  // The link points to a folder that would be accepted under its own name, so it is refused for
  // being a link. The last path shows that only the final component is created, not its parents.
  for (const auto& refused : {link, file, sandbox / "missing-parent/x"}) {
    EXPECT_EQ(EnsurePrivateFolder(refused.string()), "") << refused;
  }
  // Only root can give a folder away with chown, so this part is left out for other users.
  if (geteuid() == 0) {
    auto foreign = sandbox / "foreign";
    std::filesystem::create_directory(foreign);
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(EnsurePrivateFolder(foreign.string()), "") << "folder of another user";
  }

  // Without the variable the fallback is the private folder of this user.
  unsetenv("XDG_RUNTIME_DIR");
  // This path is in the machine's real /tmp and not in the sandbox. The user id in the name keeps
  // the folders of different users apart.
  std::string expected = "/tmp/lexora-" + std::to_string(geteuid());
  EXPECT_EQ(SingleInstance::RuntimeFolder(), expected);
  ASSERT_EQ(lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another local user may create /tmp/lexora-<uid> first, or the session may hand us
// a runtime folder others can enter: neither is used, and the start still finds a
// folder nobody else controls.
TEST_F(SingleInstanceTest, ChoosesOnlyFoldersNoOtherUserControls) {
  namespace fs = std::filesystem;
  using platform::linux_impl::ChooseRuntimeFolder;
  const bool root = geteuid() == 0;
  const std::string entry = "lexora-" + std::to_string(geteuid());
  // The mode is set by chmod because the umask would strip bits from the one given at creation:
  // 0777 would usually end up as 0755.
  auto folder = [](const fs::path& p, mode_t mode, bool foreign) {
    fs::create_directories(p);
    chmod(p.c_str(), mode);
    if (foreign) {
      EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
  };
  // The order of these values is the order of the expected[] paths further down, which are indexed
  // by them; change both together.
  enum Expect { kXdg, kTmp, kHome, kNone };
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path& xdg, const fs::path& tmpEntry)> setUp;
    bool xdgSet;
    bool withHome;
    Expect expect;
  } cases[] = {
      {"xdg ours 0700", false, [&](auto& x, auto&) { folder(x, 0700, false); }, true, true, kXdg},
      {"xdg 0755", false, [&](auto& x, auto&) { folder(x, 0755, false); }, true, true, kTmp},
      {"xdg 0710", false, [&](auto& x, auto&) { folder(x, 0710, false); }, true, true, kTmp},
      {"xdg of another user", true, [&](auto& x, auto&) { folder(x, 0700, true); }, true, true, kTmp},
      {"xdg is a file", false, [&](auto& x, auto&) { testsupport::WriteFile(x, ""); }, true, true, kTmp},
      {"xdg missing", false, [&](auto&, auto&) {}, true, true, kTmp},
      {"xdg unset", false, [&](auto&, auto&) {}, false, true, kTmp},
      {"tmp entry ours but open", false, [&](auto&, auto& t) { folder(t, 0777, false); }, false, true, kTmp},
      {"tmp entry of another user", true, [&](auto&, auto& t) { folder(t, 0700, true); }, false, true, kHome},
      {"tmp entry of another user, open", true, [&](auto&, auto& t) { folder(t, 0777, true); }, false, true, kHome},
      {"tmp entry a symlink", false,
       [&](auto& x, auto& t) {
         // The link's target is private and ours, and the case leaves xdg unset, so falling back
         // to the home folder can only come from refusing the link.
         folder(x, 0700, false);
         fs::create_directory_symlink(x, t);
       },
       false, true, kHome},
      {"tmp entry a file", false, [&](auto&, auto& t) { testsupport::WriteFile(t, ""); }, false, true, kHome},
      {"tmp taken, no home", true, [&](auto&, auto& t) { folder(t, 0700, true); }, false, false, kNone},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need a folder owned by someone else are skipped without root, while the remaining
    // ones still run.
    if (c.needsRoot && !root) continue;
    // A new base for each case keeps the folders and links of one case from influencing the next.
    const fs::path base = sandbox / ("choose" + std::to_string(++n));
    const fs::path xdg = base / "xdg";
    const fs::path tmp = base / "tmp";
    const fs::path cache = base / "home" / ".cache";
    fs::create_directories(tmp);
    c.setUp(xdg, tmp / entry);
    struct stat before {};
    // lstat records the entry itself without following a link. When nothing is there, the
    // comparison at the end is skipped.
    bool xdgExisted = lstat(xdg.c_str(), &before) == 0;

    std::string chosen = ChooseRuntimeFolder(c.xdgSet ? xdg.c_str() : nullptr, tmp.string(),
                                             c.withHome ? cache.string() : std::string());
    // An empty string is the answer when no folder qualifies. In that last case the /tmp entry is
    // foreign, xdg is unset and no cache path is given.
    const std::string expected[] = {xdg.string(), (tmp / entry).string(), (cache / "lexora" / "run").string(), ""};
    EXPECT_EQ(chosen, expected[c.expect]);
    if (!chosen.empty()) {
      struct stat st {};
      ASSERT_EQ(lstat(chosen.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // The session's folder is never changed by us, whatever we think of it.
    struct stat after {};
    if (xdgExisted && lstat(xdg.c_str(), &after) == 0) {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }
}

}  // namespace

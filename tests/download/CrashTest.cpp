// Crash safety: a transfer, and the download list around it, killed with SIGKILL at
// random moments and restarted each time, end with a file byte-identical to the
// served one; a book being replaced by a new download, killed while it is put in
// place, is always whole afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include "download/BookInstall.h"
#include "download/Fixture.h"
#include "download/TestServer.h"
#include "support/Sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t Spawn(const std::string& exe, std::vector<std::string> args) {
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The length the resume records of `target` commit, as a restart reads it: the last
// complete record on a 9-byte boundary, provided the temporary file holds that much.
std::int64_t CommittedLength(const std::string& target) {
  std::error_code ec;
  if (!fs::exists(target + ".temp", ec) || !fs::exists(target + ".resume", ec)) return 0;
  const std::string records = testsupport::ReadFile(target + ".resume");
  for (std::size_t end = records.size() / 9 * 9; end >= 9; end -= 9) {
    if (records[end - 1] != 's') continue;
    std::int64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(records[end - 9 + i]);
    return static_cast<std::int64_t>(fs::file_size(target + ".temp")) >= length ? length : 0;
  }
  return 0;
}

TEST(DownloadCrash, KilledTransferResumesToAnIdenticalFile) {
  const std::string exe = (testsupport::BuildDir() / "tests" / "download" / "download_crash_child").string();
  if (!fs::exists(exe)) GTEST_SKIP() << "helper not built: " << exe;
  testsupport::TempDir dir;
  downloadtest::TestServer server;
  const std::string body = downloadtest::PatternBytes(20u << 20, 11);
  server.Serve("/big.zip", downloadtest::Served{body, 16u << 20});  // 16 MB/s: about 1.3 s in all
  const std::string url = server.Url("/big.zip");
  const std::string target = (dir / "big.zip").string();

  // Each run of the child: where its requests start in the server's log, and what the
  // records had committed when it started.
  std::vector<std::pair<std::size_t, std::int64_t>> lives;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(30, 160);
  int killed = 0;
  for (int round = 0; round < 10; ++round) {
    lives.emplace_back(server.Requests().size(), CommittedLength(target));
    const pid_t pid = Spawn(exe, {url, target});
    ASSERT_GT(pid, 0);
    // Counted from the run's request, as below.
    for (int i = 0; i < 500 && server.Requests().size() == lives.back().first; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killed;
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
      break;  // finished before the kill
    }
  }
  if (!fs::exists(target)) {
    lives.emplace_back(server.Requests().size(), CommittedLength(target));
    const pid_t pid = Spawn(exe, {url, target});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_GE(killed, 5);
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), body.size());
  EXPECT_TRUE(testsupport::ReadFile(target) == body) << "the file differs from the served one";
  EXPECT_FALSE(fs::exists(target + ".temp"));
  EXPECT_FALSE(fs::exists(target + ".resume"));
  // Every run that found a committed record went on from it instead of from zero. A
  // run killed before it asked (a slow start) made no request.
  const auto requests = server.Requests();
  int resumed = 0;
  for (std::size_t i = 0; i < lives.size(); ++i) {
    const auto [first, at] = lives[i];
    const std::size_t next = i + 1 < lives.size() ? lives[i + 1].first : requests.size();
    if (first == next) continue;
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(requests[first].range, at ? "bytes=" + std::to_string(at) + "-" : "");
    if (at) ++resumed;
  }
  EXPECT_GE(resumed, killed / 2);
}

TEST(DownloadCrash, KilledDownloadListResumesFromBookDatToAnIdenticalFile) {
  const std::string exe = (testsupport::BuildDir() / "tests" / "download" / "download_crash_child").string();
  if (!fs::exists(exe)) GTEST_SKIP() << "helper not built: " << exe;
  testsupport::TempDir dir;
  downloadtest::TestServer server;
  const std::string body = downloadtest::PatternBytes(20u << 20, 12);
  server.Serve("/42.zip", downloadtest::Served{body, 8u << 20});  // 8 MB/s: about 2.5 s in all
  const std::string url = server.Url("/42.zip");
  const std::string target = (dir / "books" / "42.zip").string();
  const std::string bookDat = (dir / "book.dat").string();

  struct Life {
    std::size_t firstRequest;  // index into the server's request log
    std::int64_t committedAtStart;
  };
  std::vector<Life> lives;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(30, 160);
  int killed = 0;
  bool finished = false;
  for (int round = 0; round < 10 && !finished; ++round) {
    lives.push_back({server.Requests().size(), CommittedLength(target)});
    // Only the first run is told about the book; every later one finds it in book.dat.
    std::vector<std::string> args{"--list", dir.str()};
    if (round == 0) args.insert(args.end(), {"42", url});
    const pid_t pid = Spawn(exe, args);
    ASSERT_GT(pid, 0);
    if (round == 0) {
      for (int i = 0; i < 500 && testsupport::ReadFile(bookDat).find("42 = ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The delay counts from the run's request, so a busy machine's slow start does
    // not turn every kill into one before the first block.
    for (int i = 0; i < 500 && server.Requests().size() == lives.back().firstRequest; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killed;
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
      finished = true;
    }
  }
  if (!finished) {
    lives.push_back({server.Requests().size(), CommittedLength(target)});
    const pid_t pid = Spawn(exe, {"--list", dir.str()});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_GE(killed, 8);
  ASSERT_TRUE(fs::exists(target));
  EXPECT_TRUE(testsupport::ReadFile(target) == body) << "the file differs from the served one";
  EXPECT_FALSE(fs::exists(target + ".temp"));
  EXPECT_FALSE(fs::exists(target + ".resume"));
  EXPECT_EQ(testsupport::ReadFile(bookDat), "[task]\n");

  // Each life's first request goes on exactly from what the one before had committed.
  const auto requests = server.Requests();
  int resumed = 0;
  for (std::size_t i = 0; i < lives.size(); ++i) {
    const std::size_t first = lives[i].firstRequest;
    const std::size_t next = i + 1 < lives.size() ? lives[i + 1].firstRequest : requests.size();
    if (first == next) continue;  // killed before it asked
    SCOPED_TRACE("life " + std::to_string(i));
    const std::int64_t at = lives[i].committedAtStart;
    EXPECT_EQ(at % 51200, 0);
    EXPECT_EQ(requests[first].range, at ? "bytes=" + std::to_string(at) + "-" : "");
    if (at) ++resumed;
  }
  // A kill may come before the first record on a slow machine; most runs resume.
  EXPECT_GE(resumed, killed / 2);
  std::printf("[ figures  ] %d kills, %d resumes at block boundaries, %zu requests\n", killed, resumed,
              requests.size());
}

TEST(DownloadCrash, KilledReDownloadLeavesTheOwnedBookWhole) {
  const std::string exe = (testsupport::BuildDir() / "tests" / "download" / "download_crash_child").string();
  if (!fs::exists(exe)) GTEST_SKIP() << "helper not built: " << exe;
  testsupport::TempDir dir;
  const std::string bookpath = (dir / "books").string() + "/";
  const std::string bookFile = bookpath + "9/9.lxb";
  // The copy owned at first, and two editions the store alternates between.
  const std::size_t sizes[3] = {5000, 12u << 20, (12u << 20) + 1000};
  std::vector<std::string> editions;
  for (std::size_t size : sizes) editions.push_back(downloadtest::PagedBookBytes(size));
  const std::string archives[2] = {(dir / "a.zip").string(), (dir / "b.zip").string()};
  downloadtest::MakeZip(archives[0], downloadtest::BookArchive("9", "甲", sizes[1]));
  downloadtest::MakeZip(archives[1], downloadtest::BookArchive("9", "乙", sizes[2]));
  for (const auto& e : downloadtest::BookArchive("9", "原", sizes[0])) {
    if (e.name.back() != '/') testsupport::WriteFile(bookpath + e.name, e.data);
  }
  // Which edition is in place (-1: none whole).
  auto current = [&] {
    const std::string bytes = testsupport::ReadFile(bookFile);
    for (std::size_t i = 0; i < editions.size(); ++i) {
      if (bytes == editions[i]) return static_cast<int>(i);
    }
    return -1;
  };
  auto install = [&](int edition) {
    const pid_t pid = Spawn(exe, {"--install", archives[edition - 1], bookpath, "9"});
    EXPECT_GT(pid, 0);
    return pid;
  };

  // How long one whole install takes here (the shorter of two), to kill within it. The
  // first one replaces the small copy owned at first.
  std::int64_t whole = std::numeric_limits<std::int64_t>::max();
  for (int edition : {1, 2}) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = install(edition);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto took = std::chrono::steady_clock::now() - start;
    whole = std::min<std::int64_t>(whole, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    ASSERT_EQ(current(), edition);
  }

  // At least 40 runs and 20 of them killed. On a busy machine more runs finish before
  // their kill, so the runs go on until 20 were killed, within a cap of runs and time.
  constexpr int kRuns = 40, kKills = 20, kMaxRuns = 400;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> delayUs(0, whole);
  int runs = 0, killed = 0, oldKept = 0, newInPlace = 0, openedBeforeCleanUp = 0;
  while (runs < kRuns || (killed < kKills && runs < kMaxRuns && std::chrono::steady_clock::now() < deadline)) {
    SCOPED_TRACE("run " + std::to_string(runs++));
    const int before = current();
    const int next = before == 1 ? 2 : 1;
    const pid_t pid = install(next);
    ASSERT_GT(pid, 0);
    int status = 0;
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killed;
    if (download::OpensAsBook(bookpath + "9/", "9")) ++openedBeforeCleanUp;
    download::CleanInstallLeftovers(bookpath);  // what the next start-up does
    ASSERT_TRUE(download::OpensAsBook(bookpath + "9/", "9"));
    const int after = current();
    ASSERT_TRUE(after == before || after == next) << after;
    (after == before ? oldKept : newInPlace) += 1;
    ASSERT_EQ(std::distance(fs::directory_iterator(bookpath), fs::directory_iterator()), 1) << "leftovers";
  }
  EXPECT_GE(killed, kKills) << runs << " runs";
  std::printf("[ figures  ] %d runs, %d killed, old copy kept %d, new copy in place %d, opened before clean-up %d\n",
              runs, killed, oldKept, newInPlace, openedBeforeCleanUp);
}

}  // namespace

// Crash safety: a transfer killed with SIGKILL at random moments, restarted each
// time, ends with a file byte-identical to the served one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "download/TestServer.h"
#include "support/Sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t Spawn(const std::string& exe, const std::string& url, const std::string& target) {
  std::vector<std::string> args{exe, url, target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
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

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(30, 160);
  int killed = 0;
  for (int round = 0; round < 10; ++round) {
    const pid_t pid = Spawn(exe, url, target);
    ASSERT_GT(pid, 0);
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
    const pid_t pid = Spawn(exe, url, target);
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
  // Every restart after the first one went on from a record instead of from zero.
  int resumed = 0;
  for (const auto& r : server.Requests()) {
    if (!r.range.empty()) ++resumed;
  }
  EXPECT_GE(resumed, killed - 2);
}

}  // namespace

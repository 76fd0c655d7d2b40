// The real program on the display: a copy of build/dist started with "debug" shows
// the main movie with its settings (the movie reports it through the run log).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gui/GuiSupport.h"
#include "support/Sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a program with an environment of its own; -1 on failure.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Ends the program we started: politely, then for good.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool LogHas(const fs::path& logDir, const std::string& needle) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logDir, ec)) {
    if (entry.path().extension() == ".log" && testsupport::ReadFile(entry.path()).find(needle) != std::string::npos)
      return true;
  }
  return false;
}

TEST(Program, ShowsSettings) {
  if (auto reason = guitest::NoDisplayReason(); !reason.empty()) GTEST_SKIP() << reason;
  const fs::path dist = testsupport::BuildDir() / "dist";
  if (!fs::exists(dist / "Lexora")) GTEST_SKIP() << "no program at " << (dist / "Lexora") << " yet";

  // A private copy of the installation, and private user folders: the program writes
  // its settings, log, autostart entry and file association.
  testsupport::TempDir sandbox;
  const fs::path app = sandbox / "app";
  fs::copy(dist, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(app / "log");
  fs::create_directories(app / "log");
  for (const char* dir : {"home", "config", "data", "state", "cache", "run"}) fs::create_directories(sandbox / dir);
  chmod((sandbox / "run").c_str(), 0700);

  std::vector<std::string> env = {
      "DISPLAY=" + std::string(std::getenv("DISPLAY")),
      "HOME=" + (sandbox / "home").string(),
      "XDG_CONFIG_HOME=" + (sandbox / "config").string(),
      "XDG_DATA_HOME=" + (sandbox / "data").string(),
      "XDG_STATE_HOME=" + (sandbox / "state").string(),
      "XDG_CACHE_HOME=" + (sandbox / "cache").string(),
      "XDG_RUNTIME_DIR=" + (sandbox / "run").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
  };
  if (const char* xauth = std::getenv("XAUTHORITY")) env.push_back("XAUTHORITY=" + std::string(xauth));

  pid_t pid = Spawn((app / "Lexora").string(), {"Lexora", "debug"}, env);
  ASSERT_GT(pid, 0);
  struct Guard {
    pid_t pid;
    ~Guard() { Stop(pid); }
  } guard{pid};

  bool shown = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if ((shown = LogHas(app / "log", "main: settings shown"))) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      guard.pid = 0;
      FAIL() << "the program ended early, status " << status;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown) << "no \"main: settings shown\" in " << (app / "log");

  // The screen, for a person to look at; retried until the movie's title bar (default
  // accent colour) has reached the screen.
  const fs::path png = guitest::ArtifactsDir() / "gui-program.png";
  long accent = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       accent < 975L * 30 && std::chrono::steady_clock::now() < deadline;) {
    pid_t shot = Spawn("import", {"import", "-window", "root", png.string()}, env);
    ASSERT_GT(shot, 0) << "ImageMagick's import is missing";
    int status = 0;
    waitpid(shot, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "import failed";
    if (GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr)) {
      accent = guitest::CountPixelsNear(picture, 0x2f6fde, 8);
      g_object_unref(picture);
    }
    if (accent < 975L * 30) std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(accent, 975L * 30) << "the main movie is not on the screen; see " << png;
}

}  // namespace

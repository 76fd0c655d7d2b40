/*
 * Checks the system helpers against the real system: paths, environment variables, files,
 * character sets and started programs. Tests that touch files work in the sandbox, and ScopedEnv
 * undoes changes to the environment. A started program runs on its own, so its effects are awaited
 * by polling with WaitFor, and /proc is read to see that no finished child is left behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/System.h"
#include "support/Sandbox.h"

namespace {

using testsupport::SandboxTest;

// Sets or clears an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // A null value clears the variable. The old value is copied before the change, but the name is
  // kept as a pointer, so it must outlive the object; the callers pass string literals. Nested
  // objects for one variable undo their changes in reverse order.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // The steady clock keeps the limit right when the system time is changed.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Children of this process that have exited but were never waited for.
int ZombieChildren() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no such file, and a process may end between the listing
    // and the open; both are skipped.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one. For "12 (a) b) Z 7" that leaves " Z 7": state Z, parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
      ++count;
  }
  return count;
}

TEST(System, ExecutableLocation) {
  std::string dir = platform::ExecutableDirectory();
  std::string path = platform::ExecutablePath();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(path.rfind(dir, 0), 0u) << path;
  // No further slash after the prefix means the directory is the direct parent of the program, not
  // some folder higher up.
  EXPECT_EQ(path.find('/', dir.size()), std::string::npos) << path;
  EXPECT_TRUE(platform::FileExists(path));
}

TEST(System, XdgFoldersHonourVariablesAndFallBackToHome) {
  // Fixes HOME for the whole test, so the fallback paths do not depend on who runs it.
  ScopedEnv home("HOME", "/home/reader");
  struct Case {
    const char* variable;
    std::string (*get)();
    const char* fallback;
  };
  for (const auto& [variable, get, fallback] : std::array<Case, 3>{{
           {"XDG_DATA_HOME", platform::XdgDataHome, "/home/reader/.local/share"},
           {"XDG_CONFIG_HOME", platform::XdgConfigHome, "/home/reader/.config"},
           {"XDG_STATE_HOME", platform::XdgStateHome, "/home/reader/.local/state"},
       }}) {
    SCOPED_TRACE(variable);
    {
      ScopedEnv set(variable, "/srv/xdg/");
      // The trailing slash is dropped, so callers can append "/name" without doubling it.
      EXPECT_EQ(get(), "/srv/xdg");
    }
    {
      ScopedEnv unset(variable, nullptr);
      EXPECT_EQ(get(), fallback);
    }
    {
      // Relative values are invalid for these variables and ignored.
      ScopedEnv relative(variable, "relative/dir");
      EXPECT_EQ(get(), fallback);
    }
    {
      ScopedEnv empty(variable, "");
      EXPECT_EQ(get(), fallback);
    }
  }
}

TEST_F(SandboxTest, FilesAndFolders) {
  std::string deep = (sandbox / "a/b/c").string();
  EXPECT_TRUE(platform::MakeDirectories(deep));
  EXPECT_TRUE(platform::MakeDirectories(deep));  // already there
  EXPECT_TRUE(platform::FileExists(deep));
  EXPECT_FALSE(platform::MakeDirectories(""));

  auto file = sandbox / "a/file.txt";
  testsupport::WriteFile(file, "x");
  EXPECT_FALSE(platform::MakeDirectories((file / "sub").string()));  // a file in the way
  EXPECT_FALSE(platform::FileExists((sandbox / "missing").string()));

  ASSERT_EQ(truncate(file.c_str(), 1), 0);
  // The first entry is the access time, the second the modification time. They differ so that
  // returning the wrong one would be noticed.
  timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(platform::FileModificationTime(file.string()), 1234567890LL);
  EXPECT_EQ(platform::FileModificationTime((sandbox / "missing").string()), std::nullopt);

  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  auto before = std::filesystem::current_path();
  EXPECT_TRUE(platform::ChangeDirectory(deep));
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(deep));
  EXPECT_FALSE(platform::ChangeDirectory((sandbox / "missing").string()));
  std::filesystem::current_path(before);
}

TEST(System, ConvertCharset) {
  const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87 lxb";  // 中文 lxb
  const std::string gbk = "\xd6\xd0\xce\xc4 lxb";
  EXPECT_EQ(platform::ConvertCharset(utf8, "UTF-8", "GBK"), gbk);
  EXPECT_EQ(platform::ConvertCharset(gbk, "GBK", "UTF-8"), utf8);
  EXPECT_EQ(platform::ConvertCharset("", "GBK", "UTF-8"), std::string());

  struct Failure {
    const char* what;
    std::string bytes;
    const char* from;
    const char* to;
  };
  // A failed conversion gives no result at all, never the part converted so far: "ok" before the
  // bad bytes and the complete first character of the cut-off GBK text are not returned.
  for (const auto& [what, bytes, from, to] : std::array<Failure, 4>{{
           {"invalid utf-8", "ok\xff\xfe", "UTF-8", "GBK"},
           {"cut-off gbk sequence", "\xd6\xd0\xce", "GBK", "UTF-8"},
           {"not representable in the target", "\xe2\x82\xac", "UTF-8", "ISO-8859-1"},
           {"unknown set", "abc", "NO-SUCH-SET", "UTF-8"},
       }}) {
    EXPECT_EQ(platform::ConvertCharset(bytes, from, to), std::nullopt) << what;
  }
}

TEST(System, ConvertCharsetGrowsOutputForLongText) {
  // GBK to UTF-8 grows by half, UTF-8 to UTF-16 of ASCII doubles: both exceed any
  // first guess that is not generous, and the text is long enough to take many rounds.
  std::string gbk, utf8;
  // The GBK text is 100000 bytes and its UTF-8 form 150000.
  for (int i = 0; i < 50000; ++i) {
    gbk += "\xd6\xd0";
    utf8 += "\xe4\xb8\xad";
  }
  EXPECT_EQ(platform::ConvertCharset(gbk, "GBK", "UTF-8"), utf8);
  std::string ascii(100000, 'a');
  // UTF-32LE takes four bytes for each letter, so 100000 become 400000. The exact size also shows
  // that no byte order mark is added.
  auto wide = platform::ConvertCharset(ascii, "UTF-8", "UTF-32LE");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), ascii.size() * 4);
}

TEST_F(SandboxTest, StartProcessPassesArgumentsVerbatimAndLeavesNoZombie) {
  auto out = sandbox / "out.txt";
  // A shell only as the started program: our side must not interpret the argument.
  const std::string tricky = "a b; $(echo no) 'q' \"d\" *";
  // "sh" fills $0, so the tricky text is $1 and the output path $2. Writing to a temporary name
  // and renaming it means that the file, once it exists, is complete; the wait below relies on
  // that.
  ASSERT_EQ(platform::StartProcess(
                "/bin/sh", {"-c", "printf %s \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"", "sh", tricky, out.string()}),
            0);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(testsupport::ReadFile(out), tricky);
  // The child may still be exiting after its file has appeared, so the check is repeated until it
  // has been reaped.
  EXPECT_TRUE(WaitFor([] { return ZombieChildren() == 0; }));
}

TEST_F(SandboxTest, StartProcessFailsForMissingOrNonExecutableProgram) {
  auto plain = sandbox / "not-a-program";
  testsupport::WriteFile(plain, "#!/bin/sh\n");
  chmod(plain.c_str(), 0644);
  // The second file has a valid first line and lacks only the execute permission. The failure must
  // reach the caller as -1, although a missing program is normally noticed only when the new
  // process tries to run it.
  for (const std::string& path : {(sandbox / "missing").string(), plain.string(), std::string()}) {
    EXPECT_EQ(platform::StartProcess(path, {"x"}), -1) << path;
  }
}

}  // namespace

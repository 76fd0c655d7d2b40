// Operating-system services on Linux: /proc for the executable, posix_spawn for
// programs, the XDG base folders and iconv for character sets.
#include "platform/System.h"

#include <fcntl.h>
#include <iconv.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "platform/Thread.h"

extern char** environ;

namespace platform {

namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // A service started without HOME still has a password entry.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The XDG rules: the variable wins when it holds an absolute path; a relative one
// is invalid and ignored.
std::string XdgFolder(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return StripTrailingSlashes(value);
  std::string home = StripTrailingSlashes(HomeFolder());
  if (home == "/") home.clear();
  return home + "/" + fallbackUnderHome;
}

// Waits for one started child so that it never lingers as a zombie. The thread is
// detached: the caller never waits for the programs it starts.
void ReapLater(pid_t pid) {
  StartThread("lx-reap-child", [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = posix_spawnattr_init(&attr_) == 0 && posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    // The child starts with no blocked signals and default dispositions, whatever
    // the calling thread had set up.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors other code opened without close-on-exec (the instance lock in
    // particular) must not outlive us in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool ok() const { return ok_; }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string ExecutablePath() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      // After an update replaced the file we run from, the kernel reports the old
      // one as "<path> (deleted)"; the path itself holds the new program.
      static constexpr std::string_view kDeleted = " (deleted)";
      if (buffer.ends_with(kDeleted) && access(buffer.c_str(), F_OK) != 0)
        buffer.resize(buffer.size() - kDeleted.size());
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ExecutableDirectory() {
  std::string path = ExecutablePath();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

namespace {

// The started program's id, or -1. glibc reports a failed exec (missing program, no
// permission) as the result of posix_spawn itself, so -1 covers those too.
pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args) {
  if (path.empty()) return -1;
  SpawnAttributes spawn;
  if (!spawn.ok()) return -1;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), spawn.actions(), spawn.attr(), argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

int StartProcess(const std::string& path, const std::vector<std::string>& args) {
  const pid_t pid = SpawnProgram(path, args);
  if (pid < 0) return -1;
  ReapLater(pid);
  return 0;
}

int RunProcess(const std::string& path, const std::vector<std::string>& args, std::atomic<int>* running) {
  const pid_t pid = SpawnProgram(path, args);
  if (pid < 0) return -1;
  if (running) running->store(pid);
  int status = 0;
  int rc = 0;
  while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (running) running->store(0);
  if (rc < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TerminateProcess(int pid) {
  if (pid > 0) kill(pid, SIGTERM);
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool ChangeDirectory(const std::string& path) { return !path.empty() && chdir(path.c_str()) == 0; }

std::optional<long long> FileModificationTime(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_mtime);
}

std::string XdgDataHome() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string XdgConfigHome() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string XdgStateHome() { return XdgFolder("XDG_STATE_HOME", ".local/state"); }

std::string XdgUserDir(std::string_view name, std::string_view fallback) {
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv && *homeEnv == '/' ? homeEnv : "/";
  std::ifstream dirs(XdgConfigHome() + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  while (std::getline(dirs, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // "$HOME/" alone means the user turned the folder off: the home folder then.
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    if (!value.empty() && value.front() == '/' && FileExists(value)) return value;
  }
  std::string folder = (home == "/" ? "" : home) + "/" + std::string(fallback);
  if (FileExists(folder)) return folder;
  return home;
}

std::string XdgPicturesDir() { return XdgUserDir("PICTURES", "Pictures"); }
std::string XdgDocumentsDir() { return XdgUserDir("DOCUMENTS", "Documents"); }

void ReturnLargeBlocksWhenFreed() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

std::optional<std::string> ConvertCharset(const std::string& bytes, const char* from, const char* to) {
  if (!from || !to) return std::nullopt;
  IconvHandle cd(to, from);
  if (!cd.valid()) return std::nullopt;

  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::size_t used = 0;
  // One pass over the input, then one flush (nullptr input) for sets with shift
  // states; both grow the output when it runs full.
  bool flushing = false;
  for (;;) {
    char* outPtr = out.data() + used;
    std::size_t outLeft = out.size() - used;
    std::size_t rc = flushing ? iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft)
                              : iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno != E2BIG) return std::nullopt;  // EILSEQ or EINVAL (cut-off sequence)
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp";
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fflush(file) == 0 && ok;
  ok = ::fsync(fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace platform

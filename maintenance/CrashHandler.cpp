#include "maintenance/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/System.h"

namespace maintenance {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kPathMax = 4096;
constexpr size_t kTailBytes = 8192;

// Everything the handler reads is in fixed buffers, written before a crash.
char gFolder[kPathMax];
char gVersion[128];
char gUser[256];
std::atomic<long> gEnteredBy{0};
bool gInstalled = false;
std::mutex gSetupMutex;

// The run log's last lines: a ring of bytes. Writers take the mutex; the handler reads
// without it (a line being written may come out torn, which is acceptable there).
std::mutex gTailMutex;
char gTail[kTailBytes];
std::atomic<size_t> gTailEnd{0};  // bytes written in all, ring position = end % size

void CopyText(char* to, size_t size, std::string_view from) {
  size_t n = std::min(size - 1, from.size());
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// ---- async-signal-safe writing ----

void Put(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}
void Put(int fd, const char* text) { Put(fd, text, std::strlen(text)); }

// Writes `value` in decimal or hexadecimal (with "0x") into `out`; returns its length.
size_t FormatNumber(char* out, unsigned long value, unsigned base) {
  char digits[32];
  size_t n = 0;
  do {
    unsigned d = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
  } while (value && n < sizeof digits);
  size_t at = 0;
  if (base == 16) {
    out[at++] = '0';
    out[at++] = 'x';
  }
  while (n) out[at++] = digits[--n];
  out[at] = '\0';
  return at;
}
void PutNumber(int fd, unsigned long value, unsigned base = 10) {
  char text[40];
  Put(fd, text, FormatNumber(text, value, base));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

// "<folder>/error<n>.dmp" into `out`.
void DumpName(char* out, const char* folder, unsigned n) {
  size_t at = 0;
  auto add = [&](const char* s) {
    while (*s && at + 1 < kPathMax) out[at++] = *s++;
  };
  add(folder);
  add("/");
  add(kDumpPrefix);
  char number[24];
  FormatNumber(number, n, 10);
  add(number);
  add(".dmp");
  out[at] = '\0';
}

void CopyFileTo(int fd, const char* path) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buffer[4096];
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0) Put(fd, buffer, static_cast<size_t>(n));
  close(in);
}

void WriteRegisters(int fd, void* context) {
#if defined(__x86_64__)
  auto* uc = static_cast<ucontext_t*>(context);
  if (!uc) return;
  const greg_t* r = uc->uc_mcontext.gregs;
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
               {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}};
  Put(fd, "registers:");
  for (const auto& reg : kRegs) {
    Put(fd, " ");
    Put(fd, reg.name);
    Put(fd, "=");
    PutNumber(fd, static_cast<unsigned long>(r[reg.index]), 16);
  }
  Put(fd, "\n");
#else
  (void)fd;
  (void)context;
#endif
}

void WriteTail(int fd) {
  const size_t end = gTailEnd.load();
  const size_t start = end > kTailBytes ? end - kTailBytes : 0;
  for (size_t at = start; at < end;) {
    const size_t pos = at % kTailBytes;
    const size_t n = std::min(end - at, kTailBytes - pos);
    Put(fd, gTail + pos, n);
    at += n;
  }
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  const long self = static_cast<long>(syscall(SYS_gettid));
  long expected = 0;
  if (!gEnteredBy.compare_exchange_strong(expected, self)) {
    // The handler itself faulted: die at once. Another thread crashed: the first
    // dump is being written and the process ends after it.
    if (expected == self) {
      signal(sig, SIG_DFL);
      raise(sig);
      return;
    }
    for (;;) pause();
  }

  char path[kPathMax];
  int fd = -1;
  for (unsigned n = 0; n < 100000; ++n) {
    DumpName(path, gFolder, n);
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const int error = errno;
    Put(2, "Failed to create dump file '");
    Put(2, path);
    Put(2, "' (error ");
    PutNumber(2, static_cast<unsigned long>(error));
    Put(2, ")\n");
  } else {
    Put(fd, "Lexora crash dump\nversion: ");
    Put(fd, gVersion);
    Put(fd, "\nsignal: ");
    PutNumber(fd, static_cast<unsigned long>(sig));
    Put(fd, " (");
    Put(fd, SignalName(sig));
    Put(fd, ")\nfault address: ");
    PutNumber(fd, reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 16);
    Put(fd, "\nthread: ");
    char comm[64] = "";
    int c = open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
    if (c >= 0) {
      ssize_t n = read(c, comm, sizeof comm - 1);
      close(c);
      if (n > 0) comm[n] = '\0';
    }
    if (!*comm) std::memcpy(comm, "?\n", 3);
    Put(fd, comm);
    if (*gUser) {
      Put(fd, "user: ");
      Put(fd, gUser);
      Put(fd, "\n");
    }
    WriteRegisters(fd, context);
    Put(fd, "backtrace:\n");
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    Put(fd, "run log:\n");
    WriteTail(fd);
    Put(fd, "memory map:\n");
    CopyFileTo(fd, "/proc/self/maps");
    const bool saved = fsync(fd) == 0 || errno == EINVAL;
    close(fd);
    if (saved) {
      char pending[kPathMax];
      size_t n = std::strlen(gFolder);
      if (n + 9 < kPathMax) {
        std::memcpy(pending, gFolder, n);
        std::memcpy(pending + n, "/pending", 9);
        int p = open(pending, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (p >= 0) {
          const char* name = std::strrchr(path, '/') + 1;
          Put(p, name);
          Put(p, "\n");
          close(p);
        }
      }
      Put(2, "Saved dump file to '");
    } else {
      Put(2, "Failed to save dump file to '");
    }
    Put(2, path);
    Put(2, "'\n");
  }
  // The system's own handling (a core file, the exit status) as without us.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

std::string DefaultErrorFolder() { return platform::XdgStateHome() + "/Lexora/errors"; }

bool InstallCrashHandler(const std::string& errorFolder, const std::string& versionText) {
  std::lock_guard lock(gSetupMutex);
  std::string folder = errorFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder.size() >= kPathMax - 32 || !platform::MakeDirectories(folder)) return false;
  CopyText(gFolder, sizeof gFolder, folder);
  CopyText(gVersion, sizeof gVersion, versionText);
  if (gInstalled) return true;

  // backtrace loads its unwinder on first use, which must not happen in the handler.
  void* warm[2];
  (void)backtrace(warm, 2);

  static char* altStack = nullptr;
  const size_t stackSize = 256 * 1024;
  altStack = new char[stackSize];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = stackSize;
  sigaltstack(&ss, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
  gInstalled = true;
  return true;
}

std::string NextDumpPath(const std::string& errorFolder) {
  for (unsigned n = 0;; ++n) {
    std::string path = errorFolder + "/" + kDumpPrefix + std::to_string(n) + ".dmp";
    if (!platform::FileExists(path)) return path;
  }
}

void SetCrashUser(std::string_view name) {
  // Kept to one line of plain text.
  std::string clean;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20) clean += c;
  std::lock_guard lock(gSetupMutex);
  CopyText(gUser, sizeof gUser, clean);
}

void NoteRunLogLine(std::string_view line) {
  std::lock_guard lock(gTailMutex);
  if (line.size() > kTailBytes) line = line.substr(line.size() - kTailBytes);
  size_t end = gTailEnd.load();
  for (char c : line) gTail[end++ % kTailBytes] = c;
  gTailEnd = end;
}

}  // namespace maintenance

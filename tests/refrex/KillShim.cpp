// Preloaded into the updater by tests: every call that gives a file a new name
// (rename, link) is noted as a line in $LEXORA_SHIM_LOG; the one numbered
// $LEXORA_SHIM_KILL_AT (from 1) kills the process with SIGKILL before it happens.
// With $LEXORA_SHIM_NO_LINKS set, hard links fail as on a file system without them.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int calls = 0;

// Notes the call; false when links are to fail.
bool Step(const char* what, const char* from, const char* to) {
  ++calls;
  if (const char* log = getenv("LEXORA_SHIM_LOG")) {
    char line[8192];
    int n = snprintf(line, sizeof line, "%d %s %s %s\n", calls, what, from, to);
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (n > 0) (void)!write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line);
      close(fd);
    }
  }
  if (const char* at = getenv("LEXORA_SHIM_KILL_AT"))
    if (atoi(at) == calls) raise(SIGKILL);
  return strcmp(what, "link") != 0 || !getenv("LEXORA_SHIM_NO_LINKS");
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  Step("rename", from, to);
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  Step("rename", from, to);
  return Next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  Step("rename", from, to);
  return Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  if (!Step("link", from, to)) {
    errno = EXDEV;
    return -1;
  }
  return Next<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (!Step("link", from, to)) {
    errno = EXDEV;
    return -1;
  }
  return Next<int (*)(int, const char*, int, const char*, int)>("linkat")(fromDir, from, toDir, to, flags);
}

}  // extern "C"

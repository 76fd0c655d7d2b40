// A process that crashes on purpose with the crash handler installed, for the crash
// tests only: crash-child FOLDER (segv | two-threads)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "maintenance/CrashHandler.h"

// A page that may not be touched: a store there faults (a null pointer would be
// caught by the undefined-behaviour checks of a sanitizer build first).
int* volatile gForbidden = nullptr;

extern "C" __attribute__((noinline)) void DeliberateCrashForTest() { *gForbidden = 1; }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (!maintenance::InstallCrashHandler(argv[1], "2.02.test")) return 3;
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 4;
  gForbidden = static_cast<int*>(page);
  maintenance::NoteRunLogLine("2026-01-01 00:00:00: last line before the crash\n");
  maintenance::SetCrashUser("reader01");
  if (std::strcmp(argv[2], "two-threads") == 0) {
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 2);
    std::thread other([&] {
      pthread_barrier_wait(&barrier);
      DeliberateCrashForTest();
    });
    pthread_barrier_wait(&barrier);
    DeliberateCrashForTest();
    other.join();
  }
  DeliberateCrashForTest();
  return 0;
}

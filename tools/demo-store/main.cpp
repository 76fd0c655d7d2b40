// demo-store: the local stand-in for the online store (see StoreServer.h).
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/demo-store/StoreServer.h"

namespace {

// Runs the demo store as a foreground process. Command-line options are collected into one
// StoreOptions, which is complete before the server is built from it. The main thread then starts
// the server, reports skipped catalogue lines and sleeps until SIGINT or SIGTERM arrives, after
// which it stops the server. Exit status is 0 after a normal stop or the help text, 1 when
// starting fails and 2 for a bad option.
const char kUsage[] =
    "Usage: demo-store [options]\n"
    "Serves the demo store on 127.0.0.1 until interrupted.\n"
    "\n"
    "  --port N                 port to listen on (default 8180; 0 picks a free one)\n"
    "  --data DIR               data folder with catalogue.txt, pages/, static/, books/\n"
    "                           (default: store/ beside the program's folder)\n"
    "  --rate BYTES_PER_SECOND  limit each book archive transfer to this rate (default: none)\n"
    "  --log FILE               append one line per request: method, target, Range header, status\n"
    "  --account NAME:PASSWORD  the demo account (default demo:demo123)\n"
    "  --help                   show this text\n";

// Accepts a whole decimal number from 0 to max and leaves `out` untouched on failure. strtoll
// reports overflow only through errno, hence the reset; "80x" fails because `end` stops at the x.
bool ParseNumber(const char* text, long long max, long long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > max) return false;
  out = value;
  return true;
}

// "/opt/demo/bin/demo-store" gives "/opt/demo/bin/../store". A bare program name has no slash, so
// the result is then relative to the current directory.
std::string DefaultDataDir(const char* argv0) {
  std::string exe = argv0;
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../store";
}

}  // namespace

int main(int argc, char** argv) {
  demostore::StoreOptions options;
  options.dataDir = DefaultDataDir(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    long long number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--port" && ParseNumber(value, 65535, number)) {
      options.port = static_cast<int>(number);
    } else if (arg == "--rate" && ParseNumber(value, 1LL << 40, number)) {
      options.rate = number;
    } else if (arg == "--data" && value) {
      options.dataDir = value;
    } else if (arg == "--log" && value) {
      options.logPath = value;
    } else if (arg == "--account" && value && std::strchr(value, ':') && value[0] != ':') {
      std::string account = value;
      // Splits at the first colon, so "ann:a:b" gives the password "a:b"; "ann:" gives an empty
      // one.
      size_t colon = account.find(':');
      options.account = account.substr(0, colon);
      options.password = account.substr(colon + 1);
    } else {
      // A missing or out-of-range value also ends up here, since each branch tests its value along
      // with the name.
      std::fprintf(stderr, "demo-store: bad option %s\n%s", argv[i], kUsage);
      return 2;
    }
    // Steps over the value just used.
    ++i;
  }

  // The workers inherit this mask, so only the wait below sees the signals; a
  // client that hangs up mid-transfer must not end the server either.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  demostore::StoreServer server(options);
  std::string error;
  if (server.Start(error) != 0) {
    std::fprintf(stderr, "demo-store: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& problem : server.CatalogueProblems()) {
    std::fprintf(stderr, "demo-store: catalogue.txt %s (skipped)\n", problem.c_str());
  }
  std::printf("demo-store: serving http://127.0.0.1:%d/ from %s\n", server.Port(), options.dataDir.c_str());
  // Redirected output is buffered, and the wait below would hold this line back.
  std::fflush(stdout);

  int received = 0;
  // A signal that came during startup is still pending and ends this wait at once.
  sigwait(&stopSignals, &received);
  server.Stop();
  return 0;
}

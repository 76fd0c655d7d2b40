// One sync of an installation, for the tests that kill a sync midway:
//   sync_child LIBRARY STATE URL USER PASSWORD [STEP N]
// With STEP ("written" or "applied") and N, the process kills itself with SIGKILL the
// Nth time the sync reaches that step, as a power cut or kill -9 would.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sync/SyncEngine.h"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  readingsync::SyncJob job;
  job.libraryFile = argv[1];
  job.stateFile = argv[2];
  job.dav.url = argv[3];
  job.dav.user = argv[4];
  job.dav.password = argv[5];
  const std::string step = argc > 7 ? argv[6] : "";
  const int at = argc > 7 ? std::atoi(argv[7]) : 0;
  int seen = 0;
  job.onStep = [&](const char* s, const std::string&) {
    if (step == s && ++seen == at) raise(SIGKILL);
  };
  const readingsync::SyncOutcome out = readingsync::RunSync(job);
  std::printf("ok=%d written=%d applied=%d error=%s\n", out.ok ? 1 : 0, out.written, out.applied, out.error.c_str());
  return out.ok ? 0 : 1;
}

// lexora-render: the document viewer's helper. It parses and draws one document at a
// time for the viewer, which talks to it over the socket on descriptor 3, so a
// document that breaks the parser ends this process and not the program.
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "docviewer/Protocol.h"
#include "docviewer/Service.h"

int main() {
  constexpr int kSocket = 3;
  // Never outlive the viewer, also when it is killed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A page's picture is megabytes: mapped on its own and given back once sent, instead
  // of staying in the heap after the allocator has raised its threshold.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const char* marker = std::getenv("LEXORA_RENDER_TEST_CRASH");
  docviewer::Service service(marker ? marker : "");
  std::string fields, answer;
  for (;;) {
    std::uint32_t op = 0, status = 0;
    int fd = -1;
    if (!docviewer::wire::Receive(kSocket, &op, &fields, &fd, -1)) return 0;
    service.Handle(op, fields, fd, &status, &answer);
    if (!docviewer::wire::Send(kSocket, status, answer)) return 0;
    std::string().swap(answer);
  }
}

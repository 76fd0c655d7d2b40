// Runs one resumable transfer of argv[1] into argv[2] to its end and commits it, as
// the download worker does. Exit status 0 when the file is in place.
#include <cstdint>
#include <cstdio>

#include "download/Transfer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL TARGET\n", argv[0]);
    return 2;
  }
  download::InitTransfers();
  download::TransferState state;
  if (download::OpenTransfer(state, argv[1], argv[2]) != 0) return 3;
  std::int64_t start = 0;
  const int rc = download::RunTransfer(state, argv[1], nullptr, nullptr, &start);
  if (rc != 0) return 4;
  download::CommitTransfer(state);
  return 0;
}

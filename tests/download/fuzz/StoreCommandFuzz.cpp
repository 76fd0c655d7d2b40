// Store commands as a store page sends them. The command is a C text, so it ends at
// the first NUL; what follows becomes conf/activex.cfg, which an addbook without a
// url reads for the download address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/DownloadManager.h"
#include "download/fuzz/FuzzHost.h"
#include "support/FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("storecmd-fuzz");
  static downloadfuzz::FuzzHost host(scratch.Dir());
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const size_t nul = data.find('\0');
  const auto cfg = scratch / "conf/activex.cfg";
  if (nul == std::string_view::npos) {
    std::error_code ec;
    std::filesystem::remove(cfg, ec);
  } else {
    testsupport::FuzzScratch::Write(cfg, data.substr(nul + 1));
  }
  download::DownloadManager manager(host.services, host, nullptr, host);
  (void)manager.HandleStoreCommand(data);
  // A second command sees the first one's task in the list (addbook, then checkbook).
  (void)manager.HandleStoreCommand(data);
  return 0;
}

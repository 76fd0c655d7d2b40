// book.dat as the download list reads it at start-up, then lists and writes it again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/DownloadList.h"
#include "download/fuzz/FuzzHost.h"
#include "support/FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("bookdat-fuzz");
  static downloadfuzz::FuzzHost host(scratch.Dir());
  testsupport::FuzzScratch::Write(scratch / "book.dat", std::string_view(reinterpret_cast<const char*>(bytes), size));
  download::DownloadList list(host.services, host, host);
  list.LoadDownloads();
  (void)list.BuildDownloadPayload();
  (void)list.SaveDownloads();
  download::DownloadList again(host.services, host, host);
  again.LoadDownloads();
  return 0;
}

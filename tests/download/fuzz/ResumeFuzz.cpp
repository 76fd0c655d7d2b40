// The resume records of an interrupted transfer. The input is the length of the body
// file received so far (two bytes, little-endian) and then the record log. Opening
// must leave the body file exactly as long as the length it resumes at, never longer
// than what was there, and the log on record boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "download/Transfer.h"
#include "support/FuzzScratch.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("resume-fuzz");
  if (size < 2) return 0;
  const size_t bodyLength = bytes[0] | (size_t{bytes[1]} << 8);
  const std::string target = (scratch / "1.zip").string();
  testsupport::FuzzScratch::Write(target + ".temp", std::string(bodyLength, 'b'));
  testsupport::FuzzScratch::Write(target + ".resume",
                                  std::string_view(reinterpret_cast<const char*>(bytes) + 2, size - 2));

  download::TransferState state;
  if (download::OpenTransfer(state, "http://127.0.0.1:9/1.zip", target) != 0) abort();
  if (state.committedLength < 0 || state.startLength != state.committedLength) abort();
  const auto committed = static_cast<std::uintmax_t>(state.committedLength);
  download::ReleaseTransfer(state);  // closes the streams, so the sizes below are final
  if (committed > bodyLength || fs::file_size(target + ".temp") != committed) abort();
  if (fs::file_size(target + ".resume") % download::kResumeRecordSize != 0) abort();
  return 0;
}

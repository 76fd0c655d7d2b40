// A downloaded archive unpacked into a book folder. Whatever it holds, nothing may
// appear outside that folder: the folder sits three levels down, and the levels above
// it must hold nothing but the archive and the path to the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "download/StoreHandOff.h"
#include "support/FuzzScratch.h"

namespace fs = std::filesystem;

namespace {

void OnlyHolds(const fs::path& dir, std::string_view a, std::string_view b = {}) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != a && name != b) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("unpack-fuzz");
  scratch.Clear();
  const auto archive = scratch / "1.zip";
  testsupport::FuzzScratch::Write(archive, std::string_view(reinterpret_cast<const char*>(bytes), size));
  (void)download::UnpackBook(archive.string(), (scratch / "a/b/books").string() + "/");
  OnlyHolds(scratch / "", "1.zip", "a");
  OnlyHolds(scratch / "a", "b");
  OnlyHolds(scratch / "a/b", "books");
  return 0;
}

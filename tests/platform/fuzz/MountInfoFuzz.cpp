// /proc/self/mountinfo as the drive list reads it: the input is parsed as the mount
// table, and also used as the table of a fake system with one removable stick, so the
// matching of devices and mounts runs on it too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Drives.h"
#include "support/FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("mountinfo-fuzz");
  static bool made = false;
  if (!made) {
    testsupport::FuzzScratch::Write(scratch / "sys/block/sdb/removable", "1\n");
    testsupport::FuzzScratch::Write(scratch / "sys/block/sdb/dev", "8:16\n");
    testsupport::FuzzScratch::Write(scratch / "sys/block/sdb/device/vendor", "V\n");
    testsupport::FuzzScratch::Write(scratch / "sys/block/sdb/sdb1/dev", "8:17\n");
    testsupport::FuzzScratch::Write(scratch / "sys/block/sdb/sdb1/partition", "1\n");
    made = true;
  }
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  for (const auto& entry : platform::ParseMountInfo(data)) {
    if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') __builtin_trap();
  }
  (void)platform::DecodeMountEscapes(data);
  testsupport::FuzzScratch::Write(scratch / "mountinfo", data);
  (void)platform::ListRemovableVolumes({(scratch / "sys").string(), (scratch / "mountinfo").string()});
  return 0;
}

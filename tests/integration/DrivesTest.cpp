// The removable-drive page of the installed program: a fake system named in
// conf/drives.cfg, a stick plugged in and pulled out while the program runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::WriteFile;

TEST(DrivesAutomation, StickComesAndGoesOnTheDevicesPage) {
  testsupport::DistCopy dist;
  const std::string fake = dist.dir() + "fake/";
  // The kernel-style tree describes one disk, sdb, flagged removable. Its dev number 8:16 is the
  // link to the mount table below, whose third field must carry the same pair.
  WriteFile(fake + "sys/block/sdb/removable", "1\n");
  WriteFile(fake + "sys/block/sdb/dev", "8:16\n");
  WriteFile(fake + "sys/block/sdb/device/vendor", "Kingston\n");
  WriteFile(fake + "sys/block/sdb/device/model", "DataTraveler\n");
  const std::string stick = fake + "media/U 盘";
  WriteFile(stick + "/书/a.pdf", "%PDF-1.4\n");
  // Mount tables write a space in a path as octal \040, so the mount point has to decode to the
  // directory held in stick, "U 盘".
  WriteFile(fake + "mountinfo", "40 22 8:16 / " + fake + "media/U\\040盘 rw - vfat /dev/sdb rw\n");
  WriteFile(dist.dir() + "conf/drives.cfg", "[drives]\nsys = fake/sys\nmountinfo = fake/mountinfo\n");

  testsupport::Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  auto first = app.WaitFor([](const std::string& l) { return automation::IsCall(l, "usbResult"); });
  ASSERT_TRUE(first);
  // The reply is XML inside a JSON string, hence the backslash before each quote. Vendor and model
  // are joined without a space.
  EXPECT_NE(first->find("Name=\\\"KingstonDataTraveler\\\""), std::string::npos) << *first;
  EXPECT_NE(first->find("path=\\\"" + stick + "//书/a.pdf\\\""), std::string::npos) << *first;

  // Only the mount entry goes away; sdb stays in the device tree. The first usbResult was taken
  // above, so the next one reports this change.
  WriteFile(fake + "mountinfo", "");
  auto next = app.WaitFor([](const std::string& l) { return automation::IsCall(l, "usbResult"); });
  ASSERT_TRUE(next);
  EXPECT_NE(next->find("<Embed> </Embed>"), std::string::npos) << *next;
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
}

}  // namespace

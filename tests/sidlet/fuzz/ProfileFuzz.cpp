// conf/sidlet.ini and its profile lines, the share texts handed over and the panel
// template, from arbitrary bytes: nothing may crash, read out of bounds or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sidlet/ProfileSet.h"
#include "sidlet/SharePage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  sidlet::ProfileSet set = sidlet::BuildProfileSet(sidlet::IniText(bytes), "sidlet.ini", "http://store/");
  sidlet::Rect chat{0, 0, 640, 480};
  for (const auto& p : set.profiles) (void)sidlet::AnchorRect(p, chat);
  sidlet::WindowProfile line;
  sidlet::ParseProfileLine(bytes, line);

  auto item = sidlet::ParseShareText(bytes);
  (void)sidlet::ParsePublishText(bytes);
  (void)sidlet::FollowPanelLink(bytes, set.token);
  std::vector<sidlet::SharedItem> items;
  if (item) items.push_back(*item);
  items.push_back({"T", "file:///c/1/cover.jpg", "http://store/detail.do?id=1", 0});
  (void)sidlet::GeneratePage(bytes, items);
  return 0;
}

#include "online/DlgWebbanner.h"

#include "bridge/UrlEncode.h"

namespace online {

CDLGWebbanner::CDLGWebbanner(platform::Backend& backend, WebbannerTarget& target, std::string searchAddress,
                             platform::WindowId parent)
    : bridge::FlashHost(backend,
                        [parent] {
                          platform::WindowSpec spec;
                          spec.role = "webbanner";
                          spec.rect = {0, 0, kWidth, kHeight};
                          spec.content = platform::WindowContent::kMovie;
                          spec.taskbar = false;
                          spec.parent = parent;
                          return spec;
                        }()),
      target_(target),
      searchAddress_(std::move(searchAddress)) {
  using bridge::Compare;
  commands_.None("home", Compare::kAnyCase, [this] { target_.Home(); })
      .None("prv", Compare::kExact, [this] { target_.Back(); })
      .None("next", Compare::kExact, [this] { target_.Forward(); })
      .None("ref", Compare::kExact, [this] { target_.Refresh(); })
      .None("stop", Compare::kExact, [this] { target_.Stop(); })
      .Doc("Search", Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) {
        target_.Navigate(searchAddress_ + bridge::UnreservedEncode(d.Attr("key")));
      });
}

bool CDLGWebbanner::Open(const std::u16string& moviePath, const platform::Rect& rect) {
  spec_.rect = rect;
  Create();
  if (!Exists() || !Movie()) {
    Destroy();
    return false;
  }
  LoadMovie(moviePath);
  Wnd()->Move(rect);
  Wnd()->Show();
  return true;
}

}  // namespace online

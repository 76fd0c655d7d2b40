// The JSON feed reader on arbitrary bytes: a feed or a reason, never a crash, and only
// http or https addresses in what it gives.
#include <cstdlib>
#include <string_view>

#include "catalog/Catalogs.h"
#include "catalog/Feed.h"

namespace {

void Check(const std::string& url) {
  if (!url.empty() && !catalog::IsWebAddress(url)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto feed = catalog::ParseJsonFeed(bytes, "https://catalog.example/opds2/", &error)) {
    Check(feed->next);
    Check(feed->previous);
    for (const auto& facet : feed->facets) Check(facet.href);
    for (const auto& entry : feed->entries) {
      Check(entry.navigation);
      Check(entry.cover);
      Check(entry.thumbnail);
      for (const auto& link : entry.acquisitions) Check(link.href);
    }
    (void)catalog::BuildFeedCalls(*feed, "https://catalog.example/", 1, 5);
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}

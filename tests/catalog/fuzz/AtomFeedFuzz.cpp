// The Atom feed and OpenSearch description readers on arbitrary bytes: they answer a
// feed or a reason, never crash, and every address they give is http or https.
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
  if (auto feed = catalog::ParseAtomFeed(bytes, "http://catalog.example/opds/feed.xml", &error)) {
    Check(feed->next);
    Check(feed->previous);
    for (const auto& entry : feed->entries) {
      Check(entry.navigation);
      Check(entry.cover);
      for (const auto& link : entry.acquisitions) Check(link.href);
    }
    (void)catalog::BuildFeedCalls(*feed, "http://catalog.example/", 1, 7);
    if (!feed->searchTemplate.empty()) Check(catalog::FillSearchTemplate(feed->searchTemplate, "词 & words"));
  } else if (error.empty()) {
    std::abort();  // a refusal always says why
  }
  (void)catalog::ParseOpenSearch(bytes, "http://catalog.example/opensearch.xml", nullptr);
  return 0;
}

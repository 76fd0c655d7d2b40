// libFuzzer targets for the book's parsers; LXB_FUZZ_TARGET picks one:
//   1 the container (header, table, entries 288 and 256, content check, page index)
//   2 the page index document
//   3 swfbook.xml
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "bookfile/BookInfo.h"
#include "bookfile/lxb/LxbContainer.h"
#include "bookfile/lxb/PageIndex.h"
#include "bookfile/lxb/PagedBook.h"

namespace {

// The input as a container source, with or without a known size (the first byte
// decides), so both ways of bounding allocations are exercised.
[[maybe_unused]] void FuzzContainer(std::string_view data) {
  const bool sized = !data.empty() && (data[0] & 1);
  if (!data.empty()) data.remove_prefix(1);
  uint64_t pos = 0;
  lxb::LxbCallbacks cb;
  cb.read = [&](void* buffer, uint32_t n) -> int64_t {
    if (pos >= data.size()) return 0;
    const size_t k = std::min<uint64_t>(n, data.size() - pos);
    std::memcpy(buffer, data.data() + pos, k);
    pos += k;
    return static_cast<int64_t>(k);
  };
  cb.seek = [&](uint64_t p) {
    pos = p;
    return static_cast<int64_t>(p);
  };
  if (sized) cb.size = [&] { return static_cast<int64_t>(data.size()); };
  // Without a size, growth stops at what arrives; the limit keeps a made-up length
  // from taking more than the fuzzer's memory.
  auto c = lxb::LxbContainer::Open(cb, 64u << 20);
  if (!c || c->ReadHeaderAndTable() != 0) return;
  lxb::LxbEntry* e = nullptr;
  if (c->LoadEntry(lxb::kContentTextEntry, &e) == 0) {
    (void)lxb::CheckContentText(e->data);
    c->ReleaseEntry(*e);
  }
  if (c->LoadEntry(lxb::kPageIndexEntry, &e) == 0) {
    lxb::PageIndex index;
    (void)lxb::BuildPageIndex(e->data, index);
    c->ReleaseEntry(*e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
#if LXB_FUZZ_TARGET == 1
  FuzzContainer(data);
#elif LXB_FUZZ_TARGET == 2
  lxb::PageIndex index;
  (void)lxb::BuildPageIndex(data, index);
  (void)lxb::CheckContentText(data);
#else
  lxb::BookInfo info;
  (void)lxb::ParseBookInfo(data, info);
#endif
  return 0;
}

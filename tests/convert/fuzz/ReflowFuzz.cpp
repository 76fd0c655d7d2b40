// A converted book's reflow entry (its document and layout map) as a book file holds it:
// the bytes become entry 320 of a container, which is laid out again at another size with
// marks on it (read in the stored layout, or in another one made again). Either the book
// is refused and left as it was, or the book written opens.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bookfile/lxb/LxbWriter.h"
#include "bookfile/lxb/PagedBook.h"
#include "bookfile/lxb/Reflow.h"
#include "convert/Reflow.h"
#include "support/FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("reflow-fuzz");
  scratch.Clear();
  const std::string data(reinterpret_cast<const char*>(bytes), size);
  const std::string book = lxb::BuildContainer({{lxb::kReflowEntry, data}});
  const std::string path = (scratch / "9.lxb").string();
  if (!lxb::WriteFileAtomically(path, book)) return 0;
  lxb::ReflowRequest request;
  request.bookPath = path;
  request.size = {28, 2, 0};
  using M = lxb::MarkPlace;
  request.marks = {{M::kLabel, 3, 0, 0, 0, 0},
                   {M::kRemark, 2, 1, 50, 50, 0},
                   {M::kLine, 4, 1, 10, 90, 80},
                   {M::kCurPage, 999999, 0, 0, 0, 0},
                   {M::kSearch, 2, 0, 1e9, 0, 0}};
  // Half the inputs have their marks read in another layout made again.
  if (size & 1) request.marksIn = lxb::TextSize{16, 0, 2};
  const auto result = convert::ReflowBook(request);
  if (result.result != 0) return 0;
  lxb::PagedBook paged;
  if (lxb::LoadPagedBook(path, paged) != 0 || paged.pageIndex.pageTotal != result.pageTotal) __builtin_trap();
  for (const auto& m : result.marks)
    if (m.page < 1 || m.page > static_cast<std::uint32_t>(result.pageTotal)) __builtin_trap();
  return 0;
}

// Any bytes handed to the viewer as a document, through the document helper's own
// request handling (docviewer/Service.h) in this process: opened, and when they
// open, their first pages drawn small, searched and selected as the window asks; the
// same bytes also stand for the fields of each request.
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "docviewer/Document.h"
#include "docviewer/Protocol.h"
#include "docviewer/Service.h"

// The system's font lookup keeps its first answers for the life of the process; that
// cache is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace docviewer;

void Ask(Service& service, std::uint32_t op, const std::string& fields) {
  std::uint32_t status = 0;
  std::string answer;
  service.Handle(op, fields, -1, &status, &answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)Fingerprint(data, size);
  Service service;
  GBytes* bytes = g_bytes_new(data, size);
  std::string opened;
  service.OpenBytes(bytes, nullptr, &opened);
  g_bytes_unref(bytes);

  wire::Reader in(opened);
  std::uint32_t error = 0, pages = 0;
  in.U32(&error);
  in.U32(&pages);
  (void)DescribeError(static_cast<OpenError>(error));
  for (std::uint32_t i = 0; i < pages && i < 2; ++i) {
    double w = 0, h = 0;
    in.F64(&w);
    in.F64(&h);
    wire::Writer render;
    render.U32(i);
    render.F64(w > 1 && h > 1 ? 64 / std::max(w, h) : 0.1);
    Ask(service, wire::kRender, render.Text());
    wire::Writer find;
    find.U32(i);
    find.Str("a");
    Ask(service, wire::kFind, find.Text());
    for (std::uint32_t op : {wire::kSelectedRegion, wire::kSelectedText}) {
      wire::Writer select;
      select.U32(i);
      if (op == wire::kSelectedRegion) select.F64(0.25);
      for (double v : {0.0, 0.0, w, h}) select.F64(v);
      Ask(service, op, select.Text());
    }
  }
  // Requests made of the input itself: whatever their fields say, they are refused or
  // answered, never misread (drawing is left out: its fields may ask for the largest
  // page there is, over and over).
  std::string fields(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64));
  for (std::uint32_t op : {std::uint32_t{wire::kFind}, std::uint32_t{wire::kSelectedRegion},
                           std::uint32_t{wire::kSelectedText}, std::uint32_t{99}})
    Ask(service, op, fields);
  return 0;
}

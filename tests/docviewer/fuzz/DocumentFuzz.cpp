// Any bytes handed to the viewer as a document: opened, and when they open, their
// first pages measured, drawn small and searched, as the window does.
#include <cairo.h>
#include <poppler.h>

#include <cstddef>
#include <cstdint>

#include "docviewer/Document.h"

// The system's font lookup keeps its first answers for the life of the process; that
// cache is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  docviewer::OpenError error;
  docviewer::Document doc = docviewer::Document::Open(bytes, nullptr, &error);
  (void)docviewer::DescribeError(error);
  (void)docviewer::Fingerprint(data, size);
  for (int i = 0; doc && i < doc.PageCount() && i < 2; ++i) {
    PopplerPage* page = poppler_document_get_page(doc.Get(), i);
    if (!page) continue;
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 64);
    cairo_t* cr = cairo_create(surface);
    if (w > 0 && h > 0) cairo_scale(cr, 64 / w, 64 / h);
    poppler_page_render(page, cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    GList* hits = poppler_page_find_text(page, "a");
    g_list_free_full(hits, reinterpret_cast<GDestroyNotify>(poppler_rectangle_free));
    g_object_unref(page);
  }
  g_bytes_unref(bytes);
  return 0;
}

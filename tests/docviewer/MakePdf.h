// PDF documents made on the spot with cairo, so no test depends on a downloaded file.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>

#include <string>

namespace testpdf {

// `pages` pages of A5, each with the line "<text> <n>" (n from 1) near the top.
inline std::string Make(int pages, const std::string& text = "Page", const char* font = "sans-serif") {
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      +[](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out, 420, 595);
  cairo_t* cr = cairo_create(surface);
  for (int i = 1; i <= pages; ++i) {
    cairo_select_font_face(cr, font, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 20);
    cairo_move_to(cr, 40, 80);
    std::string line = text + " " + std::to_string(i);
    cairo_show_text(cr, line.c_str());
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace testpdf

/*
 * Answers the viewer's requests about one open document. Handle passes an open request to Open,
 * which maps the descriptor's bytes and lets OpenBytes build the document; the other requests need
 * that document and fail without it. Each handler reads its fields, checks the page index against
 * the page count, asks poppler and writes the answer. A handler that returns false becomes kFailed
 * with no fields, and the open document stays usable for the next request.
 */
#include "docviewer/Service.h"

#include <cairo.h>
#include <poppler.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>

#include "docviewer/Protocol.h"

namespace docviewer {
namespace {

struct Mapping {
  void* at;
  std::size_t size;
};

// The document's bytes from the viewer's descriptor (a memory file, or the book file
// with the document at an offset), mapped, not copied.
GBytes* MapDocument(int fd, std::uint64_t offset, std::uint64_t length) {
  // mmap refuses a length of zero, so an empty document gets empty bytes here and goes on to the
  // normal opening.
  if (length == 0) return g_bytes_new(nullptr, 0);
  struct stat st {};
  // The offset is subtracted from the file size instead of being added to the length, since that
  // sum could wrap round. In a file of 100 bytes, offset 90 with length 20 leaves 10 and is
  // refused. The SIZE_MAX / 2 limit leaves room for the part of a page added below.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < offset ||
      static_cast<std::uint64_t>(st.st_size) - offset < length || length > SIZE_MAX / 2)
    return nullptr;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap wants an offset on a page boundary. With pages of 4096 bytes, offset 5000 and length 100
  // map 1004 bytes from 4096, and the document starts 904 bytes into them.
  const std::uint64_t start = offset - offset % page;
  const auto size = static_cast<std::size_t>(length + (offset - start));
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (at == MAP_FAILED) return nullptr;
  // munmap needs the mapping's own start and size, which differ from the bytes handed out, so they
  // are kept until the last reference goes.
  auto* mapping = new Mapping{at, size};
  return g_bytes_new_with_free_func(
      static_cast<const char*>(at) + (offset - start), static_cast<std::size_t>(length),
      +[](gpointer data) {
        auto* m = static_cast<Mapping*>(data);
        ::munmap(m->at, m->size);
        delete m;
      },
      mapping);
}

bool Finite(double v) { return std::isfinite(v); }

// Infinite and not-a-number coordinates are refused here, before they reach poppler.
bool ReadRect(wire::Reader& in, PopplerRectangle* r) {
  return in.F64(&r->x1) && in.F64(&r->y1) && in.F64(&r->x2) && in.F64(&r->y2) && Finite(r->x1) && Finite(r->y1) &&
         Finite(r->x2) && Finite(r->y2);
}

}  // namespace

Service::Service(std::string crashMarker) {
  // Split at the first colon, so the marker itself may contain colons. Without a colon, or with
  // nothing after it, both strings stay empty and CrashIf does nothing.
  auto colon = crashMarker.find(':');
  if (colon != std::string::npos && colon + 1 < crashMarker.size()) {
    crashWhen_ = crashMarker.substr(0, colon);
    crashMarker_ = crashMarker.substr(colon + 1);
  }
}

Service::~Service() {
  // The document goes before the bytes it was opened from.
  doc_ = Document();
  if (bytes_) g_bytes_unref(bytes_);
}

void Service::CrashIf(const char* when) const {
  if (crashMarker_.empty() || crashWhen_ != when || !bytes_) return;
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes_, &size);
  if (data && memmem(data, size, crashMarker_.data(), crashMarker_.size())) std::raise(SIGSEGV);
}

void Service::Handle(std::uint32_t op, std::string_view fields, int fd, std::uint32_t* status, std::string* answer) {
  answer->clear();
  if (op == wire::kOpen) {
    Open(fields, fd, status, answer);
    return;
  }
  // Only an open request uses a descriptor; one that came with another request is closed here, or
  // it would leak.
  if (fd >= 0) ::close(fd);
  bool ok = false;
  if (doc_) {
    switch (op) {
      case wire::kRender:
        ok = Render(fields, answer);
        break;
      case wire::kFind:
        ok = Find(fields, answer);
        break;
      case wire::kSelectedRegion:
        ok = SelectedRegion(fields, answer);
        break;
      case wire::kSelectedText:
        ok = SelectedText(fields, answer);
        break;
      default:
        break;
    }
  }
  if (!ok) answer->clear();
  *status = ok ? wire::kOk : wire::kFailed;
}

void Service::Open(std::string_view fields, int fd, std::uint32_t* status, std::string* answer) {
  wire::Reader in(fields);
  std::uint64_t length = 0;
  std::uint8_t flags = 0;
  std::string password;
  std::uint64_t offset = 0;
  // The offset may be left out: with nothing left to read it stays 0, while 1 to 7 stray bytes
  // make the read fail and the request with it.
  bool ok = in.U64(&length) && in.U8(&flags) && in.Str(&password) && (in.Left() == 0 || in.U64(&offset));
  GBytes* bytes = ok ? MapDocument(fd, offset, length) : nullptr;
  if (fd >= 0) ::close(fd);  // the mapping stays without it
  *status = bytes ? wire::kOk : wire::kFailed;
  if (!bytes) return;
  // The status says only that the bytes could be mapped; a wrong password or a damaged document is
  // told by the error inside the answer. The flag lets an empty password be told from none.
  OpenBytes(bytes, flags & wire::kHasPassword ? password.c_str() : nullptr, answer, !(flags & wire::kNoSizes));
  g_bytes_unref(bytes);
}

// Takes a reference of its own to the bytes, so the caller still releases the one it holds. The
// earlier document is dropped first, even when the new one then fails to open.
void Service::OpenBytes(GBytes* bytes, const char* password, std::string* answer, bool sizes) {
  doc_ = Document();
  if (bytes_) g_bytes_unref(bytes_);
  bytes_ = g_bytes_ref(bytes);
  CrashIf("open");
  OpenError error;
  doc_ = Document::Open(bytes_, password, &error);
  wire::Writer out;
  int pages = doc_.PageCount();
  // Beyond 1,048,576 pages the document counts as damaged and is reported with 0 pages, which
  // bounds the size list that follows at 16 bytes a page.
  if (pages < 0 || static_cast<std::uint32_t>(pages) > wire::kMaxPages) {
    doc_ = Document();
    error = OpenError::kDamaged;
    pages = 0;
  }
  out.U32(static_cast<std::uint32_t>(error));
  out.U32(static_cast<std::uint32_t>(pages));
  for (int i = 0; sizes && i < pages; ++i) {
    double w = 0, h = 0;
    // A page that cannot be loaded is sent as 0 by 0, so the sizes stay in step with the page
    // numbers.
    if (PopplerPage* page = poppler_document_get_page(doc_.Get(), i)) {
      poppler_page_get_size(page, &w, &h);
      g_object_unref(page);
    }
    out.F64(w);
    out.F64(h);
  }
  *answer = std::move(out.Text());
}

bool Service::Render(std::string_view fields, std::string* answer) {
  wire::Reader in(fields);
  std::uint32_t index = 0;
  double scale = 0;
  // Written as a negated comparison so that a scale that is not a number is refused too.
  if (!in.U32(&index) || !in.F64(&scale) || !(scale > 0) || !Finite(scale)) return false;
  if (index >= static_cast<std::uint32_t>(doc_.PageCount())) return false;
  PopplerPage* page = poppler_document_get_page(doc_.Get(), static_cast<int>(index));
  if (!page) return false;
  double w = 0, h = 0;
  poppler_page_get_size(page, &w, &h);
  // Rounded up so that a part of a pixel at the edge is kept. A page of 595 by 842 points at scale
  // 2 becomes 1190 by 1684 pixels; with a stride of 4760 the rows take 8,015,840 bytes.
  double pw = std::ceil(w * scale), ph = std::ceil(h * scale);
  if (!(pw <= wire::kMaxSide && ph <= wire::kMaxSide)) {
    g_object_unref(page);
    return false;
  }
  int width = std::max(1, static_cast<int>(pw)), height = std::max(1, static_cast<int>(ph));
  // Drawn straight into the answer, after its 16 bytes of header (aligned as the
  // answer's buffer is): a page across the window is megabytes, never held twice.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  if (stride <= 0) {
    g_object_unref(page);
    return false;
  }
  wire::Writer out;
  out.U32(static_cast<std::uint32_t>(width));
  out.U32(static_cast<std::uint32_t>(height));
  out.U32(static_cast<std::uint32_t>(stride));
  out.U32(0);
  std::string& text = out.Text();
  text.resize(text.size() + static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  // The surface borrows the string's memory, so the string must not grow or move until the surface
  // is destroyed.
  cairo_surface_t* picture = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(text.data() + 16),
                                                                 CAIRO_FORMAT_RGB24, width, height, stride);
  cairo_t* cr = cairo_create(picture);
  // The new rows are zero, which is black in RGB24, and a page draws only its own marks; the paper
  // has to be painted first.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  CrashIf("render");
  poppler_page_render(page, cr);
  cairo_destroy(cr);
  g_object_unref(page);
  // Finishes pending drawing, so the rows are complete before the string is moved into the answer.
  cairo_surface_flush(picture);
  bool ok = cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(picture);
  if (ok) *answer = std::move(text);
  return ok;
}

bool Service::Find(std::string_view fields, std::string* answer) {
  wire::Reader in(fields);
  std::uint32_t index = 0;
  std::string text;
  // The length -1 checks the text up to its first NUL, which is also as far as c_str() shows it to
  // poppler.
  if (!in.U32(&index) || !in.Str(&text) || text.empty() || !g_utf8_validate(text.data(), -1, nullptr)) return false;
  if (index >= static_cast<std::uint32_t>(doc_.PageCount())) return false;
  PopplerPage* page = poppler_document_get_page(doc_.Get(), static_cast<int>(index));
  if (!page) return false;
  GList* found = poppler_page_find_text_with_options(page, text.c_str(), POPPLER_FIND_DEFAULT);
  wire::Writer out;
  // No match is still a successful answer, with a count of 0 and no boxes.
  out.U32(g_list_length(found));
  for (GList* item = found; item; item = item->next) {
    auto* r = static_cast<PopplerRectangle*>(item->data);
    out.F64(r->x1);
    out.F64(r->y1);
    out.F64(r->x2);
    out.F64(r->y2);
    poppler_rectangle_free(r);
  }
  g_list_free(found);
  g_object_unref(page);
  *answer = std::move(out.Text());
  return true;
}

bool Service::SelectedRegion(std::string_view fields, std::string* answer) {
  wire::Reader in(fields);
  std::uint32_t index = 0;
  double scale = 0;
  PopplerRectangle area{};
  if (!in.U32(&index) || !in.F64(&scale) || !ReadRect(in, &area) || !(scale > 0) || !Finite(scale)) return false;
  if (index >= static_cast<std::uint32_t>(doc_.PageCount())) return false;
  PopplerPage* page = poppler_document_get_page(doc_.Get(), static_cast<int>(index));
  if (!page) return false;
  cairo_region_t* region = poppler_page_get_selected_region(page, scale, POPPLER_SELECTION_GLYPH, &area);
  wire::Writer out;
  // A null region is answered as zero rectangles, not as a failure.
  int n = region ? cairo_region_num_rectangles(region) : 0;
  out.U32(static_cast<std::uint32_t>(n));
  for (int r = 0; r < n; ++r) {
    cairo_rectangle_int_t rect;
    cairo_region_get_rectangle(region, r, &rect);
    out.I32(rect.x);
    out.I32(rect.y);
    out.I32(rect.width);
    out.I32(rect.height);
  }
  if (region) cairo_region_destroy(region);
  g_object_unref(page);
  *answer = std::move(out.Text());
  return true;
}

bool Service::SelectedText(std::string_view fields, std::string* answer) {
  wire::Reader in(fields);
  std::uint32_t index = 0;
  PopplerRectangle area{};
  if (!in.U32(&index) || !ReadRect(in, &area)) return false;
  if (index >= static_cast<std::uint32_t>(doc_.PageCount())) return false;
  PopplerPage* page = poppler_document_get_page(doc_.Get(), static_cast<int>(index));
  if (!page) return false;
  char* text = poppler_page_get_selected_text(page, POPPLER_SELECTION_GLYPH, &area);
  wire::Writer out;
  // No text under the area gives an empty string with success; a failure means a bad request or a
  // page that could not be loaded.
  out.Str(text ? text : "");
  g_free(text);
  g_object_unref(page);
  *answer = std::move(out.Text());
  return true;
}

}  // namespace docviewer

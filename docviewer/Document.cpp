#include "docviewer/Document.h"

#include <gio/gio.h>
#include <poppler.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace docviewer {
namespace {

// Readers accept a header anywhere in the first kilobyte and the end-of-file marker
// anywhere in the last one; junk around them is common in real files.
constexpr std::size_t kSlack = 1024;

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

Document Document::Open(GBytes* bytes, const char* password, OpenError* error) {
  Document result;
  *error = OpenError::kNone;
  gsize length = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &length));
  if (length == 0 || !data) {
    *error = OpenError::kEmpty;
    return result;
  }
  std::string_view all(data, length);
  if (!Contains(all.substr(0, std::min(length, kSlack)), "%PDF-")) {
    *error = OpenError::kNotPdf;
    return result;
  }
  // The parser would rebuild a cut file from what is left and show a part of the
  // document as if it were whole.
  if (!Contains(all.substr(length - std::min(length, kSlack)), "%%EOF")) {
    *error = OpenError::kTruncated;
    return result;
  }
  GError* failure = nullptr;
  // From a stream over the bytes: the bytes constructor of this poppler crashes when
  // it is given a password.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  PopplerDocument* doc =
      poppler_document_new_from_stream(stream, static_cast<goffset>(length), password, nullptr, &failure);
  g_object_unref(stream);
  if (!doc) {
    bool encrypted = failure && failure->domain == POPPLER_ERROR && failure->code == POPPLER_ERROR_ENCRYPTED;
    *error = encrypted ? (password ? OpenError::kWrongPassword : OpenError::kNeedsPassword) : OpenError::kDamaged;
    if (failure) g_error_free(failure);
    return result;
  }
  if (poppler_document_get_n_pages(doc) <= 0) {
    g_object_unref(doc);
    *error = OpenError::kDamaged;
    return result;
  }
  result.doc_ = doc;
  result.bytes_ = g_bytes_ref(bytes);
  return result;
}

Document::~Document() {
  if (doc_) g_object_unref(doc_);
  if (bytes_) g_bytes_unref(bytes_);
}

Document::Document(Document&& other) noexcept
    : doc_(std::exchange(other.doc_, nullptr)), bytes_(std::exchange(other.bytes_, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    if (doc_) g_object_unref(doc_);
    if (bytes_) g_bytes_unref(bytes_);
    doc_ = std::exchange(other.doc_, nullptr);
    bytes_ = std::exchange(other.bytes_, nullptr);
  }
  return *this;
}

int Document::PageCount() const { return doc_ ? poppler_document_get_n_pages(doc_) : 0; }

}  // namespace docviewer

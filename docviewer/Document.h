// A PDF document opened from bytes in memory, in the document helper (lexora-render);
// the failures of an opening as the viewer tells them, and a document's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct _GBytes GBytes;
typedef struct _PopplerDocument PopplerDocument;

namespace docviewer {

enum class OpenError {
  kNone,
  kEmpty,          // no bytes at all
  kNotPdf,         // no PDF header near the start
  kTruncated,      // the end-of-file marker is missing: the file was cut short
  kNeedsPassword,  // encrypted, and no password was given
  kWrongPassword,  // encrypted, and the password given does not open it
  kDamaged,        // the parser gave up, or found no page
  kHelperFailed,   // the helper process that parses documents died or did not answer
};

// The user's text for a failure (Chinese, as the rest of the program's texts).
const char* DescribeError(OpenError error);

class Document {
 public:
  // Takes a reference on `bytes`, which must stay unchanged while the document lives.
  static Document Open(GBytes* bytes, const char* password, OpenError* error);
  Document() = default;
  ~Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  explicit operator bool() const { return doc_ != nullptr; }
  PopplerDocument* Get() const { return doc_; }
  int PageCount() const;

 private:
  PopplerDocument* doc_ = nullptr;
  GBytes* bytes_ = nullptr;
};

// A key that stays the same for the same document bytes (for remembering where the
// reader left it): the length and a digest of its start and end.
std::string Fingerprint(const std::uint8_t* data, std::size_t length);
// The same key from the pieces it is made of: the first kFingerprintPart bytes and the
// last kFingerprintPart after them (or what there is).
constexpr std::size_t kFingerprintPart = 1 << 20;
std::string Fingerprint(std::size_t length, std::string_view head, std::string_view tail);

}  // namespace docviewer

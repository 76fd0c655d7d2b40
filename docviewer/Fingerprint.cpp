// The parts of the document's header the viewer uses without parsing anything: the
// user's texts for a failure and the key of a reading position.
#include <glib.h>

#include <algorithm>

#include "docviewer/Document.h"

namespace docviewer {

const char* DescribeError(OpenError error) {
  switch (error) {
    case OpenError::kNone:
      return "";
    case OpenError::kEmpty:
      return "文档是空文件";
    case OpenError::kNotPdf:
      return "文件不是PDF文档";
    case OpenError::kTruncated:
      return "文档不完整（文件被截断）";
    case OpenError::kNeedsPassword:
      return "文档受密码保护";
    case OpenError::kWrongPassword:
      return "密码错误";
    case OpenError::kDamaged:
      return "文档已损坏，无法打开";
    case OpenError::kHelperFailed:
      return "处理文档的进程意外结束，文档可能已损坏";
  }
  return "";
}

std::string Fingerprint(std::size_t length, std::string_view head, std::string_view tail) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  std::string size = std::to_string(length);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(size.data()), static_cast<gssize>(size.size()));
  if (!head.empty())
    g_checksum_update(sum, reinterpret_cast<const guchar*>(head.data()), static_cast<gssize>(head.size()));
  if (!tail.empty())
    g_checksum_update(sum, reinterpret_cast<const guchar*>(tail.data()), static_cast<gssize>(tail.size()));
  std::string text = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return text;
}

std::string Fingerprint(const std::uint8_t* data, std::size_t length) {
  // Hashing all of a large document would delay its opening; its length and both
  // ends tell documents apart well enough for a reading position.
  const auto* text = reinterpret_cast<const char*>(data);
  std::size_t head = std::min(length, kFingerprintPart);
  std::size_t tail = std::min(length - head, kFingerprintPart);
  return Fingerprint(length, {text, head}, {text + length - tail, tail});
}

}  // namespace docviewer

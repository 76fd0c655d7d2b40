#include "lang/LangText.h"

#include <limits>

#include "platform/AsciiCase.h"
#include "platform/Utf.h"

namespace lang::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f'; }

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      AppendUtf16(out, kReplacement);
      ++i;
      continue;
    }
    int got = 1;
    while (got < len && i + got < text.size() && (static_cast<unsigned char>(text[i + got]) & 0xC0) == 0x80) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + got]) & 0x3F);
      ++got;
    }
    if (got < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      AppendUtf16(out, kReplacement);
      i += got;  // resynchronise on the first byte that did not continue the sequence
      continue;
    }
    AppendUtf16(out, c);
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) { return platform::ToUtf8(text); }

std::u16string AsciiLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = platform::AsciiLower(c);
  return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return platform::EqualsNoCase(a, b); }

namespace {

// Parses one number at `pos`; false when no digit follows the blanks and sign.
bool ParseNumberAt(std::u16string_view text, size_t& pos, std::int64_t& value) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
    negative = text[pos] == u'-';
    ++pos;
  }
  if (pos >= text.size() || text[pos] < u'0' || text[pos] > u'9') return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
    const int d = text[pos] - u'0';
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    ++pos;
  }
  value = negative ? -v : v;
  return true;
}

}  // namespace

std::int64_t ParseDecimal(std::u16string_view text) {
  size_t pos = 0;
  std::int64_t v = 0;
  return ParseNumberAt(text, pos, v) ? v : 0;
}

std::uint32_t ParseCommandId(std::u16string_view text) {
  const std::int64_t v = ParseDecimal(text);
  if (v <= 0 || v > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(v);
}

int ParseFourInts(std::u16string_view text, int out[4]) {
  size_t pos = 0;
  int count = 0;
  while (count < 4) {
    std::int64_t v = 0;
    if (!ParseNumberAt(text, pos, v)) break;
    if (v > std::numeric_limits<int>::max()) v = std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) v = std::numeric_limits<int>::min();
    out[count++] = static_cast<int>(v);
    if (count == 4) break;
    if (pos >= text.size() || text[pos] != u',') break;
    ++pos;
  }
  return count;
}

}  // namespace lang::detail

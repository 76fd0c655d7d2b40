/*
 * Converts setting text to numbers that saturate or clamp instead of overflowing, and adapts the
 * platform's ASCII case helpers to UTF-16 strings. ParseNumberAt does the scanning and advances
 * the caller's position; ParseDecimal runs it once from the start, ParseFourInts up to four times
 * over the same text.
 */
#include "lang/LangText.h"

#include <limits>

#include "platform/AsciiCase.h"
#include "platform/Utf.h"

namespace lang::detail {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f'; }

}  // namespace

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
    // Tested before multiplying, so v * 10 + d cannot overflow, and a saturated value stays at
    // kMax. Negating kMax is also in range.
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
  // Out-of-range numbers are rejected, not clamped: 4294967296 gives 0.
  if (v <= 0 || v > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(v);
}

int ParseFourInts(std::u16string_view text, int out[4]) {
  size_t pos = 0;
  int count = 0;
  while (count < 4) {
    std::int64_t v = 0;
    // Elements not reached keep what the caller put there, so callers pass a zeroed array.
    if (!ParseNumberAt(text, pos, v)) break;
    if (v > std::numeric_limits<int>::max()) v = std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) v = std::numeric_limits<int>::min();
    out[count++] = static_cast<int>(v);
    if (count == 4) break;
    // The comma must follow the digits directly: "1, 2" reads two numbers, "1 ,2" only one.
    if (pos >= text.size() || text[pos] != u',') break;
    ++pos;
  }
  return count;
}

}  // namespace lang::detail

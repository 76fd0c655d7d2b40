// Small text helpers of the companion library.
#pragma once

#include <string>
#include <string_view>

namespace sidlet {

std::string_view Trim(std::string_view text);
// The first `chars` characters of UTF-8 text (a cut sequence at the end is dropped).
std::string CutChars(std::string_view utf8, size_t chars);
// At most `bytes` bytes, never ending inside a character.
std::string CutBytes(std::string_view utf8, size_t bytes);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Text for an HTML attribute or element: & < > " ' as references.
std::string HtmlEscape(std::string_view text);
// Decimal value of the leading number (optional sign); 0 when there is none,
// clamped to the range of `long long`.
long long LeadingInt(std::string_view text);

}  // namespace sidlet

// Small text helpers of the companion library.
#pragma once

#include <string>
#include <string_view>

#include "platform/Utf.h"

namespace sidlet {

std::string_view Trim(std::string_view text);
// The first `chars` characters of UTF-8 text (a cut sequence at the end is dropped).
std::string CutChars(std::string_view utf8, size_t chars);
// At most `bytes` bytes, never ending inside a character.
std::string CutBytes(std::string_view utf8, size_t bytes);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
using platform::HtmlEscape;
// Decimal value of the leading number (optional sign); 0 when there is none,
// clamped to the range of `long long`.
long long LeadingInt(std::string_view text);

}  // namespace sidlet

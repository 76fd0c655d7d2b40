// Standard UTF-8 / UTF-16 conversions for the platform backends (toolkits and the
// automation channel speak standard UTF-8). The bridge has its own, stricter rules for
// movie texts; these never fail: invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace platform {

void AppendUtf8(std::string& out, char32_t codePoint);
// Surrogate pairs become one code point; a lone surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view utf8);

}  // namespace platform

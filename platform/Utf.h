// The program's one UTF-8 encoder and decoder, and the conversion families built on
// them. Each family's name says its rule for text that is not well-formed:
//  - *Replacing: standard UTF-8; every ill-formed part (overlong form, encoded
//    surrogate, value past U+10FFFF, cut or stray sequence) and every lone surrogate
//    becomes U+FFFD. Never fails. For toolkits, files and the automation channel.
//  - *Strict: standard UTF-8; anything ill-formed gives nothing.
// The movie bridge has its own form on top of these (bridge/Bridge.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Shortest form of any value up to U+10FFFF (surrogate values get the three-byte form).
// Inline, as every conversion of movie texts runs through these per character.
inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else if (c < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
  }
}

inline void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// One step of decoding at `text[pos]` by the standard rules. `length` is never 0: for an
// ill-formed part it covers the lead byte and the continuation bytes that could still
// have belonged to it, so decoding resumes at the first byte that could not.
struct Utf8Step {
  char32_t codePoint;  // kReplacementCharacter when !wellFormed
  size_t length;
  bool wellFormed;
};

namespace detail {

inline Utf8Step DecodeUtf8(std::string_view s, size_t i, bool allowSurrogates) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  size_t len;
  char32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  size_t got = 1;
  for (; got < len && i + got < s.size(); ++got) {
    const auto c = static_cast<unsigned char>(s[i + got]);
    if ((c & 0xC0) != 0x80) break;
    // The second byte alone tells an overlong form, a surrogate or a value past
    // U+10FFFF; such a byte does not belong to the sequence.
    if (got == 1) {
      const bool bad = (b == 0xE0 && c < 0xA0) || (b == 0xED && c >= 0xA0 && !allowSurrogates) ||
                       (b == 0xF0 && c < 0x90) || (b == 0xF4 && c >= 0x90);
      if (bad) break;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (got < len) return {kReplacementCharacter, got, false};
  return {cp, len, true};
}

}  // namespace detail

inline Utf8Step DecodeUtf8(std::string_view text, size_t pos) { return detail::DecodeUtf8(text, pos, false); }

// As DecodeUtf8, but a three-byte form of a surrogate value (ED A0..BF xx) is read as
// that value. Only the bridge's form of movie texts uses it.
inline Utf8Step DecodeUtf8AllowingSurrogates(std::string_view text, size_t pos) {
  return detail::DecodeUtf8(text, pos, true);
}

bool IsWellFormedUtf8(std::string_view text);

// The longest start of `text` of at most `limit` bytes (UTF-16 units) that does not cut
// a character in two: a UTF-8 sequence (a surrogate pair) across the limit is left out
// whole.
std::string_view CutUtf8(std::string_view text, size_t limit);
std::u16string_view CutUtf16(std::u16string_view text, size_t limit);

std::string Utf16ToUtf8Replacing(std::u16string_view text);
std::u16string Utf8ToUtf16Replacing(std::string_view utf8);
// Standard UTF-8 with every ill-formed part replaced by U+FFFD; well-formed text comes
// back byte for byte. With `keepSurrogates` the three-byte form of a surrogate value
// stays as it is (movie texts carry lone surrogates that way).
std::string Utf8Replacing(std::string_view utf8, bool keepSurrogates = false);

// Text for an HTML attribute or element: & < > " ' as references (the apostrophe as
// &#39;, which HTML 4 pages read too).
std::string HtmlEscape(std::string_view text);

std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view utf8);

}  // namespace platform

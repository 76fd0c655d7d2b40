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
void AppendUtf8(std::string& out, char32_t codePoint);
void AppendUtf16(std::u16string& out, char32_t codePoint);

// One step of decoding at `text[pos]` by the standard rules. `length` is never 0: for an
// ill-formed part it covers the lead byte and the continuation bytes that could still
// have belonged to it, so decoding resumes at the first byte that could not.
struct Utf8Step {
  char32_t codePoint;  // kReplacementCharacter when !wellFormed
  size_t length;
  bool wellFormed;
};
Utf8Step DecodeUtf8(std::string_view text, size_t pos);

// As DecodeUtf8, but a three-byte form of a surrogate value (ED A0..BF xx) is read as
// that value. Only the bridge's form of movie texts uses it.
Utf8Step DecodeUtf8AllowingSurrogates(std::string_view text, size_t pos);

bool IsWellFormedUtf8(std::string_view text);

std::string Utf16ToUtf8Replacing(std::u16string_view text);
std::u16string Utf8ToUtf16Replacing(std::string_view utf8);
// Standard UTF-8 with every ill-formed part replaced by U+FFFD; well-formed text comes
// back byte for byte. With `keepSurrogates` the three-byte form of a surrogate value
// stays as it is (movie texts carry lone surrogates that way).
std::string Utf8Replacing(std::string_view utf8, bool keepSurrogates = false);

std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view utf8);

}  // namespace platform

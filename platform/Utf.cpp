#include "platform/Utf.h"

namespace platform {
namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

Utf8Step Decode(std::string_view s, size_t i, bool allowSurrogates) {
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

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

Utf8Step DecodeUtf8(std::string_view text, size_t pos) { return Decode(text, pos, false); }

Utf8Step DecodeUtf8AllowingSurrogates(std::string_view text, size_t pos) { return Decode(text, pos, true); }

bool IsWellFormedUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = DecodeUtf8(text, i);
    if (!step.wellFormed) return false;
    i += step.length;
  }
  return true;
}

std::string Utf16ToUtf8Replacing(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      c = kReplacementCharacter;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16Replacing(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = DecodeUtf8(s, i);
    AppendUtf16(out, step.codePoint);
    i += step.length;
  }
  return out;
}

std::string Utf8Replacing(std::string_view s, bool keepSurrogates) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = Decode(s, i, keepSurrogates);
    if (step.wellFormed) {
      out.append(s.substr(i, step.length));
    } else {
      AppendUtf8(out, kReplacementCharacter);
    }
    i += step.length;
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = DecodeUtf8(s, i);
    if (!step.wellFormed) return std::nullopt;
    AppendUtf16(out, step.codePoint);
    i += step.length;
  }
  return out;
}

}  // namespace platform

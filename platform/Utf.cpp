#include "platform/Utf.h"

namespace platform {
namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = DecodeUtf8(text, i);
    if (!step.wellFormed) return false;
    i += step.length;
  }
  return true;
}

std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::u16string_view CutUtf16(std::u16string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit > 0 && IsLowSurrogate(text[limit]) ? limit - 1 : limit);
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
    // ASCII runs go over in one piece.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const Utf8Step step = detail::DecodeUtf8(s, i, keepSurrogates);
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

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace platform

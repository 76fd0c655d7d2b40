// Comparing names without regard to ASCII case: command names, file suffixes,
// profile sections and keys, markup names. Bytes outside A-Z and a-z (UTF-8 among
// them) compare as they are, whatever the process locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

template <class Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <class Char>
constexpr Char AsciiUpper(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

template <class Char>
constexpr bool EqualsNoCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) { return EqualsNoCase<char>(a, b); }
constexpr bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return EqualsNoCase<char16_t>(a, b); }

// True when `text` holds `prefix` at `at` (false when `at` lies beyond the end).
constexpr bool HasNoCaseAt(std::string_view text, std::size_t at, std::string_view prefix) {
  return at <= text.size() && text.size() - at >= prefix.size() && EqualsNoCase(text.substr(at, prefix.size()), prefix);
}

}  // namespace platform

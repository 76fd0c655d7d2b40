#include "sidlet/TextUtil.h"

#include <limits>

#include "platform/AsciiCase.h"
#include "platform/Utf.h"

namespace sidlet {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

namespace {
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string CutChars(std::string_view utf8, size_t chars) {
  size_t i = 0, count = 0;
  while (i < utf8.size() && count < chars) {
    // One byte plus the continuation bytes that follow it counts as one character.
    ++i;
    while (i < utf8.size() && IsContinuation(static_cast<unsigned char>(utf8[i]))) ++i;
    ++count;
  }
  return std::string(utf8.substr(0, i));
}

std::string CutBytes(std::string_view utf8, size_t bytes) { return std::string(platform::CutUtf8(utf8, bytes)); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

long long LeadingInt(std::string_view text) {
  text = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined: with 922337203685477580 so
    // far, a 7 still fits and an 8 clamps.
    if (value > (kMax - digit) / 10) return negative ? std::numeric_limits<long long>::min() : kMax;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace sidlet

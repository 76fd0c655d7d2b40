/*
 * Percent-encodes text byte by byte in two variants, which differ in the punctuation they pass,
 * the blank and the case of the hex digits.
 */
#include "bridge/UrlEncode.h"

namespace bridge {

std::string UnreservedEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // Without the unsigned cast a byte such as 0xE4 could be negative and index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    bool pass = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*()").find(static_cast<char>(c)) != std::string_view::npos;
    if (pass) {
      out += static_cast<char>(c);
    } else {
      // The high four bits come first: '/' is 0x2F and gives "%2f".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace bridge

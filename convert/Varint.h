// Little-endian base-128 numbers and length-prefixed texts of the converter's stored
// forms (convert/Document.cpp, convert/Reflow.cpp): 7 bits a byte, the high bit set on
// every byte but the last, at most 10 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace convert {

inline void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

inline void PutText(std::string& out, std::string_view text) {
  PutVarint(out, text.size());
  out += text;
}

// Reads bytes front to back; every read is false once the bytes run out.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool Varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at_ >= bytes_.size()) return false;
      const auto b = static_cast<unsigned char>(bytes_[at_++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // A number that fits an int of at most `max`.
  bool Int(int& v, std::uint64_t max = 0x7FFFFFFF) {
    std::uint64_t n = 0;
    if (!Varint(n) || n > max) return false;
    v = static_cast<int>(n);
    return true;
  }
  bool Byte(unsigned char& b) {
    if (at_ >= bytes_.size()) return false;
    b = static_cast<unsigned char>(bytes_[at_++]);
    return true;
  }
  bool Text(std::string& out) {
    std::string_view view;
    if (!Bytes(view)) return false;
    out.assign(view);
    return true;
  }
  bool Bytes(std::string_view& out) {
    std::uint64_t n = 0;
    if (!Varint(n) || n > bytes_.size() - at_) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  // A count of things at least `each` bytes apiece that the rest of the bytes can hold.
  bool Count(std::uint64_t& n, std::size_t each) { return Varint(n) && n <= (bytes_.size() - at_) / each; }
  bool Done() const { return at_ == bytes_.size(); }
  std::size_t At() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace convert

/*
 * Turns one channel line into a key-value map and text back into JSON string literals. The parser
 * walks the line once with a single position and gives up at the first thing it can't read, so a
 * caller gets a complete object or nothing. The two writers share one set of escapes, because the
 * UTF-16 one converts to UTF-8 and passes its runs through the UTF-8 one.
 */
#include "platform/headless/Json.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/Utf.h"

namespace platform::headless {
namespace {

// Holds a view, not a copy, so the text must outlive the parser. Object() starts from the current
// position, which makes an instance good for one parse.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<JsonObject> Object() {
    JsonObject out;
    Space();
    if (!Eat('{')) return std::nullopt;
    Space();
    if (Eat('}')) return End() ? std::optional(out) : std::nullopt;
    for (;;) {
      Space();
      auto key = String();
      if (!key) return std::nullopt;
      Space();
      if (!Eat(':')) return std::nullopt;
      Space();
      auto value = Value();
      if (!value) return std::nullopt;
      // A repeated key overwrites the earlier value: {"a":1,"a":2} leaves a = 2.
      out[*key] = std::move(*value);
      Space();
      // After a comma the loop demands another key, so {"a":1,} fails.
      if (Eat(',')) continue;
      if (Eat('}')) break;
      return std::nullopt;
    }
    return End() ? std::optional(out) : std::nullopt;
  }

 private:
  // Only blanks may follow the closing brace; a second object on the same line makes the parse
  // fail.
  bool End() {
    Space();
    return pos_ == s_.size();
  }
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Does not check what follows the word. In "truex" it takes "true", and Object() then fails on
  // the x because it wants a comma or a brace.
  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // Reads exactly four hex digits of either case. On a bad digit the position has already moved,
  // so a caller that wants to go on must restore it.
  std::optional<unsigned> Hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            // Only a low surrogate completes the pair; any other escape after a lone
            // high one is read on its own, as JSON allows.
            const size_t next = pos_;
            pos_ += 2;
            auto lo = Hex4();
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
              *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              pos_ = next;
            }
          }
          AppendUtf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<JsonValue> Value() {
    JsonValue v;
    if (pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    if (c == '"') {
      auto s = String();
      if (!s) return std::nullopt;
      v.kind = JsonValue::Kind::kString;
      v.text = std::move(*s);
      return v;
    }
    if (Word("true")) {
      v.kind = JsonValue::Kind::kBool;
      v.boolean = true;
      return v;
    }
    if (Word("false")) {
      v.kind = JsonValue::Kind::kBool;
      return v;
    }
    // A fresh JsonValue is already kNull, so null needs no further setting.
    if (Word("null")) return v;
    if (Eat('[')) {
      v.kind = JsonValue::Kind::kArray;
      Space();
      if (Eat(']')) return v;
      for (;;) {
        Space();
        // Array items must be strings; a number or a nested array here fails the whole line.
        auto item = String();
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
        Space();
        if (Eat(',')) continue;
        if (Eat(']')) return v;
        return std::nullopt;
      }
    }
    // Collects the characters a number may contain without checking their order; strtod judges
    // that below.
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                s_[pos_] == '+' || s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E'))
      ++pos_;
    if (pos_ == start) return std::nullopt;
    v.kind = JsonValue::Kind::kNumber;
    v.text = std::string(s_.substr(start, pos_ - start));
    char* end = nullptr;
    v.number = std::strtod(v.text.c_str(), &end);
    // strtod must have used the whole run. For "1-2" it stops after the 1, so the value is
    // refused.
    if (end != v.text.c_str() + v.text.size()) return std::nullopt;
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<JsonObject> ParseJsonObject(std::string_view line) { return Parser(line).Object(); }

std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Copy a well-formed UTF-8 sequence (including the surrogate-range three-byte
    // forms the bridge produces); escape any stray byte as U+FFFD.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The length test comes first so that the loop never reads past the end when a sequence is cut
    // off.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out += "\\ufffd";
      continue;
    }
    out.append(s.substr(i, len));
    // The loop's own ++i accounts for the last byte.
    i += len - 1;
  }
  out += '"';
  return out;
}

}  // namespace platform::headless

namespace platform::headless {

std::string JsonQuoteUtf16(std::u16string_view s) {
  std::string utf8;
  utf8.reserve(s.size());
  std::string out = "\"";
  // Quotes the UTF-8 gathered so far and drops the outer quotes, since the literal's own are added
  // once around everything. It must run before a lone surrogate's escape is written, or the text
  // would come out in the wrong order.
  auto flush = [&] {
    auto quoted = JsonQuote(utf8);
    out.append(quoted, 1, quoted.size() - 2);
    utf8.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // A lone surrogate has no UTF-8 form; JSON can still carry it.
      flush();
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
      continue;
    }
    AppendUtf8(utf8, cp);
  }
  flush();
  out += '"';
  return out;
}

}  // namespace platform::headless

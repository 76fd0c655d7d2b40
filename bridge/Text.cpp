// The text conversions of the bridge and the installation's "ANSI" character set.
//
// Movie texts use the bridge's legacy form of UTF-8. The ANSI set is standard UTF-8 by
// default (file names, configuration values), where a pair is one four-byte sequence;
// another set (for example GBK) goes through iconv.
#include <algorithm>
#include <cctype>

#include "bridge/Bridge.h"
#include "platform/System.h"
#include "platform/Utf.h"

namespace bridge {
namespace {

std::string& CharsetStorage() {
  static std::string charset = "UTF-8";
  return charset;
}

bool AnsiIsUtf8() {
  const std::string& cs = CharsetStorage();
  return cs == "UTF-8";
}

// Sets in which every byte of 0x80 or above starts a two-byte character.
bool AnsiIsDoubleByte() {
  static constexpr const char* kDoubleByte[] = {"GBK",    "GB2312", "CP936", "EUC-CN",    "BIG5", "BIG5-HKSCS", "CP950",
                                                "EUC-KR", "CP949",  "UHC",   "SHIFT_JIS", "SJIS", "CP932"};
  const std::string& cs = CharsetStorage();
  return std::any_of(std::begin(kDoubleByte), std::end(kDoubleByte), [&](const char* name) { return cs == name; });
}

}  // namespace

std::string Utf16ToLegacyUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char16_t u : text) platform::AppendUtf8(out, u);
  return out;
}

std::optional<std::u16string> LegacyUtf8ToUtf16(std::string_view text, std::string* error) {
  std::u16string out;
  out.reserve(text.size());
  const size_t n = text.size();
  auto fail = [&](const char* message) -> std::optional<std::u16string> {
    if (error) *error = message;
    return std::nullopt;
  };
  for (size_t i = 0; i < n;) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len;
    char16_t unit;
    if (b < 0x80) {
      len = 1;
      unit = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      unit = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      unit = b & 0x0F;
    } else {
      return fail("UTF-8 not convertable to UTF-16");
    }
    if (i + len > n) return fail("incomplete UTF-8 sequence");
    for (size_t k = 1; k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return fail("invalid UTF-8 sequence");
      unit = static_cast<char16_t>((unit << 6) | (c & 0x3F));
    }
    out += unit;
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) { return Utf16ToLegacyUtf8(text); }

std::optional<std::u16string> Utf8ToUtf16(std::string_view text, std::string* error) {
  return LegacyUtf8ToUtf16(text, error);
}

std::string Utf16ToAnsi(std::u16string_view text) {
  std::string utf8 = platform::Utf16ToUtf8Replacing(text);
  if (AnsiIsUtf8()) return utf8;
  const std::string& cs = CharsetStorage();
  if (auto whole = platform::ConvertCharset(utf8, "UTF-8", cs.c_str())) return *whole;
  // Characters the set lacks become '?', one by one, like the system's default
  // replacement; an unusable set gives the empty text of a failed conversion.
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, utf8.size() - i);
    auto one = platform::ConvertCharset(utf8.substr(i, len), "UTF-8", cs.c_str());
    if (!one && b < 0x80) return {};
    out += one ? *one : std::string("?");
    i += len;
  }
  return out;
}

std::u16string AnsiToUtf16(std::string_view text) {
  if (AnsiIsUtf8()) return platform::Utf8ToUtf16Strict(text).value_or(std::u16string());
  auto utf8 = platform::ConvertCharset(std::string(text), CharsetStorage().c_str(), "UTF-8");
  if (!utf8) return {};
  return platform::Utf8ToUtf16Strict(*utf8).value_or(std::u16string());
}

std::string AnsiToUtf8(std::string_view text) {
  if (AnsiIsUtf8()) return platform::Utf8ToUtf16Strict(text) ? std::string(text) : std::string();
  if (!AnsiIsDoubleByte()) return Utf16ToUtf8(AnsiToUtf16(text));
  // Double-byte text: ASCII bytes stay, every other byte starts a two-byte character
  // that becomes one UTF-16 unit. A pair the set cannot convert (or a lead byte at the
  // very end) becomes '?'.
  std::string out;
  out.reserve(text.size() * 3 / 2);
  const std::string& cs = CharsetStorage();
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      out += '?';
      break;
    }
    auto utf8 = platform::ConvertCharset(std::string(text.substr(i, 2)), cs.c_str(), "UTF-8");
    auto units = utf8 ? platform::Utf8ToUtf16Strict(*utf8) : std::nullopt;
    if (units && units->size() == 1) {
      platform::AppendUtf8(out, (*units)[0]);
    } else {
      out += '?';
    }
    i += 2;
  }
  return out;
}

void SetAnsiCharset(std::string charsetName) {
  std::string upper;
  for (char c : charsetName) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.empty() || upper == "UTF8" || upper == "UTF-8") upper = "UTF-8";
  CharsetStorage() = std::move(upper);
}

const std::string& AnsiCharset() { return CharsetStorage(); }

}  // namespace bridge

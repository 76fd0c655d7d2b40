// The text conversions of the bridge and the installation's "ANSI" character set.
//
// Movie texts are standard UTF-8, except that a lone surrogate keeps its three-byte
// form so that any UTF-16 text a movie sends comes back unchanged. The ANSI set is standard UTF-8 by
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

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      platform::AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else {
      platform::AppendUtf8(out, u);
    }
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text, std::string* error) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // ASCII and the common three-byte forms (CJK among them) first.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    if (b >= 0xE1 && b <= 0xEF && i + 2 < text.size()) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      const auto c2 = static_cast<unsigned char>(text[i + 2]);
      if ((c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80) {
        out += static_cast<char16_t>(((b & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F));
        i += 3;
        continue;
      }
    }
    const platform::Utf8Step step = platform::DecodeUtf8AllowingSurrogates(text, i);
    if (!step.wellFormed) {
      if (error) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0xC2 || lead > 0xF4) {
          *error = "UTF-8 not convertable to UTF-16";
        } else if (i + step.length == text.size()) {
          *error = "incomplete UTF-8 sequence";
        } else {
          *error = "invalid UTF-8 sequence";
        }
      }
      return std::nullopt;
    }
    platform::AppendUtf16(out, step.codePoint);
    i += step.length;
  }
  return out;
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

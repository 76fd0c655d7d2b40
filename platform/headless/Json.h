// The small JSON subset of the automation channel: one flat object per line whose
// values are strings, numbers, booleans, null or arrays of strings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::headless {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;                // the string, or the number's source text
  std::vector<std::string> items;  // kArray: its strings
};

using JsonObject = std::map<std::string, JsonValue>;

// Nothing when the line is not one flat JSON object.
std::optional<JsonObject> ParseJsonObject(std::string_view line);

// A JSON string literal (quotes included) of UTF-8 text; control characters and
// invalid bytes are escaped so every line stays one valid line.
std::string JsonQuote(std::string_view utf8);
// The same from UTF-16; surrogate pairs become one code point, lone ones \\u escapes.
std::string JsonQuoteUtf16(std::u16string_view utf16);

}  // namespace platform::headless

// Lines of the automation channel. Besides parsing the line as a command, the input
// is quoted as an event text would be: the quoted text must parse back, stay on one
// line, and give the input again when it is well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Utf.h"
#include "platform/headless/Json.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

const std::string* QuotedBack(const std::string& quoted) {
  static platform::headless::JsonObject object;
  Check(quoted.find('\n') == std::string::npos);
  auto parsed = platform::headless::ParseJsonObject("{\"k\":" + quoted + "}");
  Check(parsed.has_value());
  object = std::move(*parsed);
  return &object["k"].text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(bytes), size);
  if (auto command = platform::headless::ParseJsonObject(line)) {
    for (const auto& [key, value] : *command) (void)platform::headless::JsonQuote(key + value.text);
  }
  const std::string text(line);
  const std::string* back = QuotedBack(platform::headless::JsonQuote(text));
  // Text the standard conversions keep unchanged is well-formed.
  if (platform::Utf16ToUtf8Replacing(platform::Utf8ToUtf16Replacing(text)) == text) Check(*back == text);

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  (void)QuotedBack(platform::headless::JsonQuoteUtf16(units));
  return 0;
}

#include "platform/MovieControl.h"

#include "platform/Utf.h"

namespace platform {

void MovieControl::CallFunctionUtf8(std::string call) {
  // The bridge's form of movie texts: a lone surrogate's three-byte form is that unit.
  std::u16string wide;
  wide.reserve(call.size());
  for (size_t i = 0; i < call.size();) {
    const Utf8Step step = DecodeUtf8AllowingSurrogates(call, i);
    const char32_t cp = step.codePoint;
    if (cp < 0x10000) {
      wide.push_back(static_cast<char16_t>(cp));
    } else {
      wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    i += step.length ? step.length : 1;
  }
  std::string().swap(call);
  (void)CallFunction(wide);
}

}  // namespace platform

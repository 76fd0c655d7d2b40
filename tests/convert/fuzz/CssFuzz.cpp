// The two small readers of outside data beside the EPUB reader: style sheets (and
// style attributes) and the headers of pictures. The first byte picks which; sheets
// are queried for a few elements and classes, picture sizes must be believable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/Css.h"
#include "convert/PictureSize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0: {
      convert::StyleSheet sheet;
      sheet.Add(data);
      if (sheet.Rules() > convert::kMaxRules) __builtin_trap();
      for (const char* element : {"p", "div", "h1", "blockquote"}) {
        const convert::CssBlock block = sheet.For(element, {"c", "note", "x"});
        if (block.indent && (*block.indent > 10000 || *block.indent < -10000)) __builtin_trap();
      }
      break;
    }
    case 1:
      (void)convert::ParseDeclarations(data);
      break;
    default: {
      static const char* const kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml"};
      for (const char* type : kTypes) {
        const convert::PictureSize s = convert::SizeOfPicture(type, data);
        if (s.width < 0 || s.height < 0 || s.width > convert::kMaxPictureSide || s.height > convert::kMaxPictureSide ||
            (s.width == 0) != (s.height == 0))
          __builtin_trap();
      }
      break;
    }
  }
  return 0;
}

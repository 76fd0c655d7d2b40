#include "convert/TextFile.h"

#include "platform/Utf.h"

namespace convert {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view SkipBlanks(std::string_view line) {
  for (;;) {
    if (StartsWith(line, " ") || StartsWith(line, "\t")) {
      line.remove_prefix(1);
    } else if (StartsWith(line, "\xE3\x80\x80")) {
      line.remove_prefix(3);
    } else {
      return line;
    }
  }
}

bool IsNumeral(char32_t c) {
  static const std::u32string kNumerals = U"0123456789０１２３４５６７８９零〇一二三四五六七八九十百千万两";
  return kNumerals.find(c) != std::u32string::npos;
}

}  // namespace

std::optional<DecodedText> DecodeText(std::string_view bytes, std::string_view encoding) {
  return DecodeBytes(bytes, TextKind::kPlain, encoding);
}

bool IsChapterHeading(std::string_view line) {
  line = SkipBlanks(line);
  if (line.empty() || line.size() > 120) return false;
  if (StartsWith(line, "Chapter ") || StartsWith(line, "CHAPTER ")) {
    const char c = line.size() > 8 ? line[8] : '\0';
    return (c >= '0' && c <= '9') || c == 'I' || c == 'V' || c == 'X';
  }
  if (!StartsWith(line, "第")) return false;
  std::size_t i = 3, numerals = 0;
  while (i < line.size()) {
    const auto step = platform::DecodeUtf8(line, i);
    if (!IsNumeral(step.codePoint)) break;
    ++numerals;
    i += step.length;
  }
  if (numerals == 0 || numerals > 9 || i >= line.size()) return false;
  static const std::u32string kUnits = U"章回节卷集部篇";
  return kUnits.find(platform::DecodeUtf8(line, i).codePoint) != std::u32string::npos;
}

void TextToPages(std::string_view text, PageBuilder& pages) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IsChapterHeading(line)) {
      pages.Heading(line);
    } else {
      pages.Paragraph(line);
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
}

}  // namespace convert

// Plain-text books: the character set told apart (UTF-8, with or without its mark;
// UTF-16 with a mark; otherwise GB18030, whose two- and four-byte forms also cover GBK
// and GB2312 files) and the text cut into pages, with a new page at every line that
// reads as a chapter heading ("第十二回 …", "第3章", "Chapter 4").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/Pages.h"

namespace convert {

// UTF-8 text, or nothing when the bytes are none of the sets above (or hold NUL bytes
// outside UTF-16).
std::optional<std::string> DecodeText(std::string_view bytes);

bool IsChapterHeading(std::string_view line);

// Lines are paragraphs; empty lines are dropped.
void TextToPages(std::string_view utf8, PageBuilder& pages);

}  // namespace convert

// Plain-text books: the character set told apart (convert/Charset.h) and the text cut
// into pages, with a new page at every line that reads as a chapter heading ("第十二回 …",
// "第3章", "Chapter 4").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/Charset.h"
#include "convert/Pages.h"

namespace convert {

// The text in UTF-8 and the set it was read in, or nothing when no set reads the bytes
// as text (binary bytes, NUL bytes outside UTF-16). `encoding`, when given, is the set
// to read them in.
std::optional<DecodedText> DecodeText(std::string_view bytes, std::string_view encoding = {});

bool IsChapterHeading(std::string_view line);

// Lines are paragraphs; empty lines are dropped.
void TextToPages(std::string_view utf8, PageBuilder& pages);

}  // namespace convert

// Plain-text books: the character set told apart (convert/Charset.h) and the text cut
// into pages, with a new page at every line that reads as a chapter heading ("第十二回 …",
// "第3章", "序章", "Chapter 4", "CHAPTER XII. Loomings.", "Part One", "Epilogue"), and
// the book's contents made of those headings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bookfile/BookInfo.h"
#include "convert/Charset.h"
#include "convert/Pages.h"

namespace convert {

// The text in UTF-8 and the set it was read in, or nothing when no set reads the bytes
// as text (binary bytes, NUL bytes outside UTF-16). `encoding`, when given, is the set
// to read them in.
std::optional<DecodedText> DecodeText(std::string_view bytes, std::string_view encoding = {});

// How deep a heading sits: a volume ("第一卷", "Book I", "Part Two") above a chapter
// ("第一章", "第一回", "Chapter 4", "序章", "Prologue") above a section ("第一节").
enum class HeadingRank { kNone, kVolume, kChapter, kSection };

// What a line alone says it is; kNone for a line that is not a heading (too long, a
// sentence that only starts like one: "第一次见面时", "Chapter 4 was the hardest.").
HeadingRank HeadingRankOf(std::string_view line);
inline bool IsChapterHeading(std::string_view line) { return HeadingRankOf(line) != HeadingRank::kNone; }

// The headings' lines of a text, in order, as line numbers (from 0). A heading stands
// alone: in a text whose paragraphs lie between blank lines (a text wrapped by hand) it
// is a paragraph of its own (a title may run onto three lines in all). A run
// of headings with no text between them is kept while each sits below the one before
// (a volume over its chapter); otherwise it is a contents list, left out, its last
// entries too when the same headings come again. A text where headings would be more
// than one line in three (a numbered list) is taken to have none.
std::vector<std::size_t> FindHeadings(std::string_view utf8);

// Lines are paragraphs; empty lines are dropped. Returns the contents, one entry per
// heading, its page still to be resolved: `page` holds the PageBuilder mark of the
// heading, to be read from MarkPages() after Finish (see ResolveContents).
std::vector<lxb::TocItem> TextToPages(std::string_view utf8, PageBuilder& pages);

// The entries of TextToPages with the reader's pages (the cover is page 1).
void ResolveContents(std::vector<lxb::TocItem>& toc, const PageBuilder& pages);

}  // namespace convert

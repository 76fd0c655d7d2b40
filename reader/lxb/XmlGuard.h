// Parsing of the book's small XML documents: a guard against nesting the parser
// cannot take, and the one way we hand bytes to TinyXML.
#pragma once

#include <string>
#include <string_view>

class TiXmlDocument;

namespace lxb {

// The parser recurses once per element level; our documents are at most three levels
// deep, so anything nested deeper than this is refused before parsing.
inline constexpr int kMaxXmlNesting = 64;

// Deepest element nesting the parser would reach on `text`, following its reading of
// markup; stops counting once `limit` is passed.
int XmlNestingDepth(std::string_view text, int limit);

// Parses `bytes` (cut at the first NUL, as the parser reads C texts) with the
// parser's own encoding detection. False when the text is nested too deeply or does
// not parse.
bool ParseXml(std::string_view bytes, TiXmlDocument& doc);

}  // namespace lxb

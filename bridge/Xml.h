// Handing outside XML to TinyXML: a guard against nesting the parser
// cannot take, and the parse mode that keeps it inside the text.
#pragma once

#include <string>
#include <string_view>

class TiXmlDocument;

namespace bridge {

// The parser recurses once per element level; the documents we read are a few levels
// deep, so anything nested deeper than this is refused before parsing.
inline constexpr int kMaxXmlNesting = 64;

// Deepest element nesting the parser would reach on `text`, following its reading of
// markup; stops counting once `limit` is passed.
int XmlNestingDepth(std::string_view text, int limit);

// Parses `bytes` (cut at the first NUL, as the parser reads C texts): in the parser's
// UTF-8 mode when the text is well-formed UTF-8, byte by byte otherwise. False when
// the text is nested too deeply or does not parse.
bool ParseXml(std::string_view bytes, TiXmlDocument& doc);

// For texts that are meant to be UTF-8 whatever they hold (requests, argument documents,
// store commands): ill-formed parts become U+FFFD (three-byte surrogate forms stay), and
// the result is parsed in the parser's UTF-8 mode, which decodes character references
// to UTF-8. False as for ParseXml (with `maxNesting` for the nesting limit).
bool ParseUtf8Xml(std::string_view text, TiXmlDocument& doc, int maxNesting = kMaxXmlNesting);

}  // namespace bridge

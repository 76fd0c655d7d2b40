#include "bridge/Xml.h"

#include <tinyxml.h>

#include <cctype>

#include "platform/AsciiCase.h"
#include "platform/Utf.h"

namespace bridge {

// The scan follows the parser's reading of markup, so that whatever it reads as an
// element opening is counted here too: comments to "-->", CDATA to "]]>", the XML
// declaration with its quoted values, other "<!" and "<?" constructs to the next '>',
// and start tags attribute by attribute with quoted or bare values. Where the parser
// would report an error (and stop), counting stops as well.

namespace {

bool NameStart(unsigned char c) { return c >= 127 || c == '_' || std::isalpha(c); }
bool NameChar(unsigned char c) { return c >= 127 || c == '_' || c == '-' || c == '.' || c == ':' || std::isalnum(c); }
bool Blank(unsigned char c) { return std::isspace(c) != 0; }

struct Scanner {
  std::string_view s;
  size_t j = 0;

  bool More() const { return j < s.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(s[j]); }
  void SkipBlanks() {
    while (More() && Blank(Cur())) ++j;
  }
  void SkipName() {
    if (More() && NameStart(Cur())) {
      while (More() && NameChar(Cur())) ++j;
    }
  }
  bool SkipTo(std::string_view end, size_t from) {
    const auto e = s.find(end, from);
    if (e == std::string_view::npos) return false;
    j = e + end.size();
    return true;
  }
  // name, '=', quoted or bare value; false where the parser fails.
  bool Attribute() {
    const size_t start = j;
    SkipName();
    if (j == start) return false;
    SkipBlanks();
    if (!More() || Cur() != '=') return false;
    ++j;
    SkipBlanks();
    if (!More()) return false;
    if (Cur() == '"' || Cur() == '\'') {
      const auto close = s.find(static_cast<char>(Cur()), j + 1);
      if (close == std::string_view::npos) return false;
      j = close + 1;
      return true;
    }
    while (More() && !Blank(Cur()) && Cur() != '/' && Cur() != '>') {
      if (Cur() == '"' || Cur() == '\'') return false;
      ++j;
    }
    return true;
  }
};

}  // namespace

int XmlNestingDepth(std::string_view text, int limit) {
  text = text.substr(0, text.find('\0'));
  Scanner sc{text, 0};
  int depth = 0;
  int deepest = 0;
  while (sc.More()) {
    const auto lt = text.find('<', sc.j);
    if (lt == std::string_view::npos) break;
    sc.j = lt;
    if (platform::HasNoCaseAt(text, lt, "<?xml")) {
      sc.j = lt + 5;
      bool closed = false;
      while (sc.More()) {
        sc.SkipBlanks();
        if (!sc.More()) break;
        if (sc.Cur() == '>') {
          ++sc.j;
          closed = true;
          break;
        }
        if (platform::HasNoCaseAt(text, sc.j, "version") || platform::HasNoCaseAt(text, sc.j, "encoding") ||
            platform::HasNoCaseAt(text, sc.j, "standalone")) {
          if (!sc.Attribute()) return deepest;
        } else {
          while (sc.More() && sc.Cur() != '>' && !Blank(sc.Cur())) ++sc.j;
        }
      }
      if (!closed) break;
    } else if (text.compare(lt, 4, "<!--") == 0) {
      if (!sc.SkipTo("-->", lt + 4)) break;
    } else if (text.compare(lt, 9, "<![CDATA[") == 0) {
      if (!sc.SkipTo("]]>", lt + 9)) break;
    } else if (text.compare(lt, 2, "</") == 0) {
      if (depth > 0) --depth;
      if (!sc.SkipTo(">", lt + 2)) break;
    } else if (lt + 1 < text.size() && NameStart(static_cast<unsigned char>(text[lt + 1]))) {
      sc.j = lt + 1;
      sc.SkipName();
      bool opened = false;
      bool stop = false;
      for (;;) {
        sc.SkipBlanks();
        if (!sc.More()) {
          stop = true;
          break;
        }
        if (sc.Cur() == '/') {
          if (sc.j + 1 < text.size() && text[sc.j + 1] == '>') {
            sc.j += 2;
          } else {
            stop = true;
          }
          break;
        }
        if (sc.Cur() == '>') {
          ++sc.j;
          opened = true;
          break;
        }
        if (!sc.Attribute()) {
          stop = true;
          break;
        }
      }
      if (stop) break;
      if (opened && ++depth > deepest) {
        deepest = depth;
        if (deepest > limit) return deepest;
      }
    } else {
      if (!sc.SkipTo(">", lt + 1)) break;
    }
  }
  return deepest;
}

namespace {

bool Parse(const std::string& text, TiXmlDocument& doc, TiXmlEncoding encoding, int maxNesting) {
  if (XmlNestingDepth(text, maxNesting) > maxNesting) return false;
  doc.Parse(text.c_str(), nullptr, encoding);
  return !doc.Error();
}

}  // namespace

bool ParseXml(std::string_view bytes, TiXmlDocument& doc) {
  const std::string text(bytes.substr(0, bytes.find('\0')));
  // In its UTF-8 mode the parser steps over whole sequences by their lead byte and
  // runs past the end of a text whose last sequence is cut. It never converts texts,
  // so the mode only changes how it steps: UTF-8 only for well-formed UTF-8, byte by
  // byte (legacy) for anything else, such as GBK.
  return Parse(text, doc, platform::IsWellFormedUtf8(text) ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY,
               kMaxXmlNesting);
}

bool ParseUtf8Xml(std::string_view text, TiXmlDocument& doc, int maxNesting) {
  // Every sequence is complete after the repair, so stepping by lead bytes stays
  // inside the text.
  return Parse(platform::Utf8Replacing(text.substr(0, text.find('\0')), /*keepSurrogates=*/true), doc,
               TIXML_ENCODING_UTF8, maxNesting);
}

}  // namespace bridge

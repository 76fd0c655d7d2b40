// The nesting guard must never count less than the parser recurses, or a crafted file
// could still exhaust the stack. The guard counts opened elements; the parser's tree
// may be one deeper through a closed leaf, which costs one frame, not a level. Built with the loader's own sources,
// since those functions are not exported from libLang.so.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <random>
#include <string>

#include "lang/LangXml.h"

using lang::detail::DecodeDocument;
using lang::detail::NestingDepth;

namespace {

// Counts elements only; text, comments and declarations add no level. The node passed in is not
// counted, so a document holding <a><b/></a> has depth 2.
int TreeDepth(const TiXmlNode& node) {
  int deepest = 0;
  for (const TiXmlNode* c = node.FirstChild(); c; c = c->NextSibling()) {
    if (c->ToElement()) deepest = std::max(deepest, 1 + TreeDepth(*c));
  }
  return deepest;
}

// The parse result is ignored on purpose: for a broken document the tree built before the error is
// what shows how deep the parser went.
int ParsedDepth(const std::string& text) {
  TiXmlDocument doc;
  doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  return TreeDepth(doc);
}

// All openings come before all closings, so n = 2 with <a> and </a> gives <a><a></a></a>. An empty
// close suits self-closed tags, which then become siblings.
std::string Repeat(const std::string& open, const std::string& close, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

}  // namespace

TEST(LangNestingGuard, CountsWhatTheParserReads) {
  struct Case {
    const char* name;
    std::string text;
    int depth;
  };
  // In "plain", a and b are open at once, which makes 2; the closed leaf c adds nothing, though
  // the tree is 3 deep. In "other declaration text" and "processing" the first '>' already ends
  // the declaration or instruction, so the second <b> opens a real element and the depth is 1.
  const Case cases[] = {
      {"plain", "<a><b><c/></b><d></d></a>", 2},
      {"quoted markup", Repeat("<a x=\"/>\" y='>'>", "</a>", 50), 50},
      {"bare values", Repeat("<a x=1 y=z/>", "", 3) + Repeat("<a x=1>", "</a>", 7), 7},
      {"comments and cdata", "<a><!-- <b><b><b> --><![CDATA[<c><c>]]><d/></a>", 1},
      {"declaration", "<?xml version=\"1.0\" encoding='>'?><a><b/></a>", 1},
      {"other declaration text", "<?xml foo=\"<b><b>\"?><a/>", 1},
      {"unknown", "<!DOCTYPE x [ <!ENTITY y \"<b>\"> ]><a/>", 0},
      {"processing", "<?pi <b><b> ?><a/>", 1},
      {"names past ascii", Repeat("<\xE4\xB8\xAD>", "</\xE4\xB8\xAD>", 4), 4},
      {"broken tag stops", "<a><b x=\"unterminated><c><c><c>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 1000 lies above every case, so the exact count comes back.
    EXPECT_EQ(NestingDepth(c.text, 1000), c.depth);
    EXPECT_LE(ParsedDepth(c.text), NestingDepth(c.text, 1000) + 1);
  }
  // Past the limit only "more than 256" is asked for, which leaves the guard free to stop counting
  // early.
  EXPECT_GT(NestingDepth(Repeat("<a>", "</a>", 100000), 256), 256);
}

TEST(LangNestingGuard, NeverBelowTheParserOnMutatedInput) {
  // Each seed hides '>' or "/>" in other places: quoted values, comments, CDATA, instructions and
  // unknown tags. One edit can turn such hidden markup into real markup or the reverse.
  const std::string seeds[] = {
      Repeat("<a x=\"/>\" y='>'><!-- > --><![CDATA[>]]>", "</a>", 40),
      "<?xml version=\"1.0\"?>" + Repeat("<m t=v><?p ?><!x>", "</m>", 40),
      Repeat("<n a=\"1\" b='2'>text &amp; &#x41; ", "</n>", 40),
  };
  std::mt19937 rng(7);
  const std::string specials = "<>/\"'=!?-[]& \xC3";
  for (int i = 0; i < 6000; ++i) {
    std::string doc = seeds[i % 3];
    // At least one edit and at most six, as e starts at 0 and the drawn bound lies between 1 and
    // 6.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 6); ++e) {
      const size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          doc[at] = specials[rng() % specials.size()];
          break;
        case 1:
          doc.erase(at, 1 + rng() % 8);
          break;
        default:
          doc.insert(at, 1, specials[rng() % specials.size()]);
          break;
      }
      // Keeps the modulo by doc.size() valid for the next edit.
      if (doc.empty()) doc = "<";
    }
    // The limit is far above what forty levels and a few edits can reach, so the count is not cut
    // short.
    const int counted = NestingDepth(doc, 100000);
    ASSERT_LE(ParsedDepth(doc), counted + 1) << doc;
  }
}

TEST(LangNestingGuard, DecodesByDeclarationAndByteOrderMark) {
  EXPECT_EQ(DecodeDocument("\xEF\xBB\xBF<a/>"), "<a/>");
  // Only the bytes are converted: D6 D0 becomes E4 B8 AD, while the declaration keeps naming
  // gb2312.
  EXPECT_EQ(DecodeDocument("<?xml version='1.0' encoding='gb2312'?><a t=\"\xD6\xD0\"/>"),
            "<?xml version='1.0' encoding='gb2312'?><a t=\"\xE4\xB8\xAD\"/>");
  // The text contains zero bytes, so the length is given: two for the byte order mark and two for
  // each of the four characters.
  EXPECT_EQ(DecodeDocument(std::string("\xFE\xFF\0<\0a\0/\0>", 10)), "<a/>");
  // Without a byte order mark, the zero after '<' and after '?' is what gives the little-endian
  // 16-bit form away.
  EXPECT_EQ(DecodeDocument(std::string("<\0?\0x\0", 6)), "<?x");
  EXPECT_EQ(DecodeDocument("<?xml encoding=\"latin1\"?><a t=\"\xE9\"/>"),
            "<?xml encoding=\"latin1\"?><a t=\"\xC3\xA9\"/>");
  // Text declared as UTF-8 passes through unchecked, so a stray FF is still there for the later
  // steps to deal with.
  EXPECT_EQ(DecodeDocument("<?xml encoding=\"UTF-8\"?>\xFF"), "<?xml encoding=\"UTF-8\"?>\xFF");
  EXPECT_FALSE(DecodeDocument("<?xml encoding=\"bogus-set\"?><a/>"));
  EXPECT_FALSE(DecodeDocument("<?xml encoding=\"GBK\"?>\xD6"));       // cut in the middle of a character
  EXPECT_FALSE(DecodeDocument(std::string("\xFF\xFE<\0\0\xD8", 6)));  // lone surrogate
}

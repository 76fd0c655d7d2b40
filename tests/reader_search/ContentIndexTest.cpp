/*
 * Checks ContentIndex in two ways: against a TinyXML parse of the same bytes, and against expected
 * values worked out by hand. The build tests compare the build result, the parse-error flag and
 * the page texts, with TinyXML deciding what is right. The cursor and search tests call Build,
 * then SelectPage, then FindNext, which moves a search position through the current page and
 * reports the hit in a SearchState. Highlight takes a page number itself, so its tests call it
 * straight after Build.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <random>
#include <string>
#include <vector>

#include "ContentFixture.h"
#include "reader/search/ContentIndex.h"

namespace {

using reader::ContentIndex;
using reader::SearchState;
using searchtest::Content;
using searchtest::ContentOfRuns;
using searchtest::TagSpec;

// What a whole-document parse of the same bytes makes of them; the index must agree
// with it on every input, well-formed or not.
struct Reference {
  // True once the root is "content" and has at least one "page" child, even if the parse also hit
  // an error. When false, the other two fields are not compared.
  bool builds = false;
  bool parseError = false;
  // One entry per page element, holding the content attributes of its tags joined in document
  // order. A page without tags still gets an entry, an empty string, so page numbers stay aligned.
  std::vector<std::string> pageTexts;
};

Reference ParseWhole(const std::string& data) {
  Reference ref;
  // NULs after the end: TinyXML may step over the terminator of a document that ends
  // inside a multi-byte character.
  const std::string padded = data + std::string(4, '\0');
  TiXmlDocument doc;
  doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
  // Read before the root check, because TinyXML can report an error and still leave a usable tree
  // of what came before it.
  ref.parseError = doc.Error();
  const TiXmlElement* root = doc.RootElement();
  // RootElement() is the first top-level element, so a "content" element that follows another one
  // does not count.
  if (!root || root->ValueStr() != "content") return ref;
  for (const TiXmlElement* page = root->FirstChildElement("page"); page; page = page->NextSiblingElement("page")) {
    std::string text;
    for (const TiXmlElement* tag = page->FirstChildElement("tag"); tag; tag = tag->NextSiblingElement("tag")) {
      // Attribute() returns null when the attribute is missing, and appending a null pointer to a
      // string is undefined, so such a tag adds nothing.
      if (const char* c = tag->Attribute("content")) text += c;
    }
    ref.pageTexts.push_back(text);
  }
  ref.builds = !ref.pageTexts.empty();
  return ref;
}

// The ASSERT macros return from this helper alone, not from the calling test; a caller that wants
// to stop must look at HasFatalFailure().
void ExpectSameAsWholeParse(const std::string& data) {
  SCOPED_TRACE(testing::Message() << "document: " << testing::PrintToString(data));
  const Reference ref = ParseWhole(data);
  ContentIndex index;
  const bool built = index.Build(data);
  ASSERT_EQ(built, ref.builds);
  if (!built) return;
  EXPECT_EQ(index.HasParseError(), ref.parseError);
  // Fatal on a mismatch, since the loop below uses the reference count to choose pages in the
  // index.
  ASSERT_EQ(index.PageElementCount(), ref.pageTexts.size());
  for (std::size_t i = 0; i < ref.pageTexts.size(); ++i) {
    // The index numbers pages from 1, while pageTexts starts at 0.
    ASSERT_TRUE(index.SelectPage(static_cast<std::uint32_t>(i + 1)));
    EXPECT_EQ(index.PageText(), ref.pageTexts[i]) << "page " << i + 1;
  }
}

// Page 2 carries the awkward input: entities, three-byte characters, an empty run and a run with
// leading and double spaces. The mutation test derives its documents from this text, and the
// cursor test relies on its exact offsets.
const std::string kSample = ContentOfRuns(
    "3", {{{"Hello "}, {"world"}}, {{"&lt;b&gt; &amp; \xE4\xB8\xAD\xE6\x96\x87"}, {""}, {"  two  spaces"}}, {{"end"}}});

TEST(ContentIndexBuild, RejectsDocumentsWithoutContentOrPages) {
  const char* cases[] = {
      "",
      "not xml at all",
      "<other><page><tag content=\"x\"/></page></other>",
      "<x/><content pages=\"1\"><page><tag content=\"x\"/></page></content>",
      "<content pages=\"2\"/>",
      "<content pages=\"2\"></content>",
      "<content pages=\"2\"><notpage/><pages/></content>",
      "< content><page/></content>",
      "<content pages=\"1\" pages=\"2\"><page/></content>",
      "<content pages=\"1",
  };
  for (const char* doc : cases) {
    ContentIndex index;
    EXPECT_FALSE(index.Build(doc)) << doc;
    // A failed build must leave no page to select either.
    EXPECT_FALSE(index.SelectPage(1)) << doc;
  }
}

// Documents that break off or go wrong after the first page still give an index of
// the pages read before the fault, flagged with a parse error; comments, text and
// further elements around the pages are skipped as a DOM would skip them.
TEST(ContentIndexBuild, AgreesWithWholeDocumentParse) {
  // No expected results are listed here; ParseWhole supplies them, so a new case needs just the
  // document.
  const std::vector<std::string> cases = {
      kSample,
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><content pages=\"1\"><page><tag content=\"bom\"/></page></content>",
      "<content pages=\"2\"><page><tag content=\"ab\"/></page><page><tag content=\"cd\"",
      "<content pages=\"2\"><page><tag content=\"ab\"/></page><page><tag content=\"cd\"/></page>",
      "<content pages=\"2\"><page><tag content=\"ab\"/></page></contents>",
      "<content pages=\"2\"><page><tag content=\"ab\"/></page><page><tag content=\"c\"/></pag></content>",
      "<content>text before<page><tag content=\"a\"/><other content=\"no\"/><tag/><tag content=\"b\"/></page>"
      "<!-- between --><![CDATA[ignored]]><page/>tail</content>trailing text",
      "<content><page><tag content=\"a\"/></page></content><second><broken></second>",
      "<content pages=\"1\"><page><tag content=\"a&bogus;b\"/></page></content>",
      "<content pages=\"1\"><page><tag content='single \"quoted\"'/></page></content >",
      "<content pages=\"1\"><page><tag content=\"a\"/></page></content",
      "<content pages=\"1\" pages=\"2\"><page><tag content=\"a\"/></page></content>",
      "<content pages=\"1\"><page><tag content=\"a\"/></page><page><tag content=\"\xE4\xB8",
      "<content pages=\"1\"><page><tag content=\"a\"/></page><page>\xF0",
  };
  for (const std::string& doc : cases) ExpectSameAsWholeParse(doc);
}

TEST(ContentIndexBuild, EveryTruncationAndMutationAgreesWithWholeDocumentParse) {
  // The bound is inclusive, so both the empty document and the unbroken sample are covered.
  for (std::size_t n = 0; n <= kSample.size(); ++n) ExpectSameAsWholeParse(kSample.substr(0, n));
  // The fixed seed, with plain modulo instead of a library distribution, gives the same documents
  // on each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  const char bytes[] = "<>/\"'=&;! ?-[]xpagetcon\xE4\xB8\x80\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string doc = kSample;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // Needs a non-empty document, as a modulo by zero is undefined; the check at the end of the
      // loop body ensures that for the next edit.
      const std::size_t at = random() % doc.size();
      switch (random() % 3) {
        case 0:
          // The - 1 leaves out the literal's terminating NUL. A NUL inside the document would end
          // the TinyXML parse early, as that reads a C string.
          doc[at] = bytes[random() % (sizeof bytes - 1)];
          break;
        case 1:
          // Removes one to eight bytes, fewer near the end because erase() stops at the end of the
          // string. Edits work on bytes, so they can split a multi-byte character.
          doc.erase(at, 1 + random() % 8);
          break;
        default:
          doc.insert(at, 1, bytes[random() % (sizeof bytes - 1)]);
          break;
      }
      if (doc.empty()) break;
    }
    ExpectSameAsWholeParse(doc);
    // Stops at the first fatal mismatch rather than repeating it for thousands of rounds.
    if (HasFatalFailure()) return;
  }
}

// PageCount() reports the attribute, not the number of page elements, which is one in each case.
// Leading space and trailing letters are tolerated, and values wrap at 32 bits: 4294967297 -
// 4294967296 = 1, and -1 becomes 4294967295.
TEST(ContentIndexBuild, PagesAttribute) {
  const struct {
    const char* attribute;
    std::uint32_t pages;
  } cases[] = {
      {"", 0},
      {"pages=\"\"", 0},
      {"pages=\"abc\"", 0},
      {"pages=\"7\"", 7},
      {"pages=\" 12x\"", 12},
      {"pages=\"-1\"", 4294967295u},
      {"pages=\"4294967297\"", 1},
  };
  for (const auto& c : cases) {
    ContentIndex index;
    ASSERT_TRUE(index.Build(std::string("<content ") + c.attribute + "><page/></content>")) << c.attribute;
    EXPECT_EQ(index.PageCount(), c.pages) << c.attribute;
  }
}

TEST(ContentIndexCursor, SelectPageAndReset) {
  ContentIndex index;
  ASSERT_TRUE(index.Build(kSample));
  EXPECT_EQ(index.PageCount(), 3u);
  EXPECT_EQ(index.CurrentPageNumber(), 0u);
  EXPECT_EQ(index.PageText(), "");

  ASSERT_TRUE(index.SelectPage(2));
  // The entities arrive decoded, and the empty run adds nothing before the two leading spaces of
  // the last run.
  EXPECT_EQ(index.PageText(), "<b> & \xE4\xB8\xAD\xE6\x96\x87  two  spaces");
  // Pages that do not exist change nothing.
  for (std::uint32_t n : {0u, 4u, 4294967295u}) {
    EXPECT_FALSE(index.SelectPage(n)) << n;
    EXPECT_EQ(index.CurrentPageNumber(), 2u) << n;
  }
  SearchState state;
  state.keyword = "&";
  ASSERT_TRUE(index.FindNext(state));
  // The position is the offset just past the hit: "&" is at byte 4 of "<b> & ", so the search goes
  // on from 5.
  EXPECT_EQ(index.SearchPosition(), 5u);

  index.Reset();
  EXPECT_EQ(index.CurrentPageNumber(), 0u);
  EXPECT_EQ(index.SearchPosition(), 0u);
  EXPECT_EQ(index.PageText(), "");
  EXPECT_FALSE(index.FindNext(state));
}

// The snippet is stored as an offset and length into the page text, so the index must still be on
// the page where the hit was found.
std::string Snippet(const ContentIndex& index, const SearchState& state) {
  return std::string(index.PageText().substr(state.snippetStart, state.snippetLength));
}

TEST(ContentIndexFind, SnippetsAreTrimmedToWholeCharacters) {
  const std::string a18(18, 'a'), b19(19, 'b'), b17(17, 'b'), b18(18, 'b');
  const std::string zhong = "\xE4\xB8\xAD";      // three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  // The margin is up to 20 bytes on either side of the hit. In "margin cuts a character before",
  // KEY starts at 1 + 3 + 18 = 22, so the margin begins at byte 2, inside the character at bytes 1
  // to 3, and the snippet starts at byte 4 instead.
  const struct {
    const char* name;
    std::string page;
    std::string snippet;
  } cases[] = {
      {"hit at the page start", "KEY and then some more text here", "KEY and then some more "},
      {"hit within the first 20 bytes", "0123456789KEY0123456789abcdefghijklm", "0123456789KEY0123456789abcdefghij"},
      {"margin cuts a character before", "x" + zhong + a18 + "KEY", a18 + "KEY"},
      {"margin keeps a whole character before", zhong + std::string(17, 'a') + "KEY",
       zhong + std::string(17, 'a') + "KEY"},
      {"margin cuts a character after", "KEY" + b19 + zhong + "tail", "KEY" + b19},
      {"four-byte character is dropped after", "KEY" + b18 + smile, "KEY" + b17},
      {"four-byte character is dropped before", smile + std::string(16, 'a') + "KEY", std::string(16, 'a') + "KEY"},
      {"hit at the page end", "some text before the KEY", "ome text before the KEY"},
  };
  for (const auto& c : cases) {
    ContentIndex index;
    ASSERT_TRUE(index.Build(Content("1", {c.page})));
    ASSERT_TRUE(index.SelectPage(1));
    SearchState state;
    state.keyword = "KEY";
    ASSERT_TRUE(index.FindNext(state)) << c.name;
    EXPECT_EQ(state.page, 1u);
    EXPECT_EQ(Snippet(index, state), c.snippet) << c.name;
  }
}

TEST(ContentIndexFind, WalksOccurrencesAndStopsAtTheEnd) {
  ContentIndex index;
  // The hits on page 1 lie in separate runs, yet the positions 2 and 4 count through the joined
  // text "abab".
  ASSERT_TRUE(index.Build(ContentOfRuns("2", {{{"ab"}, {"ab"}}, {{"Ab"}}})));
  SearchState state;
  state.keyword = "ab";
  EXPECT_FALSE(index.FindNext(state));  // no current page
  ASSERT_TRUE(index.SelectPage(1));
  ASSERT_TRUE(index.FindNext(state));
  EXPECT_EQ(index.SearchPosition(), 2u);
  ASSERT_TRUE(index.FindNext(state));
  EXPECT_EQ(index.SearchPosition(), 4u);
  EXPECT_FALSE(index.FindNext(state));
  ASSERT_TRUE(index.SelectPage(2));
  EXPECT_FALSE(index.FindNext(state));  // case-sensitive
  state.keyword.clear();
  ASSERT_TRUE(index.SelectPage(1));
  EXPECT_FALSE(index.FindNext(state));  // an empty keyword matches nothing
}

// Coordinates are passed as text because results are compared character by character, including
// the six decimals and the space before the closing slash.
std::string Rect(const char* xmin, const char* ymin, const char* xmax, const char* ymax, int pageno) {
  return std::string("<result xmin=\"") + xmin + "\" ymin=\"" + ymin + "\" xmax=\"" + xmax + "\" ymax=\"" + ymax +
         "\" pageno=\"" + std::to_string(pageno) + "\" />";
}

// The element name must stay spelled as the index writes it. A search without hits still yields
// this empty wrapper.
std::string Wrap(const std::string& items) { return "<hightLightResult>" + items + "</hightLightResult>"; }

TEST(ContentIndexHighlight, Rectangles) {
  // The matrix lists xmin, xmax, ymin, ymax. A character here is 10 * 3 / 3 = 10 wide, so "b", one
  // character in, spans 10 + 10 = 20 to 30.
  const TagSpec abc{"abc", "10,40,100,120", "10", "3"};
  // A hit that crosses runs gives one rectangle for each non-empty run it touches. The right edge
  // comes from the computed width, not from the matrix: in the garbage case the font size reads as
  // 0, so the rectangle ends at 5 although the matrix says 6.
  const struct {
    const char* name;
    std::vector<TagSpec> runs;
    std::string keyword;
    std::string expected;
  } cases[] = {
      {"one run", {abc}, "b", Wrap(Rect("20.000000", "100.000000", "30.000000", "120.000000", 2))},
      {"keyword absent", {abc}, "z", Wrap("")},
      {"empty keyword", {abc}, "", Wrap("")},
      {"non-overlapping occurrences",
       {{"aaaa", "0,40,0,10", "10", "4"}},
       "aa",
       Wrap(Rect("0.000000", "0.000000", "20.000000", "10.000000", 2) +
            Rect("20.000000", "0.000000", "40.000000", "10.000000", 2))},
      {"across two runs",
       {{"ab", "0,20,0,10", "10", "2"}, {"cd", "100,120,5,15", "10", "2"}},
       "bc",
       Wrap(Rect("10.000000", "0.000000", "20.000000", "10.000000", 2) +
            Rect("100.000000", "5.000000", "110.000000", "15.000000", 2))},
      {"across an empty run",
       {{"ab", "0,20,0,10", "10", "2"}, {""}, {"cd", "100,120,5,15", "10", "2"}},
       "bc",
       Wrap(Rect("10.000000", "0.000000", "20.000000", "10.000000", 2) +
            Rect("100.000000", "5.000000", "110.000000", "15.000000", 2))},
      // "n编程的a": Latin, then Chinese (3 bytes a character), then Latin again.
      {"across three runs",
       {{"Python", "48,108,0,20", "10", "6"},
        {"编程的", "108,168,0,20", "20", "3"},
        {"abc", "168,198,0,20", "10", "3"}},
       "n编程的a",
       Wrap(Rect("98.000000", "0.000000", "108.000000", "20.000000", 2) +
            Rect("108.000000", "0.000000", "168.000000", "20.000000", 2) +
            Rect("168.000000", "0.000000", "178.000000", "20.000000", 2))},
      {"occurrence in a later run",
       {{"xx", "0,20,0,10", "10", "2"}, {"yKy", "50,80,1,2", "10", "3"}},
       "K",
       Wrap(Rect("60.000000", "1.000000", "70.000000", "2.000000", 2))},
      // 2^31 * 2 wraps to 0 in 32 bits; the width 2^31 / 3 rounds to the float 715827904.
      {"32-bit products wrap",
       {{"abc", "0,1,0,1", "2147483648", "1"}},
       "c",
       Wrap(Rect("0.000000", "0.000000", "715827904.000000", "1.000000", 2))},
      {"missing and garbage attributes",
       {{"abc", "5,6", "x", "3"}, {"def", "nonsense", "", ""}},
       "b",
       Wrap(Rect("5.000000", "0.000000", "5.000000", "0.000000", 2))},
  };
  for (const auto& c : cases) {
    ContentIndex index;
    ASSERT_TRUE(index.Build(ContentOfRuns("1", {c.runs})));
    SearchState state;
    state.keyword = c.keyword;
    // Request page 2 means content page 1, the sole page built here, and the rectangles carry the
    // requested number. The call succeeds even when nothing matches.
    ASSERT_TRUE(index.Highlight(state, 2)) << c.name;
    EXPECT_EQ(state.highlightResult, c.expected) << c.name;
  }
}

TEST(ContentIndexHighlight, RequestPagesRunOneAboveContentPages) {
  ContentIndex index;
  ASSERT_TRUE(index.Build(Content("5", {"p1", "p2", "p3", "abc", "p5"})));
  SearchState state;
  state.keyword = "b";
  state.highlightResult = "untouched";
  // Less one, these give no page for 0 and 1, and page 6 of five for 7. A refused request must
  // leave the earlier result as it was.
  for (std::uint32_t n : {0u, 1u, 7u}) {
    EXPECT_FALSE(index.Highlight(state, n)) << n;
    EXPECT_EQ(state.highlightResult, "untouched") << n;
  }
  ASSERT_TRUE(index.Highlight(state, 5));
  // Highlight also moves the cursor: request 5 selects content page 4, the one page containing
  // "b", while the result still says 5.
  EXPECT_EQ(index.CurrentPageNumber(), 4u);
  EXPECT_NE(state.highlightResult.find("pageno=\"5\""), std::string::npos) << state.highlightResult;
}

}  // namespace

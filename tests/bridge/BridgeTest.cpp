/*
 * Checks the text protocol between the program and its Flash movies in both directions. Inbound, a
 * UTF-16 request becomes a command name and an optional argument, and that argument is parsed
 * again as a small XML document whose attributes are read. Outbound, a payload is escaped, wrapped
 * in an invoke element and handed to a movie control, here one that just records what it gets. The
 * tables pair an input with its exact result, and a seeded loop sends damaged texts down the same
 * reading path.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <array>
#include <random>
#include <stdexcept>

#include "bridge/Bridge.h"
#include "platform/MovieControl.h"

using bridge::U16;

namespace {

// The name is cut to its first blank-delimited token and keeps its case, while the argument is the
// decoded text of the first string element. A missing name reads as the empty string and still
// counts as a request, so callers must cope with an empty command.
TEST(ReadRequest, ReadsNameAndFirstArgument) {
  struct Case {
    const char* label;
    const char* request;
    const char* name;
    // An empty string stands for a string element that is there but empty, which must stay
    // distinct from no element.
    const char* argument;  // nullptr: no argument
  };
  static constexpr auto kCases = std::array{
      Case{"plain", R"(<invoke name="toRead" returntype="xml"><arguments><string>x</string></arguments></invoke>)",
           "toRead", "x"},
      Case{"first token of name", R"(<invoke name=" toRead  extra" returntype="xml"><arguments/></invoke>)", "toRead",
           nullptr},
      Case{"case kept", R"(<invoke name="TOREAD"/>)", "TOREAD", nullptr},
      Case{"no name", R"(<invoke><arguments><string>a</string></arguments></invoke>)", "", "a"},
      Case{"entities decoded",
           R"(<invoke name="toRead"><arguments><string>&lt;pxp id="3"/&gt;</string></arguments></invoke>)", "toRead",
           R"(<pxp id="3"/>)"},
      Case{"only first string",
           R"(<invoke name="a"><arguments><string>one</string><string>two</string></arguments></invoke>)", "a", "one"},
      Case{"empty string element", R"(<invoke name="a"><arguments><string/></arguments></invoke>)", "a", ""},
      Case{"arguments without string", R"(<invoke name="a"><arguments></arguments></invoke>)", "a", nullptr},
      Case{"blanks kept", "<invoke name=\"a\"><arguments><string>x   y</string></arguments></invoke>", "a", "x   y"},
      Case{"character reference", "<invoke name=\"a\"><arguments><string>&#x4E2D;&#65;</string></arguments></invoke>",
           "a",
           "\xE4\xB8\xAD"
           "A"},
      Case{"unknown command still read", R"(<invoke name="noSuchCommand"/>)", "noSuchCommand", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto request = bridge::ReadRequest(U16(c.request));
    // ASSERT leaves the whole test at the first unread request, since the lines below dereference
    // the optional.
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->name, c.name);
    if (c.argument == nullptr) {
      EXPECT_FALSE(request->argument.has_value());
    } else {
      // value_or turns a missing argument into a plain mismatch instead of an access to an empty
      // optional.
      EXPECT_EQ(request->argument.value_or("<none>"), c.argument);
    }
  }
}

TEST(ReadRequest, IgnoresWhatIsNotAnInvoke) {
  static constexpr auto kCases = std::array{
      "",
      "not xml at all",
      "<invoke name=\"a\">",  // unterminated
      R"(<Invoke name="toRead"/>)",
      R"(<call name="toRead"/>)",
      "<invoke name=\"a\"></invok>",
      "<?xml version=\"1.0\"?>",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(bridge::ReadRequest(U16(text)).has_value());
  }
}

TEST(ReadRequest, SurvivesHugeAndDeeplyNestedInput) {
  // 1 MiB of argument text is read whole.
  std::u16string big =
      u"<invoke name=\"a\"><arguments><string>" + std::u16string(1 << 20, u'x') + u"</string></arguments></invoke>";
  auto request = bridge::ReadRequest(big);
  ASSERT_TRUE(request.has_value());
  // An x is one byte in UTF-8, so the argument's size equals the number of units put in, 1048576.
  EXPECT_EQ(request->argument->size(), 1u << 20);

  // 1 MiB of nested elements would exhaust the parser's stack; it is refused instead.
  std::u16string nested;
  // 349525 tags of three units make 1048575, less than the text accepted above, so it is the
  // nesting and not the length that is refused.
  for (int i = 0; i < (1 << 20) / 3; ++i) nested += u"<a>";
  EXPECT_FALSE(bridge::ReadRequest(nested).has_value());
  std::u16string wrapped = u"<invoke name=\"a\">";
  // The quoted slash and bracket must not be taken for the end of an empty element: a depth count
  // that did so would see no nesting in these 100000 tags and let them through to the recursive
  // parser.
  for (int i = 0; i < 100000; ++i) wrapped += u"<b x=\"/>\">";
  EXPECT_FALSE(bridge::ReadRequest(wrapped).has_value());
}

TEST(ReadRequest, LoneSurrogatesAndControlUnitsDoNotBreakIt) {
  std::u16string text = u"<invoke name=\"a\"><arguments><string>";
  text += char16_t(0xD800);
  text += u"z";
  text += char16_t(0xDFFF);
  text += u"</string></arguments></invoke>";
  auto request = bridge::ReadRequest(text);
  ASSERT_TRUE(request.has_value());
  // Each unit travels as its own three-byte sequence and converts back unchanged.
  EXPECT_EQ(bridge::Utf8ToUtf16(*request->argument).value(),
            (std::u16string{char16_t(0xD800), u'z', char16_t(0xDFFF)}));

  std::u16string withNul = u"<invoke name=\"a\"/>";
  // The NUL lands inside the element name, after its first two letters, and the text as a whole is
  // refused.
  withNul.insert(withNul.begin() + 3, u'\0');
  EXPECT_FALSE(bridge::ReadRequest(withNul).has_value());
}

// Attr gives the value with its blanks, TokenAttr the first word of it. Attr cannot tell an absent
// attribute from an empty one, as both read as the empty string; FindAttr can.
TEST(ArgumentDocument, ReadsAttributesOfTheRoot) {
  auto doc = bridge::ParseArgumentDocument(R"(<pxp id="12" path=" a b " type=""/>)");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Attr("id"), "12");
  EXPECT_EQ(doc->Attr("path"), " a b ");
  EXPECT_EQ(doc->TokenAttr("path"), "a");
  EXPECT_EQ(doc->Attr("type"), "");
  EXPECT_EQ(doc->Attr("missing"), "");

  // Another root name, and moving keeps the element alive.
  auto other = bridge::ParseArgumentDocument(R"(<x/><sel n="&#x4E2D;&amp;"/>)", "sel");
  // The root is looked up by name among the top-level elements, so the x in front of sel is passed
  // over. Without a name, pxp is expected.
  ASSERT_TRUE(other.has_value());
  bridge::ArgumentDocument moved = std::move(*other);
  EXPECT_EQ(moved.Attr("n"), "\xE4\xB8\xAD&");
  // A move leaves its source without a root, and lookups there answer as for an absent attribute
  // instead of reaching into the element it gave away.
  EXPECT_FALSE(other->HasRoot());
  EXPECT_EQ(other->Attr("n"), "");
}

// The Find forms return an empty optional for an absent attribute or child, where the plain forms
// fold that into the empty string. A child is chosen by name, so the x in front of arguments does
// not matter.
TEST(ArgumentDocument, ReadsTheFirstChildAndTellsAbsentFromEmpty) {
  auto doc = bridge::ParseArgumentDocument(
      R"(<cmd type=""><x id="no"/><arguments id="7" url=""/><arguments id="8" key="k"/></cmd>)", "cmd");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->FindAttr("type"), std::optional<std::string>(""));
  EXPECT_EQ(doc->FindAttr("name"), std::nullopt);
  EXPECT_TRUE(doc->HasChild("arguments"));
  EXPECT_FALSE(doc->HasChild("missing"));
  EXPECT_EQ(doc->ChildAttr("arguments", "id"), "7") << "the first child of that name";
  EXPECT_EQ(doc->FindChildAttr("arguments", "url"), std::optional<std::string>(""));
  EXPECT_EQ(doc->FindChildAttr("arguments", "key"), std::nullopt) << "never read from a later sibling";
  EXPECT_EQ(doc->FindChildAttr("missing", "id"), std::nullopt);
  EXPECT_EQ(doc->ChildAttr("missing", "id"), "");

  bridge::ArgumentDocument moved = std::move(*doc);
  EXPECT_FALSE(doc->HasChild("arguments"));
  EXPECT_EQ(doc->FindChildAttr("arguments", "id"), std::nullopt);
}

// A pxp element inside another one does not count as the root, and bytes such as FF FE in front of
// the root spoil the document.
TEST(ArgumentDocument, RejectsWhatDoesNotParseOrLacksTheRoot) {
  static constexpr auto kCases = std::array{
      "", "pxp", "<pxp", R"(<pxp id="1">)", R"(<other id="1"/>)", "<a><pxp id=\"1\"/></a>", "\xFF\xFE<pxp/>"};
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(bridge::ParseArgumentDocument(text).has_value());
  }
}

TEST(ArgumentDocument, InvalidUtf8InAttributesIsHarmless) {
  // Whatever the parser makes of broken bytes, it returns and the value stays bounded.
  for (std::string bytes : {std::string("\xE4\xB8"), std::string("\xC3"), std::string("\xF0\x9F\x98"),
                            std::string("\xEF\xBB\xBF\xEF\xBF\xBE"), std::string("\x80\x80")}) {
    auto doc = bridge::ParseArgumentDocument("<pxp a=\"" + bytes + "\" b=\"x\"/>");
    // Whether such a document parses is left open; the bound applies when it does.
    if (doc) {
      // The slack of 8 leaves room for replacements longer than what they replace: two stray 80
      // bytes become two U+FFFD of three bytes, 6 against a limit of 2 + 8 = 10.
      EXPECT_LE(doc->Attr("a").size(), bytes.size() + 8);
    }
    // Here the same bytes end the text, where a decoder that trusts a lead byte would step past
    // the end. The result is dropped because the outcome is not fixed.
    auto tail = bridge::ParseArgumentDocument("<pxp a=\"x\"/>" + bytes);
    (void)tail;
  }
}

TEST(ArgumentDocument, OutsideTextsArriveAsWellFormedUtf8) {
  // Store commands and requests carry bytes from other programs. Ill-formed parts
  // become U+FFFD before parsing, so an overlong form never turns into markup and a
  // cut sequence at the very end is not stepped over (the parser's read past the text
  // shows under valgrind; the system's parser library is not instrumented by ASan).
  const std::string kPad(64, ' ');  // keeps the parser's copy on the heap
  // One byte of three, two of three and three of four: the text stops inside an open attribute
  // value, so there is no document to return.
  for (const char* cut : {"\xE8", "\xE8\xAE", "\xF0\x9F\x98"}) {
    EXPECT_FALSE(bridge::ParseArgumentDocument("<cmd" + kPad + "name=\"" + cut, "cmd").has_value());
  }
  struct Case {
    std::string bytes;
    std::string value;
  };
  // The overlong C0 BC costs one U+FFFD per byte, and so does E0 80 BC. After a lone E8 comes the
  // closing quote, which is no continuation byte, so E8 alone is replaced.
  const Case kCases[] = {
      {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE8", "a\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // a lone surrogate as the movies send it
      {"\xF0\xA0\x80\x80\xE8\xAE\xB0", "\xF0\xA0\x80\x80\xE8\xAE\xB0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    auto doc = bridge::ParseArgumentDocument("<cmd" + kPad + "name=\"" + c.bytes + "\" id=\"7\"/>", "cmd");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->Attr("name"), c.value);
    // Reading id as well shows that the replacement did not swallow the quote closing name.
    EXPECT_EQ(doc->Attr("id"), "7");
  }
}

TEST(BridgeFuzz, RandomMutationsOfRequestsAndArgumentsAreSafe) {
  // Bounded, seeded mutation of well-formed texts; run under the sanitizers this finds
  // reads past the end and runaway recursion in the parsing path.
  const std::string seeds[] = {
      R"(<invoke name="toRead" returntype="xml"><arguments><string>&lt;pxp id="12" path="x"/&gt;</string></arguments></invoke>)",
      R"(<pxp id="3" name="&#x4E2D;&amp;" path="/a/b"/><!-- c --><![CDATA[x]]>)",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><pxp a='1'>\xE4\xB8\xAD</pxp>",
  };
  // Markup characters are mixed with pieces of multi-byte characters, so that edits hit the
  // parser's syntax as well as the UTF-8 decoding.
  const char alphabet[] = "<>/=\"'&;#x!?[]- \t\n\xE4\xB8\xAD\xEF\xBB\xBF\xFF\x80";
  // The fixed seed makes a failing round repeat on the next run; adding or dropping a draw changes
  // the rounds after it.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[round % 3];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // An erase can empty the text, and rng() % 0 would be undefined, hence the second condition.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t pos = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          // sizeof counts the literal's closing NUL; the minus 1 keeps it out of the draw.
          text[pos] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.erase(pos, 1 + rng() % 4);
          break;
        case 2:
          text.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        default:
          // Doubles up to 15 bytes in place, which can repeat tags and attributes. substr makes a
          // copy first, so text may change while it is inserted.
          text.insert(pos, text.substr(pos, rng() % 16));
      }
    }
    // AnsiToUtf16 returns the empty text for bytes it cannot convert. Such a text is widened byte
    // by byte instead, so that it still reaches ReadRequest with its damage.
    auto request = bridge::ReadRequest(bridge::AnsiToUtf16(text).empty() ? std::u16string(text.begin(), text.end())
                                                                         : bridge::AnsiToUtf16(text));
    if (request && request->argument) (void)bridge::ParseArgumentDocument(*request->argument);
    if (auto doc = bridge::ParseArgumentDocument(text)) (void)doc->Attr("id");
  }
}

// Arguments go into the markup as they are, so whoever passes text must escape it first. The
// arguments element is written even when there is nothing to put in it.
TEST(BuildCall, JoinsArgumentsWithoutEscaping) {
  EXPECT_EQ(bridge::BuildCall(u"x"), u"<invoke name=\"x\" returntype=\"xml\"><arguments></arguments></invoke>");
  EXPECT_EQ(
      bridge::BuildCall(u"x", {u"a", u"b"}),
      u"<invoke name=\"x\" returntype=\"xml\"><arguments><string>a</string><string>b</string></arguments></invoke>");
  EXPECT_EQ(bridge::BuildCallUtf8("x", {"<a&>"}),
            "<invoke name=\"x\" returntype=\"xml\"><arguments><string><a&></string></arguments></invoke>");
}

// Quotes, apostrophes and angle brackets become named entities, and control characters become
// two-digit references, 09 for a tab. The decimal reference to 65 has its ampersand escaped, while
// the hexadecimal one to 41 stays as it is.
TEST(EscapePayload, FollowsThePrintRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {R"(<a t="1&2"/>)", "&lt;a t=&quot;1&amp;2&quot;/&gt;"},
      {"&#x41;", "&#x41;"},
      {"a&#x4e2D;b", "a&#x4e2D;b"},
      {"\t", "&#x09;"},
      {std::string("\n\r\x1F", 3), "&#x0A;&#x0D;&#x1F;"},
      {std::string("\0", 1), "&#x00;"},
      {"it's", "it&apos;s"},
      {"\xE4\xB8\xAD\x7F", "\xE4\xB8\xAD\x7F"},
      {"&#65;", "&amp;#65;"},
      // Only a complete hexadecimal reference passes; anything else is escaped, so no
      // markup can reach the call unescaped.
      {"&#x<b>;", "&amp;#x&lt;b&gt;;"},
      {"&#x;", "&amp;#x;"},
      {"&#x41", "&amp;#x41"},
      {"&#", "&amp;#"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bridge::EscapePayload(c.in), c.out);
  }
}

TEST(EscapePayload, EscapedPayloadReadsBackAsTheSameText) {
  // The sample's own entity gets its ampersand escaped once more, so the one decoding in
  // ReadRequest restores it as written; the tab travels as a reference and comes back as a tab. A
  // hexadecimal reference in the payload would not survive, since it passes unescaped and is
  // decoded.
  const std::string payload = "<init type=\"response\"><set savePath=\"/p/\xE4\xB8\xAD &amp; x\" a='1'\t/></init>";
  const std::string call = bridge::BuildCallUtf8("InitResult", {bridge::EscapePayload(payload)});
  auto request = bridge::ReadRequest(bridge::U16(call));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->argument.value_or(""), payload);
}

// Keeps the calls in the order they arrive and, with fail set, throws after recording. The other
// members of the interface do nothing.
struct RecordingControl final : platform::MovieControl {
  std::vector<std::u16string> calls;
  bool fail = false;
  void LoadMovie(const std::u16string&) override {}
  std::u16string CallFunction(const std::u16string& call) override {
    // Recorded before the throw, so that a failing call still shows in the list.
    calls.push_back(call);
    if (fail) throw std::runtime_error("no such function");
    return u"<string>ignored</string>";
  }
  void SetBGColor(const std::u16string&) override {}
  void SetFlashCallHandler(FlashCallHandler) override {}
};

// Exceptions from the control are swallowed and a null control is skipped. Finding c2 in the list
// proves that the failing call did reach the control.
TEST(DeliverCall, IgnoresFailuresAndMissingControls) {
  RecordingControl control;
  bridge::DeliverCall(&control, u"c1");
  control.fail = true;
  EXPECT_NO_THROW(bridge::DeliverCall(&control, u"c2"));
  EXPECT_NO_THROW(bridge::DeliverCall(nullptr, u"c3"));
  EXPECT_EQ(control.calls, (std::vector<std::u16string>{u"c1", u"c2"}));
}

// Escaping is on unless the last argument turns it off. Ill-formed bytes are replaced even then,
// so C0 BC, an overlong opening bracket, ends as two U+FFFD in a payload sent raw.
TEST(DeliverPayload, EscapesConvertsAndDelivers) {
  RecordingControl control;
  EXPECT_TRUE(bridge::DeliverPayload(&control, u"tipResult", "<a>\xE4\xB8\xAD"));
  EXPECT_TRUE(bridge::DeliverPayload(&control, u"loginResult", "<a/>", false));
  EXPECT_TRUE(bridge::DeliverPayload(&control, u"loginResult", "<a t=\"\xC0\xBC\"/>", false));
  ASSERT_EQ(control.calls.size(), 3u);
  EXPECT_EQ(control.calls[0], bridge::BuildCall(u"tipResult", {u"&lt;a&gt;\u4E2D"}));
  EXPECT_EQ(control.calls[1], bridge::BuildCall(u"loginResult", {u"<a/>"}));
  EXPECT_EQ(control.calls[2], bridge::BuildCall(u"loginResult", {u"<a t=\"\uFFFD\uFFFD\"/>"}));
}

// Leading blanks and one sign are taken, and reading stops at the first character that is no
// digit. Without digits the result is 0, also for a sign parted from its number by a blank. Values
// out of range stop at the limits of long instead of wrapping.
TEST(DecimalToLong, ReadsLikeTheStandardConversion) {
  struct Case {
    const char* text;
    long value;
  };
  static constexpr auto kCases = std::array{
      Case{"42", 42},
      Case{"  -7x", -7},
      Case{"+3", 3},
      Case{"abc", 0},
      Case{"", 0},
      Case{"- 1", 0},
      Case{"\t\n12 3", 12},
      Case{"99999999999999999999999", std::numeric_limits<long>::max()},
      Case{"-99999999999999999999999", std::numeric_limits<long>::min()},
      Case{"-9223372036854775808", std::numeric_limits<long>::min()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bridge::DecimalToLong(c.text), c.value);
  }
}

TEST(Xml, BlanksInTextsAreNotCondensed) {
  // Any TinyXML user of the program gets the setting once the bridge is linked in.
  (void)bridge::ReadRequest(u"<invoke/>");
  // The setting is static in TinyXML and on by default, which would shrink the three blanks of an
  // argument like x   y to one.
  EXPECT_FALSE(TiXmlBase::IsWhiteSpaceCondensed());
}

}  // namespace

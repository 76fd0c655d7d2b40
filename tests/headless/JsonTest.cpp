// The automation channel's JSON lines: commands parsed, events quoted so that every
// event stays one valid line whatever the movie text holds.
#include <gtest/gtest.h>

#include "platform/headless/Json.h"

namespace {

using platform::headless::JsonQuote;
using platform::headless::JsonQuoteUtf16;
using platform::headless::ParseJsonObject;

TEST(Json, ParsesFlatCommands) {
  auto obj = ParseJsonObject(R"( {"cmd":"copydata","tag":2,"data":"a\"b\\c\u4e2d\ud83d\ude00","ok":true,"n":null} )");
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["cmd"].text, "copydata");
  EXPECT_EQ((*obj)["tag"].number, 2);
  EXPECT_EQ((*obj)["data"].text, "a\"b\\c\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_TRUE((*obj)["ok"].boolean);
  EXPECT_EQ((*obj)["n"].kind, platform::headless::JsonValue::Kind::kNull);
}

TEST(Json, RejectsWhatIsNotOneFlatObject) {
  for (const char* bad : {"", "[]", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":[1]}", "{\"a\":\"x} ", "{\"a\":1} x",
                          "{\"a\":\"\\q\"}", "{\"a\":\"\\u12\"}", "nonsense"}) {
    EXPECT_FALSE(ParseJsonObject(bad)) << bad;
  }
}

TEST(Json, QuotesControlCharactersBadBytesAndSurrogates) {
  EXPECT_EQ(JsonQuote("a\"\\\n\x01"), R"("a\"\\\n\u0001")");
  EXPECT_EQ(JsonQuote("\xE4\xB8\xAD"), "\"\xE4\xB8\xAD\"");
  EXPECT_EQ(JsonQuote("\xFF"), R"("\ufffd")");
  EXPECT_EQ(JsonQuoteUtf16(u"\U0001F600"), "\"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(JsonQuoteUtf16(std::u16string(1, char16_t(0xD800)) + u"x"), R"("\ud800x")");
  auto round = ParseJsonObject("{\"v\":" + JsonQuoteUtf16(u"<invoke name=\"中\">\t") + "}");
  ASSERT_TRUE(round);
  EXPECT_EQ((*round)["v"].text, "<invoke name=\"\xE4\xB8\xAD\">\t");
  // A lone high surrogate before another escape reads back as itself.
  auto lone = ParseJsonObject("{\"v\":" + JsonQuoteUtf16(std::u16string{char16_t(0xD800), u'\x01'}) + "}");
  ASSERT_TRUE(lone);
  EXPECT_EQ((*lone)["v"].text, "\xED\xA0\x80\x01");
}

}  // namespace

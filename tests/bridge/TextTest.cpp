#include <gtest/gtest.h>

#include <array>
#include <string>

#include "bridge/Bridge.h"

namespace {

TEST(Utf16ToUtf8, IsStandardUtf8AndRoundTrips) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const Case kCases[] = {
      {u"A", "A"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u4E2D", "\xE4\xB8\xAD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},                    // pair -> one four-byte sequence
      {u"\U00020000\u8BB0", "\xF0\xA0\x80\x80\xE8\xAE\xB0"},  // CJK Extension B
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {std::u16string{u'a', char16_t(0xD800)}, "a\xED\xA0\x80"},  // a lone surrogate keeps three bytes
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
      {std::u16string(1, u'\0'), std::string(1, '\0')},
      {u"\u07FF\u0800\uFFFF", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(bridge::Utf16ToUtf8(c.in), c.out);
    EXPECT_EQ(bridge::Utf8ToUtf16(c.out).value(), c.in);
  }
  // A pair written as two three-byte sequences (older data) still reads as the pair.
  EXPECT_EQ(bridge::Utf8ToUtf16("\xED\xA0\xBD\xED\xB8\x80").value(), u"\U0001F600");
}

TEST(Utf8ToUtf16, ReportsTheThreeErrors) {
  struct Case {
    std::string in;
    const char* error;
  };
  const Case kCases[] = {
      {"\xF8\x88\x80\x80\x80", "UTF-8 not convertable to UTF-16"},
      {"\xC0\xBC", "UTF-8 not convertable to UTF-16"},  // overlong '<'
      {"\xF5\x80\x80\x80", "UTF-8 not convertable to UTF-16"},
      {"ab\x80", "UTF-8 not convertable to UTF-16"},
      {"\xFF", "UTF-8 not convertable to UTF-16"},
      {"x\xE4\xB8", "incomplete UTF-8 sequence"},
      {"\xC3", "incomplete UTF-8 sequence"},
      {"\xE4\x41\x41", "invalid UTF-8 sequence"},
      {"\xC3\xC3", "invalid UTF-8 sequence"},
      {"\xE0\x80\xBC", "invalid UTF-8 sequence"},  // overlong '<'
      {"\xF0\x80\x80\xBC", "invalid UTF-8 sequence"},
      {"\xF4\x90\x80\x80", "invalid UTF-8 sequence"},  // past U+10FFFF
      {"\xF0\x9F\x98", "incomplete UTF-8 sequence"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_FALSE(bridge::Utf8ToUtf16(c.in, &error).has_value());
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(bridge::Utf8ToUtf16(c.in).has_value());
  }
}

class AnsiTest : public ::testing::Test {
 protected:
  void TearDown() override { bridge::SetAnsiCharset("UTF-8"); }
};

TEST_F(AnsiTest, Utf8SetIsWellFormedUtf8) {
  for (const char* name : {"", "utf8", "UTF-8", "utf-8"}) {
    bridge::SetAnsiCharset(name);
    EXPECT_EQ(bridge::AnsiCharset(), "UTF-8");
  }
  // A pair is one four-byte sequence here (file names), a lone surrogate is replaced.
  EXPECT_EQ(bridge::Utf16ToAnsi(u"/书\U0001F600"), "/\xE4\xB9\xA6\xF0\x9F\x98\x80");
  EXPECT_EQ(bridge::Utf16ToAnsi(std::u16string{u'a', char16_t(0xDC00)}), "a\xEF\xBF\xBD");
  EXPECT_EQ(bridge::AnsiToUtf16("/\xE4\xB9\xA6\xF0\x9F\x98\x80"), u"/书\U0001F600");
  EXPECT_EQ(bridge::AnsiToUtf8("\xE4\xB9\xA6 ok"), "\xE4\xB9\xA6 ok");

  // Invalid UTF-8 is a failed conversion: the empty text.
  for (std::string bad : {std::string("\xFF"), std::string("a\xE4\xB8"), std::string("\xC0\x80"),
                          std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80")}) {
    EXPECT_EQ(bridge::AnsiToUtf16(bad), u"");
    EXPECT_EQ(bridge::AnsiToUtf8(bad), "");
  }
}

TEST_F(AnsiTest, DoubleByteSetConvertsCharacterByCharacter) {
  bridge::SetAnsiCharset("gbk");
  ASSERT_EQ(bridge::AnsiCharset(), "GBK");
  if (bridge::AnsiToUtf16("\xD6\xD0").empty()) GTEST_SKIP() << "no GBK conversion on this system";
  // "中文" in GBK with ASCII around it.
  const std::string gbk = "a\xD6\xD0\xCE\xC4z";
  EXPECT_EQ(bridge::AnsiToUtf16(gbk), u"a中文z");
  EXPECT_EQ(bridge::AnsiToUtf8(gbk), "a\xE4\xB8\xAD\xE6\x96\x87z");
  EXPECT_EQ(bridge::Utf16ToAnsi(u"a中文z"), gbk);
  // A lead byte at the end and a pair GBK lacks become '?'.
  EXPECT_EQ(bridge::AnsiToUtf8("x\xD6"), "x?");
  EXPECT_EQ(bridge::AnsiToUtf8("\xFF\xFF"
                               "b"),
            "?b");
  // Characters the set lacks are replaced one by one.
  EXPECT_EQ(bridge::Utf16ToAnsi(u"中\U0001F600"), "\xD6\xD0?");
}

TEST_F(AnsiTest, UnknownSetGivesEmptyTexts) {
  bridge::SetAnsiCharset("NO-SUCH-CHARSET");
  EXPECT_EQ(bridge::AnsiToUtf16("abc"), u"");
  EXPECT_EQ(bridge::Utf16ToAnsi(u"abc"), "");
}

}  // namespace

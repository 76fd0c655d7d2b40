#include <gtest/gtest.h>

#include "platform/Utf.h"

namespace {

TEST(CutUtf, KeepsWholeCharactersUpToTheLimit) {
  struct Case8 {
    std::string_view text;
    size_t limit;
    std::string_view cut;
  };
  const Case8 cases8[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"a\xE4\xB8\xAD", 2, "a"},  // a and 中: the limit falls inside 中
      {"a\xE4\xB8\xAD", 3, "a"},
      {"a\xE4\xB8\xAD", 4, "a\xE4\xB8\xAD"},
      {"\xE4\xB8\xAD", 2, ""},
      {"\xC3\xA9x", 1, ""},                          // é
      {"\xF0\x9F\x98\x80x", 3, ""},                  // a four-byte sequence
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},  // ends at the limit
  };
  for (const auto& [text, limit, cut] : cases8) {
    EXPECT_EQ(platform::CutUtf8(text, limit), cut) << testing::PrintToString(std::string(text)) << " at " << limit;
  }
  struct Case16 {
    std::u16string_view text;
    size_t limit;
    std::u16string_view cut;
  };
  const Case16 cases16[] = {
      {u"ab", 1, u"a"},
      {u"ab", 2, u"ab"},
      {u"a\U0001F600", 2, u"a"},  // the limit falls between the two units of a pair
      {u"a\U0001F600", 3, u"a\U0001F600"},
      {u"\U0001F600", 1, u""},
      {u"\u4E2D\u6587", 1, u"\u4E2D"},
  };
  for (const auto& [text, limit, cut] : cases16) {
    EXPECT_TRUE(platform::CutUtf16(text, limit) == cut) << text.size() << " units at " << limit;
  }
}

}  // namespace

// The one case-insensitive compare: only A-Z and a-z fold, so neighbours of the
// letters and UTF-8 bytes never match by accident.
#include <gtest/gtest.h>

#include "platform/AsciiCase.h"

namespace {

TEST(AsciiCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"addBook", "ADDBOOK", true},
      {"lxb", "LXB", true},
      {"", "", true},
      {"[", "{", false},
      {"@", "`", false},
      {"a", "ab", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é stay different
      {"\xD0\x90", "\xD0\xB0", false},  // so do А and а
  };
  for (const auto& c : cases) EXPECT_EQ(platform::EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(platform::EqualsNoCase(u"Cn", u"cN"));
  EXPECT_FALSE(platform::EqualsNoCase(u"\u00C9", u"\u00E9"));
}

TEST(AsciiCase, HasNoCaseAtStaysInsideTheText) {
  EXPECT_TRUE(platform::HasNoCaseAt("x<?XML v", 1, "<?xml"));
  EXPECT_FALSE(platform::HasNoCaseAt("x<?XM", 1, "<?xml"));
  EXPECT_TRUE(platform::HasNoCaseAt("abc", 3, ""));
  EXPECT_FALSE(platform::HasNoCaseAt("abc", 4, ""));
}

}  // namespace

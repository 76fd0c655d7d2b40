/*
 * Checks the section/key reader and writer in both character widths, against text in memory and
 * against files on disk. A case loads text, then looks values up, mostly through Get, which makes
 * an absent key visible as a marker string. The file cases write into the sandbox folder and treat
 * Save and Load as a pair: what one writes the other must give back unchanged. The last test feeds
 * randomly damaged text to both widths and checks the limits that must hold whatever the input.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "app/IniFile.h"
#include "bridge/Bridge.h"
#include "support/Sandbox.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// GetString leaves its output alone when it finds nothing, so the marker set beforehand survives
// only for an absent key. That keeps "e" in section "s", which is present but empty, apart from
// "#key", which was never stored.
std::string Get(const app::CIniFile& ini, const char* section, const char* key) {
  std::string value = "<missing>";
  ini.GetString(section, key, value);
  return value;
}

TEST(IniFile, ReadsLinesByTheRules) {
  app::CIniFile ini;
  // Two lines matter most here. "h = a#b#c" shows that the comment starts at the last '#', leaving
  // "a#b". "u = x[1]" counts as a header because it holds a bracket pair, so it opens section "1"
  // and the line after it lands there.
  ASSERT_TRUE(
      ini.LoadText("top = before any header\n"
                   "# a = comment\n"
                   "#key = v\n"
                   "\n"
                   "[ s ]\n"
                   "  key  =  v  \r\n"
                   "h = a#b#c\n"
                   "e = # only comment\n"
                   " = no key\n"
                   "no equals sign\n"
                   "sp = a  b\t\n"
                   "dup = 1\n"
                   "[other]\n"
                   "x = 1\n"
                   "[s]\n"
                   "dup = 2\n"
                   "u = x[1]\n"
                   "after = in section 1\n"));
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // The second [s] block reopens the first one rather than replacing it: "key" is still found and
  // "dup" goes from 1 to 2. Names are trimmed inside the brackets but compared with their case, so
  // "S" and "KEY" find nothing.
  static constexpr auto kCases = std::array{
      Case{"", "top", "before any header"},
      Case{"s", "key", "v"},
      Case{"s", "h", "a#b"},
      Case{"s", "e", ""},
      Case{"s", "#key", "<missing>"},
      Case{"s", "sp", "a  b"},
      Case{"s", "dup", "2"},
      Case{"other", "x", "1"},
      Case{"1", "after", "in section 1"},
      Case{"s", "u", "<missing>"},
      Case{"S", "key", "<missing>"},
      Case{"s", "KEY", "<missing>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(Get(ini, c.section, c.key), c.value);
  }
  EXPECT_EQ(ini.sections().count(" = no key"), 0u);
}

TEST(IniFile, HeaderWithoutBracketStopsTheRead) {
  app::CIniFile ini;
  // The unclosed header makes the load fail at that point. Section "a" is already stored and stays
  // readable, while "[b]" further down is never reached.
  EXPECT_FALSE(ini.LoadText("[a]\nk = 1\n[broken\n[b]\nk = 2\n"));
  EXPECT_EQ(Get(ini, "a", "k"), "1");  // what was read before stays
  EXPECT_EQ(Get(ini, "b", "k"), "<missing>");
  // A ']' before the '[' does not close it either.
  EXPECT_FALSE(app::CIniFile().LoadText("x]y[z\n"));
}

TEST(IniFile, LongLinesAreCutOnlyPastTheLimitAndNeverInsideACharacter) {
  // A folder of the longest length the system allows, in three-byte characters.
  std::string folder = "/";
  while (folder.size() + 3 < 4096) folder += "\xE4\xB8\xAD";
  app::CIniFile ini;
  ASSERT_TRUE(ini.LoadText("[s]\nk = " + folder + "\nnext = 1\n"));
  // The loop above stops at 4093 bytes, one slash and 1364 characters of three bytes each, because
  // one more would reach 4096. Such a path must come back whole.
  EXPECT_EQ(Get(ini, "s", "k"), folder);
  EXPECT_EQ(Get(ini, "s", "next"), "1");

  // Past the limit the rest is ignored, and the cut falls before a whole character.
  std::string huge = "k = ";
  while (huge.size() < app::kMaxIniLineUnits + 8) huge += "\xE4\xB8\xAD";
  // Only the overlong line loses its tail. Reading goes on after its line break, which is why
  // "next" is still found below.
  ASSERT_TRUE(ini.LoadText("[s]\n" + huge + "\nnext = 2\n"));
  const std::string cut = Get(ini, "s", "k");
  // The limit covers the whole line, so the four bytes of "k = " are added to the value before
  // comparing.
  EXPECT_LE(cut.size() + 4, app::kMaxIniLineUnits);
  // The value consists of three-byte characters only, so a remainder would mean that the cut had
  // split one.
  EXPECT_EQ(cut.size() % 3, 0u);
  EXPECT_TRUE(bridge::AnsiToUtf16(cut).size() > 0);
  EXPECT_EQ(Get(ini, "s", "next"), "2");

  // Pairs start at odd positions, so the (even) limit falls inside one.
  std::u16string wide = u"k = x";
  while (wide.size() < app::kMaxIniLineUnits + 8) wide += u"\U0001F4DA";
  app::CIniFileW w;
  ASSERT_TRUE(w.LoadText(u"[s]\n" + wide + u"\n"));
  std::u16string value;
  ASSERT_TRUE(w.GetString(u"s", u"k", value));
  // Checked first because back() on an empty string is undefined. The range tested below holds the
  // first halves of surrogate pairs, and one of those in last place would have lost its partner.
  ASSERT_FALSE(value.empty());
  EXPECT_FALSE(value.back() >= 0xD800 && value.back() <= 0xDBFF) << "no half pair at the end";
}

TEST(IniFile, GetLeavesDefaultsAndSetNeedsTheSection) {
  app::CIniFile ini;
  ASSERT_TRUE(ini.LoadText("[s]\nn = -12abc\nbig = 99999999999\nt = x\n"));
  int n = 7;
  // The result says whether the key exists, not whether its text is a number. "-12abc" yields the
  // leading -12, a value too large for an int is held at INT_MAX, and "x" yields 0, all with a
  // true result.
  EXPECT_TRUE(ini.GetInt("s", "n", n));
  EXPECT_EQ(n, -12);
  EXPECT_TRUE(ini.GetInt("s", "big", n));
  EXPECT_EQ(n, INT_MAX);
  EXPECT_TRUE(ini.GetInt("s", "t", n));
  EXPECT_EQ(n, 0);
  // Set back to 7 so that the two failed lookups can be seen to leave the caller's default in
  // place.
  n = 7;
  EXPECT_FALSE(ini.GetInt("s", "missing", n));
  EXPECT_FALSE(ini.GetInt("nosection", "n", n));
  EXPECT_EQ(n, 7);

  // Setting a value never creates its section, so a caller has to call AddSection first and
  // otherwise loses the value with a false result.
  EXPECT_FALSE(ini.SetString("new", "k", "v"));
  ini.AddSection("new");
  EXPECT_TRUE(ini.SetString("new", "k", "v"));
  EXPECT_TRUE(ini.SetInt("new", "k", -5));
  EXPECT_EQ(Get(ini, "new", "k"), "-5");
  ini.AddSection("new");  // existing section keeps its keys
  EXPECT_EQ(Get(ini, "new", "k"), "-5");
}

class IniFileFiles : public testsupport::SandboxTest {};

TEST_F(IniFileFiles, SavesSortedAndReadsBack) {
  app::CIniFile ini;
  ini.AddSection("zeta");
  // Keys and sections are added in reverse on purpose: the file must come out in sorted order, not
  // in the order of insertion.
  ini.SetString("zeta", "b", "2");
  ini.SetString("zeta", "a", "1");
  ini.AddSection("Alpha");
  ini.SetString("Alpha", "k", "v w");
  const auto path = (sandbox / "out.cfg").string();
  ASSERT_TRUE(ini.Save(path));
  EXPECT_EQ(ReadFile(path), "[Alpha]\nk = v w\n[zeta]\na = 1\nb = 2\n");
  app::CIniFile back;
  ASSERT_TRUE(back.Load(path));
  EXPECT_EQ(Get(back, "zeta", "b"), "2");

  // Save does not create the folders on the way to the file; the caller has to.
  EXPECT_FALSE(ini.Save((sandbox / "no" / "such" / "dir.cfg").string()));
  EXPECT_FALSE(back.Load((sandbox / "missing.cfg").string()));
}

// Values that the reader would trim, cut or take for a header are written with percent codes and
// marked by the trailing comment "#%". For example "Books [2023]" becomes "Books %5B2023%5D".
// Without the mark a percent sign is plain text, which lets "%5B literal" be stored as it stands.
TEST_F(IniFileFiles, EveryWrittenValueReadsBackByteForByte) {
  const std::string kValues[] = {
      "/home/u/Books [2023]/",
      "/home/u/C# books/",
      "a#b#c",
      "[x",
      "x]",
      "100%",
      "%5B literal",
      " lead",
      "trail\t",
      "two\nlines\r\n[s]",
      "  ",
      "#",
      "/我的书\xF0\x9F\x93\x9A/",
      "plain value",
  };
  app::CIniFile ini;
  ini.AddSection("s");
  // The key carries the index into kValues, so k0, k6 and k13 in the checks below depend on the
  // order of that list.
  for (size_t i = 0; i < std::size(kValues); ++i) ini.SetString("s", "k" + std::to_string(i), kValues[i]);
  const auto path = (sandbox / "values.cfg").string();
  ASSERT_TRUE(ini.Save(path));
  app::CIniFile back;
  ASSERT_TRUE(back.Load(path));
  for (size_t i = 0; i < std::size(kValues); ++i) {
    EXPECT_EQ(Get(back, "s", ("k" + std::to_string(i)).c_str()), kValues[i]);
  }
  // Written raw, the "[2023]" in the first value would be read as a header and would add a second
  // section.
  EXPECT_EQ(back.sections().size(), 1u) << ReadFile(path);
  // Plain values (a '%' too) are written as they are.
  EXPECT_NE(ReadFile(path).find("k13 = plain value\n"), std::string::npos);
  EXPECT_NE(ReadFile(path).find("k6 = %5B literal\n"), std::string::npos);
  EXPECT_NE(ReadFile(path).find("k0 = /home/u/Books %5B2023%5D/ #%\n"), std::string::npos);

  // Hand-written files keep the rules: only a line whose comment is exactly "%" is
  // decoded.
  ASSERT_TRUE(back.LoadText("[h]\na = 100%25 # note\nb = x%23y #%\nc = 50%\n"));
  // The comment here is "note", so "%25" stays as typed. On the next line the comment is exactly
  // "%", and "x%23y" turns into "x#y".
  EXPECT_EQ(Get(back, "h", "a"), "100%25");
  EXPECT_EQ(Get(back, "h", "b"), "x#y");
  EXPECT_EQ(Get(back, "h", "c"), "50%");
}

TEST_F(IniFileFiles, WideFileSkipsTheByteOrderMark) {
  // Writes each unit with its low byte first, whatever the byte order of the machine, and puts the
  // bytes FF FE in front on request.
  auto utf16le = [](const std::u16string& text, bool bom) {
    std::string bytes = bom ? "\xFF\xFE" : "";
    for (char16_t c : text) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    return bytes;
  };
  for (bool bom : {true, false}) {
    SCOPED_TRACE(bom);
    const auto path = sandbox / "w.resc";
    // The added "x" makes the byte count odd. Half a unit cannot be read, and it must not disturb
    // the last full line, "n = 12".
    WriteFile(path, utf16le(u"[res]\r\nappswf = 主.html # c\r\n[a]\r\nn = 12\r\n", bom) + "x");  // odd last byte
    app::CIniFileW ini;
    ASSERT_TRUE(ini.Load(path.string()));
    std::u16string value;
    EXPECT_TRUE(ini.GetString(u"res", u"appswf", value));
    EXPECT_EQ(value, u"主.html");
    int n = 0;
    EXPECT_TRUE(ini.GetInt(u"a", u"n", n));
    EXPECT_EQ(n, 12);
  }
  // A BOM later in the text is an ordinary character of that line.
  WriteFile(sandbox / "w2.resc", utf16le(u"\uFEFF[s]\nk = 1\n", true));
  // The helper's mark is skipped as the file's own. The second one stays in front of "[s]", and
  // the header still counts because text before the '[' does not prevent it.
  app::CIniFileW twice;
  ASSERT_TRUE(twice.Load((sandbox / "w2.resc").string()));
  std::u16string v;
  EXPECT_TRUE(twice.GetString(u"s", u"k", v));
}

// Damages a small valid text in 2000 rounds and loads the result in three forms: as bytes, as
// bytes widened one by one, and as byte pairs. The load results are ignored, since a refusal is as
// good as a success here.
TEST(IniFileFuzz, RandomMutationsLoadSafely) {
  const std::string seed =
      "# c\n[download]\nresume = 1\nmaxcondown = 5\n[main]\nbookpath = /b/\xE4\xB8\xAD/\n"
      "[ui]\nsetcolor = a#b#c\n[s]\nk=v\r\n";
  // Holds the characters that steer the reader and bytes that are broken UTF-8 on their own. The
  // "- 1" at its uses leaves out the terminating zero.
  const char alphabet[] = "[]=# \t\r\n\xE4\x80\xFF";
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 rng(77);
  for (int round = 0; round < 2000; ++round) {
    std::string text = seed;
    // The bound is drawn again at each check, so a round makes at least one edit and at most ten.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 10); ++e) {
      const size_t pos = rng() % text.size();
      if (rng() % 3 == 0) {
        text.erase(pos, 1);
      } else if (rng() % 2 == 0) {
        text.insert(pos, rng() % 300, alphabet[rng() % (sizeof alphabet - 1)]);
      } else {
        text[pos] = alphabet[rng() % (sizeof alphabet - 1)];
      }
      // An erase can remove the last character, and the next "rng() % text.size()" would then
      // divide by zero.
      if (text.empty()) text = "x";
    }
    app::CIniFile ini;
    (void)ini.LoadText(text);
    for (const auto& [name, keys] : ini.sections()) {
      for (const auto& [key, value] : keys) {
        EXPECT_FALSE(key.empty());
        // Key and value come from one line, so together they cannot exceed the limit for a line.
        EXPECT_LE(key.size() + value.size(), app::kMaxIniLineUnits);
      }
    }
    app::CIniFileW wide;
    // Where char is signed, a byte such as 0xE4 widens to 0xFFE4, so this form also yields units
    // far outside the Latin range.
    std::u16string units(text.begin(), text.end());
    (void)wide.LoadText(units);
    std::u16string raw;
    // The condition "i + 1 < size" drops an odd last byte instead of reading past the end.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
      raw +=
          static_cast<char16_t>(static_cast<unsigned char>(text[i]) | (static_cast<unsigned char>(text[i + 1]) << 8));
    (void)wide.LoadText(raw);
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <array>
#include <string>

#include "support/Sandbox.h"
#include "tools/demo-store/StoreParts.h"

namespace demostore {
namespace {

using Kind = ByteRange::Kind;

TEST(StoreParts, RangeHeaders) {
  struct Case {
    const char* header;
    long long size;
    Kind kind;
    long long first;
    long long last;
  };
  static constexpr auto kCases = std::array{
      Case{"bytes=102400-", 300000, Kind::Partial, 102400, 299999},
      Case{"bytes=0-0", 300000, Kind::Partial, 0, 0},
      Case{"bytes=10-20", 300000, Kind::Partial, 10, 20},
      Case{"bytes=10-999999", 300000, Kind::Partial, 10, 299999},
      Case{"bytes=299999-", 300000, Kind::Partial, 299999, 299999},
      Case{"bytes=-500", 300000, Kind::Partial, 299500, 299999},
      Case{"bytes=-999999", 300000, Kind::Partial, 0, 299999},
      Case{"BYTES = 1-2", 300000, Kind::Whole, 0, 0},  // no blank allowed inside the unit
      Case{"Bytes=1-2", 300000, Kind::Partial, 1, 2},
      Case{" bytes= 1 - 2 ", 300000, Kind::Partial, 1, 2},
      // Starting at or past the end, or asking for no bytes at all: 416.
      Case{"bytes=300000-", 300000, Kind::Unsatisfiable, 0, 0},
      Case{"bytes=999999999-", 300000, Kind::Unsatisfiable, 0, 0},
      Case{"bytes=-0", 300000, Kind::Unsatisfiable, 0, 0},
      Case{"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
      Case{"bytes=-5", 0, Kind::Unsatisfiable, 0, 0},
      // Not understood, or several ranges: the whole file.
      Case{"", 300000, Kind::Whole, 0, 0},
      Case{"bytes", 300000, Kind::Whole, 0, 0},
      Case{"bytes=", 300000, Kind::Whole, 0, 0},
      Case{"bytes=-", 300000, Kind::Whole, 0, 0},
      Case{"bytes=a-b", 300000, Kind::Whole, 0, 0},
      Case{"bytes=5-3", 300000, Kind::Whole, 0, 0},
      Case{"bytes=0-1,5-6", 300000, Kind::Whole, 0, 0},
      Case{"items=0-1", 300000, Kind::Whole, 0, 0},
      Case{"bytes=1--2", 300000, Kind::Whole, 0, 0},
      Case{"bytes=--1", 300000, Kind::Whole, 0, 0},
      Case{"bytes=1-2x", 300000, Kind::Whole, 0, 0},
      Case{"bytes=+1-2", 300000, Kind::Whole, 0, 0},
      Case{"bytes=99999999999999999999-", 300000, Kind::Whole, 0, 0},
      Case{"bytes=-99999999999999999999", 300000, Kind::Whole, 0, 0},
  };
  for (const auto& [header, size, kind, first, last] : kCases) {
    ByteRange range = ParseRange(header, size);
    EXPECT_EQ(range.kind, kind) << header << " of " << size;
    if (kind == Kind::Partial) {
      EXPECT_EQ(range.first, first) << header;
      EXPECT_EQ(range.last, last) << header;
    }
  }
}

TEST(StoreParts, QueryDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%26c", "a b&c"}, {"%E4%B8%AD", "中"}, {"%e4%b8%ad", "中"},
      {"x%2Dy", "x-y"},     {"%zz%4", "%zz%4"},  {"%", "%"},
      {"100%", "100%"},     {"%%41", "%A"},      {"%00end", std::string("\0end", 4)},
  };
  for (const auto& [encoded, decoded] : cases) EXPECT_EQ(FormDecode(encoded), decoded) << encoded;

  Query query = ParseQuery("name=a&&pwd=&flag&=v&name=second&k=1=2");
  EXPECT_EQ(QueryValue(query, "name"), "a");
  EXPECT_EQ(QueryValue(query, "pwd"), "");
  EXPECT_EQ(QueryValue(query, "flag"), "");
  EXPECT_EQ(QueryValue(query, ""), "v");
  EXPECT_EQ(QueryValue(query, "k"), "1=2");
  EXPECT_EQ(QueryValue(query, "missing"), std::nullopt);
  EXPECT_TRUE(ParseQuery("").empty());
  EXPECT_TRUE(ParseQuery("&&&").empty());
}

TEST(StoreParts, InvalidUtf8IsReplaced) {
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"中文 abc", "中文 abc"},
      {"\xF0\x9F\x93\x96", "\xF0\x9F\x93\x96"},  // four-byte character
      {"a\xFFz", "a" + bad + "z"},
      {"\xE4\xB8", bad + bad},                      // cut short
      {"\xC0\xAF", bad + bad},                      // overlong '/'
      {"\xED\xA0\x80", bad + bad + bad},            // surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // past U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ValidUtf8(in), out) << testing::PrintToString(in);
}

TEST(StoreParts, TemplatesDoNotExpandFilledText) {
  Filler fill = [](std::string_view name, std::string_view argument) -> std::string {
    if (name == "search") return "{{secret}}";
    if (name == "secret") return "LEAK";
    if (name == "arg") return "[" + std::string(argument) + "]";
    return {};
  };
  EXPECT_EQ(RenderTemplate("<p>{{search}}</p>", fill), "<p>{{secret}}</p>");
  EXPECT_EQ(RenderTemplate("{{ arg : x.html }}|{{unknown}}|", fill), "[x.html]||");
  EXPECT_EQ(RenderTemplate("open {{arg:x", fill), "open {{arg:x");
  EXPECT_EQ(RenderTemplate("}}{{}}", fill), "}}");
}

TEST(StoreParts, FileNames) {
  for (const char* good : {"1203.zip", "a_b-c.ZIP", "x"}) EXPECT_TRUE(IsPlainFileName(good)) << good;
  for (const char* bad : {"", ".", "..", ".hidden", "../x.zip", "a/b", "a\\b", "/etc/passwd", "a b", "中.zip"}) {
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  }
}

TEST(StoreParts, ShippedCatalogue) {
  Catalogue catalogue =
      ParseCatalogue(testsupport::ReadFile(testsupport::SourceDir() / "tools/demo-store/data/catalogue.txt"));
  EXPECT_TRUE(catalogue.problems.empty()) << testing::PrintToString(catalogue.problems);
  ASSERT_GE(catalogue.books.size(), 4u);
  // Every category has a book, and the archives follow the activex.cfg address rule.
  for (const Category& category : Categories()) {
    bool found = false;
    for (const Book& book : catalogue.books) found = found || book.category == category.key;
    EXPECT_TRUE(found) << category.key;
  }
  for (const Book& book : catalogue.books) EXPECT_EQ(book.archive, book.resid + ".zip");
}

TEST(StoreParts, CatalogueSkipsBrokenLines) {
  const std::string good = "1203\t书\t作者\t出版社\t0\t1203.zip\teconomic\tfavorite, bought\r\n";
  const char* broken[] = {
      "1204\t只有三列\t作者\n",
      "12a4\t书\t作者\t出版社\t0\t1204.zip\tother\n",
      "\t书\t作者\t出版社\t0\t1204.zip\tother\n",
      "1204\t\t作者\t出版社\t0\t1204.zip\tother\n",
      "1204\t书\t作者\t出版社\tbig\t1204.zip\tother\n",
      "1204\t书\t作者\t出版社\t-1\t1204.zip\tother\n",
      "1204\t书\t作者\t出版社\t0\t../1204.zip\tother\n",
      "1204\t书\t作者\t出版社\t0\t/etc/passwd\tother\n",
      "1204\t书\t作者\t出版社\t0\t1204.zip\tcomics\n",
      "1204\t\xFF\xFE\t作者\t出版社\t0\t1204.zip\tother\n",
      "1204\t书\t作者\t出版社\t0\t1204.zip\tother\tx\textra\n",
  };
  for (const char* line : broken) {
    Catalogue catalogue = ParseCatalogue("# comment\n\n" + good + line);
    ASSERT_EQ(catalogue.books.size(), 1u) << line;
    EXPECT_EQ(catalogue.problems.size(), 1u) << line;
    EXPECT_NE(catalogue.problems.front().find("line 4"), std::string::npos) << catalogue.problems.front();
  }
  Catalogue catalogue = ParseCatalogue(good);
  ASSERT_EQ(catalogue.books.size(), 1u);
  EXPECT_TRUE(catalogue.books[0].OnShelf("favorite"));
  EXPECT_TRUE(catalogue.books[0].OnShelf("bought"));
  EXPECT_FALSE(catalogue.books[0].OnShelf("borrowed"));
  EXPECT_TRUE(ParseCatalogue(std::string("\0\0\t\n\t\t\t", 7)).books.empty());
}

// The command texts must stay well-formed XML whatever the catalogue holds.
TEST(StoreParts, CommandsAreWellFormed) {
  Book book;
  book.resid = "1203";
  book.title = "a \"b\" <c> & 'd' 中";
  book.author = "<!--";
  book.publisher = "]]>";
  struct Case {
    std::string text;
    std::string type;
  };
  const Case cases[] = {{AddBookCommand(book, "http://127.0.0.1:8180/books/1203.zip?a=1&b=2", true), "addbook"},
                        {UserInfoCommand(2, "x\"y", "p&<w>", "昵称"), "userinfo"}};
  for (const auto& [text, type] : cases) {
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(document.Error()) << text;
    TiXmlElement* root = document.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "cmd");
    EXPECT_EQ(std::string(root->Attribute("type")), type);
    TiXmlElement* arguments = root->FirstChildElement("arguments");
    ASSERT_NE(arguments, nullptr) << text;
    if (type == "addbook") {
      EXPECT_STREQ(arguments->Attribute("id"), "1203");
      EXPECT_EQ(std::string(arguments->Attribute("name")), book.title);
      EXPECT_STREQ(arguments->Attribute("author"), "<!--");
      EXPECT_STREQ(arguments->Attribute("publisher"), "]]>");
      EXPECT_STREQ(arguments->Attribute("url"), "http://127.0.0.1:8180/books/1203.zip?a=1&b=2");
      EXPECT_STREQ(arguments->Attribute("isborrow"), "1");
    } else {
      EXPECT_STREQ(arguments->Attribute("login"), "2");
      EXPECT_STREQ(arguments->Attribute("acc"), "x\"y");
      EXPECT_STREQ(arguments->Attribute("pwd"), "p&<w>");
      EXPECT_EQ(std::string(arguments->Attribute("nick")), "昵称");
    }
  }
}

}  // namespace
}  // namespace demostore

// The two feed readers, the OpenSearch reader and the address helpers: what a feed
// says comes out with absolute http(s) addresses, and hostile documents are refused
// with a reason.
#include <gtest/gtest.h>

#include "catalog/Catalogs.h"
#include "catalog/Feed.h"
#include "support/Sandbox.h"

namespace {

using namespace catalog;

std::string Seed(const char* name) {
  return testsupport::ReadFile(testsupport::SourceDir() / "tests" / "catalog" / "fuzz" / name);
}

TEST(CatalogFeed, AtomFeedGivesEntriesLinksAndSearchResolvedAgainstItsBases) {
  std::string error;
  auto feed = ParseFeed(Seed("atom/indirect.xml"), "http://catalog.example/opds/", &error);
  ASSERT_TRUE(feed) << error;
  EXPECT_EQ(feed->title, "Books");
  // xml:base of the feed, kept {…} expressions, optional ones included.
  EXPECT_EQ(feed->searchTemplate, "http://other.example/base/search?q={searchTerms}&p={startPage?}");
  EXPECT_EQ(FillSearchTemplate(feed->searchTemplate, "红楼 梦&"),
            "http://other.example/base/search?q=%E7%BA%A2%E6%A5%BC%20%E6%A2%A6%26&p=");
  ASSERT_EQ(feed->facets.size(), 1u);
  EXPECT_EQ(feed->facets[0].href, "http://other.example/base/?sort=new");
  EXPECT_TRUE(feed->facets[0].active);
  ASSERT_EQ(feed->entries.size(), 1u);
  const Entry& entry = feed->entries[0];
  EXPECT_EQ(entry.author, "A、B");
  EXPECT_EQ(entry.summary, "Some text");
  // Borrowing is left out, the javascript: link dropped; the indirect chain names the book's format.
  ASSERT_EQ(entry.acquisitions.size(), 1u);
  EXPECT_EQ(entry.acquisitions[0].href, "http://other.example/base/sub/get");
  EXPECT_EQ(entry.acquisitions[0].format, "application/epub+zip");
  EXPECT_EQ(entry.thumbnail, "http://cdn.example/t.png");
}

TEST(CatalogFeed, JsonFeedReadsGroupsNavigationImagesAndTemplatedSearch) {
  std::string error;
  auto feed = ParseFeed(Seed("json/groups.json"), "https://catalog.example/opds2/root", &error);
  ASSERT_TRUE(feed) << error;
  EXPECT_EQ(feed->title, "Groups");
  EXPECT_EQ(feed->next, "https://catalog.example/opds2/root?page=2");
  EXPECT_EQ(feed->searchTemplate, "https://catalog.example/s{?query,lang}");
  EXPECT_EQ(FillSearchTemplate(feed->searchTemplate, "a b"), "https://catalog.example/s?query=a%20b");
  ASSERT_EQ(feed->entries.size(), 2u);  // the ftp navigation link is dropped
  EXPECT_EQ(feed->entries[0].navigation, "https://catalog.example/opds2/a");
  const Entry& book = feed->entries[1];
  EXPECT_EQ(book.author, "X、Y");
  EXPECT_EQ(book.summary, "d & e");
  EXPECT_EQ(book.cover, "https://catalog.example/opds2/c.jpg");
  EXPECT_EQ(book.thumbnail, "https://catalog.example/opds2/t.jpg");
  ASSERT_EQ(book.acquisitions.size(), 1u);
  EXPECT_EQ(book.acquisitions[0].format, "application/epub+zip");
}

TEST(CatalogFeed, HostileDocumentsAreRefusedWithAReason) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY a \"aaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; ++c) laughs += std::string("<!ENTITY ") + c + " \"" + std::string(10, '&') + "\">";
  laughs += "]><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>&j;</title></feed>";
  std::string many = "<feed xmlns=\"http://www.w3.org/2005/Atom\">";
  for (std::size_t i = 0; i <= kMaxEntries; ++i)
    many += "<entry><title>t</title><link rel=\"http://opds-spec.org/acquisition\" href=\"/b\"/></entry>";
  many += "</feed>";
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"entity bomb", laughs, "文档类型声明"},
      {"outside entity",
       "<!DOCTYPE f [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><feed xmlns=\"http://www.w3.org/2005/Atom\">&x;</feed>",
       "文档类型声明"},
      {"cut XML", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>a", "格式错误"},
      {"not Atom", "<rss><channel/></rss>", "不是书目格式"},
      {"deep XML",
       [] {
         std::string t;
         for (int i = 0; i < 200; ++i) t += "<a>";
         return t;
       }(),
       "嵌套过深"},
      {"cut JSON", "{\"metadata\":{\"title\":\"x\"},\"publications\":[{", "格式错误"},
      {"deep JSON", std::string(5000, '[') + std::string(5000, ']'), "嵌套过深"},
      {"JSON without a feed", "{\"a\":1}", "不是书目格式"},
      {"plain text", "hello", "不是书目格式"},
      {"too many entries", many, "条目过多"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ParseFeed(c.bytes, "http://catalog.example/", &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(CatalogFeed, OpenSearchDescriptionGivesItsAtomTemplate) {
  auto templ = ParseOpenSearch(Seed("atom/opensearch.xml"), "http://127.0.0.1:8180/opds/opensearch.xml", nullptr);
  ASSERT_TRUE(templ);
  EXPECT_EQ(*templ, "http://127.0.0.1:8180/opds/search?q={searchTerms}");
  std::string error;
  EXPECT_FALSE(
      ParseOpenSearch("<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\"/>", "http://x/", &error));
  EXPECT_FALSE(error.empty());
}

TEST(CatalogFeed, AddressesResolveOnlyToHttpOrHttps) {
  const struct {
    const char* base;
    const char* ref;
    const char* resolved;
  } cases[] = {
      {"http://a.example/opds/feed", "next?p=2", "http://a.example/opds/next?p=2"},
      {"http://a.example/opds/feed", "/books/1.epub", "http://a.example/books/1.epub"},
      {"https://a.example/x/", "//cdn.example/c.jpg", "https://cdn.example/c.jpg"},
      {"http://a.example/x/", "../y", "http://a.example/y"},
      {"http://a.example/", "https://b.example/z", "https://b.example/z"},
      {"http://a.example/", "file:///etc/passwd", ""},
      {"http://a.example/", "javascript:alert(1)", ""},
      {"http://a.example/", "ftp://b.example/", ""},
      {"file:///tmp/", "feed.xml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(ResolveUrl(c.base, c.ref), c.resolved);
  }
}

TEST(CatalogFeed, TextsAreCleanedOfControlsAndMarkup) {
  EXPECT_EQ(CleanText("  a\x01\x1f b\n\tc \xff "), "a b c");
  EXPECT_EQ(CleanText(StripMarkup("<p>x &amp; &#x4e2d;&#25991;</p><br/>y")), "x & 中文 y");
  EXPECT_EQ(CleanText("中文中文", 7), "中文");  // never cut inside a character
  EXPECT_EQ(KindOfType("application/epub+zip"), "epub");
  EXPECT_EQ(KindOfType("text/plain; charset=utf-8"), "txt");
  EXPECT_EQ(KindOfType("application/x-mobipocket-ebook"), "");
}

TEST(CatalogFeed, LongFeedsGoToTheMovieInParts) {
  Feed feed;
  feed.title = "大 & 小";
  feed.facets.push_back({"语言", "中文", "http://a/zh", true});
  for (int i = 0; i < 450; ++i)
    feed.entries.push_back({"书" + std::to_string(i),
                            "",
                            "",
                            "",
                            "",
                            "",
                            {{"http://a/" + std::to_string(i), "text/plain", "text/plain", ""}}});
  const auto calls = BuildFeedCalls(feed, "http://a/", 7, 200);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(
      calls[0].find(
          "request=\"7\" status=\"0\" url=\"http://a/\" title=\"大 &amp; 小\" part=\"1\" parts=\"3\" count=\"450\""),
      std::string::npos)
      << calls[0].substr(0, 200);
  EXPECT_NE(calls[0].find("<facet group=\"语言\""), std::string::npos);
  EXPECT_EQ(calls[2].find("<facet"), std::string::npos) << "facets come with the first part only";
  EXPECT_NE(calls[2].find("title=\"书449\""), std::string::npos);
  EXPECT_NE(calls[2].find("kind=\"txt\""), std::string::npos);
}

TEST(CatalogFeed, DownloadedFilesMustBeTheBookTheyClaim) {
  testsupport::TempDir dir;
  const struct {
    const char* bytes;
    std::size_t size;
    const char* kind;
    bool book;
  } cases[] = {
      {"PK\x03\x04rest", 8, "epub", true}, {"<html><body>登录</body></html>", 30, "epub", false},
      {"%PDF-1.7\n", 9, "pdf", true},      {"PK\x03\x04", 4, "pdf", false},
      {"床前明月光", 15, "txt", true},     {"\n <!DOCTYPE html><p>x</p>", 25, "txt", false},
      {"a\0b", 3, "txt", false},           {"", 0, "txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + std::string(c.bytes, c.size));
    const std::string path = (dir / "file").string();
    testsupport::WriteFile(path, std::string(c.bytes, c.size));
    EXPECT_EQ(LooksLikeBook(path, c.kind), c.book);
  }
}

}  // namespace

namespace {

TEST(CatalogFeed, ACoverMustBeARasterPictureByItsHeader) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x2c\0\0\x01\xa4", 24) + "rest";
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) +
                           std::string("\xff\xc0\0\x11\x08\x01\xa4\x01\x2c\x03\x01\x22\0", 13);
  const struct {
    std::string bytes;
    bool picture;
  } cases[] = {
      {png, true},
      {jpeg, true},
      {std::string("GIF89a\x2c\x01\xa4\x01\0\0", 12), true},
      {std::string("RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2f\x2b\x10\x69\x00", 25) + std::string(8, '\0'), true},
      {"<!DOCTYPE html><html><body>not found</body></html>", false},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"420\"/>", false},
      {png.substr(0, 20), false},  // cut before its size
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\0\0\0\0\0", 24), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 12));
    EXPECT_EQ(IsCoverPicture(c.bytes), c.picture);
  }
}

}  // namespace

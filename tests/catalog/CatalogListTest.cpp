// The user's catalog list: presets until the user changes it, changes kept, the
// password never in clear, and credentials found by the server a link points at.
#include <gtest/gtest.h>

#include "catalog/CatalogList.h"
#include "support/Sandbox.h"

namespace {

using catalog::CatalogList;

std::vector<catalog::CatalogEntry> Presets() {
  return {{"Project Gutenberg", "https://www.gutenberg.org/ebooks.opds/", "", ""},
          {"示例书库", "http://127.0.0.1:8180/opds/", "", ""}};
}

TEST(CatalogList, PresetsStandUntilTheUserChangesTheListThenTheFileSaysAll) {
  testsupport::TempDir dir;
  const std::string path = (dir / "catalogs.txt").string();
  const std::string key = (dir / "secret.key").string();
  {
    CatalogList list(path, Presets(), key);
    EXPECT_EQ(list.Entries().size(), 2u);
    EXPECT_EQ(list.Remove("https://www.gutenberg.org/ebooks.opds/"), 0);
    EXPECT_EQ(list.Remove("https://nowhere.example/"), -1);
    EXPECT_EQ(list.Add("家里的书", "http://nas.local:8080/opds", "reader", "s3cret pass"), 0);
    EXPECT_EQ(list.Add("", "http://x/", "", ""), -1);
    EXPECT_EQ(list.Add("本地", "file:///home/", "", ""), -1);
  }
  CatalogList again(path, Presets(), key);
  ASSERT_EQ(again.Entries().size(), 2u) << "a removed preset stays away";
  EXPECT_EQ(again.Entries()[0].name, "示例书库");
  const auto& home = again.Entries()[1];
  EXPECT_EQ(home.user, "reader");
  EXPECT_EQ(again.BasicAuthOf(home), "reader:s3cret pass");
  const std::string file = testsupport::ReadFile(path);
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << "the password is kept protected only";
  // Credentials in the address are taken out of it and kept protected.
  EXPECT_EQ(again.Add("带密码", "https://me:p%40ss@books.example/opds", "", ""), 0);
  EXPECT_EQ(again.Entries().back().url, "https://books.example/opds");
  EXPECT_EQ(again.BasicAuthOf(again.Entries().back()), "me:p@ss");
  EXPECT_EQ(testsupport::ReadFile(path).find("p%40ss"), std::string::npos);
  EXPECT_EQ(again.Remove("https://books.example/opds"), 0);
  // Re-adding an address replaces its entry.
  EXPECT_EQ(again.Add("家", "http://nas.local:8080/opds", "", ""), 0);
  EXPECT_EQ(again.Entries().size(), 2u);
  EXPECT_EQ(again.BasicAuthOf(again.Entries()[1]), "");
}

TEST(CatalogList, CredentialsBelongToTheCatalogsOwnServer) {
  testsupport::TempDir dir;
  CatalogList list((dir / "c.txt").string(), {}, (dir / "k").string());
  ASSERT_EQ(list.Add("A", "http://nas.local:8080/opds/", "u", "p"), 0);
  ASSERT_EQ(list.Add("B", "http://nas.local:8080/opds/private/", "v", "q"), 0);
  const struct {
    const char* url;
    const char* catalog;
  } cases[] = {
      {"http://nas.local:8080/opds/book/1.epub", "A"},
      {"http://NAS.local:8080/opds/private/2.epub", "B"},
      {"http://nas.local:8080/elsewhere", "A"},
      {"https://nas.local:8080/opds/", ""},  // another scheme is another server
      {"http://nas.local:9090/opds/", ""},
      {"http://evil.example/opds/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto* found = list.ForUrl(c.url);
    EXPECT_EQ(found ? found->name : "", c.catalog);
  }
}

}  // namespace

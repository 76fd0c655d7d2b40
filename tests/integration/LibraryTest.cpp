// The library and the main command set through the automation channel, on a real
// Lexora.db in a copy of the installation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

std::string FlashCall(const std::string& name, const std::string& argument = {}, bool withArgument = true) {
  return automation::FlashCall(name, withArgument ? std::optional<std::string>(argument) : std::nullopt);
}

void Exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

class LibraryAutomation : public ::testing::Test {
 protected:
  void Start() {
    app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, dist.env());
    ASSERT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
  }
  std::optional<std::string> NextCall(const std::string& callback) {
    return app->WaitFor([&](const std::string& l) { return automation::IsCall(l, callback); });
  }
  void TearDown() override {
    if (app) {
      app->CloseInput();
      EXPECT_EQ(app->Wait(), 0);
    }
  }
  DistCopy dist;
  std::unique_ptr<Child> app;
};

TEST_F(LibraryAutomation, CommandsReachTheLibraryAndTheStoreWindow) {
  std::string book = dist.dir() + "books/1001/1001.lxb";
  testsupport::WriteFile(book, "LXB");
  Exec(dist.dir() + "Lexora.db",
       "insert into bookcategory values (6, '小说');"
       "insert into book values (1001, '" +
           book +
           "', '书名', 'A', 'P', 1, 0, 10, '', '', 'lxb', 6, 0, 0, 0, "
           "'NULL', 0, '');");
  Start();
  app->WriteLine(FlashCall("TOBOOK", "<pxp id=\"6\"/>"));
  auto list = NextCall("bookResult");
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("book id =&quot;1001&quot;"), std::string::npos) << *list;
  EXPECT_NE(list->find("catid=&quot;6&quot;"), std::string::npos) << *list;
  EXPECT_NE(list->find("书名"), std::string::npos) << *list;

  app->WriteLine(FlashCall("uiSet", "<pxp colorid=\"1\" skinid=\"0\" setcolor=\"blue\"/>"));
  app->WriteLine(FlashCall("toWebStone", "<pxp str=\"书库首页\"/>"));
  auto page = app->WaitForText(R"("ev":"navigate","window":"weblib")");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("color=blue"), std::string::npos) << *page;

  app->WriteLine(FlashCall("Search", "<pxp key=\"中 a\" type=\"1\"/>"));
  auto search = app->WaitForText(R"("ev":"navigate","window":"weblib")");
  ASSERT_TRUE(search);
  EXPECT_NE(search->find("%e4%b8%ad%20a\""), std::string::npos) << *search;

  app->WriteLine(FlashCall("onBrowse", "1"));
  ASSERT_TRUE(app->WaitForText(R"("ev":"dialog","kind":"folder")"));
  app->WriteLine(R"({"cmd":"answer","value":""})");
  auto browse = NextCall("browseResult");
  ASSERT_TRUE(browse);
  EXPECT_NE(browse->find("<arguments><string></string></arguments>"), std::string::npos) << *browse;

  // Missing argument documents or attributes do nothing; the next answer is the one asked for.
  app->WriteLine(FlashCall("toBook", "", false));
  app->WriteLine(FlashCall("SetCat", "<notpxp/>"));
  app->WriteLine(FlashCall("MAXWINDOW", "", false));
  app->WriteLine(FlashCall("toSetCat", "", false));
  auto cats = app->WaitFor([](const std::string& l) { return l.find(R"("ev":"call")") != std::string::npos; });
  ASSERT_TRUE(cats);
  EXPECT_NE(cats->find("catResult"), std::string::npos) << *cats;
}

TEST_F(LibraryAutomation, DatabaseThatIsNotSqliteEndsStartUp) {
  testsupport::WriteFile(dist.dir() + "Lexora.db", std::string(4096, 'x'));
  Child broken(dist.exe(), {"--headless"}, dist.env());
  auto dialog = broken.WaitForText(R"("ev":"dialog")");
  ASSERT_TRUE(dialog);
  EXPECT_NE(dialog->find("本地数据库损坏,请重新安装"), std::string::npos) << *dialog;
  broken.CloseInput();
  auto code = broken.Wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
}

}  // namespace

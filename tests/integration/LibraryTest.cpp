// The library and the main command set through the automation channel, on a real
// Lexora.db in a copy of the installation.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <tinyxml.h>

#include <filesystem>

#include "Automation.h"
#include "bridge/Bridge.h"
#include "platform/headless/Json.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

// Without an argument the call carries none at all, which is a different case from an empty
// string.
std::string FlashCall(const std::string& name, const std::string& argument = {}, bool withArgument = true) {
  return automation::FlashCall(name, withArgument ? std::optional<std::string>(argument) : std::nullopt);
}

// Runs one or more statements on the database file through a connection of its own. The tests call
// it before Start, so the program finds the rows when it opens its library.
void Exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // The message is allocated by SQLite and must be freed by it, after the check above has printed
  // it. Freeing null is harmless.
  sqlite3_free(err);
  sqlite3_close(h);
}

// The program is not launched in SetUp, so that a test can first prepare the database and the book
// files. TearDown ends it and expects exit code 0, and does nothing when the test never called
// Start.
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
  // The file has to exist, even with three bytes of content, because the start-up purge drops
  // books whose file is gone.
  testsupport::WriteFile(book, "LXB");
  // The values are given without column names, so their order must follow the table's columns. The
  // book is put into category 6, which is the one asked for below.
  Exec(dist.dir() + "Lexora.db",
       "insert into bookcategory values (6, '小说');"
       "insert into book values (1001, '" +
           book +
           "', '书名', 'A', 'P', 1, 0, 10, '', '', 'lxb', 6, 0, 0, 0, "
           "'NULL', 0, '');");
  Start();
  // The upper-case spelling is deliberate input: command names are matched without regard to case.
  app->WriteLine(FlashCall("TOBOOK", "<pxp id=\"6\"/>"));
  auto list = NextCall("bookResult");
  ASSERT_TRUE(list);
  // The payload has a space before the equals sign, and the searched text has to keep it.
  EXPECT_NE(list->find("book id =&quot;1001&quot;"), std::string::npos) << *list;
  EXPECT_NE(list->find("catid=&quot;6&quot;"), std::string::npos) << *list;
  EXPECT_NE(list->find("书名"), std::string::npos) << *list;

  // Nothing is awaited for uiSet itself; its effect shows in the address of the next page, which
  // carries color=blue.
  app->WriteLine(FlashCall("uiSet", "<pxp colorid=\"1\" skinid=\"0\" setcolor=\"blue\"/>"));
  app->WriteLine(FlashCall("toWebStone", "<pxp str=\"书库首页\"/>"));
  auto page = app->WaitForText(R"("ev":"navigate","window":"weblib")");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("color=blue"), std::string::npos) << *page;

  app->WriteLine(FlashCall("Search", "<pxp key=\"中 a\" type=\"1\"/>"));
  auto search = app->WaitForText(R"("ev":"navigate","window":"weblib")");
  ASSERT_TRUE(search);
  // 中 is e4 b8 ad in UTF-8 and the space becomes %20. The closing quote in the searched text also
  // checks that the key ends the address.
  EXPECT_NE(search->find("%e4%b8%ad%20a\""), std::string::npos) << *search;

  app->WriteLine(FlashCall("onBrowse", "1"));
  ASSERT_TRUE(app->WaitForText(R"("ev":"dialog","kind":"folder")"));
  // An empty answer still produces a browseResult, with an empty string in it.
  app->WriteLine(R"({"cmd":"answer","value":""})");
  auto browse = NextCall("browseResult");
  ASSERT_TRUE(browse);
  EXPECT_NE(browse->find("<arguments><string></string></arguments>"), std::string::npos) << *browse;

  // Missing argument documents or attributes do nothing; the next answer is the one asked for.
  app->WriteLine(FlashCall("toBook", "", false));
  app->WriteLine(FlashCall("SetCat", "<notpxp/>"));
  app->WriteLine(FlashCall("MAXWINDOW", "", false));
  app->WriteLine(FlashCall("toSetCat", "", false));
  // Takes the first call event of whatever name, so an answer to one of the three requests before
  // toSetCat would be caught here and fail the check below.
  auto cats = app->WaitFor([](const std::string& l) { return l.find(R"("ev":"call")") != std::string::npos; });
  ASSERT_TRUE(cats);
  EXPECT_NE(cats->find("catResult"), std::string::npos) << *cats;
}

// The argument of a call event as the movie reads it (the call parsed, its first
// string's text); "<no call>" when the line is not a call that parses.
std::string CallArgument(const std::optional<std::string>& line) {
  if (!line) return "<no call>";
  // The layers are taken off one by one: the JSON line, its call text, the conversion to UTF-16
  // that ReadRequest takes, then the first argument. A failure at any layer gives "<no call>".
  auto event = platform::headless::ParseJsonObject(*line);
  if (!event || !event->count("call")) return "<no call>";
  auto wide = bridge::Utf8ToUtf16(event->at("call").text);
  auto request = wide ? bridge::ReadRequest(*wide) : std::nullopt;
  if (!request || !request->argument) return "<no call>";
  return *request->argument;
}

// One attribute of the first `item` element under the payload's root whose `key`
// attribute is `keyValue` (any item when key is null).
std::string PayloadAttr(const std::string& payload, const char* item, const char* key, const std::string& keyValue,
                        const char* attribute) {
  TiXmlDocument doc;
  // The encoding is fixed to UTF-8 so that the result does not hang on a declaration in the
  // payload. Attribute values come back with their entities decoded and can be compared with the
  // plain text.
  doc.Parse(payload.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error() || !doc.RootElement()) return "<not XML>";
  for (const TiXmlElement* e = doc.RootElement()->FirstChildElement(item); e; e = e->NextSiblingElement(item)) {
    if (key && e->Attribute(key) != keyValue) continue;
    const char* v = e->Attribute(attribute);
    // The first matching element decides. The different markers tell a missing attribute from a
    // missing element in a failure message.
    return v ? v : "<no attribute>";
  }
  return "<no item>";
}

// Texts outside the BMP and texts holding markup characters show in every list and
// round-trip through the settings, across a restart.
TEST_F(LibraryAutomation, AnyTextShowsAndRoundTrips) {
  // The last character is U+1F4DA, which takes four bytes in UTF-8 and a surrogate pair in UTF-16,
  // so it breaks if a conversion handles single units.
  const std::string folder = dist.dir() + "books/我的书\xF0\x9F\x93\x9A/";
  struct Book {
    int id;
    std::string name;
  };
  // The second name holds &#x41; as literal text: it has to come back as those six characters and
  // not as the letter A.
  const Book kBooks[] = {
      {1001, "\xF0\xA0\x80\x80记"},
      {1002, "say \"hi\" <b> R&D &#x41; it's"},
      {1003, "plain"},
  };
  std::string sql = "insert into bookcategory values (6, '分类 \"&<\xF0\x9F\x93\x9A');";
  for (const auto& b : kBooks) {
    const std::string path = folder + std::to_string(b.id) + ".lxb";
    testsupport::WriteFile(path, "LXB");
    std::string quoted;
    // A single quote is doubled for the SQL literal, so it's is written as it''s.
    for (char c : b.name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The name is stored as the author too, so that both attributes are tested with the same
    // difficult text.
    sql += "insert into book values (" + std::to_string(b.id) + ", '" + path + "', '" + quoted + "', '" + quoted +
           "', 'P', 1, 0, 10, '', '', 'lxb', 6, 0, 0, 0, 'NULL', 0, '');";
  }
  Exec(dist.dir() + "Lexora.db", sql);
  Start();

  // The answer for id 0 is read for its category entries, the one for id 6 for the books
  // themselves.
  app->WriteLine(FlashCall("toBook", "<pxp id=\"0\"/>"));
  const std::string all = CallArgument(NextCall("bookResult"));
  EXPECT_EQ(PayloadAttr(all, "cat", "id", "6", "name"), "分类 \"&<\xF0\x9F\x93\x9A") << all;
  app->WriteLine(FlashCall("toBook", "<pxp id=\"6\"/>"));
  const std::string books = CallArgument(NextCall("bookResult"));
  app->WriteLine(FlashCall("Search", "<pxp key=\"\" type=\"0\"/>"));
  const std::string found = CallArgument(NextCall("searchResult"));
  app->WriteLine(FlashCall("toSetCat", "", false));
  const std::string cats = CallArgument(NextCall("catResult"));
  for (const auto& b : kBooks) {
    SCOPED_TRACE(b.name);
    const std::string id = std::to_string(b.id);
    EXPECT_EQ(PayloadAttr(books, "book", "id", id, "name"), b.name) << books;
    EXPECT_EQ(PayloadAttr(books, "book", "id", id, "auth"), b.name);
    EXPECT_EQ(PayloadAttr(books, "book", "id", id, "path"), folder + id + ".lxb");
    EXPECT_EQ(PayloadAttr(found, "book", "id", id, "name"), b.name) << found;
  }
  EXPECT_EQ(PayloadAttr(cats, "cat", "id", "6", "name"), "分类 \"&<\xF0\x9F\x93\x9A") << cats;

  // A long book folder in three-byte characters, with the characters the settings file
  // and the payload's XML use for themselves.
  std::string longPath = dist.dir();
  // The two folder names come to 180 and 189 bytes, long in total yet each below the 255 bytes
  // that common Linux file systems allow for one name. That matters because start-up has to create
  // them.
  for (int i = 0; i < 60; ++i) longPath += "书";
  longPath += "/";
  for (int i = 0; i < 52; ++i) longPath += "卷";
  longPath += " [2023] C# \"x\" <y> &z 100%25 \xF0\x9F\x93\x9A/";
  app->WriteLine(FlashCall("generalSet", "<pxp savePath=\"" + bridge::EscapeXmlText(longPath) +
                                             "\" autostart=\"false\" showfilp=\"false\"/>"));
  // The first round reads the setting from the program that received it, the second from one
  // started afresh, which can only know it from what was saved. The Start at the end of the last
  // round leaves a program running for the steps after the loop.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    app->WriteLine(FlashCall("getIniData", "", false));
    EXPECT_EQ(PayloadAttr(CallArgument(NextCall("InitResult")), "set", nullptr, "", "savePath"), longPath);
    app->CloseInput();
    EXPECT_EQ(app->Wait(), 0);
    Start();
  }
  EXPECT_TRUE(std::filesystem::is_directory(longPath)) << "start-up made the folder as it was chosen";

  // A chosen folder arrives as it was chosen.
  const std::string chosen = dist.dir() + "a<b>&c\"d\" &#x41; \xF0\x9F\x93\x9A";
  app->WriteLine(FlashCall("onBrowse", "1"));
  ASSERT_TRUE(app->WaitForText(R"("ev":"dialog","kind":"folder")"));
  app->WriteLine(R"({"cmd":"answer","value":")" + automation::JsonEscape(chosen) + "\"}");
  EXPECT_EQ(CallArgument(NextCall("browseResult")), chosen);
}

TEST_F(LibraryAutomation, DatabaseThatIsNotSqliteEndsStartUp) {
  // An SQLite database begins with a fixed header text, so a file of 4096 letters x is not taken
  // for one.
  testsupport::WriteFile(dist.dir() + "Lexora.db", std::string(4096, 'x'));
  // A child of its own is used because TearDown expects exit code 0 from app, while this run has
  // to end with another code.
  Child broken(dist.exe(), {"--headless"}, dist.env());
  auto dialog = broken.WaitForText(R"("ev":"dialog")");
  ASSERT_TRUE(dialog);
  EXPECT_NE(dialog->find("本地数据库损坏,请重新安装"), std::string::npos) << *dialog;
  // The dialog gets no answer; closing the input is enough to let the program end.
  broken.CloseInput();
  auto code = broken.Wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
}

}  // namespace

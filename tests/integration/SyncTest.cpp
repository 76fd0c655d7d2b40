// The reading-state sync of the whole program: the settings page's requests over the
// automation channel, two installations and a real WebDAV server (rclone).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"
#include "sync/DavServer.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

// Works on the database file directly, and the tests call it only while no program runs on that
// installation. A failed open leaves just this function, because ASSERT returns from the function
// it stands in; the calling test goes on. The error text belongs to SQLite and is released with
// sqlite3_free, which accepts null when there was no error.
void Exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// The closing &quot; is part of the searched text, so the state has to match as a whole word and
// not as a prefix.
bool IsSyncResult(const std::string& line, const char* state) {
  return automation::IsCall(line, "syncResult") &&
         line.find(std::string("state=&quot;") + state + "&quot;") != std::string::npos;
}

// Each test gets its own server with its data inside the sandbox. Installations in one test share
// nothing but that server, so what appears on the other side must have travelled through it.
class SyncProgram : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp with server still null; the test body is then not run, so
    // nothing uses the pointer.
    if (!synctest::HaveRclone()) GTEST_SKIP() << "rclone is not installed (scripts/setup installs it)";
    server = std::make_unique<synctest::DavServer>((sandbox / "dav").string());
    ASSERT_TRUE(server->Running());
  }

  // A store book whose file exists, so the library's purge keeps it.
  static void AddBook(const DistCopy& dist) {
    const std::string book = dist.dir() + "books/501/501.lxb";
    testsupport::WriteFile(book, "LXB");
    // The row gets the local id 1000 and the resource id 501 on both installations, so a remark
    // with bookid 1000 means the same book on each.
    Exec(dist.dir() + "Lexora.db", "insert into book values (1000, '" + book +
                                       "', '江上', '', '', 1, 0, 10, '', '', 'lxb', 0, 0, 0, 0, 'NULL', 501, '');");
  }

  std::unique_ptr<Child> Start(const DistCopy& dist) {
    auto app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, dist.env());
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. The child is
    // returned even if it never became ready, and the test's next wait then fails.
    EXPECT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
    return app;
  }

  // Sending the settings also starts a sync, so callers wait for its result without asking for
  // one. The values are pasted into the attributes unescaped and must not contain XML markup
  // characters.
  void SetSync(Child& app, const std::string& password = synctest::DavServer::kPassword) {
    app.WriteLine(automation::FlashCall("syncSet", "<pxp url=\"" + server->Url() + "\" user=\"" +
                                                       synctest::DavServer::kUser + "\" password=\"" + password +
                                                       "\"/>"));
  }

  // Waits for the process to end before returning, so callers can then read main.cfg and open the
  // database with everything written. The pointer is null afterwards and can take the next Start.
  static void Quit(std::unique_ptr<Child>& app) {
    app->CloseInput();
    EXPECT_EQ(app->Wait(), 0);
    app.reset();
  }

  // A member of the fixture, so it outlives the Child objects held by the test body.
  std::unique_ptr<synctest::DavServer> server;
};

TEST_F(SyncProgram, ANoteMadeOnOneInstallationArrivesOnTheOther) {
  DistCopy first, second;
  AddBook(first);
  AddBook(second);
  Exec(first.dir() + "Lexora.db", "insert into remark values (1000, 3, 1, '第一台电脑的笔记', '', 90, 6);");

  auto app = Start(first);
  app->WriteLine(automation::FlashCall("syncState"));
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return IsSyncResult(l, "off"); }));
  SetSync(*app);
  // Accepts either outcome, so that a failed sync ends the wait at once and is printed with its
  // text instead of showing up as a bare timeout.
  auto done = app->WaitFor([](const std::string& l) { return IsSyncResult(l, "done") || IsSyncResult(l, "failed"); });
  ASSERT_TRUE(done);
  EXPECT_TRUE(IsSyncResult(*done, "done")) << *done;
  Quit(app);
  // The password is kept only in the secret store's protected form.
  const std::string cfg = testsupport::ReadFile(first.dir() + "conf/main.cfg");
  EXPECT_NE(cfg.find("password = lxsec1:"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find(synctest::DavServer::kPassword), std::string::npos);

  // The first installation has already quit, so the note can come only from what it left on the
  // server.
  app = Start(second);
  SetSync(*app);
  done = app->WaitFor([](const std::string& l) { return IsSyncResult(l, "done") || IsSyncResult(l, "failed"); });
  ASSERT_TRUE(done);
  EXPECT_TRUE(IsSyncResult(*done, "done")) << *done;
  EXPECT_EQ(automation::Scalar(second.dir() + "Lexora.db", "select text from remark where bookid = 1000 and page = 3;"),
            "第一台电脑的笔记");
  Quit(app);

  // Deleted on the second; the first, started again, syncs at start-up by itself.
  Exec(second.dir() + "Lexora.db", "delete from remark;");
  app = Start(second);
  app->WriteLine(automation::FlashCall("syncNow"));
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return IsSyncResult(l, "done"); }));
  Quit(app);
  app = Start(first);
  // No request was written to this run; the result must come from the sync at start-up.
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return IsSyncResult(l, "done"); }));
  EXPECT_EQ(automation::Scalar(first.dir() + "Lexora.db", "select count(*) from remark;"), "0");
  Quit(app);
}

// The book open in the reader is left alone (the reader's window holds its own copy of
// the marks); closing the reader syncs it by itself.
TEST_F(SyncProgram, TheBookInTheReaderWaitsAndFollowsWhenItCloses) {
  DistCopy dist;  // its sample book: 1000, resid 90001
  auto app = Start(dist);
  SetSync(*app);
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return IsSyncResult(l, "done"); }));
  // The file on the server is named after the resource id, 90001, and not after the local book id
  // 1000. The test looks straight into the server's folder for it.
  const auto file = std::filesystem::path(server->root()) / "quillora-sync" / "r90001.xml";
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing read or marked yet

  app->WriteLine(automation::FlashCall("toRead", "<pxp id=\"1000\" path=\"books/90001/90001.lxb\"/>"));
  ASSERT_TRUE(app->WaitForText(R"("window":"reader","op":"show")"));
  app->WriteLine(automation::FlashCall(
      "saveRemark", "<addmark><remark pageno=\"2\" markid=\"1\" markx=\"5\" marky=\"6\" text=\"读时写的\"/></addmark>",
      "reader"));
  // The mark must be stored before the sync is asked for. Without this wait, the missing file
  // below could just mean that there was nothing to send yet.
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return automation::IsCall(l, "saveRemarkOK", "reader"); }));
  app->WriteLine(automation::FlashCall("syncNow"));
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return IsSyncResult(l, "done"); }));
  // The sync reports done although it left the open book out: skipping it does not count as a
  // failure.
  EXPECT_FALSE(std::filesystem::exists(file));

  app->WriteLine(
      automation::FlashCall("closeWindow", "<close pagenum=\"4\" scale=\"100\" isdouble=\"true\"/>", "reader"));
  // Waiting for running first ties the done that follows to the sync started by closing the
  // reader. No syncNow is sent here.
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return IsSyncResult(l, "running"); }));
  ASSERT_TRUE(app->WaitFor([](const std::string& l) { return IsSyncResult(l, "done"); }));
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string text = testsupport::ReadFile(file);
  EXPECT_NE(text.find("读时写的"), std::string::npos) << text;
  EXPECT_NE(text.find("<position id=\"position\""), std::string::npos) << text;
  // Page 4 comes from the close request, so the position saved while closing must already be part
  // of this sync.
  EXPECT_NE(text.find("page=\"4\""), std::string::npos) << text;
  Quit(app);
}

TEST_F(SyncProgram, AnUnsafeAddressIsRefusedAndAWrongPasswordFails) {
  DistCopy dist;
  auto app = Start(dist);
  app->WriteLine(automation::FlashCall("syncSet", "<pxp url=\"http://dav.example.com/\" user=\"u\" password=\"p\"/>"));
  auto refused = app->WaitFor([](const std::string& l) { return IsSyncResult(l, "failed"); });
  ASSERT_TRUE(refused);
  // The refusal has to tell the user what is wanted, so its text must mention https.
  EXPECT_NE(refused->find("https"), std::string::npos) << *refused;
  SetSync(*app, "not-the-password");
  auto failed = app->WaitFor([](const std::string& l) { return IsSyncResult(l, "failed"); });
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("密码"), std::string::npos) << *failed;
  // The message is shown to the user, so it may name the password as the cause but must not repeat
  // it.
  EXPECT_EQ(failed->find("not-the-password"), std::string::npos);
  // The test server's address is accepted, unlike the one above, but the result carries a warning
  // that it is not encrypted.
  EXPECT_NE(failed->find("warning=&quot;此地址未加密"), std::string::npos) << *failed;
  Quit(app);
}

}  // namespace

// The store's page windows on the headless backend, driven through the main window:
// where they sit, the addresses they load, the toolbar strip, the error page, and
// which pages may send store commands and what they are answered.
#include <gtest/gtest.h>

#include "app/Messages.h"
#include "bridge/Bridge.h"
#include "library/LibraryDb.h"
#include "mainwnd/WndMain.h"
#include "platform/headless/HeadlessBackend.h"
#include "support/Library.h"
#include "support/Request.h"
#include "support/Sandbox.h"

namespace {

using platform::headless::HeadlessBackend;
using platform::headless::HeadlessWindow;

class StorePagesTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    // Ends in a slash because file names are appended to it directly, here and in the tests.
    programDir = sandbox.str() + "/";
    urls = *app::LoadServerUrls((testsupport::SourceDir() / "conf/server.cfg").string());
    resources = *app::LoadResourceIndex((testsupport::SourceDir() / "conf/main.resc").string(), programDir);
    settings.bookpath = programDir + "books/";
    testsupport::MakeLibraryFile(programDir + "Lexora.db");
    ASSERT_EQ(library.Open(programDir + "Lexora.db"), 0);
  }

  // The main window opens with the settings and addresses the test has set.
  void Start() {
    // services holds plain pointers to the fixture's members, so a test changes settings, urls or
    // resources before calling Start() and keeps them in place while main lives.
    auto& s = services;
    s.library = &library;
    s.secretKeyFile = programDir + "secret.key";
    s.backend = &backend;
    s.settings = &settings;
    s.urls = &urls;
    s.resources = &resources;
    s.log = &log;
    s.programDir = programDir;
    s.settingsPath = programDir + "main.cfg";
    main = std::make_unique<mainwnd::CWndMain>(s);
    main->Open();
    win = backend.FindWindow("main");
    ASSERT_NE(win, nullptr);
    backend.RunUntilIdle();
  }

  // Plays a call from the Flash movie: the name and optional document become invoke text, and the
  // loop then runs until idle so that posted work is done before the test looks at the pages.
  void Movie(const std::string& name, const std::optional<std::string>& arg = std::nullopt) {
    win->RaiseFlashCall(bridge::U16(testsupport::InvokeText(name, arg)));
    backend.RunUntilIdle();
  }

  HeadlessWindow* Page(const std::string& role) { return backend.FindWindow(role); }

  // Matches plain text within each JSON event, so a pattern has to follow the order in which the
  // backend writes the keys.
  std::vector<std::string> EventsWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : backend.Events())
      if (e.find(part) != std::string::npos) out.push_back(e);
    return out;
  }

  HeadlessBackend backend{platform::HeadlessOptions{}};
  std::string programDir;
  app::ServerUrls urls;
  app::ResourceIndex resources;
  app::Settings settings;
  app::RunLog log;
  LibraryDb library;
  app::AppServices services;
  // Declared after the backend, library and settings it uses, and therefore destroyed before them.
  // Each Start() looks win up again, so win is not to be used between main.reset() and the next
  // Start().
  std::unique_ptr<mainwnd::CWndMain> main;
  HeadlessWindow* win = nullptr;
};

TEST_F(StorePagesTest, PagesAreViewsOfTheMainWindowAtTheMovieIndexRectangles) {
  Start();
  const std::pair<const char*, platform::Rect> kPages[] = {
      {"mybook", resources.mybook}, {"weblib", resources.weblib}, {"help", resources.help}, {"login", {0, 0, 0, 0}}};
  for (const auto& [role, rect] : kPages) {
    SCOPED_TRACE(role);
    HeadlessWindow* page = Page(role);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Parent(), win->Id());
    EXPECT_EQ(page->GetRect(), rect);
    EXPECT_FALSE(page->IsVisible());
    // The toolbar call reports whether the window took the action, so it must be true for weblib
    // and false for the other three.
    EXPECT_EQ(page->RaiseToolbar(platform::ToolbarAction::kHome), std::string(role) == "weblib")
        << "only the library window has the toolbar strip";
  }
}

// The library window's start page carries the saved account as the settings allow.
TEST_F(StorePagesTest, StartPageCarriesTheSavedAccountAsTheSettingsSay) {
  // Saved once and kept through the three cases, so an empty uacc or upwd below comes from the
  // settings and not from a missing account.
  ASSERT_EQ(library.SaveUserInfo("reader", "secret"), 0);
  struct Case {
    bool autologin, saveuser, savepwd;
    const char* tail;
  };
  for (const Case& c : {Case{false, true, false, "&redirect=true&autologin=0&uacc=reader&upwd="},
                        Case{true, true, true, "&redirect=true&autologin=1&uacc=reader&upwd=secret"},
                        Case{false, false, false, "&redirect=true&autologin=0&uacc=&upwd="}}) {
    SCOPED_TRACE(c.tail);
    settings.autologin = c.autologin;
    settings.saveuser = c.saveuser;
    settings.savepwd = c.savepwd;
    // Cleared before the window opens, so pages[0] is the first address loaded in this case and
    // not one left from the case before.
    backend.ClearEvents();
    Start();
    auto pages = EventsWith(R"("ev":"navigate","window":"weblib")");
    ASSERT_FALSE(pages.empty());
    // The closing quote is part of the pattern: with savepwd off, nothing may follow "upwd=".
    EXPECT_NE(pages[0].find("\"url\":\"" + bridge::Utf16ToUtf8(urls.weblib) + c.tail + "\""), std::string::npos)
        << pages[0];
    main.reset();
  }
}

TEST_F(StorePagesTest, ShownPagesCarryTheColourAndHideTheOtherPages) {
  settings.setcolor = "2";
  // The colour joins with "?" when the address has no query and with "&" when it has one:
  // "favorite.jsp?tab=1" becomes "favorite.jsp?tab=1&color=2".
  for (const auto& [favorite, shown] :
       {std::pair{"http://127.0.0.1:8180/favorite.html", "http://127.0.0.1:8180/favorite.html?color=2"},
        std::pair{"http://127.0.0.1:8180/favorite.jsp?tab=1", "http://127.0.0.1:8180/favorite.jsp?tab=1&color=2"}}) {
    SCOPED_TRACE(favorite);
    urls.favorite = bridge::U16(favorite);
    Start();
    Movie("toFavorite");
    EXPECT_EQ(Page("mybook")->CurrentUrl(), shown);
    EXPECT_TRUE(Page("mybook")->IsVisible());
    main.reset();
  }

  Start();
  Movie("toWebStone", "<pxp str=\"书库首页\"/>");
  // The library window must be showing first, or the check below that help hides it would pass
  // without anything having been hidden.
  ASSERT_TRUE(Page("weblib")->IsVisible());
  Movie("toHelp", "<pxp id=\"1\"/>");
  EXPECT_TRUE(Page("help")->IsVisible());
  EXPECT_FALSE(Page("weblib")->IsVisible()) << "help over the library hides the library window";
  EXPECT_EQ(Page("help")->CurrentUrl(), "http://127.0.0.1:8180/help.html?color=2");
}

TEST_F(StorePagesTest, ToolbarStripDrivesTheLibraryWindow) {
  Start();
  Movie("toWebStone", "<pxp str=\"计算机类\"/>");
  HeadlessWindow* lib = Page("weblib");
  // No colour is set in this test, so the parameter stays in the address with an empty value.
  const std::string computer = "http://127.0.0.1:8180/computer.html?color=";
  ASSERT_EQ(lib->CurrentUrl(), computer);
  lib->RaiseToolbar(platform::ToolbarAction::kHome);
  EXPECT_EQ(lib->CurrentUrl(), bridge::Utf16ToUtf8(urls.weblib)) << "home is the store address as it stands";
  lib->RaiseToolbar(platform::ToolbarAction::kSearch, "中 a");
  // The search text is escaped byte by byte as UTF-8: the Chinese character gives %e4%b8%ad and
  // the blank gives %20.
  EXPECT_EQ(lib->CurrentUrl(), bridge::Utf16ToUtf8(urls.search) + "%e4%b8%ad%20a");
  // The history now ends with computer page, store address, search. Two steps back reach the
  // computer page, and one forward returns to the store address.
  lib->RaiseToolbar(platform::ToolbarAction::kBack);
  lib->RaiseToolbar(platform::ToolbarAction::kBack);
  EXPECT_EQ(lib->CurrentUrl(), computer);
  lib->RaiseToolbar(platform::ToolbarAction::kForward);
  EXPECT_EQ(lib->CurrentUrl(), bridge::Utf16ToUtf8(urls.weblib));
  backend.ClearEvents();
  // A refresh leaves the address as it was, so it shows only as one new navigate event.
  lib->RaiseToolbar(platform::ToolbarAction::kRefresh);
  EXPECT_EQ(EventsWith(R"("ev":"navigate","window":"weblib")").size(), 1u);
}

// Store commands reach the store hand-off from store pages only, and the page gets what
// the copy-data store command answers.
TEST_F(StorePagesTest, StoreCommandsAnswerStorePagesOnly) {
  Start();
  HeadlessWindow* lib = Page("weblib");
  lib->Navigate("http://127.0.0.1:8180/computer.html");
  struct Case {
    const char* command;
    std::intptr_t answer;
  };
  // Even a refused command gets a value here: -1 for an addbook with missing fields, for the id
  // "../x" although its other fields are complete, and for text that is no command. An empty
  // optional would mean that the page was not heard.
  for (const Case& c :
       {Case{R"(<cmd type="getclientversion"/>)", 2}, Case{R"(<cmd type="checkbook"><arguments id="77"/></cmd>)", 0},
        Case{R"(<cmd type="addbook"><arguments id="77"/></cmd>)", -1},
        Case{R"(<cmd type="addbook"><arguments id="../x" name="n" author="a" publisher="p"/></cmd>)", -1},
        Case{"not a command", -1}}) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(lib->RaiseStoreCommand(c.command), std::optional<std::intptr_t>(c.answer));
  }
  // Through the automation channel the answer is an event of its own.
  backend.ClearEvents();
  backend.Command(R"({"cmd":"store","window":"weblib","data":"<cmd type=\"getclientversion\"/>"})");
  EXPECT_EQ(EventsWith(R"({"ev":"store-result","window":"weblib","value":2})").size(), 1u);

  // The first two differ from the store in host alone and in port alone, so both have to match;
  // the last two have no host at all.
  for (const char* other : {"http://evil.example:8180/computer.html", "http://127.0.0.1:8181/computer.html",
                            "file:///tmp/page.html", "about:blank"}) {
    SCOPED_TRACE(other);
    lib->Navigate(other);
    // Cleared after the navigation, so the checks below see the events of the two command attempts
    // alone.
    backend.ClearEvents();
    EXPECT_EQ(lib->RaiseStoreCommand(R"(<cmd type="getclientversion"/>)"), std::nullopt);
    backend.Command(R"({"cmd":"store","window":"weblib","data":"<cmd type=\"getclientversion\"/>"})");
    EXPECT_TRUE(EventsWith("copydata").empty()) << "nothing reached the store hand-off";
    EXPECT_TRUE(EventsWith("store-result").empty());
  }
}

// The error page's own address is compared however it is escaped, so an installation
// folder with blanks or Chinese names does not make the error page replace itself.
TEST_F(StorePagesTest, ErrorPageInAFolderWithChineseNamesDoesNotLoop) {
  resources.errorpage = bridge::U16(programDir + "安装 目录/res/error.html");
  Start();
  HeadlessWindow* help = Page("help");
  const std::string failed = "http://127.0.0.1:8180/faq.html?color=";
  help->Navigate(failed);
  help->RaiseNavigationError(failed, 404);
  const std::string errorUrl = help->CurrentUrl();
  // The folder name is escaped as UTF-8 while programDir is taken as it stands, so the sandbox
  // path must hold no characters that need escaping.
  EXPECT_EQ(errorUrl, "file://" + programDir + "%E5%AE%89%E8%A3%85%20%E7%9B%AE%E5%BD%95/res/error.html");
  help->RaiseNavigationError(errorUrl, -2);
  // The same page with the Chinese letters unescaped and the blank escaped; it has to be
  // recognised as the error page all the same.
  help->RaiseNavigationError("file://" + programDir + "安装%20目录/res/error.html", 500);
  EXPECT_EQ(help->CurrentUrl(), errorUrl) << "a failing error page is left alone";
  // Refresh on the error page returns to the address that failed first. The two failures of the
  // error page itself must not have replaced that remembered address.
  help->RaiseClick("refresh");
  EXPECT_EQ(help->CurrentUrl(), failed);
  // 399 and 600 lie just outside the range 400 to 599. The window is back on the failed address,
  // so a status wrongly taken for an error would show as a changed address.
  for (int status : {399, 200, 600}) {
    help->RaiseNavigationError(failed, status);
    EXPECT_EQ(help->CurrentUrl(), failed) << status << " is no error";
  }
}

}  // namespace

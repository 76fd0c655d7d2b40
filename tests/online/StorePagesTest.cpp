// The store's page windows on the headless backend, driven through the main window:
// where they sit, the addresses they load, the library window's toolbar strip, the
// error page, and which pages may send store commands and what they are answered.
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

// The headless backend, except that windows of one role cannot be created.
class RefusingBackend final : public platform::Backend {
 public:
  RefusingBackend(HeadlessBackend& inner, std::string refused) : inner_(inner), refused_(std::move(refused)) {}
  platform::EventLoop& Loop() override { return inner_.Loop(); }
  platform::Dialogs& Dialog() override { return inner_.Dialog(); }
  platform::Shell& Desktop() override { return inner_.Desktop(); }
  std::unique_ptr<platform::Window> CreateHostWindow(const platform::WindowSpec& spec,
                                                     platform::WindowDelegate* delegate) override {
    // A null window stands for a failed creation. Windows of other roles are made by inner, so a
    // test still finds them in the headless backend.
    return spec.role == refused_ ? nullptr : inner_.CreateHostWindow(spec, delegate);
  }
  void SetCopyDataHandler(CopyDataHandler handler) override { inner_.SetCopyDataHandler(std::move(handler)); }
  void NotifyReady() override { inner_.NotifyReady(); }
  void NotifyExit(int code) override { inner_.NotifyExit(code); }

 private:
  HeadlessBackend& inner_;
  std::string refused_;
};

class StorePagesTest : public testsupport::SandboxTest {
 protected:
  // Loads the files and opens the library but creates no window, so a test can still change
  // settings, urls and resources before Start() hands them over.
  void SetUp() override {
    programDir = sandbox.str() + "/";
    urls = *app::LoadServerUrls((testsupport::SourceDir() / "conf/server.cfg").string());
    resources = *app::LoadResourceIndex((testsupport::SourceDir() / "conf/main.resc").string(), programDir);
    settings.bookpath = programDir + "books/";
    testsupport::MakeLibraryFile(programDir + "Lexora.db");
    ASSERT_EQ(library.Open(programDir + "Lexora.db"), 0);
  }

  // The main window opens with the settings and addresses the test has set.
  void Start(platform::Backend* through = nullptr) {
    auto& s = services;
    s.library = &library;
    s.secretKeyFile = programDir + "secret.key";
    s.backend = through ? through : &backend;
    s.settings = &settings;
    s.urls = &urls;
    s.resources = &resources;
    s.log = &log;
    s.programDir = programDir;
    s.settingsPath = programDir + "main.cfg";
    // The new window is built before the assignment would destroy an old one, so a test that
    // starts again calls main.reset() first. Otherwise two main windows would exist for a moment.
    main = std::make_unique<mainwnd::CWndMain>(s);
    main->Open();
    // Looked up in backend even when through is another one, because RefusingBackend creates its
    // windows there. A failed ASSERT here returns from Start() and lets the test itself go on.
    win = backend.FindWindow("main");
    ASSERT_NE(win, nullptr);
    backend.RunUntilIdle();
  }

  // Sends a request as the main window's movie would and runs the loop, so that work the request
  // has posted is done when this returns.
  void Movie(const std::string& name, const std::optional<std::string>& arg = std::nullopt) {
    win->RaiseFlashCall(bridge::U16(testsupport::InvokeText(name, arg)));
    backend.RunUntilIdle();
  }

  HeadlessWindow* Page(const std::string& role) { return backend.FindWindow(role); }

  // Events are matched as plain text, so part must be spelled just as the event is, without blanks
  // after the colons. Their order is kept, which makes the first result the oldest since
  // ClearEvents().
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
  library::LibraryDb library;
  app::AppServices services;
  std::unique_ptr<mainwnd::CWndMain> main;
  // Points to a window that goes with main, so it must not be used after main.reset() until
  // Start() has set it again.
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
  }
  HeadlessWindow* strip = Page("webbanner");
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->Parent(), Page("weblib")->Id()) << "only the library window has the toolbar strip";
}

// The strip is a movie inside the library window across its top 32 pixels, the page
// below it; it lays out again at every size change and is on screen only with it.
TEST_F(StorePagesTest, LibraryWindowHoldsItsStripOverThePage) {
  Start();
  HeadlessWindow* lib = Page("weblib");
  HeadlessWindow* strip = Page("webbanner");
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->MoviePath(), resources.webbanner);
  EXPECT_NE(strip->Movie(), nullptr);
  EXPECT_EQ(strip->Web(), nullptr) << "a movie, not a store page";
  const int w = resources.weblib.width, h = resources.weblib.height;
  EXPECT_EQ(strip->GetRect(), (platform::Rect{0, 0, w, 32}));
  EXPECT_EQ(lib->PageArea(), (platform::Rect{0, 32, w, h - 32}));
  // The strip's rectangle is relative to the library window: it stays at 0, 0 though the window
  // moved to 10, 20. It takes the new width of 600, and the page keeps 400 - 32 = 368 rows.
  lib->Move({10, 20, 600, 400});
  EXPECT_EQ(strip->GetRect(), (platform::Rect{0, 0, 600, 32}));
  EXPECT_EQ(lib->PageArea(), (platform::Rect{0, 32, 600, 368}));
  lib->Move(resources.weblib);

  struct Step {
    const char* request;
    const char* arg;
    bool onScreen;
  };
  EXPECT_FALSE(strip->OnScreen()) << "the library window starts hidden";
  // The requests go to the main window's movie, not to the library window. Opening help or the
  // favourites hides the library window, and the strip inside must leave and return with it.
  for (const Step& step :
       {Step{"toWebStone", "<pxp str=\"书库首页\"/>", true}, Step{"toHelp", "<pxp id=\"1\"/>", false},
        Step{"toWebStone", "<pxp str=\"计算机类\"/>", true}, Step{"toFavorite", nullptr, false}}) {
    SCOPED_TRACE(step.request);
    Movie(step.request, step.arg ? std::optional<std::string>(step.arg) : std::nullopt);
    EXPECT_EQ(strip->OnScreen(), step.onScreen);
    EXPECT_EQ(lib->OnScreen(), step.onScreen);
  }
  Movie("toWebStone", "<pxp str=\"书库首页\"/>");
  win->Minimize();
  EXPECT_FALSE(strip->OnScreen()) << "minimized with the main window";
  win->Restore();
  EXPECT_TRUE(strip->OnScreen());
}

// A library window whose strip cannot be created is not created either, and the main
// window's initialisation fails.
TEST_F(StorePagesTest, LibraryWindowFailsWithoutItsStrip) {
  RefusingBackend refusing(backend, "webbanner");
  Start(&refusing);
  // A creation that fails part way leaves nothing behind: the library window is gone as well as
  // its strip, and Initialised() carries the failure to the caller.
  EXPECT_FALSE(main->Initialised());
  EXPECT_EQ(Page("weblib"), nullptr);
  EXPECT_EQ(Page("webbanner"), nullptr);
  main.reset();  // before the backend it was given
}

// The library window's start page carries the saved account as the settings allow.
TEST_F(StorePagesTest, StartPageCarriesTheSavedAccountAsTheSettingsSay) {
  ASSERT_EQ(library.SaveUserInfo("reader", "secret"), 0);
  struct Case {
    bool autologin, saveuser, savepwd;
    const char* tail;
  };
  // The same account is saved in all three rows, and the settings decide what is passed on.
  // Without savepwd the password stays blank, and without saveuser the name does too. The
  // parameters themselves are still present, so the address keeps its shape.
  for (const Case& c : {Case{false, true, false, "&redirect=true&autologin=0&uacc=reader&upwd="},
                        Case{true, true, true, "&redirect=true&autologin=1&uacc=reader&upwd=secret"},
                        Case{false, false, false, "&redirect=true&autologin=0&uacc=&upwd="}}) {
    SCOPED_TRACE(c.tail);
    settings.autologin = c.autologin;
    settings.saveuser = c.saveuser;
    settings.savepwd = c.savepwd;
    backend.ClearEvents();
    Start();
    auto pages = EventsWith(R"("ev":"navigate","window":"weblib")");
    ASSERT_FALSE(pages.empty());
    // The closing quote is matched too, so the address has to end here: a row expecting a blank
    // "upwd=" fails if the password follows.
    EXPECT_NE(pages[0].find("\"url\":\"" + bridge::Utf16ToUtf8(urls.weblib) + c.tail + "\""), std::string::npos)
        << pages[0];
    main.reset();
  }
}

TEST_F(StorePagesTest, ShownPagesCarryTheColourAndHideTheOtherPages) {
  settings.setcolor = "2";
  // The colour is joined with a question mark when the address has no query yet, and with an
  // ampersand when it has one. The address is changed before Start(), and main is reset after each
  // round so that the next one begins with a new window.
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
  ASSERT_TRUE(Page("weblib")->IsVisible());
  Movie("toHelp", "<pxp id=\"1\"/>");
  EXPECT_TRUE(Page("help")->IsVisible());
  EXPECT_FALSE(Page("weblib")->IsVisible()) << "help over the library hides the library window";
  EXPECT_EQ(Page("help")->CurrentUrl(), "http://127.0.0.1:8180/help.html?color=2");
}

// The strip's movie requests and the automation channel's toolbar command take the
// library page on the same walk.
TEST_F(StorePagesTest, ToolbarStripDrivesTheLibraryWindow) {
  Start();
  HeadlessWindow* lib = Page("weblib");
  HeadlessWindow* strip = Page("webbanner");
  ASSERT_NE(strip, nullptr);
  const std::string computer = "http://127.0.0.1:8180/computer.html?color=";
  const std::string home = bridge::Utf16ToUtf8(urls.weblib);
  // The Chinese letter becomes its three UTF-8 bytes %e4%b8%ad, the blank %20, the ampersand %26,
  // the quote %22 and the less-than sign %3c. The movie sends the text with XML entities and the
  // channel as JSON, and both must be decoded to the same text before it is encoded for the
  // address.
  const std::string found = bridge::Utf16ToUtf8(urls.search) + "%e4%b8%ad%20a%26%22%3cb";
  struct Step {
    const char* request;
    std::optional<std::string> arg;
    const char* channel;
    std::string url;
  };
  // The rows build on each other: the history grows to computer, home, found, so two steps back
  // reach computer and one forward gives home. Moving or dropping a row changes the addresses
  // expected after it.
  const Step kWalk[] = {
      {"home", {}, R"({"cmd":"toolbar","window":"weblib","button":"home"})", home},
      {"Search", R"(<pxp key="中 a&amp;&quot;&lt;b"/>)",
       R"({"cmd":"toolbar","window":"weblib","button":"search","text":"中 a&\"<b"})", found},
      {"prv", {}, R"({"cmd":"toolbar","window":"weblib","button":"back"})", home},
      {"prv", {}, R"({"cmd":"toolbar","window":"weblib","button":"back"})", computer},
      {"next", {}, R"({"cmd":"toolbar","window":"weblib","button":"forward"})", home},
  };
  for (bool channel : {false, true}) {
    SCOPED_TRACE(channel ? "channel" : "movie");
    Movie("toWebStone", "<pxp str=\"计算机类\"/>");
    ASSERT_EQ(lib->CurrentUrl(), computer);
    for (const Step& step : kWalk) {
      SCOPED_TRACE(step.request);
      if (channel) {
        backend.Command(step.channel);
      } else {
        strip->RaiseFlashCall(bridge::U16(testsupport::InvokeText(step.request, step.arg)));
      }
      backend.RunUntilIdle();
      EXPECT_EQ(lib->CurrentUrl(), step.url);
    }
    backend.ClearEvents();
    if (channel) {
      backend.Command(R"({"cmd":"toolbar","window":"weblib","button":"refresh"})");
    } else {
      strip->RaiseFlashCall(bridge::U16(testsupport::InvokeText("ref")));
    }
    // A refresh keeps the address, so comparing CurrentUrl() could not show it. Exactly one new
    // navigate event proves that the page was loaded again, and not twice.
    EXPECT_EQ(EventsWith(R"("ev":"navigate","window":"weblib")").size(), 1u);
  }
  // Only the library window has a strip to press.
  backend.ClearEvents();
  backend.Command(R"({"cmd":"toolbar","window":"help","button":"home"})");
  EXPECT_TRUE(EventsWith(R"("ev":"navigate")").empty());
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
  // The first addbook has an id but lacks the other fields. The second has them all and is still
  // refused, because its id holds a path and not a plain book id. Text that is no command gets the
  // same -1.
  for (const Case& c :
       {Case{R"(<cmd type="getclientversion"/>)", 2}, Case{R"(<cmd type="checkbook"><arguments id="77"/></cmd>)", 0},
        Case{R"(<cmd type="addbook"><arguments id="77"/></cmd>)", -1},
        Case{R"(<cmd type="addbook"><arguments id="../x" name="n" author="a" publisher="p"/></cmd>)", -1},
        Case{"not a command", -1}}) {
    SCOPED_TRACE(c.command);
    // The optional keeps two outcomes apart: -1 is an answer from the store hand-off, while an
    // empty optional means that the command was not passed on at all.
    EXPECT_EQ(lib->RaiseStoreCommand(c.command), std::optional<std::intptr_t>(c.answer));
  }
  // Through the automation channel the answer is an event of its own.
  backend.ClearEvents();
  backend.Command(R"({"cmd":"store","window":"weblib","data":"<cmd type=\"getclientversion\"/>"})");
  EXPECT_EQ(EventsWith(R"({"ev":"store-result","window":"weblib","value":2})").size(), 1u);

  // The first has the store's port on another host, the second its host on another port. Matching
  // one of the two is not enough to count as a store page, and addresses without a host do not
  // count either.
  for (const char* other : {"http://evil.example:8180/computer.html", "http://127.0.0.1:8181/computer.html",
                            "file:///tmp/page.html", "about:blank"}) {
    SCOPED_TRACE(other);
    lib->Navigate(other);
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
  // The path is turned into a file address by writing its UTF-8 bytes in percent form with capital
  // letters; the blank becomes %20 and the slashes stay.
  EXPECT_EQ(errorUrl, "file://" + programDir + "%E5%AE%89%E8%A3%85%20%E7%9B%AE%E5%BD%95/res/error.html");
  // Both calls report that the error page itself failed, once fully escaped and once with the
  // Chinese letters plain and the blank as %20. A comparison of the raw texts would miss the
  // second form and load the error page again.
  help->RaiseNavigationError(errorUrl, -2);
  help->RaiseNavigationError("file://" + programDir + "安装%20目录/res/error.html", 500);
  EXPECT_EQ(help->CurrentUrl(), errorUrl) << "a failing error page is left alone";
  // Refresh on the error page goes to the address that failed and not to the error page's own, so
  // that address has to be remembered meanwhile.
  help->RaiseClick("refresh");
  EXPECT_EQ(help->CurrentUrl(), failed);
  // 399 and 600 lie just outside the range 400 to 599, so they mark both ends of what counts as a
  // failed page.
  for (int status : {399, 200, 600}) {
    help->RaiseNavigationError(failed, status);
    EXPECT_EQ(help->CurrentUrl(), failed) << status << " is no error";
  }
}

}  // namespace

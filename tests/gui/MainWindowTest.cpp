// The program's own main window on the gtk backend, driven with key presses as the
// display delivers them: Enter reaches the movies (the local search box has no
// button; the store search and the reader's search submit with it), the store search
// shows its page, and Escape keeps minimizing.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "app/AppServices.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "bookfile/lxb/LxbWriter.h"
#include "gui/GuiSupport.h"
#include "gui/WebSupport.h"
#include "library/LibraryDb.h"
#include "mainwnd/WndMain.h"
#include "platform/Backend.h"
#include "support/Library.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MainWindowKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = guitest::NoDisplayReason(); !reason.empty()) GTEST_SKIP() << reason;
    backend = platform::CreateGtkBackend(nullptr, nullptr);
    if (!backend) GTEST_SKIP() << "the display cannot be opened";

    // An installation whose movies are the source tree's.
    programDir = sandbox.str() + "/app/";
    fs::create_directories(programDir + "books");
    fs::create_directory_symlink(testsupport::SourceDir() / "res", programDir + "res");
    urls = *app::LoadServerUrls((testsupport::SourceDir() / "conf/server.cfg").string());
    // A store search page that loads without a store.
    testsupport::WriteFile(sandbox / "search.html", "<html><body>results</body></html>");
    urls.search = guitest::Utf16("file://" + (sandbox / "search.html").string() + "?key=");
    resources = *app::LoadResourceIndex((testsupport::SourceDir() / "conf/main.resc").string(), programDir);
    settings.bookpath = programDir + "books/";

    testsupport::MakeLibraryFile(programDir + "Lexora.db");
    ASSERT_EQ(library.Open(programDir + "Lexora.db"), 0);
    lxb::PagedBookSpec spec;
    spec.resid = "1";
    spec.title = "春江札记";
    spec.pagesPerBlock = 4;
    for (int i = 1; i <= 3; ++i) spec.pages.push_back(lxb::PageFromText("第" + std::to_string(i) + "页 river"));
    const std::string book = programDir + "books/chunjiang.lxb";
    testsupport::WriteFile(book, lxb::BuildPagedBook(spec));
    testsupport::WriteFile(programDir + "books/x.lxb", lxb::BuildPagedBook(spec));
    for (const auto& [name, path] : {std::pair{"春江札记", book}, std::pair{"另一本书", programDir + "books/x.lxb"}}) {
      library::BookRecord r;
      r.path = path;
      r.name = name;
      ASSERT_EQ(library.AddBook(r), 0);
      if (path == book) bookId = r.id;
    }

    // The main window keeps a reference to its services: they live in the fixture.
    app::AppServices& s = services;
    s.backend = backend.get();
    s.settings = &settings;
    s.urls = &urls;
    s.resources = &resources;
    s.log = &log;
    s.library = &library;
    s.programDir = programDir;
    s.settingsPath = programDir + "main.cfg";
    s.secretKeyFile = programDir + "secret.key";
    main = std::make_unique<mainwnd::CWndMain>(s);
    main->Open();
    view = guitest::ViewOf("main");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Count("main", "#book-list .book") == "2"; }))
        << "the library is shown: " << Eval("main", "document.getElementById('shelf-count').textContent");
  }

  void TearDown() override {
    main.reset();
    backend.reset();
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return guitest::WaitFor(*backend, done, limit);
  }
  std::string Eval(const std::string& role, const std::string& script) {
    WebKitWebView* v = guitest::ViewOf(role);
    return v ? guitest::Eval(*backend, v, script) : "<no view>";
  }
  std::string Count(const std::string& role, const std::string& selector) {
    return Eval(role, "String(document.querySelectorAll('" + selector + "').length)");
  }
  // Puts the text into a field as typing would and leaves the focus there (a movie
  // that is still starting may move the focus once).
  void Type(const std::string& role, const std::string& id, const std::string& text) {
    const std::string script = "var f = document.getElementById('" + id + "'); f.focus(); f.value = '" + text +
                               "'; String(document.activeElement === f)";
    ASSERT_TRUE(WaitFor([&] { return Eval(role, script) == "true"; })) << id << " cannot take the focus";
  }
  // What the main movie shows, for a human to look at.
  void Shoot(const std::string& name) {
    if (GdkPixbuf* shot = guitest::Snapshot(*backend, view, guitest::ArtifactsDir() / name)) g_object_unref(shot);
  }
  // window.unhandled counts the Escapes the movie hands back to its window.
  void CountUnhandledEscapes(const std::string& role) {
    Eval(role,
         "window.unhandled = 0; var send = Lexora.request; Lexora.request = function (name, arg) {"
         " if (name === 'escapeUnhandled') ++window.unhandled; return send.call(Lexora, name, arg); }; ''");
  }
  // A window of its own, or a page shown inside the main window.
  bool Visible(const std::string& role) {
    if (GtkWindow* w = guitest::WindowOf(role)) return gtk_widget_get_visible(GTK_WIDGET(w));
    WebKitWebView* page = guitest::ViewOf(role);
    return page && gtk_widget_get_mapped(GTK_WIDGET(page));
  }

  testsupport::TempDir sandbox;
  std::unique_ptr<platform::Backend> backend;
  app::AppServices services;
  std::string programDir;
  app::ServerUrls urls;
  app::ResourceIndex resources;
  app::Settings settings;
  app::RunLog log;
  library::LibraryDb library;
  std::unique_ptr<mainwnd::CWndMain> main;
  WebKitWebView* view = nullptr;
  std::uint32_t bookId = 0;
};

TEST_F(MainWindowKeysTest, EnterSubmitsTheSearchBoxesAndEscapeMinimizes) {
  // The local search box has no button: Enter is the only way to search.
  Type("main", "local-key", "札记");
  guitest::PressKey(*backend, "main", GDK_KEY_Return);
  EXPECT_TRUE(WaitFor([&] { return Count("main", "#book-list .book") == "1"; })) << "the host's search result is shown";
  EXPECT_EQ(Eval("main", "document.querySelector('#book-list .book-name').textContent"), "春江札记");

  // The store search shows the store window on the search's page.
  ASSERT_FALSE(Visible("weblib"));
  Type("main", "store-key", "中 a");
  guitest::PressKey(*backend, "main", GDK_KEY_KP_Enter);
  EXPECT_TRUE(WaitFor([&] { return Visible("weblib"); })) << "the results are on screen";
  WebKitWebView* store = guitest::ViewOf("weblib");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(WaitFor([&] {
    const char* uri = webkit_web_view_get_uri(store);
    return uri && std::string(uri) == guitest::Utf8(urls.search) + "%e4%b8%ad%20a";
  })) << (webkit_web_view_get_uri(store) ? webkit_web_view_get_uri(store) : "(none)");

  // Escape keeps its rule: the main window minimizes (once the movie has let it go).
  guitest::PressKey(*backend, "main", GDK_KEY_Escape);
  EXPECT_TRUE(WaitFor([&] { return main->Wnd()->IsMinimized(); }));
}

TEST_F(MainWindowKeysTest, EnterSubmitsTheReadersSearchAndEscapeMinimizesIt) {
  Eval("main",
       "document.querySelector('.book[data-id=\"" + std::to_string(bookId) + "\"] .actions').children[0].click()");
  ASSERT_TRUE(WaitFor([&] { return Visible("reader"); }));
  ASSERT_TRUE(WaitFor([&] { return Count("reader", "#btnSearch") == "1"; }));
  // The 翻页提示 tip holds the keys until Enter dismisses it.
  ASSERT_TRUE(WaitFor([&] { return Eval("reader", "String(document.getElementById('tips').hidden)") == "false"; }));
  guitest::PressKey(*backend, "reader", GDK_KEY_Return);
  ASSERT_TRUE(WaitFor([&] { return Eval("reader", "String(document.getElementById('tips').hidden)") == "true"; }));
  // The movie binds its buttons once it has started: click until the panel shows.
  ASSERT_TRUE(WaitFor([&] {
    return Eval("reader",
                "document.getElementById('btnSearch').click(); "
                "String(document.getElementById('searchWords').offsetParent !== null)") == "true";
  }));
  Type("reader", "searchWords", "river");
  guitest::PressKey(*backend, "reader", GDK_KEY_Return);
  EXPECT_TRUE(WaitFor([&] {
    return Eval("reader", "document.getElementById('searchState').textContent") == "共找到 3 处";
  })) << Eval("reader", "document.getElementById('searchState').textContent");

  // Escape first closes the search panel, then minimizes the reader (the movie hands
  // it back), and the main window then lets that one Escape go.
  CountUnhandledEscapes("reader");
  guitest::PressKey(*backend, "reader", GDK_KEY_Escape);
  EXPECT_TRUE(WaitFor([&] { return Eval("reader", "String(document.getElementById('side').hidden)") == "true"; }));
  EXPECT_EQ(Eval("reader", "String(window.unhandled)"), "0") << "the panel took it";
  guitest::PressKey(*backend, "reader", GDK_KEY_Escape);
  EXPECT_TRUE(WaitFor([&] { return Eval("reader", "String(window.unhandled)") == "1"; }));
  CountUnhandledEscapes("main");
  guitest::PressKey(*backend, "main", GDK_KEY_Escape);
  EXPECT_TRUE(WaitFor([&] { return Eval("main", "String(window.unhandled)") == "1"; }));
  WaitFor([] { return false; }, 300ms);
  EXPECT_FALSE(main->Wnd()->IsMinimized());
  guitest::PressKey(*backend, "main", GDK_KEY_Escape);
  EXPECT_TRUE(WaitFor([&] { return main->Wnd()->IsMinimized(); }));
}

// Escape closes what lies on top of the main movie, one thing at a time (what it
// closes is cancelled: the book stays in the recycle bin); only with nothing open
// does the window minimize.
TEST_F(MainWindowKeysTest, EscapeClosesTheTopmostDialogOrPanelFirst) {
  struct Case {
    const char* what;
    std::string open;   // a click as the user's
    std::string shown;  // what lies on top
  };
  auto clickIn = [](const std::string& selector) { return "document.querySelector('" + selector + "').click(); ''"; };
  const Case cases[] = {
      {"the share menu", clickIn("#book-list .book .actions button:nth-child(4)"),
       "!document.getElementById('menu').hidden"},
      {"彻底删除", clickIn("#recycle-list .book .danger"), "!document.getElementById('dialog').hidden"},
      {"the account panel", clickIn("#btn-user"), "!document.getElementById('account-panel').hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "彻底删除") {
      Eval("main", clickIn("#book-list .book .actions button.quiet"));  // 删除: into the recycle bin
      Eval("main", clickIn(".nav-item[data-page=recycle]"));
      ASSERT_TRUE(WaitFor([&] { return Count("main", "#recycle-list .book") == "1"; }));
    }
    Eval("main", c.open);
    ASSERT_EQ(Eval("main", "String(" + c.shown + ")"), "true");
    const bool shoot = std::string(c.what) == "彻底删除";
    if (shoot) Shoot("main-esc-dialog-open.png");
    guitest::PressKey(*backend, "main", GDK_KEY_Escape);
    EXPECT_TRUE(WaitFor([&] { return Eval("main", "String(" + c.shown + ")") == "false"; })) << "closed";
    WaitFor([] { return false; }, 300ms);
    EXPECT_FALSE(main->Wnd()->IsMinimized());
    if (shoot) Shoot("main-esc-dialog-closed.png");
  }
  EXPECT_EQ(Count("main", "#recycle-list .book"), "1") << "Escape cancels 彻底删除";

  guitest::PressKey(*backend, "main", GDK_KEY_Escape);
  EXPECT_TRUE(WaitFor([&] { return main->Wnd()->IsMinimized(); })) << "nothing open: the window's rule";
}

}  // namespace

namespace {

// Xvfb has neither a status-notifier host nor a system tray: the movie's close
// button minimizes the window instead of hiding it where nobody could get it back.
TEST_F(MainWindowKeysTest, CloseButtonMinimizesWithoutATray) {
  ASSERT_FALSE(backend->Desktop().TrayAvailable()) << "this display has a tray";
  Eval("main", "document.getElementById('btn-close').click(); 'clicked'");
  EXPECT_TRUE(WaitFor([&] { return main->Wnd()->IsMinimized(); }));
  EXPECT_TRUE(Visible("main"));
  EXPECT_EQ(Eval("main", "document.getElementById('btn-quit').textContent"), "退出程序");
}

}  // namespace

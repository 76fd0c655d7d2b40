// The store's page windows of the program's main window on a real display, against the
// demo store: the library page inside the main window at its rectangle, under its
// toolbar strip, moving with the window; the strip's buttons and search driving the
// page; 404 and 503 replaced by the error page and brought back by its refresh element;
// a failing error page that does not loop; the hidden sign-in page letting its engine
// go; the page told the result of its store commands; a page flooding commands.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "app/AppServices.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "gui/GuiSupport.h"
#include "gui/WebSupport.h"
#include "library/LibraryDb.h"
#include "mainwnd/WndMain.h"
#include "platform/Backend.h"
#include "support/Library.h"
#include "support/Sandbox.h"
#include "tools/demo-store/StoreServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StorePagesGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = guitest::NoDisplayReason(); !reason.empty()) GTEST_SKIP() << reason;
    demostore::StoreOptions options;
    options.port = 0;
    options.dataDir = (testsupport::BuildDir() / "store").string();
    store = std::make_unique<demostore::StoreServer>(options);
    std::string error;
    if (store->Start(error) != 0) GTEST_SKIP() << "the demo store cannot start: " << error;
    storeRoot = "http://127.0.0.1:" + std::to_string(store->Port());

    programDir = sandbox.str() + "/app/";
    fs::create_directories(programDir + "books");
    fs::create_directory_symlink(testsupport::SourceDir() / "res", programDir + "res");
    // Every address of the installation points at this test's store.
    std::string config = testsupport::ReadFile(testsupport::SourceDir() / "conf/server.cfg");
    for (size_t at; (at = config.find("http://127.0.0.1:8180")) != std::string::npos;)
      config.replace(at, std::strlen("http://127.0.0.1:8180"), storeRoot);
    testsupport::WriteFile(sandbox / "server.cfg", config);
    urls = *app::LoadServerUrls((sandbox / "server.cfg").string());
    resources = *app::LoadResourceIndex((testsupport::SourceDir() / "conf/main.resc").string(), programDir);
    settings.bookpath = programDir + "books/";
    testsupport::MakeLibraryFile(programDir + "Lexora.db");
    ASSERT_EQ(library.Open(programDir + "Lexora.db"), 0);
  }

  // Opens the main window; the test may change the resources before. `opened` runs
  // once the window exists, before its loop has run.
  void Start(const std::function<void()>& opened = {}) {
    backend = platform::CreateGtkBackend(nullptr, nullptr);
    if (!backend) GTEST_SKIP() << "the display cannot be opened";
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
    ASSERT_NE(guitest::ViewOf("main"), nullptr);
    if (opened) opened();
    ASSERT_TRUE(WaitFor([&] { return Eval("main", "String(!!document.querySelector('[data-store]'))") == "true"; }));
  }

  void TearDown() override {
    main.reset();
    backend.reset();
    if (store) store->Stop();
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return guitest::WaitFor(*backend, done, limit);
  }
  std::string Eval(const std::string& role, const std::string& script) {
    WebKitWebView* v = guitest::ViewOf(role);
    return v ? guitest::Eval(*backend, v, script) : "<no view>";
  }
  std::string Uri(const std::string& role) {
    WebKitWebView* v = guitest::ViewOf(role);
    const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
    return uri ? uri : "";
  }
  bool Shown(const std::string& role) {
    WebKitWebView* v = guitest::ViewOf(role);
    return v && gtk_widget_get_mapped(GTK_WIDGET(v));
  }
  // The document shown has loaded, from an address starting with `prefix` (asked of
  // the document itself: the view's address changes before its document does).
  bool Loaded(const std::string& role, const std::string& prefix) {
    std::string state = Eval(role, "document.readyState + ' ' + location.href");
    return state.rfind("complete " + prefix, 0) == 0;
  }

  // A click on the main movie at a point of the main window, handed to GTK's own
  // dispatch as the display delivers it.
  void Click(int x, int y) {
    GtkWidget* movie = GTK_WIDGET(guitest::ViewOf("main"));
    int wx = 0, wy = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(guitest::WindowOf("main")), movie, x, y, &wx, &wy));
    ClickIn("main", wx, wy);
  }

  // A click at a point of the view of this role, in the view's own coordinates.
  void ClickIn(const std::string& role, int x, int y) {
    ASSERT_NE(guitest::ViewOf(role), nullptr) << role;
    guitest::Click(*backend, role, x, y);
  }

  // The centre of the element the selector finds in the view of this role.
  platform::Point CentreOf(const std::string& role, const std::string& selector) {
    const std::string at = Eval(role, "var r = document.querySelector('" + selector +
                                          "').getBoundingClientRect();"
                                          "Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2)");
    platform::Point p{-1, -1};
    EXPECT_EQ(std::sscanf(at.c_str(), "%d,%d", &p.x, &p.y), 2) << selector << ": " << at;
    return p;
  }

  // Shows the library start page the way a user does: a click into the main window,
  // then the menu item 书库首页.
  void ShowLibraryHome() {
    Click(600, 400);
    const platform::Point at = CentreOf("main", "[data-store=\"书库首页\"]");
    // The movie binds its menu once it has started: click again while the page does not
    // come up (a second click on a shown page would load it once more).
    for (int attempt = 0; attempt < 10 && !Shown("weblib"); ++attempt) {
      Click(at.x, at.y);
      WaitFor([&] { return Shown("weblib"); }, 2s);
    }
    ASSERT_TRUE(Shown("weblib")) << "the store page is on screen";
    ASSERT_TRUE(WaitFor([&] {
      return !webkit_web_view_is_loading(guitest::ViewOf("weblib")) && Loaded("weblib", storeRoot + "/index.html");
    })) << Uri("weblib");
  }

  // What the sign-in window's views did, from their signals on the user-interface
  // thread: nothing is missed however late the test looks, even once a view is gone.
  struct SignInViews {
    std::vector<std::string> loaded;    // every finished load's address
    std::vector<std::string> released;  // the address each view held when it went
    std::vector<int> processesAtRelease;
  };
  // Watches the sign-in view there is now and every one its window makes later.
  static void WatchSignInViews(SignInViews& views) {
    WebKitWebView* view = guitest::ViewOf("login");
    ASSERT_NE(view, nullptr) << "the sign-in view starts at once";
    WatchView(view, views);
    g_signal_connect(gtk_widget_get_parent(GTK_WIDGET(view)), "add",
                     G_CALLBACK(+[](GtkContainer*, GtkWidget* w, gpointer data) {
                       if (WEBKIT_IS_WEB_VIEW(w)) WatchView(WEBKIT_WEB_VIEW(w), *static_cast<SignInViews*>(data));
                     }),
                     &views);
  }
  static void WatchView(WebKitWebView* view, SignInViews& views) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) {
                         const char* u = webkit_web_view_get_uri(v);
                         static_cast<SignInViews*>(data)->loaded.push_back(u ? u : "");
                       }
                     }),
                     &views);
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* seen = static_cast<SignInViews*>(data);
                       const char* u = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(w));
                       seen->released.push_back(u ? u : "");
                       seen->processesAtRelease.push_back(WebProcesses());
                     }),
                     &views);
  }
  // The first address of the list that starts with `prefix`, or -1.
  static int FirstWith(const std::vector<std::string>& list, const std::string& prefix) {
    auto it = std::find_if(list.begin(), list.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
  }

  // WebKit's web processes this test has started.
  static int WebProcesses() {
    int count = 0;
    const std::string self = std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string status = testsupport::ReadFile(entry.path() / "status");
      if (status.rfind("Name:\tWebKitWebProces", 0) == 0 && status.find("\nPPid:\t" + self + "\n") != std::string::npos)
        ++count;
    }
    return count;
  }

  // Where the widget's top-left corner is on the screen.
  static platform::Point ScreenOrigin(GtkWidget* widget) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &x, &y);
    int dx = 0, dy = 0;
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &dx, &dy);
    return {x + dx, y + dy};
  }

  testsupport::TempDir sandbox;
  std::unique_ptr<demostore::StoreServer> store;
  std::string storeRoot;
  std::unique_ptr<platform::Backend> backend;
  app::AppServices services;
  std::string programDir;
  app::ServerUrls urls;
  app::ResourceIndex resources;
  app::Settings settings;
  app::RunLog log;
  library::LibraryDb library;
  SignInViews signInViews;  // outlives the windows, whose signals write to it
  std::unique_ptr<mainwnd::CWndMain> main;
};

TEST_F(StorePagesGuiTest, LibraryHomeShowsInsideTheMainWindowAndMovesWithIt) {
  Start();
  ASSERT_EQ(guitest::ViewOf("weblib"), nullptr) << "the store view starts when first shown";
  ShowLibraryHome();

  // The page window is a view of the main window at the movie index's rectangle; the
  // toolbar strip, a movie view, takes its top 32 pixels and the page the rest.
  GtkWidget* page = GTK_WIDGET(guitest::ViewOf("weblib"));
  GtkWidget* top = GTK_WIDGET(guitest::WindowOf("main"));
  ASSERT_EQ(gtk_widget_get_toplevel(page), top) << "no window of its own";
  EXPECT_EQ(guitest::WindowOf("weblib"), nullptr);
  const platform::Rect r = resources.weblib;
  struct Place {
    const char* role;
    platform::Rect rect;
  };
  for (const Place& p :
       {Place{"weblib", {r.x, r.y + 32, r.width, r.height - 32}}, Place{"webbanner", {r.x, r.y, r.width, 32}}}) {
    SCOPED_TRACE(p.role);
    GtkWidget* view = GTK_WIDGET(guitest::ViewOf(p.role));
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(gtk_widget_get_toplevel(view), top);
    EXPECT_TRUE(gtk_widget_get_mapped(view));
    int x = 0, y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y));
    EXPECT_EQ((platform::Rect{x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)}),
              p.rect);
  }
  EXPECT_EQ(guitest::WindowOf("webbanner"), nullptr);

  // What the strip draws (the whole window with both pages is pictured from the
  // program itself: see tests/gui/artifacts/README.md): the navigation column's colour
  // between the buttons and the search box, and dark text on its first button.
  ASSERT_TRUE(WaitFor([&] { return Loaded("webbanner", "file://"); }));
  const platform::Point homeButton = CentreOf("webbanner", "[data-cmd=home]");
  const fs::path png = guitest::ArtifactsDir() / "store-strip.png";
  long background = 0, text = 0;
  WaitFor([&] {
    GdkPixbuf* shot = guitest::Snapshot(*backend, guitest::ViewOf("webbanner"), png);
    if (!shot) return false;
    GdkPixbuf* middle = gdk_pixbuf_new_subpixbuf(shot, 440, 2, 8, 8);
    GdkPixbuf* label = gdk_pixbuf_new_subpixbuf(shot, homeButton.x - 20, homeButton.y - 7, 40, 14);
    background = guitest::CountPixelsNear(middle, 0xeef1f6, 2);
    text = guitest::CountPixelsNear(label, 0x1f2733, 60);
    g_object_unref(label);
    g_object_unref(middle);
    g_object_unref(shot);
    return background == 64 && text > 10;
  });
  EXPECT_EQ(background, 64) << "the strip's colour; see " << png;
  EXPECT_GT(text, 10) << "the label 首页; see " << png;
  GdkWindow* topWindow = gtk_widget_get_window(top);
  int ox = 0, oy = 0;
  gdk_window_get_origin(topWindow, &ox, &oy);

  // Moving the main window moves the page with it.
  const platform::Point before = ScreenOrigin(page);
  gtk_window_move(GTK_WINDOW(top), ox + 40, oy + 30);
  EXPECT_TRUE(WaitFor([&] {
    platform::Point now = ScreenOrigin(page);
    return now.x == before.x + 40 && now.y == before.y + 30;
  }));
}

// On the dark skin the strip takes the skin's colours, every text and control of it dark
// and readable; the title bar's search box steps aside while the store page, which has
// one of its own, shows.
TEST_F(StorePagesGuiTest, StripTakesTheDarkSkin) {
  settings.skinid = 1;
  Start();
  ShowLibraryHome();
  ASSERT_TRUE(WaitFor([&] { return Loaded("webbanner", "file://"); }));
  EXPECT_TRUE(
      WaitFor([&] { return Eval("webbanner", "String(document.body.classList.contains('skin-dark'))") == "true"; }));
  const std::string worst = Eval("webbanner", guitest::WorstContrastScript(""));
  EXPECT_GE(std::stod(worst), 4.5) << worst;
  EXPECT_EQ(Eval("main", "getComputedStyle(document.getElementById('store-search')).visibility"), "hidden");

  const fs::path png = guitest::ArtifactsDir() / "store-strip-dark.png";
  const std::string boxes = Eval("webbanner", guitest::ControlBoxesScript());
  EXPECT_NE(boxes.find("key"), std::string::npos) << boxes;
  std::string light = "<no picture>";
  long background = 0;
  WaitFor([&] {
    GdkPixbuf* shot = guitest::Snapshot(*backend, guitest::ViewOf("webbanner"), png);
    if (!shot) return false;
    GdkPixbuf* middle = gdk_pixbuf_new_subpixbuf(shot, 440, 2, 8, 8);
    background = guitest::CountPixelsNear(middle, 0x22262f, 2);
    light = guitest::LightControls(shot, boxes, 0.2);
    g_object_unref(middle);
    g_object_unref(shot);
    return background == 64 && light.empty();
  });
  EXPECT_EQ(background, 64) << "the dark navigation colour; see " << png;
  EXPECT_EQ(light, "") << "see " << png;

  // The whole window as the display shows it: the dark movie around the store page.
  GtkWidget* top = GTK_WIDGET(guitest::WindowOf("main"));
  GdkPixbuf* window = gdk_pixbuf_get_from_window(gtk_widget_get_window(top), 0, 0, gtk_widget_get_allocated_width(top),
                                                 gtk_widget_get_allocated_height(top));
  ASSERT_NE(window, nullptr);
  gdk_pixbuf_save(window, (guitest::ArtifactsDir() / "store-dark.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(window);
}

// The strip's buttons pressed with the mouse, and its search sent with Enter and with
// its button, take the library page where they say.
TEST_F(StorePagesGuiTest, StripButtonsAndSearchDriveTheLibraryPage) {
  Start();
  ShowLibraryHome();
  ASSERT_TRUE(WaitFor([&] { return Loaded("webbanner", "file://"); }));
  const std::string computer = guitest::Utf8(urls.weblib_computer);
  const std::string home = guitest::Utf8(urls.weblib);
  const std::string search = guitest::Utf8(urls.search);
  webkit_web_view_load_uri(guitest::ViewOf("weblib"), computer.c_str());
  ASSERT_TRUE(WaitFor([&] { return Loaded("weblib", computer); })) << Uri("weblib");

  struct Press {
    const char* button;
    std::string lands;
  };
  for (const Press& press : {Press{"home", home}, Press{"prv", computer}, Press{"next", home}}) {
    SCOPED_TRACE(press.button);
    const platform::Point at = CentreOf("webbanner", std::string("[data-cmd=") + press.button + "]");
    ClickIn("webbanner", at.x, at.y);
    EXPECT_TRUE(WaitFor([&] { return Loaded("weblib", press.lands) && Uri("weblib") == press.lands; }))
        << Uri("weblib");
  }

  // Typed into the search box and sent with Enter: the keys stay with the strip.
  const platform::Point box = CentreOf("webbanner", "#key");
  ClickIn("webbanner", box.x, box.y);
  for (guint key : {GDK_KEY_p, GDK_KEY_y}) guitest::PressKey(*backend, "main", key);
  EXPECT_EQ(Eval("webbanner", "document.getElementById('key').value"), "py");
  guitest::PressKey(*backend, "main", GDK_KEY_Return);
  EXPECT_TRUE(WaitFor([&] { return Loaded("weblib", search + "py"); })) << Uri("weblib");
  EXPECT_TRUE(Shown("weblib")) << "Enter in the strip leaves the main window as it is";

  Eval("webbanner", "document.getElementById('key').value = '经济 学'; 'set'");
  const platform::Point go = CentreOf("webbanner", ".go");
  ClickIn("webbanner", go.x, go.y);
  EXPECT_TRUE(WaitFor([&] { return Loaded("weblib", search + "%e7%bb%8f%e6%b5%8e%20%e5%ad%a6"); })) << Uri("weblib");
}

TEST_F(StorePagesGuiTest, FailedPagesShowTheErrorPageAndItsRefreshBringsThemBack) {
  Start();
  ShowLibraryHome();
  WebKitWebView* page = guitest::ViewOf("weblib");
  const std::string errorPrefix = "file://" + programDir + "res/error.html";
  for (const char* code : {"404", "503"}) {
    SCOPED_TRACE(code);
    const std::string failing = storeRoot + "/status.html?code=" + code + "&key=gui" + code;
    webkit_web_view_load_uri(page, failing.c_str());  // as a link on a store page would
    ASSERT_TRUE(WaitFor([&] { return Loaded("weblib", errorPrefix); })) << Uri("weblib");
    EXPECT_EQ(Eval("weblib", "document.querySelector('h1').textContent"), "页面暂时无法打开");
    Eval("weblib", "document.getElementById('refresh').click(); 'clicked'");
    ASSERT_TRUE(WaitFor([&] { return Loaded("weblib", failing); })) << Uri("weblib");
    EXPECT_EQ(Eval("weblib", "document.getElementById('status-heading').textContent"), "页面已恢复");
  }
}

TEST_F(StorePagesGuiTest, FailingErrorPageDoesNotLoop) {
  resources.errorpage = guitest::Utf16(programDir + "res/no-such-error.html");
  Start();
  ShowLibraryHome();
  WebKitWebView* page = guitest::ViewOf("weblib");
  struct Watch {
    std::string errorUrl;
    int loads = 0;
  } watch{"file://" + programDir + "res/no-such-error.html"};
  gulong handler =
      g_signal_connect(page, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                         auto* w = static_cast<Watch*>(d);
                         const char* uri = webkit_web_view_get_uri(v);
                         if (e == WEBKIT_LOAD_STARTED && uri && w->errorUrl == uri) ++w->loads;
                       }),
                       &watch);
  const std::string failing = storeRoot + "/status.html?code=503&times=100&key=loop";
  webkit_web_view_load_uri(page, failing.c_str());
  const bool shown = WaitFor([&] { return watch.loads >= 1; });
  auto until = std::chrono::steady_clock::now() + 1500ms;
  WaitFor([&] { return std::chrono::steady_clock::now() > until; });
  g_signal_handler_disconnect(page, handler);
  ASSERT_TRUE(shown) << "the failed page is replaced by the error page";
  EXPECT_EQ(watch.loads, 1) << "the error page that cannot load is not tried again";
}

// The page learns what its command did: a hand-off that fails says so.
// The hidden sign-in page signs in at start, then lets its engine go: its web process
// ends and only the movies' process is left. The next sign-in brings it back, with the
// store-command function, and it goes again.
TEST_F(StorePagesGuiTest, SignInPageLetsItsEngineGoUntilTheNextSignIn) {
  // The installation shortens the quiet time after which the page goes (5 s by default).
  testsupport::WriteFile(sandbox / "server.cfg",
                         testsupport::ReadFile(sandbox / "server.cfg") + "[install]\nloginidle = 300\n");
  app::LoadSettings(settings, sandbox.str(), programDir);
  settings.bookpath = programDir + "books/";
  ASSERT_EQ(settings.loginIdleMs, 300u);
  SignInViews& views = signInViews;
  Start([&] { WatchSignInViews(views); });
  const std::string autologin = storeRoot + "/autologin.html", signIn = storeRoot + "/login.jsp";
  ASSERT_TRUE(WaitFor([&] { return FirstWith(views.released, autologin) >= 0; }, 30s)) << "the sign-in view was let go";
  EXPECT_TRUE(FirstWith(views.loaded, autologin) >= 0) << "after its page had loaded";
  EXPECT_EQ(views.processesAtRelease[FirstWith(views.released, autologin)], 2) << "the store's web process ran it";
  EXPECT_TRUE(WaitFor([&] { return guitest::ViewOf("login") == nullptr && WebProcesses() == 1; }, 10s))
      << WebProcesses() << " web processes";
  EXPECT_EQ(Eval("main", "'alive'"), "alive");

  Eval("main", "Lexora.request('login', Lexora.pxp({ username: 'demo', password: 'demo123' })); ''");
  ASSERT_TRUE(WaitFor([&] { return FirstWith(views.loaded, signIn) >= 0; })) << Uri("login");
  // The page's commands keep it while they come; the new view answers them.
  WebKitWebView* again = guitest::ViewOf("login");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(guitest::CallAsync(*backend, again, "return await window.lexoraStore('<cmd type=\"getclientversion\"/>');"),
            "2");
  EXPECT_TRUE(WaitFor(
      [&] {
        return FirstWith(views.released, signIn) >= 0 && guitest::ViewOf("login") == nullptr && WebProcesses() == 1;
      },
      30s));
}

TEST_F(StorePagesGuiTest, StorePageIsToldTheResultOfItsCommands) {
  Start();
  ShowLibraryHome();
  EXPECT_EQ(guitest::CallAsync(*backend, guitest::ViewOf("weblib"),
                               "return await window.lexoraStore('<cmd type=\"getclientversion\"/>');"),
            "2");
  Eval("weblib",
       "var b = document.createElement('button'); b.id = 'bad';"
       "b.setAttribute('data-cmd', '<cmd type=\"addbook\"><arguments id=\"1201\"/></cmd>');"
       "document.body.appendChild(b); b.click(); 'clicked'");
  EXPECT_TRUE(WaitFor([&] {
    return Eval("weblib", "document.getElementById('notice').textContent") == "操作失败（-1）";
  })) << Eval("weblib", "document.getElementById('notice').textContent");
  EXPECT_NE(Eval("weblib", "document.querySelector('footer').textContent").find("客户端版本 2"), std::string::npos);
}

// A page that sends a thousand commands a second does not freeze the window: the loop
// keeps running its timers and every command is answered.
TEST_F(StorePagesGuiTest, StorePageFloodingCommandsLeavesTheWindowResponsive) {
  Start();
  ShowLibraryHome();
  Eval("weblib",
       "window.answered = 0; window.sent = 0;"
       "var flood = setInterval(function () {"
       "  for (var i = 0; i < 10; ++i) {"
       "    ++window.sent;"
       "    window.lexoraStore('<cmd type=\"checkbook\"><arguments id=\"' + (1201 + i) + '\"/></cmd>')"
       "        .then(function () { ++window.answered; });"
       "  }"
       "  if (window.sent >= 2000) clearInterval(flood);"
       "}, 10); 'started'");
  struct Beat {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
  } beat;
  guint source = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<Beat*>(data);
        auto now = std::chrono::steady_clock::now();
        b->longest = std::max(b->longest, now - b->last);
        b->last = now;
        return G_SOURCE_CONTINUE;
      },
      &beat);
  const bool done = WaitFor([&] { return Eval("weblib", "String(window.answered)") == "2000"; }, 30s);
  g_source_remove(source);
  ASSERT_TRUE(done) << Eval("weblib", "window.sent + ' sent, ' + window.answered + ' answered'");
  auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(beat.longest).count();
  EXPECT_LT(longest, 150) << "the longest pause of the main loop, ms";
  RecordProperty("longest_pause_ms", static_cast<int>(longest));
  EXPECT_EQ(Eval("main", "'alive'"), "alive");
}

}  // namespace

// The main window on the headless backend: window commands, dragging, keys, tray,
// private messages, copy-data, the store page commands and the settings commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/Messages.h"
#include "app/RunLog.h"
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

// Without an argument the request carries none, which differs from an empty string. The text is
// converted to UTF-16 because RaiseFlashCall takes it in that form.
std::u16string Request(const std::string& name, const std::optional<std::string>& arg = std::nullopt) {
  return bridge::U16(testsupport::InvokeText(name, arg));
}

class MainWindowTest : public testsupport::SandboxTest {
 protected:
  // Loads the addresses and resources from the source tree's conf folder, while the library, the
  // settings file and the key live in the sandbox. The services must be filled before CWndMain is
  // built from them.
  void SetUp() override {
    programDir = sandbox.str() + "/";
    urls = *app::LoadServerUrls((testsupport::SourceDir() / "conf/server.cfg").string());
    resources = *app::LoadResourceIndex((testsupport::SourceDir() / "conf/main.resc").string(), programDir);
    settings.bookpath = programDir + "books/";
    testsupport::MakeLibraryFile(programDir + "Lexora.db");
    ASSERT_EQ(library.Open(programDir + "Lexora.db"), 0);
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
    // Finishes the work that opening has queued and then forgets its events, so a test that counts
    // events sees its own.
    backend.RunUntilIdle();
    backend.ClearEvents();
  }

  // Raises a request as the movie would and then runs the loop, since a command may post a message
  // that is handled after the request returns.
  void Movie(const std::string& name, const std::optional<std::string>& arg = std::nullopt) {
    win->RaiseFlashCall(Request(name, arg));
    backend.RunUntilIdle();
  }

  // The events are text lines and part is matched anywhere in them, so a caller passes a fragment
  // that is specific enough.
  std::vector<std::string> EventsWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : backend.Events())
      if (e.find(part) != std::string::npos) out.push_back(e);
    return out;
  }

  // services keeps plain pointers to these members. main is declared after them and so destroyed
  // first, while all it points to still exists.
  HeadlessBackend backend{platform::HeadlessOptions{}};
  std::string programDir;
  app::ServerUrls urls;
  app::ResourceIndex resources;
  app::Settings settings;
  app::RunLog log;
  library::LibraryDb library;
  app::AppServices services;
  std::unique_ptr<mainwnd::CWndMain> main;
  HeadlessWindow* win = nullptr;
};

TEST_F(MainWindowTest, WindowCommandsAndTheirCaseRules) {
  backend.SetWorkArea({0, 0, 1024, 738}, {0, 0, 1024, 768});
  win->Move({100, 50, 975, 696});
  Movie("restoreWindow");
  EXPECT_EQ(win->GetRect(), (platform::Rect{100, 50, 975, 696})) << "nothing to restore before a maximize";
  Movie("MAXWINDOW");
  EXPECT_EQ(win->GetRect(), (platform::Rect{100, 50, 975, 696})) << "maxWindow is compared exactly";
  Movie("maxWindow");
  // The window moves to the work area's origin but keeps 975 by 696; it does not grow to 1024 by
  // 738.
  EXPECT_EQ(win->GetRect(), (platform::Rect{0, 0, 975, 696})) << "work area, then the standard size";
  Movie("restoreWindow");
  EXPECT_EQ(win->GetRect(), (platform::Rect{100, 50, 975, 696}));
  Movie("miniWindow");
  EXPECT_TRUE(win->IsMinimized());
  Movie("closeWindow");
  EXPECT_FALSE(win->IsVisible()) << "closeWindow only hides; the program stays in the tray";
  // Hiding must leave the window object in place, since the tray can show it again.
  EXPECT_TRUE(EventsWith("\"op\":\"destroy\"").empty());
}

TEST_F(MainWindowTest, DraggingKeepsTheGrabPointUnderThePointer) {
  win->Move({100, 100, 975, 696});
  Movie("startMove");
  EXPECT_TRUE(win->Captured());
  // The first move after startMove fixes the offset: 130-100 and 110-100. The second puts the
  // window at 230-30 and 310-10, which is 200, 300.
  main->OnMouseMove({130, 110});  // grab offset 30, 10
  main->OnMouseMove({230, 310});
  EXPECT_EQ(win->GetRect(), (platform::Rect{200, 300, 975, 696}));
  // The capture is dropped behind the main window's back, so the drag still counts as running and
  // a new capture would be noticed.
  win->ReleaseMouse();
  Movie("startMove");
  EXPECT_FALSE(win->Captured()) << "a second startMove during a drag does not capture again";
  main->OnLeftButtonUp();
  main->OnMouseMove({500, 500});
  EXPECT_EQ(win->GetRect(), (platform::Rect{200, 300, 975, 696})) << "the release ends the drag";
}

TEST_F(MainWindowTest, EnterGoesToTheMovieAndEscapeMinimizes) {
  // False means the key was not consumed, so it goes on to the movie.
  EXPECT_FALSE(main->OnKey(platform::Key::kEnter)) << "search boxes and forms submit with Enter";
  EXPECT_FALSE(win->IsMinimized());
  // The movie has Escape first: it closes its dialog or panel on top, and only with
  // nothing open sends it back for the window's rule.
  win->ClearCalls();
  // True means the key is consumed here; the movie hears of it through the "escape" call instead.
  EXPECT_TRUE(main->OnKey(platform::Key::kEscape));
  EXPECT_EQ(win->Calls(), std::vector<std::u16string>{bridge::BuildCall(u"escape", {})});
  EXPECT_FALSE(win->IsMinimized()) << "the movie closed something";
  Movie("escapeUnhandled");
  EXPECT_TRUE(win->IsMinimized());
  EXPECT_TRUE(main->OnRightButtonDown()) << "no context menu over the movie";
}

TEST_F(MainWindowTest, TrayMenuAndDoubleClickShowTheWindow) {
  win->Hide();
  // The answer is queued before the menu opens, because the headless menu picks it up at once;
  // 1001 chooses the entry that shows the window.
  backend.QueueAnswer("1001");
  platform::Message right;
  right.id = app::MSG_TRAY;
  // wparam carries the icon id and lparam the mouse event. 131 is the id the window reacts to; the
  // message with id 7 below has no effect.
  right.wparam = 131;
  right.lparam = platform::kTrayRightButtonUp;
  backend.Loop().Send(win->Id(), std::move(right));
  backend.RunUntilIdle();
  auto menus = EventsWith("\"kind\":\"menu\"");
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_NE(menus[0].find("打开(&O)|关于(&A)|检测更新(&C)|退出(&E)"), std::string::npos) << menus[0];
  EXPECT_TRUE(win->IsVisible());

  win->Hide();
  platform::Message other;
  other.id = app::MSG_TRAY;
  other.wparam = 7;
  other.lparam = platform::kTrayLeftDoubleClick;
  backend.Loop().Send(win->Id(), std::move(other));
  EXPECT_FALSE(win->IsVisible()) << "another icon id is ignored";
  platform::Message dbl;
  dbl.id = app::MSG_TRAY;
  dbl.wparam = 131;
  dbl.lparam = platform::kTrayLeftDoubleClick;
  backend.Loop().Send(win->Id(), std::move(dbl));
  EXPECT_TRUE(win->IsVisible());
}

TEST_F(MainWindowTest, ErrorReportFromAWorkerShowsTextAndCode) {
  log.SetMainWindow(&backend.Loop(), win->Id());
  // Set by hand to show that an error report also ends the opening state.
  main->set_opening(true);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // The report comes from another thread, so this thread has to keep the loop running meanwhile.
    // Nothing runs the loop again after join, so the test relies on the box having been shown
    // before ReportError returns.
    log.ReportError(u"LXB文件数据不合法，请重试", -20011);
    done = true;
  });
  while (!done) backend.RunUntilIdle();
  worker.join();
  EXPECT_FALSE(main->opening());
  auto boxes = EventsWith("\"kind\":\"message\"");
  ASSERT_EQ(boxes.size(), 1u);
  // The box joins text and code with " : ".
  EXPECT_NE(boxes[0].find("LXB文件数据不合法，请重试 : -20011"), std::string::npos) << boxes[0];

  // A message without a payload has to be ignored, so the count of boxes stays at one.
  platform::Message empty;
  empty.id = app::MSG_SHOW_ERROR;
  backend.Loop().Send(win->Id(), std::move(empty));
  EXPECT_EQ(EventsWith("\"kind\":\"message\"").size(), 1u) << "no text, no box";
}

TEST_F(MainWindowTest, CopyDataTags) {
  win->Hide();
  // Tag 1 brings the hidden window back even though its data is empty.
  EXPECT_EQ(main->OnCopyData(1, {}), 0);
  EXPECT_TRUE(win->IsVisible());
  EXPECT_EQ(main->OnCopyData(3, "whatever"), 0);
  // Both calls leave an event, the one with tag 3 as well.
  EXPECT_EQ(EventsWith("copydata").size(), 2u);
}

TEST_F(MainWindowTest, StoreUserInfoIsLoggedOnce) {
  // The parts' run log, installed as well: a line written through either way counts.
  log.SetDirectory(programDir);
  log.SetEnabled(true);
  // The same log is now reachable through the services and as the installed one, so code that
  // wrote through both would leave the line twice.
  app::RunLog::Install(&log);
  EXPECT_EQ(main->OnCopyData(2, R"(<cmd type="userinfo"><arguments login="1" acc="reader" pwd="x"/></cmd>)"), 0);
  app::RunLog::Install(nullptr);
  // The log is closed before its files are read back from disk.
  log.Close();
  std::string all;
  for (const auto& file : std::filesystem::directory_iterator(programDir + "log"))
    all += testsupport::ReadFile(file.path());
  size_t count = 0;
  // Moving one character past each match keeps find from returning the same place again.
  for (size_t at = 0; (at = all.find("from activex:set userinfo:reader", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u) << all;
}

TEST_F(MainWindowTest, StorePagesSearchAndFolderChooser) {
  settings.setcolor = "blue";
  Movie("toWebStone", "<pxp str=\"书库首页\"/>");
  auto* store = backend.FindWindow("weblib");
  // The store's front address already has a query, so the color is joined with "&"; computer.html
  // below has none and gets "?".
  EXPECT_EQ(store->CurrentUrl(), bridge::Utf16ToUtf8(urls.weblib) + "&color=blue");
  EXPECT_TRUE(store->IsVisible());
  Movie("toWebStone", "<pxp str=\"计算机类\"/>");
  EXPECT_EQ(store->CurrentUrl(), "http://127.0.0.1:8180/computer.html?color=blue");
  // An unknown category leaves the current page alone.
  Movie("toWebStone", "<pxp str=\"不存在\"/>");
  EXPECT_EQ(store->CurrentUrl(), "http://127.0.0.1:8180/computer.html?color=blue");

  // The store search shows its results, also when another page window is up.
  Movie("toHelp", "<pxp id=\"1\"/>");
  ASSERT_FALSE(store->IsVisible());
  Movie("Search", "<pxp key=\"中 a\" type=\"1\"/>");
  // The search key is escaped differently from the login fields: lowercase hex, and %20 for a
  // space where FormEncode gives a plus.
  EXPECT_EQ(store->CurrentUrl(), bridge::Utf16ToUtf8(urls.search) + "%e4%b8%ad%20a");
  EXPECT_TRUE(store->IsVisible());
  EXPECT_FALSE(backend.FindWindow("help")->IsVisible());

  Movie("toHelp", "<pxp id=\"2\"/>");
  auto* help = backend.FindWindow("help");
  EXPECT_TRUE(help->IsVisible());
  EXPECT_FALSE(store->IsVisible()) << "showing one page window hides the others";
  EXPECT_EQ(help->CurrentUrl(), "http://127.0.0.1:8180/faq.html?color=blue");
  // Neither an id without a page nor a missing argument may change the address shown.
  Movie("toHelp", "<pxp id=\"3\"/>");
  Movie("toHelp");
  EXPECT_EQ(help->CurrentUrl(), "http://127.0.0.1:8180/faq.html?color=blue");

  win->ClearCalls();
  Movie("onBrowse", "1");  // no answer queued: cancelled
  ASSERT_EQ(win->Calls().size(), 1u);
  // A cancelled chooser still calls the movie back, with an empty path.
  EXPECT_EQ(win->Calls()[0], bridge::BuildCall(u"browseResult", {u""}));
}

TEST_F(MainWindowTest, SettingsCommandsChangeAndSaveTheSettings) {
  Movie("uiSet", "<pxp colorid=\"3\" skinid=\"2\" setcolor=\"red\"/>");
  EXPECT_EQ(settings.colorid, 3);
  EXPECT_EQ(settings.setcolor, "red");
  // The change has to reach main.cfg during the command itself, not just the settings in memory.
  EXPECT_NE(testsupport::ReadFile(programDir + "main.cfg").find("colorid = 3"), std::string::npos);
  Movie("tomenuinfo", "<pxp name=\"经济管理\"/>");
  EXPECT_EQ(settings.menu, "经济管理");
  win->ClearCalls();
  // This name works in capitals, unlike maxWindow, so the comparison rule belongs to each command
  // and not to the whole table.
  Movie("GETINIDATA");
  ASSERT_EQ(win->Calls().size(), 1u);
  auto call = bridge::Utf16ToUtf8(win->Calls()[0]);
  // The data is XML inside a string argument of another XML call, so its quotes arrive escaped.
  EXPECT_NE(call.find("colorid=&quot;3&quot;"), std::string::npos) << call;
  EXPECT_NE(call.find("menu=&quot;书库首页&quot;"), std::string::npos) << "the stored menu is not reported";
}

}  // namespace

namespace {

TEST_F(MainWindowTest, StorePagesSendCommandsAndFailedPagesComeBack) {
  auto* store = backend.FindWindow("weblib");
  store->Navigate("http://127.0.0.1:8180/computer.html");
  store->RaiseStoreCommand("<pxp type=\"addbook\"/>");
  // Port and path are the same as before and just the host differs, so the host is what decides.
  store->Navigate("http://evil.example:8180/computer.html");
  store->RaiseStoreCommand("<pxp type=\"addbook\"/>");
  auto handed = EventsWith("\"ev\":\"copydata\",\"tag\":2");
  ASSERT_EQ(handed.size(), 1u) << "only a store host's page may send store commands";

  std::string failed = "http://127.0.0.1:8180/favorite.html?color=";
  store->Navigate(failed);
  store->RaiseNavigationError(failed, 503);
  EXPECT_EQ(store->CurrentUrl(), "file://" + bridge::Utf16ToUtf8(resources.errorpage));
  // The failure of the error page itself must not replace the remembered address, which the
  // refresh click below still needs.
  store->RaiseNavigationError(store->CurrentUrl(), -2);
  EXPECT_EQ(store->CurrentUrl(), "file://" + bridge::Utf16ToUtf8(resources.errorpage)) << "no loop on the error page";
  store->RaiseClick("refresh");
  EXPECT_EQ(store->CurrentUrl(), failed);
  store->RaiseNavigationError(failed, 302);
  EXPECT_EQ(store->CurrentUrl(), failed) << "a redirect status is no error";
}

}  // namespace

namespace {

TEST_F(MainWindowTest, AboutBoxClosesAfterTenTicksOrAClick) {
  // The box runs its own modal loop; a task queued before it opens plays the ticks.
  int ticksSeen = 0;
  // toabout does not return until the box closes, so the task is queued first and runs inside the
  // box's own loop.
  backend.Loop().PostTask("tick-about", [&] {
    auto* about = backend.FindWindow("about");
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->IsVisible());
    for (int i = 0; i < 9; ++i) {
      platform::Message tick;
      tick.id = platform::kMsgTimer;
      tick.wparam = 1;
      // The ticks are sent directly to the window, so ten of them pass without waiting for a real
      // timer.
      backend.Loop().Send(about->Id(), std::move(tick));
      ++ticksSeen;
    }
    EXPECT_NE(backend.FindWindow("about"), nullptr) << "nine ticks keep it open";
    platform::Message last;
    last.id = platform::kMsgTimer;
    last.wparam = 1;
    // The tenth tick closes the box, so about must not be used after this line.
    backend.Loop().Send(about->Id(), std::move(last));
  });
  Movie("toabout");
  EXPECT_EQ(ticksSeen, 9);
  EXPECT_EQ(backend.FindWindow("about"), nullptr) << "closed at the tenth tick";

  // The window does not exist yet when the task is queued, so it is looked up when the task runs.
  backend.Loop().PostTask("click-about", [&] { backend.FindWindow("about")->Delegate()->OnLeftButtonDown(); });
  Movie("toabout");
  EXPECT_EQ(backend.FindWindow("about"), nullptr);
}

// A small auxiliary movie window with the shared window handshake.
class AuxHost : public bridge::FlashHost {
 public:
  // Spec() is static because it is needed for the base class, before this object's own members
  // exist. The handshake gets the main window's id through a function and adds its commands to
  // table_ in the body, when both members are built.
  AuxHost(platform::Backend& backend, platform::WindowId main)
      : bridge::FlashHost(backend, Spec()),
        handshake_(
            *this, [main] { return main; }, 0x8D8, app::kCmdAbout) {
    handshake_.AddTo(table_, bridge::Compare::kExact);
  }
  static platform::WindowSpec Spec() {
    platform::WindowSpec spec;
    spec.role = "search";
    spec.rect = {50, 60, 400, 300};
    return spec;
  }

 protected:
  const bridge::CommandTable& Commands() const override { return table_; }

 private:
  bridge::CommandTable table_;
  bridge::AuxWindowHandshake handshake_;
};

TEST_F(MainWindowTest, AuxiliaryWindowHandshake) {
  backend.SetWorkArea({0, 0, 1024, 738}, {0, 0, 1024, 768});
  AuxHost aux(backend, win->Id());
  aux.Create();
  auto* w = backend.FindWindow("search");
  // The request is written out by hand with an empty arguments element.
  auto request = [&](const char* name) {
    w->RaiseFlashCall(bridge::U16(std::string("<invoke name=\"") + name + "\"><arguments></arguments></invoke>"));
    backend.RunUntilIdle();
  };
  request("callvcnormalWindow");
  EXPECT_EQ(w->GetRect(), (platform::Rect{50, 60, 400, 300})) << "no maximize before: only the answer";
  EXPECT_EQ(w->Calls().back(), bridge::BuildCall(u"vcsetnormalWindow"));
  request("callvcmaxWindow");
  // Maximizing twice checks the remembered rectangle: taking it again here would store the
  // maximized one, and the next restore would go nowhere.
  request("callvcmaxWindow");
  // Unlike the main window, this one grows to the work area, though its height is one less: 737 of
  // 738.
  EXPECT_EQ(w->GetRect(), (platform::Rect{0, 0, 1024, 737}));
  request("callvcnormalWindow");
  EXPECT_EQ(w->GetRect(), (platform::Rect{50, 60, 400, 300})) << "the rectangle was remembered once";
  EXPECT_TRUE(w->Topmost());
  request("miniWindow");
  EXPECT_TRUE(w->IsMinimized());

  // toabout goes to the main window as its about command, a message handled after this
  // request: the click waits in the queue until the box is shown, and it is what ends
  // the box's loop, long before the box's own ten seconds.
  bool clicked = false, endedByClick = false;
  // A std::function, because the lambda has to name itself to queue another try. The queued tasks
  // refer to it, so it has to live until they have run.
  std::function<void(int)> clickWhenShown = [&](int triesLeft) {
    auto* about = backend.FindWindow("about");
    if (!about || !about->IsVisible()) {
      // triesLeft is copied because the parameter is gone when the task runs. The count falls from
      // 100 to 0, so a box that never shows cannot keep the loop busy for ever.
      if (triesLeft > 0) backend.Loop().PostTask("click-about", [&, triesLeft] { clickWhenShown(triesLeft - 1); });
      return;
    }
    // The id is copied first, because the click may destroy the window and it is needed afterwards
    // to ask whether the loop has ended.
    const platform::WindowId id = about->Id();
    if (!backend.Loop().InModal(id)) return;
    about->Delegate()->OnLeftButtonDown();
    clicked = true;
    endedByClick = !backend.Loop().InModal(id);
  };
  backend.Loop().PostTask("click-about", [&] { clickWhenShown(100); });
  const auto start = std::chrono::steady_clock::now();
  request("toabout");
  // Five seconds is well under the box's own ten, so a box that closed by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(EventsWith("\"window\":\"about\",\"op\":\"show\"").size() >= 1) << "toabout asks the main window";
  EXPECT_TRUE(clicked) << "the box was clicked while it was open";
  EXPECT_TRUE(endedByClick);
  EXPECT_EQ(backend.FindWindow("about"), nullptr);
}

}  // namespace

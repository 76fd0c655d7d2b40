// The auxiliary movie windows on the headless backend: the sliding notice's slots,
// animation and hot spots, the trial-reading and search windows' placement and
// answers, the toolbar strip's commands, and the windows' life in AuxWindows.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/Messages.h"
#include "app/ResourceIndex.h"
#include "app/Settings.h"
#include "app/TipDialogs.h"
#include "bridge/Bridge.h"
#include "online/AuxWindows.h"
#include "online/DlgWebbanner.h"
#include "platform/headless/HeadlessBackend.h"
#include "support/Request.h"
#include "support/Sandbox.h"

namespace {

using online::CDlgPrompt;
using platform::Rect;
using platform::headless::HeadlessBackend;
using platform::headless::HeadlessWindow;
using Phase = CDlgPrompt::Phase;

std::u16string Request(const std::string& name, const std::optional<std::string>& arg = std::nullopt) {
  return bridge::U16(testsupport::InvokeText(name, arg));
}

// The newest call sent to the window's movie, as UTF-8. A null window or one without calls gives
// an empty string, so a comparison fails with a readable message and does not crash.
std::string LastCall(HeadlessWindow* w) {
  return w && !w->Calls().empty() ? bridge::Utf16ToUtf8(w->Calls().back()) : std::string();
}

TEST(PromptSlots, FiveOnA1024PixelScreenRightAligned) {
  // Slots stack upwards from the bottom right: 1024 - 116 = 908 is slot 0's top, and each next top
  // is 114 higher because neighbours share 2 pixels, which puts slot 4 at 908 - 4 * 114 = 452. The
  // right edge is 1078 + 201 = 1279, one pixel short of the work area's.
  online::PromptSlots slots;
  slots.Build({0, 0, 1280, 1024});
  ASSERT_EQ(slots.Count(), 5);
  EXPECT_EQ(slots.At(0), (Rect{1078, 908, 201, 116}));
  EXPECT_EQ(slots.At(1), (Rect{1078, 794, 201, 116}));  // bottom = slot 0's top + 2
  EXPECT_EQ(slots.At(4), (Rect{1078, 452, 201, 116}));
  // The count is not simply how many 116-pixel notices fit: 200 pixels would hold one, yet there
  // is no slot. The counts expected in these tests match the work area's height divided by 201,
  // rounded down: 1024 gives 5, 420 gives 2, 200 gives 0.
  online::PromptSlots small;
  small.Build({0, 0, 800, 200});
  EXPECT_EQ(small.Count(), 0);
  EXPECT_EQ(small.Take(), -1);
}

TEST(PromptSlots, BuiltAgainForAChangedWorkAreaOnceNoneIsTaken) {
  online::PromptSlots slots;
  slots.Build({0, 0, 1280, 1024});
  ASSERT_EQ(slots.Take(), 0);
  slots.Build({0, 30, 1280, 420});  // a panel came while a notice shows: the slots stay
  EXPECT_EQ(slots.Count(), 5);
  slots.Free(0);
  slots.Build({0, 30, 1280, 420});
  // The area ends at 30 + 420 = 450, so slot 0's top is 450 - 116 = 334: the slots hang from the
  // bottom of the work area, wherever it begins.
  ASSERT_EQ(slots.Count(), 2);
  EXPECT_EQ(slots.At(0), (Rect{1078, 334, 201, 116}));
}

class PromptTest : public ::testing::Test {
 protected:
  // The slots' numbers below are those of a screen without panels.
  PromptTest() { backend.SetWorkArea({0, 0, 1280, 1024}, {0, 0, 1280, 1024}); }
  HeadlessBackend backend{platform::HeadlessOptions{}};
  // Built on backend and therefore declared after it: members are destroyed in reverse order, so
  // the notices go before the backend whose windows they use.
  online::PromptNotices notices{backend, u"/nonexistent/prompt.html"};
  CDlgPrompt& Notice(size_t i) { return *std::next(notices.Live().begin(), static_cast<long>(i))->get(); }
};

TEST_F(PromptTest, SixthNoticeSharesSlotZero) {
  // Six notices for five slots: when none is free, the next one goes over the first on slot 0 and
  // is neither dropped nor queued.
  for (int i = 0; i < 6; ++i) notices.ShowPrompt(u"开始下载:\n书" + bridge::U16(std::to_string(i)));
  ASSERT_EQ(notices.Live().size(), 6u);
  const int expected[] = {0, 1, 2, 3, 4, 0};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Notice(i).slot(), expected[i]) << i;
  // Closing the first frees slot 0 for the next one although the sixth still uses it.
  Notice(0).Close();
  notices.ShowPrompt(u"再来一条");
  EXPECT_EQ(notices.Live().back()->slot(), 0);
}

TEST_F(PromptTest, RisesOverEightTicksRestsThenSlidesOut) {
  notices.ShowPrompt(u"开始下载:\n测试");
  CDlgPrompt& n = Notice(0);
  HeadlessWindow* w = backend.FindWindow("prompt");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Topmost());
  // Zero height on its slot's bottom edge, and not shown until there is something to show.
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(w->GetRect(), (Rect{1078, 1024, 201, 0}));
  // Grows as it rises, its bottom staying on the slot's bottom.
  const int tops[] = {1008, 992, 976, 960, 944, 928, 912, 908};
  // A tick raises the top by 16 pixels. 116 is 7 * 16 + 4, so the eighth step moves just 4, from
  // 912 to 908, and ends the rise.
  for (int top : tops) {
    EXPECT_EQ(n.phase(), Phase::kRising);
    n.Tick();
    EXPECT_TRUE(w->IsVisible());
    EXPECT_EQ(w->GetRect(), (Rect{1078, top, 201, 1024 - top}));
  }
  EXPECT_EQ(n.phase(), Phase::kResting);
  EXPECT_EQ(n.current(), (Rect{1078, 908, 201, 116}));

  // Held down, the rest does not run out.
  n.LeftButtonDownAt({5, 110});
  EXPECT_TRUE(n.holding());
  EXPECT_TRUE(w->Captured());
  for (int i = 0; i < 100; ++i) n.Tick();
  EXPECT_EQ(n.phase(), Phase::kResting);
  n.OnLeftButtonUp();
  EXPECT_FALSE(w->Captured());
  // The 100 held ticks did not count: the rest still lasts 58 more, and the 59th starts the fall
  // without moving the window yet.
  for (int i = 0; i < 58; ++i) n.Tick();
  EXPECT_EQ(n.phase(), Phase::kResting);
  n.Tick();
  EXPECT_EQ(n.phase(), Phase::kFalling);
  // Seven steps of 16 take the top from 908 to 1020 and leave 4 pixels; the eighth closes the
  // notice.
  for (int i = 0; i < 7; ++i) n.Tick();
  EXPECT_EQ(w->GetRect(), (Rect{1078, 1020, 201, 4}));  // shrinks as it falls
  n.Tick();
  EXPECT_EQ(n.phase(), Phase::kClosed);
  EXPECT_FALSE(w->IsVisible());
  EXPECT_FALSE(notices.Slots().Taken(0));
  // The closed notice is destroyed from the loop.
  backend.RunUntilIdle();
  EXPECT_TRUE(notices.Live().empty());
  EXPECT_EQ(backend.FindWindow("prompt"), nullptr);
}

// Notices arriving together on small work areas (panels at the top, bottom or right):
// at every tick every window lies inside the work area, and one rising or falling into
// a slot never reaches over the slot below it (slots share 2 pixels).
TEST_F(PromptTest, NoticesStayInsideASmallWorkAreaWhileTheySlide) {
  const struct {
    Rect work;
    Rect screen;
    int slots;
  } kAreas[] = {
      {{0, 0, 1440, 870}, {0, 0, 1440, 900}, 4},   // the reported screen with a 30-pixel tray panel
      {{0, 24, 1024, 420}, {0, 0, 1024, 480}, 2},  // panels above and below
      {{0, 0, 960, 300}, {0, 0, 1024, 300}, 1},    // a panel on the right
      {{100, 50, 400, 150}, {0, 0, 600, 240}, 0},  // no slot: bottom right of the work area
      {{0, 0, 640, 90}, {0, 0, 640, 120}, 0},      // lower than a notice: cut to the work area
  };
  for (const auto& a : kAreas) {
    // With three notices, the areas with two, one and no slots get more notices than they have
    // slots, so sharing is checked as well.
    for (int count : {2, 3}) {
      SCOPED_TRACE(std::to_string(a.work.y) + "+" + std::to_string(a.work.height) + ", " + std::to_string(count));
      HeadlessBackend screen{platform::HeadlessOptions{}};
      screen.SetWorkArea(a.work, a.screen);
      online::PromptNotices shown{screen, u"/nonexistent/prompt.html"};
      auto checkAll = [&] {
        std::vector<Rect> bySlot(static_cast<size_t>(std::max(a.slots, 1)));
        for (const auto& n : shown.Live()) {
          const HeadlessWindow* w = screen.FindWindow(n->Id());
          ASSERT_NE(w, nullptr);
          if (!w->IsVisible()) continue;
          const Rect r = w->GetRect();
          EXPECT_EQ(r, n->current());
          EXPECT_GT(r.height, 0);
          EXPECT_GE(r.x, a.work.x);
          EXPECT_GE(r.y, a.work.y);
          EXPECT_LE(r.x + r.width, a.work.x + a.work.width);
          EXPECT_LE(r.y + r.height, a.work.y + a.work.height);
          // Of notices sharing a slot, the later one in Live() overwrites the earlier and is the
          // one compared below. A notice without a slot has a negative number and is checked
          // against the work area alone.
          if (n->slot() >= 0) bySlot[static_cast<size_t>(n->slot())] = r;
        }
        // Height 0 marks a slot with nothing visible. In the area 870 pixels high, slot 0 rests at
        // 754 and slot 1 ends at 756, exactly the 2 shared pixels allowed.
        for (size_t i = 1; i < bySlot.size(); ++i) {
          if (bySlot[i].height > 0 && bySlot[i - 1].height > 0) {
            EXPECT_LE(bySlot[i].y + bySlot[i].height, bySlot[i - 1].y + 2) << "slot " << i;
          }
        }
      };
      // Each notice comes three ticks after the one before.
      int started = 0;
      // A notice 116 high lives 8 + 59 + 8 = 75 ticks and the third starts at tick 6, so 200 ticks
      // are ample. The cap keeps a notice that fails to close from hanging the test.
      for (int tick = 0; tick < 200 && (started < count || !shown.Live().empty()); ++tick) {
        if (started < count && tick == started * 3) {
          shown.ShowPrompt(u"通知 " + bridge::U16(std::to_string(started)));
          ++started;
          checkAll();
        }
        // A notice that closes in Tick() stays in Live() until RunUntilIdle() below destroys it.
        // Were it removed at once, this loop would run over a list that changes under it.
        for (const auto& n : shown.Live()) n->Tick();
        checkAll();
        screen.RunUntilIdle();
      }
      EXPECT_EQ(started, count);
      EXPECT_TRUE(shown.Live().empty());
    }
  }
}

TEST_F(PromptTest, HotSpotsCloseAtOnce) {
  // Points are relative to the window's top left corner. The four closing clicks pair up as
  // opposite corners of two areas, x 181 to 200 with y 0 to 19, and x 16 to 184 with y 36 to 99.
  // The other three lie just outside them and start a hold instead.
  const struct {
    platform::Point at;
    bool closes;
  } kClicks[] = {{{181, 0}, true},   {{200, 19}, true}, {{16, 36}, true},   {{184, 99}, true},
                 {{180, 21}, false}, {{15, 50}, false}, {{100, 100}, false}};
  for (const auto& c : kClicks) {
    SCOPED_TRACE(std::to_string(c.at.x) + "," + std::to_string(c.at.y));
    notices.ShowPrompt(u"x");
    CDlgPrompt& n = *notices.Live().back();
    n.LeftButtonDownAt(c.at);
    EXPECT_EQ(n.phase() == Phase::kClosed, c.closes);
    EXPECT_EQ(n.holding(), !c.closes);
    // In four rows the click has already closed the notice, so Close() must also bear being called
    // a second time.
    n.Close();
    backend.RunUntilIdle();
  }
}

TEST_F(PromptTest, GetinfoSendsTheTextUnescapedAndClosepopCloses) {
  notices.ShowPrompt(u"R&D 手册\n已加入");
  HeadlessWindow* w = backend.FindWindow("prompt");
  // The answer carries the text as it stands, with the bare ampersand and the line break, unlike
  // the escaped replies of the trial and search windows.
  w->RaiseFlashCall(Request("GETINFO"));
  EXPECT_EQ(LastCall(w),
            "<invoke name=\"getinforesult\" returntype=\"xml\"><arguments><string>R&D 手册\n已加入</string></arguments>"
            "</invoke>");
  w->RaiseFlashCall(Request("closePop"));
  backend.RunUntilIdle();
  EXPECT_TRUE(notices.Live().empty());
}

// ---- search and trial reading ----

class AuxWindowTest : public testsupport::SandboxTest {
 protected:
  // services keeps pointers to the fixture's members, so they are filled in before AuxWindows is
  // built. The main window's id is passed as a lambda and so is looked up when it is needed.
  void SetUp() override {
    programDir = sandbox.str() + "/";
    resources = *app::LoadResourceIndex((testsupport::SourceDir() / "conf/main.resc").string(), programDir);
    settings.colorid = 2;
    settings.setcolor = "0xFFEEDD";
    settings.showflip = false;
    services.backend = &backend;
    services.settings = &settings;
    services.resources = &resources;
    services.programDir = programDir;
    platform::WindowSpec spec;
    spec.role = "main";
    main = backend.CreateHostWindow(spec, &mainDelegate);
    auxWindows = std::make_unique<online::AuxWindows>(services, [this] { return main->Id(); });
  }
  // AuxWindows goes first, while the main window, the services and the backend it works with still
  // exist.
  void TearDown() override { auxWindows.reset(); }
  struct MainDelegate final : platform::WindowDelegate {
    // Records the ids and passes nothing on, so a test has to hand a message to
    // AuxWindows::OnMessage itself.
    std::intptr_t OnMessage(platform::Message& msg) override {
      messages.push_back(msg.id);
      return 0;
    }
    std::vector<std::uint32_t> messages;
  } mainDelegate;

  HeadlessBackend backend{platform::HeadlessOptions{}};
  std::string programDir;
  app::ResourceIndex resources;
  app::Settings settings;
  app::AppServices services;
  std::unique_ptr<platform::Window> main;
  std::unique_ptr<online::AuxWindows> auxWindows;
  online::AuxWindows& aux() { return *auxWindows; }
};

TEST_F(AuxWindowTest, TrialWindowPlacementAndAnswers) {
  const struct {
    Rect work;
    Rect expected;
  } kAreas[] = {{{0, 0, 1920, 1080}, {448, 156, 1024, 768}},
                {{0, 0, 1024, 738}, {0, 0, 1024, 768}},
                {{0, 0, 1025, 769}, {0, 0, 1024, 768}}};
  // Centred when there is room: (1920 - 1024) / 2 = 448 and (1080 - 768) / 2 = 156. One spare
  // pixel halves to 0, and an area lower than the dialog gives 0 and not a negative top.
  for (const auto& a : kAreas) EXPECT_EQ(online::AuxDialogRect(a.work, 1024, 768), a.expected);

  backend.SetWorkArea({0, 0, 1920, 1040}, {0, 0, 1920, 1080});
  ASSERT_EQ(aux().OpenTrialReading("1203", "http://store/trial.html?id=1203&a=\"b\""), 0);
  HeadlessWindow* w = backend.FindWindow("shidu");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(w->GetRect(), (Rect{448, 136, 1024, 768}));
  EXPECT_EQ(w->Title(), u"试读窗口");
  EXPECT_EQ(w->MoviePath(), resources.shiduswf);

  // Escaped in two layers: first the address as an attribute value, where the ampersand and the
  // quotes become entities, then the whole element as a payload. Dropping the first would let the
  // quotes in the address end the url attribute early.
  w->RaiseFlashCall(Request("GetBookUrl"));
  EXPECT_EQ(LastCall(w),
            bridge::BuildCallUtf8("bookURLResult",
                                  {bridge::EscapePayload("<bookResult type=\"response\"> <book id=\"1203\" "
                                                         "url=\"http://store/trial.html?id=1203&amp;a=&quot;b&quot;\" "
                                                         "flipenabled=\"false\" colorid=\"2\" "
                                                         "customColor=\"0xFFEEDD\"/> </bookResult>")}));
  w->RaiseFlashCall(Request("config"));
  EXPECT_NE(LastCall(w).find("container=&quot;vcdemo&quot;/&gt;"), std::string::npos) << LastCall(w);
  EXPECT_EQ(LastCall(w).find("<?xml"), std::string::npos);  // escaped as a payload
  w->RaiseFlashCall(Request("setcolor", "#123456"));
  EXPECT_EQ(w->BGColour(), u"#123456");
  w->RaiseFlashCall(Request("callvcmaxWindow"));
  EXPECT_EQ(LastCall(w), bridge::BuildCallUtf8("vcsetmaxWindow", {"41"}));
  EXPECT_EQ(w->GetRect(), (Rect{0, 0, 1920, 1039}));
  w->RaiseFlashCall(Request("callvcnormalWindow"));
  EXPECT_EQ(w->GetRect(), (Rect{448, 136, 1024, 768}));
  // Exact names: a differently written handshake does nothing.
  w->RaiseFlashCall(Request("CloseWindow"));
  backend.RunUntilIdle();
  EXPECT_TRUE(mainDelegate.messages.empty());
  w->RaiseFlashCall(Request("closeWindow"));
  backend.RunUntilIdle();
  // The request reaches the main window as a message. The test then passes that message to
  // AuxWindows, after which the trial window must be gone.
  ASSERT_EQ(mainDelegate.messages.size(), 1u);
  EXPECT_EQ(mainDelegate.messages[0], app::MSG_SHIDU_CLOSED);
  platform::Message closed;
  closed.id = app::MSG_SHIDU_CLOSED;
  EXPECT_TRUE(aux().OnMessage(closed));
  EXPECT_EQ(backend.FindWindow("shidu"), nullptr);
}

TEST_F(AuxWindowTest, TrialWindowWithoutAddressStaysHidden) {
  ASSERT_EQ(aux().OpenTrialReading("1203", ""), 0);
  HeadlessWindow* w = backend.FindWindow("shidu");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->IsVisible());
}

TEST_F(AuxWindowTest, SearchWindowInfoAndReplacement) {
  // This area is just as wide as the window, so the window goes to 0, 0. It is not centred
  // vertically either, though 900 - 768 leaves 132 rows and half of them would put it at 66.
  backend.SetWorkArea({0, 0, 1000, 900}, {0, 0, 1000, 900});
  // The five texts come back in the INFO answer as k, v, key, bid and host, in this order.
  ASSERT_EQ(aux().OpenSearchWindow({"k1", "v&1", "关键词", "1203", "http://store/search.html"}), 0);
  HeadlessWindow* w = backend.FindWindow("search");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->GetRect(), (Rect{0, 0, 1000, 768}));  // not wider than 1000: at 0, 0
  EXPECT_EQ(w->Title(), u"全文搜索窗口");
  w->RaiseFlashCall(Request("INFO"));
  EXPECT_EQ(LastCall(w),
            bridge::BuildCallUtf8("getinfo",
                                  {bridge::EscapePayload("<getinfo k=\"k1\" v=\"v&amp;1\" key=\"关键词\" bid=\"1203\" "
                                                         "host=\"http://store/search.html\"/>")}));
  w->RaiseFlashCall(Request("toabout"));
  backend.RunUntilIdle();
  ASSERT_EQ(mainDelegate.messages.size(), 1u);
  EXPECT_EQ(mainDelegate.messages[0], platform::kMsgCommand);
  // A second search replaces the first.
  ASSERT_EQ(aux().OpenSearchWindow({"k2", "", "", "1204", ""}), 0);
  ASSERT_NE(aux().Search(), nullptr);
  EXPECT_EQ(aux().Search()->Texts().bid, "1204");
  aux().CloseAll();
  EXPECT_EQ(backend.FindWindow("search"), nullptr);
}

// ---- toolbar strip ----

struct RecordingTarget final : online::WebbannerTarget {
  void Home() override { log.push_back("home"); }
  void Back() override { log.push_back("back"); }
  void Forward() override { log.push_back("forward"); }
  void Refresh() override { log.push_back("refresh"); }
  void Stop() override { log.push_back("stop"); }
  void Navigate(const std::string& url) override { log.push_back("go " + url); }
  std::vector<std::string> log;
};

TEST(Webbanner, CommandsAndTheirCaseRules) {
  HeadlessBackend backend{platform::HeadlessOptions{}};
  RecordingTarget target;
  online::CDLGWebbanner strip(backend, target, "http://store/search.html?key=");
  ASSERT_TRUE(strip.Open(u"/nonexistent/webbanner.html", {0, 0, 746, 32}));
  HeadlessWindow* w = backend.FindWindow("webbanner");
  ASSERT_NE(w, nullptr);
  // "home" is taken in either case, while "Next" and "Stop" do nothing because those names must be
  // lower case. The last row differs from the search row by its missing argument as well: without
  // a key there is nothing to look for. In the search address the blank becomes %20 and the
  // parentheses stay as they are.
  const struct {
    std::string name;
    std::optional<std::string> arg;
    std::vector<std::string> log;
  } kCases[] = {
      {"home", {}, {"home"}},
      {"HOME", {}, {"home"}},
      {"Next", {}, {}},
      {"next", {}, {"forward"}},
      {"prv", {}, {"back"}},
      {"ref", {}, {"refresh"}},
      {"Stop", {}, {}},
      {"stop", {}, {"stop"}},
      {"search", R"x(<pxp key="a b(c)"/>)x", {"go http://store/search.html?key=a%20b(c)"}},
      {"Search", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    target.log.clear();
    w->RaiseFlashCall(Request(c.name, c.arg));
    EXPECT_EQ(target.log, c.log);
  }
}

TEST(TipDialogs, AskTheirQuestionAndReturnTheAnswer) {
  HeadlessBackend backend{platform::HeadlessOptions{}};
  // Answers are used up in the order they are queued: the first question gets true, the second
  // false.
  backend.QueueAnswer("true");
  backend.QueueAnswer("false");
  EXPECT_TRUE(app::AskReimport(backend, platform::kNoWindow));
  EXPECT_FALSE(app::AskUpdateNow(backend, platform::kNoWindow));
  std::vector<std::string> asked;
  for (const auto& e : backend.Events())
    if (e.find("\"kind\":\"yesno\"") != std::string::npos) asked.push_back(e);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("该书已存在，是否重新导入？"), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find("程序更新包已下载完毕，是否立即退出当前程序并更新？"), std::string::npos) << asked[1];
}

}  // namespace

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

std::string LastCall(HeadlessWindow* w) {
  return w && !w->Calls().empty() ? bridge::Utf16ToUtf8(w->Calls().back()) : std::string();
}

TEST(PromptSlots, FiveOnA1024PixelScreenRightAligned) {
  online::PromptSlots slots;
  // Slots are 201 by 116 and stand one pixel off the right edge: 1280 - 201 - 1 = 1078. The lowest
  // ends at the bottom, 1024 - 116 = 908. Neighbours overlap by two rows, a step of 114, so slot 4
  // is at 908 - 4 * 114 = 452.
  slots.Build({0, 0, 1280, 1024});
  ASSERT_EQ(slots.Count(), 5);
  EXPECT_EQ(slots.At(0), (Rect{1078, 908, 201, 116}));
  EXPECT_EQ(slots.At(1), (Rect{1078, 794, 201, 116}));  // bottom = slot 0's top + 2
  EXPECT_EQ(slots.At(4), (Rect{1078, 452, 201, 116}));
  online::PromptSlots small;
  // A screen 200 rows high gets no slots, and Take then returns -1 instead of an index.
  small.Build({0, 0, 800, 200});
  EXPECT_EQ(small.Count(), 0);
  EXPECT_EQ(small.Take(), -1);
}

class PromptTest : public ::testing::Test {
 protected:
  // No work area is set here, so the positions below rest on the backend's default. notices refers
  // to backend and is declared after it so that it is destroyed first.
  HeadlessBackend backend{platform::HeadlessOptions{}};
  online::PromptNotices notices{backend, u"/nonexistent/prompt.html"};
  // Notices are listed in the order they were shown. i must be below the number of live ones, as
  // nothing checks it, and the reference ends when the loop destroys the notice.
  CDlgPrompt& Notice(size_t i) { return *std::next(notices.Live().begin(), static_cast<long>(i))->get(); }
};

TEST_F(PromptTest, SixthNoticeSharesSlotZero) {
  for (int i = 0; i < 6; ++i) notices.ShowPrompt(u"开始下载:\n书" + bridge::U16(std::to_string(i)));
  ASSERT_EQ(notices.Live().size(), 6u);
  const int expected[] = {0, 1, 2, 3, 4, 0};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Notice(i).slot(), expected[i]) << i;
  // Closing the first frees slot 0 for the next one although the sixth still uses it.
  Notice(0).Close();
  // The closed notice may still be in the list, as the loop has not run, so the new one is taken
  // from the back. Closing frees a slot without regard to another notice that shares it.
  notices.ShowPrompt(u"再来一条");
  EXPECT_EQ(notices.Live().back()->slot(), 0);
}

TEST_F(PromptTest, RisesOverEightTicksRestsThenSlidesOut) {
  notices.ShowPrompt(u"开始下载:\n测试");
  CDlgPrompt& n = Notice(0);
  HeadlessWindow* w = backend.FindWindow("prompt");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->IsVisible());
  EXPECT_TRUE(w->Topmost());
  EXPECT_EQ(w->GetRect(), (Rect{1078, 1024, 201, 116}));  // starts below its slot, zero height shown
  // Each tick lifts the window by 16, from 1024 to 1008 and on to 912 after seven. An eighth full
  // step would give 896, above the slot, so the last one stops at 908.
  const int tops[] = {1008, 992, 976, 960, 944, 928, 912, 908};
  for (int top : tops) {
    EXPECT_EQ(n.phase(), Phase::kRising);
    n.Tick();
    EXPECT_EQ(w->GetRect().y, top);
  }
  EXPECT_EQ(n.phase(), Phase::kResting);
  EXPECT_EQ(n.current().height, 116);

  // Held down, the rest does not run out.
  n.LeftButtonDownAt({5, 110});
  EXPECT_TRUE(n.holding());
  EXPECT_TRUE(w->Captured());
  // 100 ticks are well past the 59 that the rest takes; none of them may count while the button is
  // down.
  for (int i = 0; i < 100; ++i) n.Tick();
  EXPECT_EQ(n.phase(), Phase::kResting);
  n.OnLeftButtonUp();
  EXPECT_FALSE(w->Captured());
  // After the release the rest lasts 59 ticks: 58 leave it resting and the next starts the fall.
  // The way down takes eight ticks again, as 116 rows at 16 a tick need seven full steps and a
  // short one.
  for (int i = 0; i < 58; ++i) n.Tick();
  EXPECT_EQ(n.phase(), Phase::kResting);
  n.Tick();
  EXPECT_EQ(n.phase(), Phase::kFalling);
  for (int i = 0; i < 8; ++i) n.Tick();
  EXPECT_EQ(n.phase(), Phase::kClosed);
  EXPECT_EQ(w->GetRect().y, 1024);
  // The slot is free as soon as the notice has closed, before the loop destroys it. Once the loop
  // has run, n and w must not be used.
  EXPECT_FALSE(notices.Slots().Taken(0));
  // The closed notice is destroyed from the loop.
  backend.RunUntilIdle();
  EXPECT_TRUE(notices.Live().empty());
  EXPECT_EQ(backend.FindWindow("prompt"), nullptr);
}

TEST_F(PromptTest, HotSpotsCloseAtOnce) {
  // Positions are relative to the window. Several clicks sit on the edges: x 16 and y 99 close,
  // while x 15 and y 100 just beyond them hold the notice.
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
    // In the closing cases this is a second Close on the same notice, which must do no harm. The
    // notice is still there because the loop has not run; the next line destroys it, so n ends
    // there.
    n.Close();
    backend.RunUntilIdle();
  }
}

TEST_F(PromptTest, GetinfoSendsTheTextUnescapedAndClosepopCloses) {
  notices.ShowPrompt(u"R&D 手册\n已加入");
  HeadlessWindow* w = backend.FindWindow("prompt");
  // The name is accepted in capitals. The ampersand goes out as it is, unlike in the answers of
  // the trial and search windows, which escape their payload.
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
    // A bare window takes the place of the real main window: its delegate notes message ids and
    // does nothing with them, so a test must play the main window's part itself.
    main = backend.CreateHostWindow(spec, &mainDelegate);
    auxWindows = std::make_unique<online::AuxWindows>(services, [this] { return main->Id(); });
  }
  void TearDown() override { auxWindows.reset(); }
  struct MainDelegate final : platform::WindowDelegate {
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
  // Spare room is halved: (1920 - 1024) / 2 = 448 and (1080 - 768) / 2 = 156. An area no wider
  // than the window puts it at 0, 0 in full size, and one spare pixel halves to 0.
  const struct {
    Rect work;
    Rect expected;
  } kAreas[] = {{{0, 0, 1920, 1080}, {448, 156, 1024, 768}},
                {{0, 0, 1024, 738}, {0, 0, 1024, 768}},
                {{0, 0, 1025, 769}, {0, 0, 1024, 768}}};
  for (const auto& a : kAreas) EXPECT_EQ(online::AuxDialogRect(a.work, 1024, 768), a.expected);

  // The work area counts, not the screen: (1040 - 768) / 2 = 136, where the screen's 1080 would
  // give 156.
  backend.SetWorkArea({0, 0, 1920, 1040}, {0, 0, 1920, 1080});
  ASSERT_EQ(aux().OpenTrialReading("1203", "http://store/trial.html?id=1203&a=\"b\""), 0);
  HeadlessWindow* w = backend.FindWindow("shidu");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(w->GetRect(), (Rect{448, 136, 1024, 768}));
  EXPECT_EQ(w->Title(), u"试读窗口");
  EXPECT_EQ(w->MoviePath(), resources.shiduswf);

  w->RaiseFlashCall(Request("GetBookUrl"));
  // The address is escaped twice, first as an XML attribute and then with the whole element as a
  // payload. The flip and colour values come from the settings made in SetUp.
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
  // closeWindow just tells the main window. The trial window goes away when that message is handed
  // to AuxWindows, which the test does by hand here.
  ASSERT_EQ(mainDelegate.messages.size(), 1u);
  EXPECT_EQ(mainDelegate.messages[0], app::MSG_SHIDU_CLOSED);
  platform::Message closed;
  closed.id = app::MSG_SHIDU_CLOSED;
  EXPECT_TRUE(aux().OnMessage(closed));
  EXPECT_EQ(backend.FindWindow("shidu"), nullptr);
}

TEST_F(AuxWindowTest, TrialWindowWithoutAddressStaysHidden) {
  ASSERT_EQ(aux().OpenTrialReading("1203", ""), 0);
  // An empty address is no error: the window is made but not shown.
  HeadlessWindow* w = backend.FindWindow("shidu");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->IsVisible());
}

TEST_F(AuxWindowTest, SearchWindowInfoAndReplacement) {
  backend.SetWorkArea({0, 0, 1000, 900}, {0, 0, 1000, 900});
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
  // The first window has been replaced, so w must not be used from here on.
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
  // home and HOME both work, while Next and Stop with a capital do nothing. In the search key the
  // space becomes %20 but the brackets stay, and a Search without an argument goes nowhere.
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
  // Answers are used up in the order queued, so the dialogs must be called in this order to get
  // true and then false.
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

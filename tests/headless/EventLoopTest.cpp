// Message routing, sends from workers, timers and modal loops of the event loop, on
// the headless backend.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/headless/HeadlessBackend.h"

namespace {

using platform::Message;

struct Counted : platform::MessagePayload {
  explicit Counted(std::atomic<int>& n) : alive(n) { ++alive; }
  ~Counted() override { --alive; }
  std::atomic<int>& alive;
};

struct Recorder : platform::WindowDelegate {
  std::vector<std::uint32_t> seen;
  std::intptr_t OnMessage(Message& m) override {
    seen.push_back(m.id);
    return static_cast<std::intptr_t>(m.wparam * 2);
  }
};

platform::WindowSpec Spec(const char* role) {
  platform::WindowSpec spec;
  spec.role = role;
  return spec;
}

class EventLoopTest : public ::testing::Test {
 protected:
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  platform::EventLoop& loop = backend.Loop();
};

TEST_F(EventLoopTest, PostedMessageReachesItsWindowAndDiesWithAGoneOne) {
  std::atomic<int> alive{0};
  Recorder a;
  Recorder b;
  auto wa = backend.CreateHostWindow(Spec("main"), &a);
  auto wb = backend.CreateHostWindow(Spec("reader"), &b);
  auto goneId = wb->Id();
  Message m1;
  m1.id = 0x8D1;
  m1.payload = std::make_unique<Counted>(alive);
  loop.Post(wa->Id(), std::move(m1));
  Message m2;
  m2.id = 0x8D2;
  m2.payload = std::make_unique<Counted>(alive);
  loop.Post(goneId, std::move(m2));
  wb.reset();  // destroyed before delivery
  EXPECT_EQ(alive, 2);
  backend.RunUntilIdle();
  EXPECT_EQ(a.seen, std::vector<std::uint32_t>{0x8D1});
  EXPECT_TRUE(b.seen.empty());
  EXPECT_EQ(alive, 0) << "both payloads are freed, delivered or not";
  EXPECT_FALSE(loop.IsWindow(goneId));
}

TEST_F(EventLoopTest, SendFromAWorkerWaitsForTheResult) {
  Recorder r;
  auto w = backend.CreateHostWindow(Spec("main"), &r);
  std::atomic<std::intptr_t> result{-1};
  std::thread worker([&] {
    Message m;
    m.id = 0x8D4;
    m.wparam = 21;
    result = loop.Send(w->Id(), std::move(m));
  });
  while (result == -1) backend.RunUntilIdle();
  worker.join();
  EXPECT_EQ(result, 42);
  Message direct;
  direct.wparam = 5;
  EXPECT_EQ(loop.Send(w->Id(), std::move(direct)), 10) << "on the UI thread the handler runs at once";
  EXPECT_EQ(loop.Send(9999, Message{}), 0) << "no such window";
}

TEST_F(EventLoopTest, TimerTicksUntilStoppedAndModalLoopEnds) {
  struct Ticker : platform::WindowDelegate {
    platform::EventLoop* loop = nullptr;
    platform::WindowId id = 0;
    int ticks = 0;
    std::intptr_t OnMessage(Message& m) override {
      if (m.id == platform::kMsgTimer && m.wparam == 7 && ++ticks == 3) loop->EndModal(id, 99);
      return 0;
    }
  } ticker;
  auto w = backend.CreateHostWindow(Spec("about"), &ticker);
  ticker.loop = &loop;
  ticker.id = w->Id();
  loop.StartTimer(w->Id(), 7, 5);
  EXPECT_EQ(loop.RunModal(w->Id()), 99);
  loop.StopTimer(w->Id(), 7);
  EXPECT_EQ(ticker.ticks, 3);
  EXPECT_EQ(loop.RunModal(12345), -1) << "no window, no loop";
}

TEST_F(EventLoopTest, DialogsTakeQueuedAnswersOrCancel) {
  backend.QueueAnswer("true");
  backend.QueueAnswer("\"/tmp/books\"");
  EXPECT_TRUE(backend.Dialog().YesNo(0, u"继续?", u""));
  EXPECT_EQ(backend.Dialog().ChooseFolder(0, u"选择", "/"), std::optional<std::string>("/tmp/books"));
  EXPECT_EQ(backend.Dialog().ChooseFolder(0, u"选择", "/"), std::nullopt) << "no answer left: cancelled";
  auto events = backend.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"ev":"dialog","kind":"yesno","text":"继续?"})");
  EXPECT_EQ(events[1], R"({"ev":"dialog","kind":"folder","text":"选择","folder":"/"})")
      << "with the folder it starts in";
}

}  // namespace

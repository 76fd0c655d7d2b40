/*
 * Checks the hourly debug log and the error reports that pass through it to the main window. The
 * fixture gives the log a sandbox folder and a clock that the tests set by hand, so file names and
 * line stamps are exact. For the reports, a queue stands in for the user-interface loop and a
 * recorder keeps the messages it receives. The worker case needs that queue drained while the
 * worker waits, because its report returns only after the window has handled both messages.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "app/Messages.h"
#include "app/RunLog.h"
#include "platform/EventLoop.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// The year in std::tm counts from 1900 and the month from zero, so 4 means May and the date is
// 2010-05-01.
std::tm At(int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 2010 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

class RunLogTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    log.SetDirectory(sandbox.str() + "/");
    // The clock reads the member at each call, so a test moves time on simply by assigning to
    // "now".
    log.SetClock([this] { return now; });
  }
  std::string LogFile(const char* hour) const {
    return (sandbox / "log" / (std::string("2010-05-01-") + hour + "-debug.log")).string();
  }

  // Declared before the log so that it is destroyed after it; the log's clock refers to this
  // member.
  std::tm now = At(13, 59, 59);
  app::RunLog log;
};

TEST_F(RunLogTest, FolderExistsButStaysEmptyWhileOff) {
  EXPECT_TRUE(fs::is_directory(sandbox / "log"));
  // Log and LogFormat obey the on/off switch. Write does not, which is why later tests call it
  // without SetEnabled and check its result, 0 for written and -1 for failed.
  log.Log(u"not written\n");
  log.LogFormat("%s\n", "not written");
  EXPECT_TRUE(fs::is_empty(sandbox / "log"));
  // A log without a folder refuses to write.
  app::RunLog noFolder;
  EXPECT_EQ(noFolder.Write(u"x\n"), -1);
}

TEST_F(RunLogTest, HourlyFilesWithUtf8Lines) {
  log.SetEnabled(true);
  log.Log(u"加载资源文件\n");
  log.LogFormat("%d - %s \n", -10003, "书");
  // One second later the hour has changed, so the next line goes to a new file without any call to
  // Close in between.
  now = At(14, 0, 0);
  log.Log("next hour\n");
  log.Close();
  EXPECT_EQ(ReadFile(LogFile("13")), "2010-05-01 13:59:59: 加载资源文件\n2010-05-01 13:59:59: -10003 - 书 \n");
  EXPECT_EQ(ReadFile(LogFile("14")), "2010-05-01 14:00:00: next hour\n");
}

TEST_F(RunLogTest, RestartInTheSameHourEmptiesTheFile) {
  ASSERT_EQ(log.Write(u"first run\n"), 0);
  log.Close();
  // The same folder, name and hour give the same path. A new log object empties that file on
  // opening it, so the first run's line is gone.
  app::RunLog second(sandbox.str() + "/", u"debug");
  second.SetClock([this] { return now; });
  ASSERT_EQ(second.Write(u"second run\n"), 0);
  second.Close();
  EXPECT_EQ(ReadFile(LogFile("13")), "2010-05-01 13:59:59: second run\n");
}

TEST_F(RunLogTest, FlushesEveryHundredLinesWithoutClosing) {
  for (int i = 0; i < 99; ++i) ASSERT_EQ(log.Write("l\n"), 0);
  // Ninety-nine lines are still held in memory. The hundredth pushes all of them out: a stamp of
  // 21 bytes plus "l" and the line break makes 23, so the file jumps from 0 to 2300 bytes.
  EXPECT_EQ(fs::file_size(LogFile("13")), 0u);  // still buffered
  ASSERT_EQ(log.Write("l\n"), 0);
  EXPECT_EQ(fs::file_size(LogFile("13")), 100u * std::string("2010-05-01 13:59:59: l\n").size());
}

TEST_F(RunLogTest, LongFormattedTextIsNotCut) {
  log.SetEnabled(true);
  const std::string big(100000, 'x');
  log.LogFormat("<%s>\n", big.c_str());
  log.Close();
  EXPECT_EQ(ReadFile(LogFile("13")), "2010-05-01 13:59:59: <" + big + ">\n");
}

TEST_F(RunLogTest, OpenFailureIsRetriedOnTheNextLine) {
  fs::remove_all(sandbox / "log");
  // A failed open costs only the line being written. The log does not remember the failure, so the
  // next line tries again and succeeds once the folder is back.
  EXPECT_EQ(log.Write("lost\n"), -1);
  fs::create_directories(sandbox / "log");
  EXPECT_EQ(log.Write("kept\n"), 0);
  log.Close();
  EXPECT_EQ(ReadFile(LogFile("13")), "2010-05-01 13:59:59: kept\n");
}

TEST_F(RunLogTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread repeats a letter of its own, so a line mixed from two threads would contain
      // two different letters.
      const std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) log.Write(line);
    });
  }
  for (auto& thread : threads) thread.join();
  log.Close();
  const std::string text = ReadFile(LogFile("13"));
  size_t lines = 0;
  for (size_t pos = 0; pos < text.size(); ++lines) {
    const size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    // The stamp "2010-05-01 13:59:59: " takes 21 characters; what follows up to the line break is
    // the text of one writer.
    const std::string body = text.substr(pos + 21, end - pos - 21);
    ASSERT_EQ(body, std::string(200, body[0]));
    pos = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// A minimal user-interface loop: tasks queue up and run when the test drains them.
class QueueLoop final : public platform::EventLoop {
 public:
  // Locked because a worker thread can post while the test's thread is taking tasks out.
  void PostTask(const char*, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  bool IsUiThread() const override { return std::this_thread::get_id() == ui_; }
  // The task is moved out under the lock but run after the lock is released, since it may post
  // again and std::mutex cannot be taken twice by one thread. The condition is tested between
  // tasks, so tasks may remain queued on return.
  void RunUntil(const std::function<bool()>& done) override {
    while (!done()) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
      }
      if (task) {
        task();
      } else {
        std::this_thread::yield();
      }
    }
  }

 protected:
  // Repeating timers are not simulated: the callback is dropped and never runs.
  std::uint64_t AddRepeating(unsigned, std::function<void()>) override { return 0; }
  void CancelRepeating(std::uint64_t) override {}

 private:
  // The thread that builds the loop counts as the user-interface thread, here the one running the
  // test.
  std::thread::id ui_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

struct Recorder final : platform::MessageHandler {
  struct Seen {
    std::uint32_t id;
    std::intptr_t wparam, lparam;
    std::u16string text;
  };
  std::vector<Seen> seen;
  std::intptr_t OnMessage(platform::Message& msg) override {
    auto* text = dynamic_cast<app::TextPayload*>(msg.payload.get());
    seen.push_back({msg.id, msg.wparam, msg.lparam, text ? text->text : u"<none>"});
    return 0;
  }
};

TEST_F(RunLogTest, ReportErrorLogsAndSendsBothMessages) {
  QueueLoop loop;
  Recorder main;
  loop.Attach(7, &main);
  log.SetEnabled(true);

  log.ReportError(u"没有主窗口", -1);  // no main window registered: nothing at all
  EXPECT_TRUE(main.seen.empty());
  EXPECT_TRUE(fs::is_empty(sandbox / "log"));

  log.SetMainWindow(&loop, 7);
  log.ReportError(u"解压失败", -10000);
  // From a worker the report waits until the main window has handled both messages.
  bool workerDone = false;
  std::thread worker([&] {
    log.ReportError(u"worker", -12000);
    workerDone = true;
  });
  // Must come before the join. The worker is waiting for this loop to handle its messages, so
  // joining first would block both threads forever.
  loop.RunUntil([&] { return main.seen.size() == 4; });
  worker.join();
  EXPECT_TRUE(workerDone);

  ASSERT_EQ(main.seen.size(), 4u);
  // One report produces two messages in a fixed order: the first carries the code in wparam, the
  // second carries it in lparam together with the text. Entries 2 and 3 are the worker's pair.
  EXPECT_EQ(main.seen[0].id, app::MSG_BOOK_LOADED);
  EXPECT_EQ(main.seen[0].wparam, -10000);
  EXPECT_EQ(main.seen[1].id, app::MSG_SHOW_ERROR);
  EXPECT_EQ(main.seen[1].lparam, -10000);
  EXPECT_EQ(main.seen[1].text, u"解压失败");
  EXPECT_EQ(main.seen[3].text, u"worker");
  log.Close();
  EXPECT_EQ(ReadFile(LogFile("13")),
            "2010-05-01 13:59:59: 发生错误: -10000 - 解压失败 \n2010-05-01 13:59:59: 发生错误: -12000 - worker \n");

  // The shortcut functions reach the installed log only.
  app::RunLog::Install(&log);
  app::ReportError(u"via shortcut", -3);
  // Also keeps the shortcut from pointing at a log that is destroyed with the fixture.
  app::RunLog::Install(nullptr);
  app::ReportError(u"dropped", -4);
  // The loop was not drained after the fourth message, so on the user-interface thread a report is
  // handled before it returns. The dropped one adds nothing: 4 + 2 = 6.
  EXPECT_EQ(main.seen.size(), 6u);
}

}  // namespace

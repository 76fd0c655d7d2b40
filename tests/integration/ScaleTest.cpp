// The program with a large library, through the automation channel: the memory of
// the program stays flat however often a list is sent, the start-up purge still
// happens, and the answers of library commands come in the order of the requests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

// Fills the installation's library with n books (files present), ids from 1000; every
// tenth in category 6.
void FillLibrary(const DistCopy& dist, int n) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((dist.dir() + "Lexora.db").c_str(), &h), SQLITE_OK);
  sqlite3_exec(h, "begin; delete from book; insert into bookcategory values (6, '小说');", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(h,
                     "insert into book values (?, ?, ?, '作者', '出版社', 120, 3, 300, '20240102030405', '', 'pdf', "
                     "?, 0, 0, 0, 'NULL', 0, '');",
                     -1, &ins, nullptr);
  std::filesystem::create_directories(dist.dir() + "books/many");
  for (int i = 0; i < n; ++i) {
    const std::string path = dist.dir() + "books/many/" + std::to_string(1000 + i) + ".pdf";
    std::ofstream(path).put('x');
    const std::string name = "第" + std::to_string(i) + "本书 The Book of Things";
    sqlite3_bind_int(ins, 1, 1000 + i);
    sqlite3_bind_text(ins, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 4, i % 10 == 0 ? 6 : 0);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  ASSERT_EQ(sqlite3_exec(h, "commit;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

[[maybe_unused]] long RssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The next call of `callback`, read without keeping the lines (a list is megabytes).
std::optional<std::string> NextCall(Child& app, const std::string& callback) {
  while (auto line = app.ReadLine()) {
    if (automation::IsCall(*line, callback)) return line;
  }
  return std::nullopt;
}

std::string Cmd(const std::string& name, const std::string& argument) { return automation::FlashCall(name, argument); }

TEST(ScaleAutomation, RefreshingALargeListKeepsTheProgramsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory on purpose";
#else
  DistCopy dist;
  FillLibrary(dist, 10000);
  Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  auto refresh = [&] {
    app.WriteLine(Cmd("toBook", "<pxp id=\"0\"/>"));
    auto list = NextCall(app, "bookResult");
    ASSERT_TRUE(list);
    EXPECT_GT(list->size(), 2'000'000u);
  };
  // The list just sent may still be held for a moment after its last byte arrived (its
  // buffer goes once the write returns): the settled figure is the least of a few looks.
  auto settledRss = [&] {
    long least = RssKiB(app.pid());
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      least = std::min(least, RssKiB(app.pid()));
    }
    return least;
  };
  for (int i = 0; i < 5; ++i) refresh();
  const long after5 = settledRss();
  for (int i = 5; i < 50; ++i) refresh();
  const long after50 = settledRss();
  ASSERT_GT(after5, 0);
  // Keeping what was sent would grow by some 4 MB per list.
  EXPECT_LT(after50 - after5, 6 * 1024) << "RSS after 5 lists " << after5 << " KiB, after 50 " << after50 << " KiB";
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
#endif
}

TEST(ScaleAutomation, StartUpPurgesAndAnswersKeepTheRequestOrder) {
  DistCopy dist;
  FillLibrary(dist, 300);
  // A book whose file is gone while its folder stays: the start-up purge removes it.
  std::filesystem::remove(dist.dir() + "books/many/1001.pdf");
  Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  app.WriteLine(Cmd("toBook", "<pxp id=\"0\"/>"));
  auto first = NextCall(app, "bookResult");
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("book id =&quot;1002&quot;"), std::string::npos);
  EXPECT_EQ(first->find("book id =&quot;1001&quot;"), std::string::npos);
  EXPECT_EQ(automation::Scalar(dist.dir() + "Lexora.db", "select count(*) from book where id = 1001"), "0");

  // A move (answered with a list built after it), a verify and a category list, sent at
  // once: the answers come in that order, and the list shows the move.
  app.WriteLine(Cmd("dragTo", "<pxp id=\"1002\" dragToid=\"6\" path=\"\"/>"));
  app.WriteLine(Cmd("verify", "<pxp id=\"1003\" password=\"x\"/>"));
  app.WriteLine(Cmd("toSetCat", ""));
  std::vector<std::string> order;
  std::string moved;
  while (order.size() < 3) {
    auto line = app.ReadLine();
    ASSERT_TRUE(line);
    for (const char* callback : {"bookResult", "verifyComplete", "catResult"}) {
      if (!automation::IsCall(*line, callback)) continue;
      order.push_back(callback);
      if (order.size() == 1) moved = *line;
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"bookResult", "verifyComplete", "catResult"}));
  EXPECT_EQ(moved.find("book id =&quot;1002&quot;"), std::string::npos) << "the list before the move";
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
}

}  // namespace

// Every way out of start-up stops what was started: a library that cannot be opened
// still ends with the updater's hand-over, after the single-instance lock is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::DistCopy;
using testsupport::ReadFile;
using testsupport::WriteFile;

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

TEST(Shutdown, FailedStartUpStillHandsOverToTheUpdater) {
  DistCopy dist;
  auto env = dist.env();
  const std::string calls = dist.dir() + "calls";
  // The updater notes each run and whether the program's lock was free at the time.
  const std::string lock = env["XDG_RUNTIME_DIR"] + "/Lexora_Mutex.lock";
  WriteFile(dist.dir() + "Refrex", "#!/bin/sh\nif flock -n '" + lock + "' true; then lock=free; else lock=held; fi\n" +
                                       "echo \"$* $lock\" >> '" + calls + "'\n");
  fs::permissions(dist.dir() + "Refrex", fs::perms::owner_all, fs::perm_options::replace);
  WriteFile(dist.dir() + "Lexora.db", std::string(4096, 'x'));

  Child app(dist.exe(), {"--headless"}, env);
  auto dialog = app.WaitForText(R"("ev":"dialog")");
  ASSERT_TRUE(dialog);
  EXPECT_NE(dialog->find("本地数据库损坏,请重新安装"), std::string::npos) << *dialog;
  app.WriteLine(R"({"cmd":"answer","value":true})");
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 1);
  EXPECT_EQ(app.Lines().back(), R"({"ev":"exit","code":1})");
  EXPECT_TRUE(Eventually([&] { return ReadFile(calls).find("-mvfiles free\n") != std::string::npos; }))
      << ReadFile(calls);
}

}  // namespace

// The whole program with the demo store's signed update: found and staged at start,
// the update question on updateSet, and the new files in place after exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "integration/Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"
#include "tools/demo-store/StoreServer.h"
#include "tools/refrex/Update.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

TEST(ProgramUpdate, DemoUpdateIsStagedAskedForAndInPlaceAfterExit) {
  demostore::StoreOptions options;
  options.port = 0;
  options.dataDir = (testsupport::BuildDir() / "store").string();
  demostore::StoreServer store(options);
  std::string error;
  ASSERT_EQ(store.Start(error), 0) << error;
  testsupport::DistCopy dist;
  const std::string config = dist.dir() + "conf/server.cfg";
  WriteFile(config, std::regex_replace(ReadFile(config), std::regex("manifest = http://127.0.0.1:8180/"),
                                       "manifest = http://127.0.0.1:" + std::to_string(store.Port()) + "/"));

  testsupport::Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dist.dir() + "Refrex.file/files/conf/version"); }));
  EXPECT_EQ(ReadFile(dist.dir() + "conf/version"), "2.02.0\n");
  // Wait until the update thread has seen it, then ask as the settings page does.
  std::optional<std::string> dialog;
  for (int i = 0; i < 50 && !dialog; ++i) {
    app.WriteLine(automation::FlashCall("updateSet", "<pxp/>"));
    dialog = app.WaitForText(R"("ev":"dialog","kind":"yesno")", std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(dialog);
  EXPECT_NE(dialog->find("程序更新包已下载完毕，是否立即退出当前程序并更新？"), std::string::npos) << *dialog;
  app.WriteLine(R"({"cmd":"answer","value":true})");
  EXPECT_EQ(app.Wait(), 0);
  ASSERT_TRUE(Eventually([&] { return ReadFile(dist.dir() + "conf/version") == "2.02.1\n"; }));
  EXPECT_NE(ReadFile(dist.dir() + "res/error.html").find("<!-- version 2.02.1 -->"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dist.dir() + "Refrex.file/files"); }));
}

// Refrex killed in the middle of its move: the next start puts the installation
// back whole before reading any of it, and runs.
TEST(ProgramUpdate, StartAfterAKilledMoveFindsTheOldInstallationWhole) {
  demostore::StoreOptions options;
  options.port = 0;
  options.dataDir = (testsupport::BuildDir() / "store").string();
  demostore::StoreServer store(options);
  std::string error;
  ASSERT_EQ(store.Start(error), 0) << error;
  testsupport::DistCopy dist;
  const std::string oldPage = ReadFile(dist.dir() + "res/error.html");
  refrex::FetchOptions fetch;
  fetch.root = dist.dir();
  fetch.manifestUrl = "http://127.0.0.1:" + std::to_string(store.Port()) + "/update/manifest";
  fetch.publicKeyPem = ReadFile(dist.dir() + "conf/update.pub");
  std::string message;
  ASSERT_EQ(refrex::FetchAndStage(fetch, &message), refrex::Outcome::kStaged) << message;
  pid_t pid = fork();
  if (pid == 0) {
    refrex::MoveStagedFiles(dist.dir(), fetch.publicKeyPem, nullptr, [](int step) {
      if (step == 3) raise(SIGKILL);
    });
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(dist.dir() + "Refrex.file/journal"));

  testsupport::Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  EXPECT_EQ(ReadFile(dist.dir() + "conf/version"), "2.02.0\n");
  EXPECT_EQ(ReadFile(dist.dir() + "res/error.html"), oldPage);
  EXPECT_FALSE(fs::exists(dist.dir() + "Refrex.file/journal"));
  EXPECT_TRUE(fs::exists(dist.dir() + "Refrex.file/files/conf/version"));  // moved again at exit
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_TRUE(Eventually([&] { return ReadFile(dist.dir() + "conf/version") == "2.02.1\n"; }));
}

}  // namespace

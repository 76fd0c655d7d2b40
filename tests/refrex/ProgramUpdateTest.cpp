// The whole program with the demo store's signed update: found and staged at start,
// the update question on updateSet, and the new files in place after exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // The updater brings the program back once the files are in place: it speaks on the
  // same channel, and ends with it.
  EXPECT_TRUE(app.WaitForText(R"({"ev":"ready"})", std::chrono::seconds(30)));
  app.CloseInput();
  EXPECT_TRUE(app.WaitForText(R"({"ev":"exit")", std::chrono::seconds(30)));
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

// Installed where the user cannot write (as a package is): 检测更新 names the version
// the store offers and sends the user to the package manager; nothing is staged. As
// root, whom folder permissions do not stop, the program runs as the user nobody.
TEST(ProgramUpdate, ReadOnlyInstallationNamesTheNewVersionAndStagesNothing) {
  const bool root = geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run as another user";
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
  std::vector<std::string> command = {dist.dir() + "lexora", "--headless"};
  std::string exe = command[0];
  const auto env = dist.env();
  if (root) {
    // The user's own folders become nobody's; the installation stays root's.
    for (const auto& [name, folder] : env) ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0) << folder;
    exe = "/usr/bin/setpriv";
    command.insert(command.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    command.erase(command.begin());
    fs::permissions(dist.dir(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  {
    testsupport::Child app(exe, command, env);
    ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
    app.WriteLine(automation::FlashCall("updateSet", "<pxp/>"));
    // The sliding notice; its movie asks for the text.
    ASSERT_TRUE(app.WaitForText(R"({"ev":"window","window":"prompt","op":"show"})"));
    app.WriteLine(automation::FlashCall("getinfo", std::nullopt, "prompt"));
    auto notice = app.WaitFor([](const std::string& l) { return automation::IsCall(l, "getinforesult", "prompt"); });
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("发现新版本 2.02.1，请通过系统的软件包管理器更新"), std::string::npos) << *notice;
    app.CloseInput();
    EXPECT_EQ(app.Wait(), 0);
  }
  if (!root) fs::permissions(dist.dir(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_FALSE(fs::exists(dist.dir() + "Refrex.file"));
  EXPECT_EQ(ReadFile(dist.dir() + "conf/version"), "2.02.0\n");
}

}  // namespace

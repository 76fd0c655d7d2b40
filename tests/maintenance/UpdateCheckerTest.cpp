// The program's side of self-update, with a stand-in updater: a shell script that
// notes its arguments and, when told to, stages a file or waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "maintenance/UpdateChecker.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using maintenance::UpdateChecker;
using testsupport::ReadFile;
using testsupport::WriteFile;

class UpdateCheckerTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    dir = sandbox.str() + "/";
    // Notes "<args>" a line; stages a file when "stage" exists; waits while "hold" exists.
    // "-check FILE" copies "offer" into FILE, and fails when "fail" exists.
    InstallUpdater(
        "#!/bin/sh\n"
        "d=$(dirname \"$0\")\n"
        "echo \"run $*\" >> \"$d/calls\"\n"
        "if [ \"$1\" = -check ]; then [ -e \"$d/offer\" ] && cat \"$d/offer\" > \"$2\"; [ ! -e \"$d/fail\" ]; exit; "
        "fi\n"
        "while [ -e \"$d/hold\" ]; do sleep 0.02; done\n"
        "if [ -e \"$d/stage\" ]; then mkdir -p \"$d/Refrex.file/files/res\"; echo new > "
        "\"$d/Refrex.file/files/res/a.txt\"; fi\n");
  }
  void InstallUpdater(const std::string& script, const std::string& name = "Refrex") {
    WriteFile(dir + name, script);
    fs::permissions(dir + name, fs::perms::owner_all);
  }
  std::string Calls() { return fs::exists(dir + "calls") ? ReadFile(dir + "calls") : ""; }
  UpdateChecker::Ui Ui(bool answer) {
    UpdateChecker::Ui ui;
    ui.showNotice = [this](const std::u16string& text) { notices.push_back(text); };
    ui.askUpdateTip = [this, answer] {
      ++asked;
      return answer;
    };
    ui.closeMainWindow = [this] { ++closed; };
    return ui;
  }
  static bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  std::string dir;
  std::vector<std::u16string> notices;
  int asked = 0;
  int closed = 0;
};

TEST_F(UpdateCheckerTest, WithoutAutoUpdateNothingRunsButAStagedUpdateIsAnnounced) {
  fs::create_directories(dir + "Refrex.file/files/conf");
  WriteFile(dir + "Refrex.file/files/conf/version", "9\n");
  UpdateChecker checker(dir);
  checker.SetPreferences(false, false);
  std::vector<std::u16string> threadNotices;
  std::mutex mutex;
  checker.StartUpdateThread([&](const std::u16string& text) {
    std::lock_guard lock(mutex);
    threadNotices.push_back(text);
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return !threadNotices.empty();
  }));
  checker.Stop();
  EXPECT_EQ(Calls(), "");
  EXPECT_FALSE(checker.updateBusy());
  EXPECT_TRUE(checker.updateReady());
  EXPECT_EQ(threadNotices, std::vector<std::u16string>{maintenance::kNoticeUpdateDownloaded});
}

TEST_F(UpdateCheckerTest, AnEmptySubFolderCountsAsWaiting) {
  UpdateChecker checker(dir);
  EXPECT_FALSE(checker.HasStagedUpdate());
  fs::create_directories(dir + "Refrex.file/files");
  EXPECT_FALSE(checker.HasStagedUpdate());
  fs::create_directories(dir + "Refrex.file/files/empty");
  EXPECT_TRUE(checker.HasStagedUpdate());
}

TEST_F(UpdateCheckerTest, PromptPreferenceIsPassedToTheUpdater) {
  UpdateChecker checker(dir);
  checker.SetPreferences(true, true);
  checker.RunUpdater();
  checker.SetPreferences(true, false);
  checker.RunUpdater();
  EXPECT_EQ(Calls(), "run -prompt\nrun \n");
}

TEST_F(UpdateCheckerTest, ManualCheckWithoutUpdateSaysUpToDate) {
  UpdateChecker checker(dir);
  checker.CheckForUpdatesNow(Ui(true));
  EXPECT_EQ(Calls(), "run \n");
  EXPECT_EQ(notices, std::vector<std::u16string>{maintenance::kNoticeUpToDate});
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(checker.updateBusy());
}

// An installation the user cannot write: the check only looks, names what it found
// and stages nothing, even with automatic updates on.
TEST_F(UpdateCheckerTest, ReadOnlyInstallationIsCheckedButNeverStaged) {
  struct Case {
    const char* name;
    const char* offer;  // what the updater finds; nullptr: nothing newer
    bool fails;
    std::u16string notice;
  };
  const Case cases[] = {
      {"a newer version", "2.02.1\n", false, u"发现新版本 2.02.1，请通过系统的软件包管理器更新！\n"},
      {"nothing newer", nullptr, false, maintenance::kNoticeUpToDate},
      {"the store unreachable", nullptr, true, maintenance::kNoticeCheckFailed},
      {"not a version", "<b>9</b>\n", false, maintenance::kNoticeUpToDate},
  };
  for (const auto& [name, offer, fails, notice] : cases) {
    SCOPED_TRACE(name);
    for (const char* file : {"calls", "offer", "fail"}) fs::remove(dir + file);
    WriteFile(dir + "stage", "");
    if (offer) WriteFile(dir + "offer", offer);
    if (fails) WriteFile(dir + "fail", "");
    notices.clear();
    UpdateChecker checker(dir, [] { return false; });
    checker.SetPreferences(true, false);
    checker.CheckForUpdatesNow(Ui(true));
    checker.RunUpdater();  // the start-up run: nothing
    EXPECT_EQ(notices, std::vector<std::u16string>{notice});
    EXPECT_EQ(Calls().rfind("run -check ", 0), 0u) << Calls();
    EXPECT_EQ(Calls().find('\n'), Calls().size() - 1) << Calls();
    EXPECT_FALSE(fs::exists(dir + "Refrex.file"));
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(checker.updateBusy());
  }
}

TEST_F(UpdateCheckerTest, NoKeepsTheProgramAndTheStagedFilesYesClosesIt) {
  WriteFile(dir + "stage", "");
  UpdateChecker checker(dir);
  checker.CheckForUpdatesNow(Ui(false));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(fs::exists(dir + "Refrex.file/files/res/a.txt"));
  EXPECT_TRUE(checker.updateReady());
  // Once ready, the updater is not run again; the question comes at once.
  checker.CheckForUpdatesNow(Ui(true));
  EXPECT_EQ(Calls(), "run \n");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(notices.empty());
  // The program ends for the update: the updater is asked to start it again afterwards.
  fs::remove(dir + "calls");
  checker.HandOverAtExit({"--automation", "-"});
  EXPECT_TRUE(Eventually([&] { return Calls() == "run -mvfiles -restart --automation -\n"; })) << Calls();
}

TEST_F(UpdateCheckerTest, ManualCheckDuringTheStartUpRunSaysBusy) {
  WriteFile(dir + "hold", "");
  UpdateChecker checker(dir);
  checker.StartUpdateThread({});
  ASSERT_TRUE(Eventually([&] { return Calls() == "run \n"; }));
  checker.CheckForUpdatesNow(Ui(true));
  EXPECT_EQ(notices, std::vector<std::u16string>{maintenance::kNoticeUpdateBusy});
  fs::remove(dir + "hold");
  checker.Stop();
  EXPECT_FALSE(checker.updateBusy());
  EXPECT_EQ(Calls(), "run \n");
}

TEST_F(UpdateCheckerTest, EveryExitHandsOverWhenTheUpdaterIsThere) {
  {
    UpdateChecker checker(dir);
    checker.HandOverAtExit();
    EXPECT_TRUE(Eventually([&] { return Calls() == "run -mvfiles\n"; })) << Calls();
  }
  fs::remove(dir + "Refrex");
  fs::remove(dir + "calls");
  UpdateChecker checker(dir);
  checker.HandOverAtExit();
  checker.RunUpdater();
  EXPECT_EQ(Calls(), "");
}

// A new updater staged as Refrex or $Bundlix (any case, any depth) takes the old
// one's place before it runs; Refrex keeps the old one as Refrex.bak.
TEST_F(UpdateCheckerTest, StagedUpdaterIsPutInPlaceBeforeItRuns) {
  const std::string newUpdater = "#!/bin/sh\necho \"new $*\" >> \"$(dirname \"$0\")/calls\"\n";
  for (const char* staged : {"Refrex.file/files/bin/REFREX", "Refrex.file/files/x/$bundlix"}) {
    SCOPED_TRACE(staged);
    SetUp();
    fs::remove(dir + "calls");
    fs::create_directories(fs::path(dir + staged).parent_path());
    WriteFile(dir + staged, newUpdater);
    UpdateChecker checker(dir);
    checker.RunUpdater();
    EXPECT_EQ(Calls(), "new \n");
    EXPECT_FALSE(fs::exists(dir + staged));
    EXPECT_EQ(fs::exists(dir + "Refrex.bak"), std::string(staged).find("REFREX") != std::string::npos);
    fs::remove(dir + "Refrex.bak");
  }
}

TEST_F(UpdateCheckerTest, FindStagedFileIgnoresLetterCase) {
  fs::create_directories(dir + "s/a/b");
  WriteFile(dir + "s/a/b/ReFrEx", "");
  EXPECT_EQ(maintenance::FindStagedFile(dir + "s", "refrex"), dir + "s/a/b/ReFrEx");
  EXPECT_EQ(maintenance::FindStagedFile(dir + "s", "other"), std::nullopt);
  EXPECT_EQ(maintenance::FindStagedFile(dir + "missing", "refrex"), std::nullopt);
}

}  // namespace

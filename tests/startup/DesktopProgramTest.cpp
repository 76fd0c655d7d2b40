// The desktop entries as the program leaves them: after a start, after generalSet,
// after the installation has moved, and with a configuration folder it cannot write;
// the state folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "integration/Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::DistCopy;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Runs the program from `dir` until it is ready, sends `lines`, then ends it.
void RunOnce(const std::string& dir, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& lines = {}) {
  Child app(dir + "Lexora", {"--headless"}, env);
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  for (const auto& line : lines) app.WriteLine(line);
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
}

TEST(DesktopProgram, EntriesFollowTheSettingAndTheInstallation) {
  DistCopy dist;
  auto env = dist.env();
  const std::string config = env["XDG_CONFIG_HOME"];
  const std::string data = env["XDG_DATA_HOME"];
  const std::string autostart = config + "/autostart/LexoraAutoStart.desktop";
  WriteFile(dist.dir() + "conf/main.cfg", "[main]\nautostart = 1\n");
  RunOnce(dist.dir(), env);
  EXPECT_NE(ReadFile(autostart).find("\nExec=" + dist.dir() + "Lexora\n"), std::string::npos);
  EXPECT_NE(ReadFile(data + "/applications/lexora.desktop").find("\nExec=" + dist.dir() + "Lexora %f\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(data + "/icons/hicolor/scalable/apps/lexora.svg"));
  EXPECT_TRUE(fs::exists(data + "/icons/hicolor/48x48/apps/lexora.png"));

  // The installation moves; one start points everything at the new place.
  const std::string moved = fs::path(dist.dir()).parent_path().parent_path().string() + "/Moved/";
  fs::rename(dist.dir(), moved);
  RunOnce(moved, env);
  EXPECT_NE(ReadFile(autostart).find("\nExec=" + moved + "Lexora\n"), std::string::npos);
  EXPECT_NE(ReadFile(data + "/applications/lexora.desktop").find("\nExec=" + moved + "Lexora %f\n"), std::string::npos);

  RunOnce(moved, env,
          {automation::FlashCall("generalSet", "<pxp savePath=\"" + moved + "books/\" autostart=\"no\"/>")});
  EXPECT_FALSE(fs::exists(autostart));
}

TEST(DesktopProgram, UnwritableConfigFolderLeavesTheProgramRunning) {
  DistCopy dist;
  auto env = dist.env();
  // A file where the folder should be: not even root can write below it.
  const std::string config = env["XDG_CONFIG_HOME"];
  fs::remove_all(config);
  WriteFile(config, "");
  WriteFile(dist.dir() + "conf/main.cfg", "[main]\nautostart = 1\n");
  RunOnce(dist.dir(), env, {automation::FlashCall("getIniData")});
  EXPECT_TRUE(fs::is_regular_file(config));
}

// The program's state has one folder, Lexora, as its data and settings folders: the
// document positions an earlier version kept in a lower-case folder move into it once.
TEST(DesktopProgram, OldStateFolderMovesIntoTheProgramsOwn) {
  DistCopy dist;
  auto env = dist.env();
  const std::string state = env["XDG_STATE_HOME"];
  WriteFile(state + "/lexora/document-positions", "f1 3 0 1\n");
  RunOnce(dist.dir(), env);
  EXPECT_EQ(ReadFile(state + "/Lexora/document-positions"), "f1 3 0 1\n");
  EXPECT_FALSE(fs::exists(state + "/lexora"));

  // A file of the new folder is never replaced by an old one.
  WriteFile(state + "/lexora/document-positions", "old 1 0 1\n");
  RunOnce(dist.dir(), env);
  EXPECT_EQ(ReadFile(state + "/Lexora/document-positions"), "f1 3 0 1\n");
  EXPECT_EQ(ReadFile(state + "/lexora/document-positions"), "old 1 0 1\n");
}

}  // namespace

namespace {

// The movie's 退出 ends the program as the tray's exit does: settings written.
TEST(DesktopProgram, ExitEntryEndsTheProgramWithSettingsSaved) {
  DistCopy dist;
  Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  app.WriteLine(automation::FlashCall("exitProgram"));
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_NE(ReadFile(dist.dir() + "conf/main.cfg").find("[main]"), std::string::npos);
}

}  // namespace

namespace {

// An installation the user cannot write (as a system package leaves it): started as
// an ordinary user, the program keeps its data in that user's XDG folders.
TEST(DesktopProgram, ReadOnlyInstallationKeepsUserDataInXdgFolders) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to start as another user";
  DistCopy dist;
  auto env = dist.env();
  const std::string root = fs::path(dist.dir()).parent_path().parent_path().string();
  for (const char* sub : {"runtime", "config", "data", "state", "home"})
    ASSERT_EQ(chown((root + "/" + sub).c_str(), 65534, 65534), 0);
  Child app("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", dist.exe(), "--headless"}, env);
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  app.WriteLine(automation::FlashCall("TOBOOK", "<pxp id=\"0\"/>"));
  auto list = app.WaitFor([](const std::string& l) { return automation::IsCall(l, "bookResult"); });
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("book id =&quot;1000&quot;"), std::string::npos) << *list;  // the sample book
  app.WriteLine(automation::FlashCall("getIniData"));
  auto settings = app.WaitFor([](const std::string& l) { return automation::IsCall(l, "InitResult"); });
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->find("savePath=&quot;" + env["XDG_DATA_HOME"] + "/Lexora/books/&quot;"), std::string::npos)
      << *settings;
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_TRUE(fs::exists(env["XDG_DATA_HOME"] + "/Lexora/Lexora.db"));
  EXPECT_TRUE(fs::exists(env["XDG_DATA_HOME"] + "/Lexora/books/90001/90001.lxb"));
  EXPECT_TRUE(fs::exists(env["XDG_CONFIG_HOME"] + "/Lexora/main.cfg"));
  EXPECT_FALSE(fs::exists(dist.dir() + "conf/main.cfg"));
  for (const std::string& line : app.Lines()) EXPECT_EQ(line.find(R"("ev":"dialog")"), std::string::npos) << line;
}

}  // namespace

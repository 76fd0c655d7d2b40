// The desktop entries as the program leaves them: after a start, after generalSet,
// after the installation has moved, and with a configuration folder it cannot write.
#include <gtest/gtest.h>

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
  EXPECT_NE(ReadFile(data + "/applications/lexora.desktop").find("\nExec=" + moved + "Lexora %f\n"),
            std::string::npos);

  RunOnce(moved, env, {automation::FlashCall("generalSet", "<pxp savePath=\"" + moved + "books/\" autostart=\"no\"/>")});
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

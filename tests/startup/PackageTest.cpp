// The Debian package made by scripts/package: its dependencies, an install into a
// private dpkg root, the installed program started as an ordinary user, and removal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "integration/Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// Standard error is folded into the returned text so a failed assertion can print it. The status
// is the raw value from pclose, not the exit code: a command ending with 1 gives 256, so compare
// it only with 0. If popen fails, the status keeps the caller's value.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  if (std::FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = pclose(pipe);
    if (status) *status = rc;
  }
  return out;
}

// The steps build on each other: the built package is installed, the installed program is run, and
// only then is it removed. The ASSERT checks stop the test where later steps would have nothing to
// work on.
TEST(Package, InstallsStartsAsAUserAndRemovesCleanly) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/dpkg-deb"))
    GTEST_SKIP() << "needs root, setpriv and dpkg";
  testsupport::TempDir tmp;
  int status = -1;
  const std::string built = Shell(
      "bash " + (testsupport::SourceDir() / "scripts/package").string() + " --no-build --out " + tmp.str(), &status);
  ASSERT_EQ(status, 0) << built;
  // The last line names the package.
  std::string deb = built.substr(0, built.size() - 1);
  // With the final newline already cut, "a\n/tmp/x.deb" leaves "/tmp/x.deb". If there is no
  // newline left, rfind gives npos, adding 1 wraps to 0 and the whole text is kept.
  deb = deb.substr(deb.rfind('\n') + 1);
  ASSERT_TRUE(fs::exists(deb)) << built;
  const std::string depends = Shell("dpkg-deb -f " + deb + " Depends");
  for (const char* lib : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libsqlite3-0", "libcurl4", "libssl3"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;

  // A dpkg root of its own; the system's libraries serve the dependencies.
  const std::string root = tmp.str() + "/root";
  // dpkg expects its database folders and a status file to exist, even when no package is recorded
  // yet.
  fs::create_directories(root + "/var/lib/dpkg/info");
  fs::create_directories(root + "/var/lib/dpkg/updates");
  testsupport::WriteFile(root + "/var/lib/dpkg/status", "");
  // The empty status file lists no libraries, so dependencies have to be forced. Maintainer
  // scripts run without chroot because this root holds no shell.
  const std::string dpkg = "dpkg --root=" + root + " --force-depends --force-script-chrootless ";
  std::string installed = Shell(dpkg + "-i " + deb, &status);
  ASSERT_EQ(status, 0) << installed;
  for (const char* file :
       {"/opt/lexora/Lexora", "/usr/bin/lexora", "/usr/share/applications/lexora.desktop",
        "/usr/share/mime/packages/lexora-lxb.xml", "/usr/share/icons/hicolor/scalable/apps/lexora.svg",
        "/usr/share/icons/hicolor/48x48/apps/lexora.png"})
    EXPECT_TRUE(fs::exists(root + file)) << file;
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    EXPECT_EQ(Shell("desktop-file-validate " + root + "/usr/share/applications/lexora.desktop"), "");
  }

  // An ordinary user starts it: its data goes to that user's folders.
  const std::string user = tmp.str() + "/user";
  std::map<std::string, std::string> env;
  for (const char* sub : {"runtime", "config", "data", "state", "home"}) {
    fs::create_directories(user + "/" + sub);
    // The program runs under id 65534 and must own these folders to write its data there.
    ASSERT_EQ(chown((user + "/" + sub).c_str(), 65534, 65534), 0);
  }
  fs::permissions(user + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  env = {{"XDG_RUNTIME_DIR", user + "/runtime"},
         {"XDG_CONFIG_HOME", user + "/config"},
         {"XDG_DATA_HOME", user + "/data"},
         {"XDG_STATE_HOME", user + "/state"},
         {"HOME", user + "/home"}};
  // Others get only search permission on the temporary folder, enough for the unprivileged process
  // to reach both the installed program and its own folders by path.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::replace);
  {
    testsupport::Child app(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", root + "/opt/lexora/Lexora", "--headless"}, env);
    ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
    app.WriteLine(automation::FlashCall("TOBOOK", "<pxp id=\"0\"/>"));
    auto list = app.WaitFor([](const std::string& l) { return automation::IsCall(l, "bookResult"); });
    ASSERT_TRUE(list);
    EXPECT_NE(list->find("book id =&quot;1000&quot;"), std::string::npos) << *list;
    app.CloseInput();
    EXPECT_EQ(app.Wait(), 0);
  }
  EXPECT_TRUE(fs::exists(user + "/data/Lexora/Lexora.db"));
  EXPECT_TRUE(fs::exists(user + "/config/Lexora/main.cfg"));

  std::string removed = Shell(dpkg + "-r lexora", &status);
  EXPECT_EQ(status, 0) << removed;
  std::vector<std::string> left;
  // dpkg's own records stay after a removal and are left out. Folders are not counted, only
  // regular files.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().string().find("/var/lib/dpkg/") == std::string::npos)
      left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace

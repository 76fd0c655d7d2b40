#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/Desktop.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Points the XDG folders at the sandbox for the test's duration.
class DesktopTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    Save("XDG_CONFIG_HOME", saved_[0]);
    Save("XDG_DATA_HOME", saved_[1]);
    Save("XDG_DATA_DIRS", saved_[2]);
    setenv("XDG_CONFIG_HOME", (sandbox / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (sandbox / "data").c_str(), 1);
  }
  void TearDown() override {
    Restore("XDG_CONFIG_HOME", saved_[0]);
    Restore("XDG_DATA_HOME", saved_[1]);
    Restore("XDG_DATA_DIRS", saved_[2]);
  }
  fs::path Autostart() const { return sandbox / "config" / "autostart" / "LexoraAutoStart.desktop"; }
  fs::path Entry() const { return sandbox / "data" / "applications" / "lexora.desktop"; }
  fs::path MimePackage() const { return sandbox / "data" / "mime" / "packages" / "lexora-lxb.xml"; }
  fs::path MimeApps() const { return sandbox / "config" / "mimeapps.list"; }

 private:
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> saved_[3];
};

TEST_F(DesktopTest, AutostartEntryFollowsTheExecutable) {
  ASSERT_EQ(app::SetAutostart("/opt/q/Lexora"), 0);
  EXPECT_NE(ReadFile(Autostart()).find("\nExec=/opt/q/Lexora\n"), std::string::npos);
  // After a move the entry points to the new place.
  ASSERT_EQ(app::SetAutostart("/home/u/my apps/Lexora"), 0);
  // The space in the path forces quotes. The newlines on both sides make the search match a whole
  // line.
  EXPECT_NE(ReadFile(Autostart()).find("\nExec=\"/home/u/my apps/Lexora\"\n"), std::string::npos);
  EXPECT_EQ(app::RemoveAutostart(), 0);
  EXPECT_FALSE(fs::exists(Autostart()));
  EXPECT_EQ(app::RemoveAutostart(), 0);  // already gone: no error
}

// Two rules apply in turn: inside quotes a backslash goes before each double quote, backtick,
// dollar sign and backslash, then the entry's string escaping doubles every backslash. So a\b
// becomes a\\b and then a\\\\b, while a dollar sign ends up with two backslashes before it. A
// percent sign is doubled because it starts a field code such as %f. An empty path, or one with a
// newline, gives an empty value.
TEST_F(DesktopTest, ExecValuesAreQuotedAsDesktopEntriesRequire) {
  struct Case {
    const char* path;
    const char* exec;
  };
  static constexpr auto kCases = std::array{
      Case{"/opt/Lexora", "/opt/Lexora %f"},
      Case{"/opt/my q/Lexora", "\"/opt/my q/Lexora\" %f"},
      Case{"/opt/100%/Lexora", "/opt/100%%/Lexora %f"},
      Case{"/a\"b$c`d", "\"/a\\\\\"b\\\\$c\\\\`d\" %f"},
      Case{"/a\\b", "\"/a\\\\\\\\b\" %f"},
      Case{"/书/Lexora", "/书/Lexora %f"},
      Case{"/a\nb", ""},
      Case{"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string value = app::DesktopExecValue(c.path, "%f");
    EXPECT_EQ(value, c.exec);
  }
}

TEST_F(DesktopTest, AssociationWritesTypeEntryAndDefault) {
  WriteFile(MimeApps(),
            "[Default Applications]\ntext/plain=editor.desktop;\napplication/x-lexora-lxb=other.desktop;\n\n"
            "[Added Associations]\nimage/png=viewer.desktop;\n");
  ASSERT_EQ(app::RegisterFileAssociation("/opt/q/Lexora", "/opt/q/res/Lexora.png", false), 0);

  const std::string entry = ReadFile(Entry());
  EXPECT_NE(entry.find("\nExec=/opt/q/Lexora %f\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=/opt/q/res/Lexora.png\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=application/x-lexora-lxb;\n"), std::string::npos);
  EXPECT_NE(ReadFile(MimePackage()).find("<glob pattern=\"*.lxb\"/>"), std::string::npos);
  // Compares the whole file: the old default is replaced in place, and the other lines and
  // sections stay as they were.
  EXPECT_EQ(ReadFile(MimeApps()),
            "[Default Applications]\ntext/plain=editor.desktop;\napplication/x-lexora-lxb=lexora.desktop;\n\n"
            "[Added Associations]\nimage/png=viewer.desktop;\n");

  // Without a list file, one is made.
  fs::remove(MimeApps());
  ASSERT_EQ(app::RegisterFileAssociation("/new/Lexora", "/new/res/Lexora.png", false), 0);
  EXPECT_EQ(ReadFile(MimeApps()), "[Default Applications]\napplication/x-lexora-lxb=lexora.desktop;\n");
  EXPECT_NE(ReadFile(Entry()).find("\nExec=/new/Lexora %f\n"), std::string::npos);
}

// A list kept by a dotfile manager is a link: the link stays, its target is updated,
// and every other line and section of it stays as it was.
TEST_F(DesktopTest, DefaultIsWrittenThroughALinkToTheList) {
  // [Default Applications] comes last here, so the new line lands at the very end and the expected
  // result is this text plus one line.
  const std::string others =
      "# managed elsewhere\n[Added Associations]\nimage/png=viewer.desktop;\n\n"
      "[Default Applications]\ntext/plain=editor.desktop;\n";
  fs::create_directories(sandbox / "dotfiles");
  fs::create_directories(sandbox / "config");
  WriteFile(sandbox / "dotfiles" / "mimeapps.list", others);
  // The target is relative to the link's own folder, config, so it leads to the dotfiles folder
  // beside it.
  fs::create_symlink("../dotfiles/mimeapps.list", MimeApps());
  ASSERT_EQ(app::RegisterFileAssociation("/opt/q/Lexora", "/opt/q/res/Lexora.png", false), 0);
  ASSERT_TRUE(fs::is_symlink(MimeApps()));
  // read_symlink gives the stored text, so a link remade with an absolute path would fail here.
  EXPECT_EQ(fs::read_symlink(MimeApps()), "../dotfiles/mimeapps.list");
  EXPECT_EQ(ReadFile(sandbox / "dotfiles" / "mimeapps.list"), others + "application/x-lexora-lxb=lexora.desktop;\n");
}

// A list that exists but cannot be read is left alone; nothing that could not be read
// is ever replaced.
TEST_F(DesktopTest, UnreadableListIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& list)> make;
    // Root ignores permission bits, so a case marked with this is skipped when the tests run as
    // root.
    bool rootCanRead = false;
  };
  const Case cases[] = {
      {"a link to itself", [](const fs::path& list) { fs::create_symlink("mimeapps.list", list); }},
      {"a link to a folder",
       [&](const fs::path& list) {
         fs::create_directories(sandbox / "folder");
         fs::create_directory_symlink(sandbox / "folder", list);
       }},
      {"a file without read permission",
       [](const fs::path& list) {
         WriteFile(list, "[Default Applications]\ntext/plain=editor.desktop;\n");
         // Only reading is refused; the file could still be written over, which is what must not
         // happen.
         fs::permissions(list, fs::perms::owner_write);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootCanRead && geteuid() == 0) continue;
    fs::remove_all(sandbox / "config");
    fs::create_directories(sandbox / "config");
    c.make(MimeApps());
    // symlink_status looks at the link itself; following the link to itself would throw.
    const auto status = fs::symlink_status(MimeApps());
    const fs::path link = fs::is_symlink(status) ? fs::read_symlink(MimeApps()) : fs::path();
    EXPECT_EQ(app::RegisterFileAssociation("/opt/q/Lexora", "/opt/q/res/Lexora.png", false), -1);
    EXPECT_EQ(fs::symlink_status(MimeApps()).type(), status.type()) << "still what it was";
    if (!link.empty()) {
      EXPECT_EQ(fs::read_symlink(MimeApps()), link);
    }
    if (fs::is_regular_file(status)) {
      fs::permissions(MimeApps(), fs::perms::owner_all);
      EXPECT_EQ(ReadFile(MimeApps()), "[Default Applications]\ntext/plain=editor.desktop;\n");
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(sandbox / "config")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"mimeapps.list"}) << "no temporary file stays behind";
  }
}

// The application entry has to succeed first: if the default were set without it, the list would
// name an entry that does not exist.
TEST_F(DesktopTest, NothingElseIsWrittenWhenTheCommandCannotBe) {
  // A file where the applications folder should be makes the entry unwritable.
  WriteFile(sandbox / "data" / "applications", "blocked");
  EXPECT_EQ(app::RegisterFileAssociation("/opt/q/Lexora", "/opt/q/res/Lexora.png", false), -1);
  EXPECT_FALSE(fs::exists(MimePackage()));
  EXPECT_FALSE(fs::exists(MimeApps()));
  EXPECT_EQ(app::RegisterFileAssociation("/bad\npath", "/i.png", false), -1);
}

// Error output is merged in, so a tool's complaints show up in the compared text. The exit status
// is not returned.
std::string Output(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// What the desktop's own tools make of the entries: a valid menu entry and autostart
// entry, our entry as the default for the type, and the type for any letter case.
TEST_F(DesktopTest, DesktopToolsAcceptTheEntriesAndFindTheDefault) {
  for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/xdg-mime", "/usr/bin/update-mime-database"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  ASSERT_EQ(app::RegisterFileAssociation("/opt/q/Lexora", "lexora", false), 0);
  ASSERT_EQ(app::SetAutostart("/opt/q/Lexora", "lexora"), 0);
  // The validator prints nothing for valid entries, so a warning alone is enough to fail this.
  EXPECT_EQ(Output("desktop-file-validate " + Entry().string() + " " + Autostart().string()), "");
  const std::string entry = ReadFile(Entry());
  for (const char* line :
       {"\nName[zh_CN]=", "\nCategories=Office;Viewer;\n", "\nStartupWMClass=Lexora\n", "\nIcon=lexora\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  EXPECT_EQ(entry.find("NoDisplay"), std::string::npos);
  EXPECT_NE(ReadFile(Autostart()).find("\nComment="), std::string::npos);
  EXPECT_EQ(Output("xdg-mime query default application/x-lexora-lxb"), "lexora.desktop\n");
  // Builds the type database from the written package; the gio lookups below depend on this step.
  ASSERT_EQ(Output("update-mime-database " + (sandbox / "data" / "mime").string()), "");
  WriteFile(sandbox / "Book.LXB", "x");
  WriteFile(sandbox / "book.lxb", "x");
  // GLib reads the types from the user's MIME database by name (xdg-mime here only
  // looks at the content).
  if (!fs::exists("/usr/bin/gio")) return;
  // Both files hold just "x", so the type has to come from the name. The pattern *.lxb must match
  // Book.LXB too, as MIME globs ignore case unless marked otherwise.
  for (const char* name : {"Book.LXB", "book.lxb"}) {
    const std::string info = Output("gio info -a standard::content-type " + (sandbox / name).string());
    EXPECT_NE(info.find("standard::content-type: application/x-lexora-lxb"), std::string::npos) << name << info;
  }
}

// An installation folder with the program and its icons, as the package or a portable
// copy lays it out.
struct Installation {
  explicit Installation(const fs::path& dir) : dir(dir) {
    WriteFile(exe(), "#!/bin/sh\n");
    fs::permissions(exe(), fs::perms::owner_all);
    WriteFile(dir / "res/icons/hicolor/scalable/apps/lexora.svg", "<svg/>");
    WriteFile(dir / "res/icons/hicolor/48x48/apps/lexora.png", "png");
  }
  fs::path exe() const { return dir / "Lexora"; }
  std::string programDir() const { return dir.string() + "/"; }
  fs::path dir;
};

TEST_F(DesktopTest, PackagedInstallationIsTheMarkedFolderWithTheSystemEntry) {
  const Installation inst(sandbox / "opt");
  setenv("XDG_DATA_DIRS", ((sandbox / "usr").string() + ":" + (sandbox / "usr2").string()).c_str(), 1);
  struct Case {
    const char* name;
    std::string marker;  // empty: no marker
    bool systemEntry;
    bool packaged;
  };
  const Case cases[] = {
      {"marker and the system's entry", inst.dir.string() + "\n", true, true},
      {"the marker names the folder through a link", (sandbox / "link").string(), true, true},
      {"no marker", "", true, false},
      {"the package's entry is gone", inst.dir.string(), false, false},
      {"a copy of the packaged folder", "/opt/lexora\n", true, false},
  };
  fs::create_directory_symlink(inst.dir, sandbox / "link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(inst.dir / "packaged");
    fs::remove_all(sandbox / "usr2");
    if (!c.marker.empty()) WriteFile(inst.dir / "packaged", c.marker);
    if (c.systemEntry) WriteFile(sandbox / "usr2/applications/lexora.desktop", "[Desktop Entry]\n");
    EXPECT_EQ(app::PackageProvidesDesktopFiles(inst.programDir()), c.packaged);
  }
}

// Run from the package, the program writes no menu entry, icon or MIME type of its own
// and removes the copies it wrote before (which would shadow the package's and outlive
// it); what the user made or changed stays.
TEST_F(DesktopTest, PackagedInstallationLeavesTheEntriesToThePackage) {
  const Installation inst(sandbox / "opt");
  const Installation portable(sandbox / "portable");
  const fs::path userIcons = sandbox / "data/icons/hicolor";
  const fs::path oldHidden = sandbox / "data/applications/lexora-lxb.desktop";
  struct Case {
    const char* name;
    std::function<void()> make;  // after the program's own entry was written
    bool entryStays;
  };
  const Case cases[] = {
      {"the program's own entry", [] {}, false},
      {"edited by the user", [&] { WriteFile(Entry(), ReadFile(Entry()) + "X-Mine=true\n"); }, true},
      {"another installation's", [&] { ASSERT_EQ(app::RegisterFileAssociation(portable.exe(), "lexora", false), 0); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(inst.dir / "packaged");
    setenv("XDG_DATA_DIRS", (sandbox / "nowhere").c_str(), 1);
    // What an unpackaged run of the same folder wrote earlier.
    ASSERT_TRUE(app::InstallIcons(inst.programDir()));
    ASSERT_EQ(app::RegisterFileAssociation(inst.exe(), app::DesktopIcon(inst.programDir()), false), 0);
    WriteFile(oldHidden, "[Desktop Entry]\nType=Application\nName=Quillora\nExec=" +
                             app::DesktopExecValue(inst.exe(), "%f") + "\nNoDisplay=true\n");
    WriteFile(userIcons / "48x48/apps/lexora.png", "the user's own picture");
    c.make();
    const std::string mimeApps = ReadFile(MimeApps());

    WriteFile(inst.dir / "packaged", inst.dir.string() + "\n");
    WriteFile(sandbox / "usr/applications/lexora.desktop", "[Desktop Entry]\n");
    setenv("XDG_DATA_DIRS", (sandbox / "usr").c_str(), 1);
    EXPECT_TRUE(app::InstallIcons(inst.programDir()));
    EXPECT_EQ(app::DesktopIcon(inst.programDir()), "lexora");
    EXPECT_EQ(app::RegisterFileAssociation(inst.exe(), "lexora", false), 0);

    EXPECT_EQ(fs::exists(Entry()), c.entryStays);
    EXPECT_FALSE(fs::exists(oldHidden));
    EXPECT_FALSE(fs::exists(MimePackage()));
    EXPECT_FALSE(fs::exists(userIcons / "scalable/apps/lexora.svg"));
    EXPECT_EQ(ReadFile(userIcons / "48x48/apps/lexora.png"), "the user's own picture");
    EXPECT_EQ(ReadFile(MimeApps()), mimeApps);
    // Nothing is written back on the next start.
    EXPECT_EQ(app::RegisterFileAssociation(inst.exe(), "lexora", false), 0);
    EXPECT_EQ(fs::exists(Entry()), c.entryStays);
    EXPECT_FALSE(fs::exists(MimePackage()));
    fs::remove_all(sandbox / "data");
  }
  // The autostart entry is the user's choice; it is still written, and skipped once
  // the program is gone.
  ASSERT_EQ(app::SetAutostart(inst.exe(), "lexora"), 0);
  EXPECT_NE(ReadFile(Autostart()).find("\nTryExec=" + inst.exe().string() + "\n"), std::string::npos);
}

// Every entry written names the program in TryExec, so the desktop skips it once the
// program has been removed instead of offering a dead command; the entries stay valid
// with a path that needs quoting in Exec.
TEST_F(DesktopTest, EntriesNameTheProgramInTryExec) {
  const Installation inst(sandbox / "my apps");
  setenv("XDG_DATA_DIRS", (sandbox / "usr").c_str(), 1);
  ASSERT_EQ(app::RegisterFileAssociation(inst.exe(), "lexora", false), 0);
  ASSERT_EQ(app::SetAutostart(inst.exe(), "lexora"), 0);
  const std::string tryExec = "\nTryExec=" + inst.exe().string() + "\n";
  EXPECT_NE(ReadFile(Entry()).find(tryExec), std::string::npos);
  EXPECT_NE(ReadFile(Autostart()).find(tryExec), std::string::npos);
  if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  EXPECT_EQ(Output("desktop-file-validate '" + Entry().string() + "' '" + Autostart().string() + "'"), "");
}

TEST(Desktop, WindowTitle) { EXPECT_EQ(app::WindowTitle(), u"Quillora抢先体验版"); }

}  // namespace

// The library as its clients see it: linked by a program in its own folder, its
// exported names, the shipped files and the dump tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "lang/LangDB.h"
#include "tests/lang/LangTest.h"

using langtest::LangTest;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace fs = std::filesystem;

namespace {

// Runs a command and gives its standard output and exit status.
std::pair<std::string, int> RunCommand(const std::string& command) {
  // The status is -1 when the shell cannot be started or does not exit normally. Standard error is
  // not captured, so callers redirect it themselves where needed.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command, so the output is read to its end first; closing earlier could
  // cut the command off in the middle of writing.
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Keeps blanks and shell characters in the path from being interpreted. The path itself must not
// contain a single quote.
std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TEST_F(LangTest, LinkedProgramReadsTheLanguageBesideItsExecutable) {
  const fs::path app = sandbox / "app";
  fs::create_directories(app);
  // The library takes the folder of the running executable, so the probe is copied and run from
  // there instead of from where it was built.
  fs::copy_file(LANG_PROBE, app / "probe");
  fs::permissions(app / "probe", fs::perms::owner_all);

  WriteFile(app / "Lang" / "Lang.ini", "[system]\nlang=en\n");
  auto [out, rc] = RunCommand(Quote(app / "probe"));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "en\n" + app.string() + "\n");

  fs::remove_all(app / "Lang");
  // The program is a new process each time, so it reads the folder afresh: without Lang it reports
  // cn and creates the settings file.
  std::tie(out, rc) = RunCommand(Quote(app / "probe"));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "cn\n" + app.string() + "\n");
  EXPECT_EQ(ReadFile(app / "Lang" / "Lang.ini"), "[system]\nlang=cn\n");
}

TEST(LangLink, ExportsOnlyTheLibrarysNames) {
  // -D lists the dynamic symbols, the names a client can link to, and -C turns them back into C++
  // spelling.
  auto [out, rc] = RunCommand("nm -DC --defined-only '" LANG_LIBRARY "' 2>/dev/null");
  if (rc != 0) GTEST_SKIP() << "nm is not available";
  const char* ours[] = {"CLangDB", "CLangProRC", "CLangRCDlg", "CLangRCMenu", "CLangRCOEM", "SetItem("};
  std::set<std::string> seen;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(start, nl - start);
    start = nl + 1;
    // "<address> <type> <name>"
    const size_t sp = line.find(' ', line.find(' ') + 1);
    // sp is the second blank; everything after it is the name, which may contain blanks itself
    // once demangled.
    if (sp == std::string::npos) continue;
    std::string name = line.substr(sp + 1);
    for (const char* prefix : {"typeinfo name for ", "typeinfo for ", "vtable for "}) {
      if (name.rfind(prefix, 0) == 0) name = name.substr(std::string(prefix).size());
    }
    bool known = false;
    for (const char* o : ours) {
      // A match at the start covers the members of a class too. The bracket in SetItem( limits
      // that entry to the function itself.
      if (name.rfind(o, 0) == 0) {
        known = true;
        seen.insert(o);
      }
    }
    // Template code of the standard library used in the interface is emitted weak.
    if (!known &&
        (name.rfind("std::", 0) == 0 || name.rfind("void std::", 0) == 0 || name.rfind("__gnu_cxx", 0) == 0 ||
         name.find(" std::") != std::string::npos || name[0] == '_' || name.find("::") == std::string::npos)) {
      // The allowance ends where a template mentions the library's internals: a std::
      // instantiation over a TiXml type still fails.
      known = name.find("lang::detail") == std::string::npos && name.find("TiXml") == std::string::npos;
    }
    EXPECT_TRUE(known) << line;
  }
  // The loop alone would pass for a library that exports nothing, so each of the six names must
  // have turned up.
  EXPECT_EQ(seen.size(), std::size(ours)) << out.substr(0, 2000);
}

TEST_F(LangTest, ShippedFilesLoad) {
  fs::copy(testsupport::SourceDir() / "lang" / "dist", sandbox.path(), fs::copy_options::recursive);
  CLangDB& db = CLangDB::Instance();
  EXPECT_EQ(db.GetLangString(LANG_CURRENT), u"cn");
  CLangProRC* sidlet = db.get(u"sidlet");
  ASSERT_NE(sidlet, nullptr);
  EXPECT_EQ(sidlet->GetString(u"label/default"), u"Quillora");
  EXPECT_FALSE(sidlet->GetString(u"tip/share").empty());
  EXPECT_EQ(sidlet->GetOEM().Get(u"name"), u"Quillora");
}

TEST_F(LangTest, DumpToolPrintsSetsStringsMenusAndBranding) {
  auto [help, helpRc] = RunCommand("'" LANGDUMP "' --help");
  EXPECT_EQ(helpRc, 0);
  EXPECT_NE(help.find("--dir"), std::string::npos);
  EXPECT_EQ(RunCommand("'" LANGDUMP "' --bogus 2>/dev/null").second, 2);

  Ini("cn");
  Common(
      langtest::Skin("<app><commandid><IDM_OPEN>32771</IDM_OPEN></commandid>"
                     "<system><oem><name text=\"品牌\"/></oem></system>"
                     "<string><msg><ok text=\"OK\"/></msg></string>"
                     "<dialog><dlg text=\"Cap\"><ok text=\"好\" rect=\"0,0,20,0\"/></dlg></dialog>"
                     "<menu><main><item id=\"IDM_OPEN\" text=\"Open\" shortcut=\"Ctrl+O\"/><separator/>"
                     "<popmenu text=\"More\"><item id=\"IDM_OPEN\" text=\"Again\"/></popmenu></main></menu></app>"
                     "<other><string><x text=\"y\"/></string></other>"));
  LangFile("en", langtest::Skin("<app><string><lang text=\"english\"/></string></app>"));
  auto [out, rc] = RunCommand("'" LANGDUMP "' --dir " + Quote(sandbox.path()) + " app");
  ASSERT_EQ(rc, 0) << out;
  // Command names are printed as their numbers, a tab as the two characters \t, and submenu
  // entries two blanks deeper. The logo is set by no file here: it is the built-in default.
  for (const char* expected :
       {"set app\n", "  oem name = 品牌\n", "  oem logo = logo.bmp\n", "  command IDM_OPEN = 32771\n",
        "  string msg/ok = OK\n", "  dialog dlg \"Cap\"\n", "    control ok: rect=0,0,20,0 text=好\n", "  menu main\n",
        "    32771 Open\\tCtrl+O\n", "    ---\n", "    > More\n", "      32771 Again\n"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  EXPECT_EQ(out.find("set other"), std::string::npos);

  // --lang wins over the cn of the settings file.
  std::tie(out, rc) = RunCommand("'" LANGDUMP "' --dir " + Quote(sandbox.path()) + " --lang en app");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("  string lang = english\n"), std::string::npos) << out;
  // An unknown set exits with 1, a wrong option or language with 2.
  EXPECT_EQ(RunCommand("'" LANGDUMP "' --dir " + Quote(sandbox.path()) + " missing-set 2>/dev/null").second, 1);
  EXPECT_EQ(RunCommand("'" LANGDUMP "' --dir " + Quote(sandbox.path()) + " --lang zz 2>/dev/null").second, 2);
}

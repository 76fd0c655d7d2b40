// The program's side of the IM companion: client codes, the share text, the binding
// of Sidlet.so with missing library or functions, finding and bringing forward the
// IM client, and the main movie's paste.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "bridge/Bridge.h"
#include "imbinding/CompanionBinding.h"
#include "imbinding/ImClients.h"
#include "library/LibraryDb.h"
#include "support/Library.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace imbinding;

std::string Calls(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return "<not loaded>";
  auto calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakeSidletCalls"));
  std::string text = calls ? calls() : "<no log>";
  dlclose(handle);
  return text;
}

struct FakeWindows final : platform::DesktopWindows {
  std::vector<platform::TopLevelWindow> windows;
  std::vector<std::uint64_t> activated;
  std::vector<platform::TopLevelWindow> TopLevels() override { return windows; }
  std::vector<std::string> DescendantClasses(std::uint64_t, int) override { return {}; }
  void Activate(std::uint64_t id) override { activated.push_back(id); }
};

TEST(ImClients, CodesOfTypes) {
  const std::pair<const char*, int> cases[] = {{"QQ", kImQq},   {"qq", kImQq},       {"qQ", kImQq},
                                               {"msn", kImMsn}, {"Skype", kImSkype}, {"YAHOO", kImYahoo},
                                               {"ICQ", kImIcq}, {"GTALK", kImGtalk}, {"gtalk", kImGtalk},
                                               {"", -1},        {"qq ", -1},         {"aim", -1}};
  for (auto [type, code] : cases) EXPECT_EQ(ImClientCode(type), code) << type;
}

TEST(ImClients, ShareText) {
  using bridge::U16;
  EXPECT_EQ(BuildShareText("T", "/data/books/", 123, "http://store/a/index.do", "7"),
            U16("<T><file:///data/books/123/cover.jpg><http://store/a/detail.do?id=123&borrowid=7>"));
  // Titles keep quotes, '&', Chinese and characters outside the BMP; brackets become
  // full-width so the group stays whole; the path and borrow id are encoded.
  EXPECT_EQ(BuildShareText("\"春江\"&𝄞<b>", "/my books#1", 5, "http://s/index.do", "a&b=c"),
            U16("<\"春江\"&𝄞＜b＞><file:///my%20books%231/5/cover.jpg><http://s/detail.do?id=5&borrowid=a%26b%3dc>"));
  EXPECT_FALSE(BuildShareText("T", "/b/", 1, "index.do", "7"));
}

class ImClientsTest : public testsupport::SandboxTest {
 protected:
  // A process of the fake /proc tree running `exe`.
  void Process(int pid, const std::string& exe) {
    fs::path dir = sandbox / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    fs::create_symlink(exe, dir / "exe");
  }
  fs::path Program(const std::string& folder, const std::string& name) {
    fs::create_directories(sandbox / folder);
    fs::path p = sandbox / folder / name;
    testsupport::WriteFile(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  ImClients Clients() {
    ImSystem s;
    s.windows = &windows;
    s.procRoot = (sandbox / "proc").string();
    s.searchPath = "relative:" + (sandbox / "bin").string();
    s.programs = overrides;
    s.start = [this](const std::string& p) {
      started.push_back(p);
      return 0;
    };
    fs::create_directories(sandbox / "proc");
    return ImClients(s);
  }
  FakeWindows windows;
  std::map<int, std::string> overrides;
  std::vector<std::string> started;
};

TEST_F(ImClientsTest, RunningClientIsBroughtForward) {
  fs::path qq = Program("bin", "qq");
  Process(400, qq.string());
  Process(401, "/usr/bin/bash");
  windows.windows = {
      {1, "qq", "", 401, true, false}, {2, "Other", "", 400, true, false}, {3, "QQ", "", 400, true, true}};
  ImClients c = Clients();
  EXPECT_EQ(c.FindImProgram(kImQq), qq.string());
  EXPECT_TRUE(c.IsProcessRunning("QQ"));
  EXPECT_FALSE(c.IsProcessRunning("skypeforlinux"));
  EXPECT_EQ(c.ActivateImClient(kImQq), 0);
  EXPECT_EQ(windows.activated, std::vector<std::uint64_t>{3});
  EXPECT_TRUE(started.empty());
}

TEST_F(ImClientsTest, ClientThatDoesNotRunIsStarted) {
  overrides[kImQq] = "/x/QQ/qq";
  overrides[kImGtalk] = "/x/gtalk";
  overrides[kImIcq] = "/x/icq";
  ImClients c = Clients();
  c.ActivateImClient(kImQq);
  EXPECT_EQ(started, std::vector<std::string>{"/x/QQ/qq"});
  // No program is known for these; an unknown type activates nothing either.
  for (int code : {kImGtalk, kImIcq, -1, kImYahoo}) c.ActivateImClient(code);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(windows.activated.empty());
}

TEST_F(ImClientsTest, SkypeWindowNeedsItsTitle) {
  Program("bin", "skypeforlinux");
  windows.windows = {{5, "Skype", "skype", 0, true, false}, {6, "skype", "Skype - Chats", 0, true, false}};
  EXPECT_EQ(Clients().FindImWindow(kImSkype)->id, 6u);
  EXPECT_FALSE(Clients().FindImWindow(kImMsn));
}

const std::string kFake = FAKE_SIDLET;
const std::string kFakePartial = FAKE_SIDLET_PARTIAL;

TEST(CompanionBinding, MissingLibraryOrFunctionsAreSkipped) {
  testsupport::TempDir dir;
  CompanionBinding none;
  EXPECT_FALSE(none.LoadCompanion(dir.str() + "/"));
  EXPECT_EQ(none.CreateSidlet(), 0);
  EXPECT_EQ(none.AddRes(u"<T><c><l>", 0), 0);
  EXPECT_EQ(none.UnHook(), 0);
  EXPECT_EQ(none.CloseSidlet(), 0);

  fs::copy_file(kFakePartial, dir / "Sidlet.so");
  std::string lib = (dir / "Sidlet.so").string();
  CompanionBinding partial;
  ASSERT_TRUE(partial.LoadCompanion(dir.str() + "/"));
  EXPECT_EQ(partial.CreateSidlet(), 77);
  EXPECT_EQ(partial.AddRes(u"<春><c><l>", 0), 1);
  EXPECT_EQ(partial.UnHook(), 0);
  EXPECT_EQ(partial.CloseSidlet(), 0);
  EXPECT_EQ(partial.CreateSidlet(), 0);  // after CloseSidlet the pair is gone
  EXPECT_EQ(Calls(lib), "CreateSidlet;AddRes(<春><c><l>,0);");
}

class PasteTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    dbFile = testsupport::MakeLibraryFile((sandbox / "Lexora.db").string());
    testsupport::RawDb raw(dbFile);
    raw.Exec("insert into book (id, path, name, resid) values (1, 'books/123/123.lxb', 'T', 123)");
    ASSERT_EQ(library.Open(dbFile), 0);
    settings.bookpath = "/data/books/";
    urls.weblib = u"http://store/a/index.do";
    services.library = &library;
    services.settings = &settings;
    services.urls = &urls;
    services.programDir = sandbox.str() + "/";
    fs::create_directories(sandbox / "proc");
    Program = sandbox / "qq";
    testsupport::WriteFile(Program, "");
    fs::permissions(Program, fs::perms::owner_all);
    fs::create_directories(sandbox / "proc" / "9");
    fs::create_symlink(Program, sandbox / "proc" / "9" / "exe");
    windows.windows = {{42, "QQ", "", 9, true, false}};
  }
  ImCompanion Companion() {
    ImSystem s;
    s.windows = &windows;
    s.procRoot = (sandbox / "proc").string();
    s.programs[kImQq] = Program.string();
    s.start = [this](const std::string& p) {
      started.push_back(p);
      return 0;
    };
    return ImCompanion(services, ImClients(s));
  }
  static bridge::ArgumentDocument Doc(const std::string& text) { return *bridge::ParseArgumentDocument(text); }

  std::string dbFile;
  library::LibraryDb library;
  app::Settings settings;
  app::ServerUrls urls;
  app::AppServices services;
  fs::path Program;
  FakeWindows windows;
  std::vector<std::string> started;
};

TEST_F(PasteTest, PasteHandsTheBookOverAndActivatesTheClient) {
  fs::copy_file(kFake, sandbox / "Sidlet.so");
  ImCompanion c = Companion();
  // No display here either: the library is asked all the same and decides itself, so
  // the stop's UnHook and CloseSidlet always follow a CreateSidlet.
  c.Start();
  EXPECT_EQ(c.Paste(Doc("<pxp><cmd type=\"Qq\" title=\"春江 花月夜\" id=\"1\" borrowid=\"7 8\"/></pxp>")), 0);
  EXPECT_EQ(Calls((sandbox / "Sidlet.so").string()),
            "CreateSidlet;"
            "AddRes(<春江><file:///data/books/123/cover.jpg><http://store/a/detail.do?id=123&borrowid=7>,0);");
  EXPECT_EQ(windows.activated, std::vector<std::uint64_t>{42});
  // GTALK: the text goes to the companion, nothing is activated.
  EXPECT_EQ(c.Paste(Doc("<pxp><cmd type=\"GTALK\" title=\"T\" id=\"1\" borrowid=\"\"/></pxp>")), 0);
  EXPECT_EQ(windows.activated.size(), 1u);
  c.Stop();
  EXPECT_NE(Calls((sandbox / "Sidlet.so").string()).find("AddRes(<T>"), std::string::npos);
  EXPECT_TRUE(Calls((sandbox / "Sidlet.so").string()).ends_with("UnHook;CloseSidlet;"));
}

TEST_F(PasteTest, WithoutTheLibraryPasteStillActivates) {
  ImCompanion c = Companion();
  c.Start();
  EXPECT_EQ(c.Paste(Doc("<pxp><cmd type=\"QQ\" title=\"T\" id=\"1\" borrowid=\"7\"/></pxp>")), 0);
  EXPECT_EQ(windows.activated, std::vector<std::uint64_t>{42});
  // Missing cmd, a home page without '/': nothing.
  urls.weblib = u"http://store/a/index.do";
  EXPECT_EQ(c.Paste(Doc("<pxp/>")), -1);
  urls.weblib = u"nohomepage";
  EXPECT_EQ(c.Paste(Doc("<pxp><cmd type=\"QQ\" id=\"1\"/></pxp>")), -1);
  EXPECT_EQ(windows.activated.size(), 1u);
  c.Stop();
}

// A book the library does not hold (an unknown id, none at all) goes over with
// resource id 0, and the IM client still comes forward.
TEST_F(PasteTest, BookOutsideTheLibraryGoesOverWithResourceIdZero) {
  fs::copy_file(kFake, sandbox / "Sidlet.so");
  ImCompanion c = Companion();
  c.Start();
  EXPECT_EQ(c.Paste(Doc("<pxp><cmd type=\"QQ\" title=\"T\" id=\"99\" borrowid=\"7\"/></pxp>")), 0);
  EXPECT_EQ(c.Paste(Doc("<pxp><cmd type=\"QQ\" title=\"U\"/></pxp>")), 0);
  EXPECT_EQ(Calls((sandbox / "Sidlet.so").string()),
            "CreateSidlet;"
            "AddRes(<T><file:///data/books/0/cover.jpg><http://store/a/detail.do?id=0&borrowid=7>,0);"
            "AddRes(<U><file:///data/books/0/cover.jpg><http://store/a/detail.do?id=0&borrowid=>,0);");
  EXPECT_EQ(windows.activated, (std::vector<std::uint64_t>{42, 42}));
  c.Stop();
}

}  // namespace

// Start-up, the settings request, the hand-over to a running instance and bad input,
// all through the automation channel of a copy of the installation.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Automation.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

// Besides being tested itself, this request serves as a barrier: once its InitResult reply is
// back, the requests written before it have been dealt with.
const std::string kGetIniData = R"(<invoke name="getIniData" returntype="xml"><arguments></arguments></invoke>)";

// Gives the section headers in file order, brackets included, so comparing the result with a list
// checks their order as well as their presence. A header counts only when '[' is the very first
// character of its line. A file that cannot be opened gives an empty list, so it shows up as a
// failed comparison in the caller.
std::vector<std::string> Sections(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '[') out.push_back(line);
  return out;
}

TEST(Startup, AnswersGetIniDataAndWritesSortedSettingsAtExit) {
  DistCopy dist;
  Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  app.WriteLine(automation::FlashCallText(kGetIniData));
  auto call = app.WaitFor([](const std::string& l) { return automation::IsCall(l, "InitResult"); });
  ASSERT_TRUE(call);
  // The settings travel as XML escaped inside the call's own XML, hence &quot; where a quote is
  // meant. dist.dir() already ends with a slash, so "books/" is appended directly, and the
  // expected savePath proves that the default follows the folder of this copy.
  EXPECT_NE(call->find("savePath=&quot;" + dist.dir() + "books/&quot;"), std::string::npos) << *call;
  EXPECT_NE(call->find("updatetype=&quot;1&quot;"), std::string::npos) << *call;
  EXPECT_NE(call->find("menu=&quot;书库首页&quot;"), std::string::npos) << *call;

  // End of input is what ends a headless run. The settings file is written at exit and the exit
  // event is the last line, so both can be checked only after Wait has returned.
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_EQ(app.Lines().back(), R"({"ev":"exit","code":0})");
  EXPECT_EQ(Sections(dist.dir() + "conf/main.cfg"),
            (std::vector<std::string>{"[download]", "[main]", "[safe]", "[state]", "[submit]", "[ui]", "[update]"}));
}

TEST(Startup, SecondInstanceHandsItsBookToTheFirst) {
  DistCopy dist;
  Child first(dist.exe(), {"--headless"}, dist.env());
  // The first instance must be ready before the second starts; otherwise it would be open which of
  // the two becomes the running one.
  ASSERT_TRUE(first.WaitForText(R"({"ev":"ready"})"));

  Child second(dist.exe(), {"--headless", "/some/book.lxb"}, dist.env());
  second.CloseInput();

  // A wait looks only at output that no earlier wait has passed, so these two in a row also
  // require the tag 1 message to come before the tag 4 message with the path.
  auto show = first.WaitForText(R"("ev":"copydata","tag":1)");
  ASSERT_TRUE(show);
  auto open = first.WaitForText(R"("ev":"copydata","tag":4)");
  ASSERT_TRUE(open);
  EXPECT_NE(open->find(R"("data":"/some/book.lxb")"), std::string::npos) << *open;
  // There is no such book: the first instance says so.
  auto box = first.WaitForText(R"("ev":"dialog","kind":"message")");
  ASSERT_TRUE(box);
  EXPECT_NE(box->find("LXB文件数据不合法，请重试 : -1"), std::string::npos) << *box;
  first.WriteLine(R"({"cmd":"answer","value":true})");
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 0);
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
}

// A hand-over is answered as soon as it arrives: a book the first instance cannot read
// keeps its error box open while the second instance has already left, and a further
// hand-over gets through meanwhile (the box is never answered until both are in).
TEST(Startup, HandOverIsAnsweredBeforeTheBookOpens) {
  DistCopy dist;
  const std::string broken = dist.dir() + "broken.lxb";
  const std::string again = dist.dir() + "again.lxb";
  // Two kinds of unreadable content: one lacks the LXB signature, the other has it with junk
  // behind it. The different file names let the waits below tell the two hand-overs apart.
  testsupport::WriteFile(broken, "not a book at all");
  testsupport::WriteFile(again, "LXB but not really");
  Child first(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(first.WaitForText(R"({"ev":"ready"})"));

  Child second(dist.exe(), {"--headless", broken}, dist.env());
  second.CloseInput();
  // The closing quote belongs to the searched text, so the whole path must match and not just its
  // beginning. The path is pasted in unescaped, which holds as long as it has no character that
  // JSON would escape.
  ASSERT_TRUE(first.WaitForText(R"("ev":"copydata","tag":4,"data":")" + broken + "\""));
  ASSERT_TRUE(first.WaitForText(R"("ev":"dialog","kind":"message")"));
  // No answer has been written to the first instance yet, so this exit shows that the second does
  // not depend on the error box being closed.
  EXPECT_EQ(second.Wait(), 0);

  Child third(dist.exe(), {"--headless", again}, dist.env());
  third.CloseInput();
  EXPECT_TRUE(first.WaitForText(R"("ev":"copydata","tag":4,"data":")" + again + "\""))
      << "the first box still waits, and the next hand-over must not wait for it";
  EXPECT_TRUE(first.WaitForText(R"("ev":"dialog","kind":"message")"));
  EXPECT_EQ(third.Wait(), 0);

  // Two boxes are open by now, one for each broken book, so two answers are needed before the
  // input is closed.
  first.WriteLine(R"({"cmd":"answer","value":true})");
  first.WriteLine(R"({"cmd":"answer","value":true})");
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
}

// A book named relative to the folder the program is started from opens from that
// folder, in a first instance and when handed over to a running one.
TEST(Startup, RelativeBookPathIsTakenFromTheStartingFolder) {
  DistCopy dist;
  const std::string folder = dist.dir() + "books/90001";
  const std::string book = folder + "/90001.lxb";
  // The shell goes to the book's folder and then becomes the program.
  auto fromFolder = [&](const std::string& name) {
    // With sh -c, the arguments after the script become $0, $1 and $2: here the folder, the
    // program and the book name. Passing them this way instead of pasting them into the script
    // keeps paths with spaces whole. exec replaces the shell, so the Child watches and waits for
    // the program itself.
    return std::vector<std::string>{"-c", "cd \"$0\" && exec \"$1\" --headless \"$2\"", folder, dist.exe(), name};
  };
  const std::string handedOver = R"("ev":"copydata","tag":4,"data":")" + book + "\"";

  // Start-up opens the book before it reports ready.
  auto seenOrComes = [](Child& child, const std::string& part) {
    // The wait for the ready event has already passed the lines before it, and WaitForText would
    // not find them again. Lines() still holds them, so it is searched first, and only then is new
    // output awaited.
    for (const auto& l : child.Lines())
      if (l.find(part) != std::string::npos) return true;
    return child.WaitForText(part).has_value();
  };

  Child first("/bin/sh", fromFolder("90001.lxb"), dist.env());
  ASSERT_TRUE(first.WaitForText(R"({"ev":"ready"})"));
  // A first instance reports its own command-line book with the same tag 4 message as a
  // handed-over one, so one pattern serves both cases.
  EXPECT_TRUE(seenOrComes(first, handedOver)) << "the book to open is " << book;
  ASSERT_TRUE(seenOrComes(first, R"("window":"reader","op":"show")"));

  Child second("/bin/sh", fromFolder("./90001.lxb"), dist.env());
  second.CloseInput();
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 0);
  auto open = first.WaitForText(R"("ev":"copydata","tag":4)");
  ASSERT_TRUE(open);
  // The folder is put in front of the name without tidying the result: "./90001.lxb" arrives as
  // the folder followed by "/./90001.lxb". Normalizing the path in the program would make this
  // expectation fail.
  EXPECT_NE(open->find(R"("data":")" + folder + "/./90001.lxb\""), std::string::npos) << *open;
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
}

// scripts/run without a display: standard output carries the automation channel only;
// the build's report and one line about the channel go to standard error.
TEST(Startup, RunScriptKeepsStandardOutputForTheChannel) {
  namespace fs = std::filesystem;
  DistCopy dist;
  testsupport::TempDir tree;
  // The scratch tree has the real run script, a build script that only echoes one line, and
  // build/dist linked to the copied installation. The script thus runs to the end without building
  // anything.
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "build");
  fs::copy_file(testsupport::SourceDir() / "scripts/run", tree / "scripts/run");
  testsupport::WriteFile(tree / "scripts/build", "echo '[1/1] Linking CXX executable bin/Lexora'\n");
  fs::create_directory_symlink(dist.dir(), tree / "build/dist");
  auto env = dist.env();
  // Both variables are blanked so that the script finds no display even when the tests are run
  // from a desktop session.
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  // $0 is the scratch tree. Standard error goes to a file of its own, so that the two streams can
  // be checked apart from each other after the exit.
  Child run("/bin/sh", {"-c", "exec bash \"$0/scripts/run\" 2>\"$0/stderr.txt\"", tree.str()}, env);
  ASSERT_TRUE(run.WaitForText(R"({"ev":"ready"})"));
  run.CloseInput();
  EXPECT_EQ(run.Wait(), 0);
  // rfind with position 0 can match only at the start of the line, so this is a prefix test: each
  // line of standard output has to be an event.
  for (const auto& line : run.Lines()) EXPECT_EQ(line.rfind("{\"ev\":", 0), 0u) << "not the channel: " << line;
  const std::string err = testsupport::ReadFile(tree / "stderr.txt");
  EXPECT_NE(err.find("[1/1] Linking CXX executable bin/Lexora\n"), std::string::npos) << err;
  std::vector<std::string> notes;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.find("headless") != std::string::npos) notes.push_back(line);
  // Exactly one line may mention headless. The check is an ASSERT because notes[0] is read right
  // after it.
  ASSERT_EQ(notes.size(), 1u) << err;
  for (const char* part : {"automation channel on standard input and output", "end of input quits"})
    EXPECT_NE(notes[0].find(part), std::string::npos) << notes[0];
}

// restoreWindow with nothing maximized leaves the window where and as large as it is.
TEST(Startup, RestoreBeforeAnyMaximizeKeepsTheWindow) {
  DistCopy dist;
  Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  // Start-up may place the window itself, so only the lines after this count are searched for a
  // move.
  const size_t before = app.Lines().size();
  app.WriteLine(automation::FlashCall("restoreWindow"));
  app.WriteLine(automation::FlashCallText(kGetIniData));  // answered after the restore
  ASSERT_TRUE(app.WaitFor([](const std::string& l) { return automation::IsCall(l, "InitResult"); }));
  for (size_t i = before; i < app.Lines().size(); ++i)
    EXPECT_EQ(app.Lines()[i].find(R"("window":"main","op":"move")"), std::string::npos) << app.Lines()[i];
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
}

TEST(Startup, BadRequestsAreIgnored) {
  DistCopy dist;
  Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  // 1 << 20 gives an argument of 1,048,576 characters in an otherwise well-formed request, so here
  // the size is what is tested.
  const std::string huge =
      "<invoke name=\"toBook\"><arguments><string>" + std::string(1 << 20, 'x') + "</string></arguments></invoke>";
  // The list goes from no XML at all, through element and command names that are unknown or in the
  // wrong letter case, to commands with missing or unexpected arguments and a request cut off in
  // the middle of an attribute.
  const std::vector<std::string> requests = {
      "",
      "not xml at all",
      "<Invoke name=\"getIniData\"/>",
      "<other name=\"getIniData\"/>",
      "<invoke name=\"noSuchCommand\" returntype=\"xml\"><arguments></arguments></invoke>",
      "<invoke name=\"MAXWINDOW\" returntype=\"xml\"><arguments></arguments></invoke>",
      "<invoke name=\"generalSet\" returntype=\"xml\"><arguments></arguments></invoke>",
      "<invoke name=\"uiSet\" returntype=\"xml\"><arguments><string>&lt;nopxp/&gt;</string></arguments></invoke>",
      "<invoke name=\"getIniData",
      huge,
  };
  for (const auto& r : requests) app.WriteLine(automation::FlashCallText(r));
  // Invalid UTF-8 cannot travel in JSON text; a lone surrogate is the closest a movie
  // can send, and it must not disturb the request either.
  app.WriteLine(R"({"cmd":"flashcall","window":"main","request":"<invoke name=\"x\ud800\"/>"})");
  // Here the channel line itself is malformed, not just the request inside it. The reader has to
  // drop the line and go on to the next one.
  app.WriteLine("this is not json");
  app.WriteLine(automation::FlashCallText(kGetIniData));
  // Waits for a call of whatever name. Waiting for InitResult alone would skip over an answer
  // given to one of the bad requests, and the test would miss it.
  auto call = app.WaitFor([](const std::string& l) { return l.find(R"("ev":"call")") != std::string::npos; });
  ASSERT_TRUE(call);
  EXPECT_TRUE(automation::IsCall(*call, "InitResult")) << "the first answer must be the settings: " << *call;
  // Moves reported before the ready event belong to start-up and are allowed. The flag turns true
  // at that event and stays so, and from there on a move counts as a failure.
  bool ready = false;
  for (const auto& line : app.Lines()) {
    ready = ready || line == R"({"ev":"ready"})";
    if (ready) {
      EXPECT_EQ(line.find(R"("op":"move")"), std::string::npos) << "MAXWINDOW must not move: " << line;
    }
  }
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
}

// One broken header discards the whole file, not only its own section. The reply has colorid 0
// instead of 7, and even maxcondown = 2 from the well-formed [download] section is gone from the
// file after the exit.
TEST(Startup, HeaderWithoutBracketKeepsTheDefaults) {
  DistCopy dist;
  testsupport::WriteFile(dist.dir() + "conf/main.cfg", "[download]\nmaxcondown = 2\n[ui\ncolorid = 7\n");
  Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  app.WriteLine(automation::FlashCallText(kGetIniData));
  auto call = app.WaitFor([](const std::string& l) { return automation::IsCall(l, "InitResult"); });
  ASSERT_TRUE(call);
  EXPECT_NE(call->find("colorid=&quot;0&quot;"), std::string::npos) << *call;
  app.CloseInput();
  EXPECT_EQ(app.Wait(), 0);
  // Read only after the program has ended, because the file is rewritten at exit; before that it
  // would still hold the text from above.
  EXPECT_EQ(testsupport::ReadFile(dist.dir() + "conf/main.cfg").find("maxcondown = 2"), std::string::npos);
}

// One way to damage an installation. breakIt gets the folder with its trailing slash and runs
// before the program starts; messages holds the expected dialog texts in the order they must
// appear.
struct BrokenInstallation {
  const char* name;
  std::function<void(const std::string& dir)> breakIt;
  std::vector<std::string> messages;
};

TEST(Startup, BrokenInstallationShowsItsMessagesAndFails) {
  const std::vector<BrokenInstallation> cases = {
      {"server.cfg without the login key",
       [](const std::string& dir) {
         std::ifstream in(dir + "conf/server.cfg");
         std::string kept;
         // Drops the lines that start with "login" and keeps the others in order, so the file
         // stays readable and lacks only that key.
         for (std::string line; std::getline(in, line);)
           if (line.rfind("login", 0) != 0) kept += line + "\n";
         testsupport::WriteFile(dir + "conf/server.cfg", kept);
       },
       {"加载server.cfg文件失败,请重新安装"}},
      {"server.cfg missing",
       [](const std::string& dir) { std::filesystem::remove(dir + "conf/server.cfg"); },
       {"加载server.cfg文件失败,请重新安装"}},
      {"main.resc unreadable",
       [](const std::string& dir) {
         // A folder in its place cannot be read, also for root.
         std::filesystem::remove(dir + "conf/main.resc");
         // The file has to be removed first, since create_directory does not replace an existing
         // file.
         std::filesystem::create_directory(dir + "conf/main.resc");
       },
       {"读取main.resc失败!", "加载本地资源文件失败,请重新安装"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the damage done by one does not reach the next.
    DistCopy dist;
    c.breakIt(dist.dir());
    Child app(dist.exe(), {"--headless"}, dist.env());
    // Each box is answered before the next is awaited. The main.resc case needs two rounds: first
    // the failed read, then the failed start that follows from it.
    for (const auto& message : c.messages) {
      auto dialog = app.WaitForText(R"("ev":"dialog")");
      ASSERT_TRUE(dialog);
      EXPECT_NE(dialog->find(message), std::string::npos) << *dialog;
      app.WriteLine(R"({"cmd":"answer","value":true})");
    }
    app.CloseInput();
    auto code = app.Wait();
    // Wait gives an optional, so it must be seen to hold a code before it is dereferenced below.
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    for (const auto& line : app.Lines()) EXPECT_EQ(line.find(R"("ev":"ready")"), std::string::npos);
  }
}

// A runtime folder that cannot hold the instance socket (here: its name is too long
// for one) ends the start with a message naming the folder, never silently.
TEST(Startup, UnusableRuntimeFolderIsReported) {
  DistCopy dist;
  // A Unix socket path on Linux has room for 108 bytes. The 120 characters of this name alone
  // exceed that, however short the sandbox path is, while the name still fits the usual limit of
  // 255 for one folder name.
  std::string folder = dist.dir() + std::string(120, 'r');
  std::filesystem::create_directory(folder);
  // Owner-only access is what a runtime folder is expected to have, so the length of the name
  // remains the only thing wrong with it.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  auto env = dist.env();
  env["XDG_RUNTIME_DIR"] = folder;
  Child app(dist.exe(), {"--headless"}, env);
  auto dialog = app.WaitForText(R"("ev":"dialog")");
  ASSERT_TRUE(dialog);
  EXPECT_NE(dialog->find("无法建立单实例锁"), std::string::npos) << *dialog;
  EXPECT_NE(dialog->find(folder), std::string::npos) << *dialog;
  app.WriteLine(R"({"cmd":"answer","value":true})");
  app.CloseInput();
  auto code = app.Wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  for (const auto& line : app.Lines()) EXPECT_EQ(line.find(R"("ev":"ready")"), std::string::npos);
}

}  // namespace

namespace {

TEST(Startup, TerminationSignalShutsDownInOrder) {
  DistCopy dist;
  Child app(dist.exe(), {"--headless"}, dist.env());
  ASSERT_TRUE(app.WaitForText(R"({"ev":"ready"})"));
  // The input is left open, so the exit can come only from the signal. Code 0 and the exit event
  // show that the program handled SIGTERM and went through its normal shutdown instead of being
  // killed by it.
  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_EQ(app.Lines().back(), R"({"ev":"exit","code":0})");
  EXPECT_TRUE(std::filesystem::exists(dist.dir() + "conf/main.cfg")) << "the settings are written at exit";
}

}  // namespace

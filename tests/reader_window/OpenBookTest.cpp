// Opening books: the kinds by extension and version, toRead's rules, and document
// books handed to the document reader plug-in (the test plug-ins of plugin/).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/Messages.h"
#include "bookfile/BookFile.h"
#include "reader_window/ReaderFixture.h"

namespace readertest {
namespace {

// The cases drive main->opener() with files in the program directory and check what it leaves
// behind: the returned code, main->opening, main->currentBookPath, the windows and the message
// boxes among the backend's events. For document books a test plug-in is first copied into place
// as lexora.so, and what it was handed is then read back from the loaded module. currentBookPath
// carries over between openings: while it still holds a path, opening that path again only shows
// the reader, so cases that reopen a file clear it first.
class OpenBookTest : public ReaderTest {
 protected:
  // The directory is joined to the file name without a separator, so it must end in one. Call this
  // before the opening that is meant to load the module.
  void UsePlugin(const char* dir) {
    std::filesystem::copy_file(std::string(dir) + "lexora.so", programDir + "lexora.so",
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The arguments of the test plug-in's last call.
  std::string LastPluginCall() {
    // RTLD_NOLOAD yields a handle only if the opener already has the module loaded, so asking
    // can't load the plug-in by itself and hide a failed load.
    void* handle = dlopen((programDir + "lexora.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return "(not loaded)";
    auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle, "lexora_test_last_call"));
    // Copied into a string before dlclose, because the returned pointer belongs to the module.
    std::string out = fn ? fn() : "(no function)";
    dlclose(handle);
    return out;
  }
  // The count covers the events since the last ClearEvents, so a case that expects exactly one box
  // clears them first.
  std::vector<std::string> Boxes() { return EventsWith("\"kind\":\"message\""); }
};

TEST_F(OpenBookTest, KindsByExtensionAndTheirEnd) {
  std::string paged = WriteBook("a.LXB", lxb::BuildPagedBook(BookSpec(2, 2)));
  struct Case {
    std::string path;
    bool reader;
  };
  // Only the first path exists on disk. The others are turned away without an error code or a
  // reader, including "x.lxb.", where nothing follows the last dot.
  for (const auto& [path, reader] : {Case{paged, true}, Case{programDir + "notes.txt", false},
                                     Case{programDir + "noextension", false}, Case{programDir + "x.lxb.", false}}) {
    SCOPED_TRACE(path);
    main->currentBookPath.clear();
    // Drops the reader left by the previous case, which would otherwise satisfy or spoil the
    // Reader() check below.
    main->opener().Shutdown();
    EXPECT_EQ(main->opener().OpenBook("0", path), 0);
    EXPECT_EQ(main->opener().Reader() != nullptr, reader);
    EXPECT_EQ(main->opening, reader) << "only a paged book keeps the opening going";
    if (!reader) {
      EXPECT_TRUE(main->currentBookPath.empty());
    }
    // The paged book is still opening when OpenBook returns, so its loading has to end before the
    // next round shuts the opener down. For the other kinds the flag is already false.
    WaitFor([&] { return !main->opening; });
  }
}

TEST_F(OpenBookTest, ToReadRules) {
  std::string paged = WriteBook("b.lxb", lxb::BuildPagedBook(BookSpec(2, 2)));
  std::uint32_t id = Register(paged, "书", "人", 5);
  auto doc = [](const std::string& text) { return *bridge::ParseArgumentDocument(text); };
  EXPECT_EQ(main->opener().ToRead(doc("<pxp id=\"" + std::to_string(id) + "\"/>")), 0);
  EXPECT_EQ(main->opener().Reader(), nullptr) << "no path: nothing";
  // Set by hand to act as an opening in progress: toRead then refuses with -2 and creates no
  // reader. It must be reset before the next call, which expects 0.
  main->opening = true;
  EXPECT_EQ(main->opener().ToRead(doc("<pxp id=\"1\" path=\"" + paged + "\"/>")), -2);
  EXPECT_EQ(main->opener().Reader(), nullptr);
  main->opening = false;

  EXPECT_EQ(main->opener().ToRead(doc("<pxp id=\" \t\" path=\"" + paged + "\"/>")), 0);
  EXPECT_EQ(main->opener().Reader(), nullptr) << "an id of blanks is no id";

  // The id is read as a token: what follows a blank is not part of it.
  backend.FindWindow("main")->RaiseFlashCall(
      Request("TOREAD", "<pxp id=\" " + std::to_string(id) + " 7\" path=\"" + paged + "\"/>"));
  ASSERT_NE(main->opener().Reader(), nullptr);
  EXPECT_EQ(main->opener().Reader()->bookId(), std::to_string(id));
  ASSERT_TRUE(WaitFor([&] { return !main->opener().Reader()->loading(); }));
  // A NULL reading time reads as empty text, so "never recorded" and "blanked" compare alike.
  auto readTime = [&] { return Sql("select ifnull(readtime, '') from book where id = " + std::to_string(id)); };
  EXPECT_FALSE(readTime().empty()) << "the reading time is recorded";
  // Blanked so that a second write by the reopening below would show.
  testsupport::RawDb(programDir + "Lexora.db").Exec("update book set readtime = '';");

  auto* reader = backend.FindWindow("reader");
  reader->Minimize();
  main->opener().OpenBook(std::to_string(id), paged);  // the same path again
  // The same window pointer shows that the reader was kept, not closed and created again.
  EXPECT_EQ(backend.FindWindow("reader"), reader) << "not reloaded";
  EXPECT_FALSE(reader->IsMinimized()) << "brought back";
  EXPECT_TRUE(readTime().empty()) << "the reading time is not touched again";
  reader->Minimize();
  backend.FindWindow("main")->RaiseFlashCall(Request("toReader"));
  EXPECT_FALSE(reader->IsMinimized());
}

TEST_F(OpenBookTest, PdfGoesToThePluginWhichStoresThePageCount) {
  UsePlugin(READER_TEST_PLUGIN_DIR);
  std::string pdf = WriteBook("doc.Pdf", "%PDF-1.4 a small document");
  std::uint32_t id = Register(pdf, "文档", "", 0);
  EXPECT_EQ(main->opener().OpenBook(std::to_string(id), pdf), 0);
  // The fields are path, id, content size, resource id and the first eight bytes. The text written
  // above is 25 bytes long, and a plain PDF has resource id 0.
  EXPECT_EQ(LastPluginCall(), pdf + "|" + std::to_string(id) + "|25|0|%PDF-1.4");
  EXPECT_FALSE(main->opening);
  EXPECT_EQ(main->currentBookPath, pdf) << "kept until the plug-in closes the document";
  ASSERT_NE(main->opener().DocumentBuffer(), nullptr);
  EXPECT_EQ(Sql("select totalpages from book where id = " + std::to_string(id)), "7");
  // The card's progress needs a page and a reading time: the viewer reports no page, so
  // the row has page 1 once opened; a page stored before is kept.
  EXPECT_EQ(Sql("select curpage || ' ' || length(readtime) from book where id = " + std::to_string(id)), "1 14");
  main->currentBookPath.clear();
  testsupport::RawDb(programDir + "Lexora.db").Exec("update book set curpage = 4;");
  EXPECT_EQ(main->opener().OpenBook(std::to_string(id), pdf), 0);
  EXPECT_EQ(Sql("select curpage from book where id = " + std::to_string(id)), "4");

  // The plug-in's two messages arrive through its post function; once the document
  // is closed the list goes to the movie again.
  const int listsBefore = main->bookListsSent;
  // Minimized so that the plug-in's return message has a visible effect to check.
  main->Wnd()->Minimize();
  EXPECT_EQ(main->opener().OpenBook("post", pdf), 0) << "the same path only shows the reader";
  main->currentBookPath.clear();
  EXPECT_EQ(main->opener().OpenBook("post", pdf), 0);
  // The posted messages wait in the queue until this runs them; the checks below depend on it.
  backend.RunUntilIdle();
  EXPECT_FALSE(main->Wnd()->IsMinimized()) << "MSG_PLUGIN_RETURN brings the main window back";
  EXPECT_TRUE(main->currentBookPath.empty()) << "MSG_PLUGIN_CLOSED";
  EXPECT_EQ(main->opener().DocumentBuffer(), nullptr);
  EXPECT_EQ(main->bookListsSent, listsBefore + 1);
  EXPECT_TRUE(Boxes().empty());
}

// The byte FF can't occur in UTF-8. The file is still found under its raw name, while the plug-in
// and the window title get U+FFFD in its place.
TEST_F(OpenBookTest, PathThatIsNotUtf8StillNamesTheDocument) {
  UsePlugin(READER_TEST_PLUGIN_DIR);
  std::string pdf = WriteBook("bad\xFFname.pdf", "%PDF-1.4 z");
  EXPECT_EQ(main->opener().OpenBook("0", pdf), 0);
  // The test plug-in shows each unit past ASCII as '?': here the one U+FFFD.
  EXPECT_EQ(LastPluginCall(), programDir + "bad?name.pdf|0|10|0|%PDF-1.4");
  auto* document = backend.FindWindow("document");
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->Title(), u"bad\uFFFDname");
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OpenBookTest, DocumentBookGoesWholeToThePlugin) {
  UsePlugin(READER_TEST_PLUGIN_DIR);
  bookfile::DocumentMetadata meta;
  meta.title = "包装";
  meta.resourceId = 4321;
  meta.pageCount = 3;
  std::string content = "%PDF-1.7 wrapped";
  std::string path = WriteBook("w.lxb", bookfile::EncodeDocumentBook(meta, content));
  std::uint32_t id = Register(path, "包装", "", 0);
  EXPECT_EQ(main->opener().OpenBook(std::to_string(id), path), 0);
  // The size is that of the wrapped content, 16 bytes, not of the .lxb file around it, and 4321
  // comes from the metadata. The path is still that of the book file.
  EXPECT_EQ(LastPluginCall(),
            path + "|" + std::to_string(id) + "|" + std::to_string(content.size()) + "|4321|%PDF-1.7");
  EXPECT_EQ(main->opener().Reader(), nullptr);
  // The metadata's pageCount of 3 isn't written to the row either.
  EXPECT_EQ(Sql("select totalpages from book where id = " + std::to_string(id)), "0")
      << "the page count is stored for PDF files only";

  // A document book that cannot be read gives its read code and says so.
  struct Unreadable {
    std::string path;
    int code;
  };
  // The first two files can be opened but hold no usable content: one has garbage after its first
  // five bytes, the other is only two bytes long. The third doesn't exist, which gives a different
  // code.
  const Unreadable cases[] = {
      {WriteBook("bad.lxb", std::string("LXB\xD0\x07garbage", 12)), bookfile::kReadNoContent},
      {WriteBook("short.lxb", "LX"), bookfile::kReadNoContent},
      {programDir + "missing.lxb", bookfile::kReadCannotOpen},
  };
  for (const auto& [broken, code] : cases) {
    SCOPED_TRACE(broken);
    backend.ClearEvents();
    main->currentBookPath.clear();
    EXPECT_EQ(main->opener().OpenBook("0", broken), code);
    EXPECT_FALSE(main->opening);
    EXPECT_TRUE(main->currentBookPath.empty());
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("LXB文件数据不合法，请重试 : " + std::to_string(code)), std::string::npos) << boxes[0];
  }
}

TEST_F(OpenBookTest, PluginFailures) {
  std::string pdf = WriteBook("f.pdf", "%PDF-1.4 x");
  // No module: the message with the error code; the next opening tries again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    main->currentBookPath.clear();
    // A plug-in failure isn't reported through the result, which stays 0; the cleared path and the
    // message box are the signs of it.
    EXPECT_EQ(main->opener().OpenBook("0", pdf), 0);
    EXPECT_TRUE(main->currentBookPath.empty());
  }
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  // Code 2 is ENOENT on Linux: no lexora.so has been copied yet.
  EXPECT_NE(boxes[0].find("lexora.so加载失败,ErrorCode(2)"), std::string::npos) << boxes[0];

  // A module without the entry point: one message, then silent failures.
  backend.ClearEvents();
  // The failed loads above aren't remembered, so the module copied now is picked up by the next
  // opening.
  UsePlugin(READER_TEST_NOENTRY_DIR);
  for (int attempt = 0; attempt < 2; ++attempt) {
    main->currentBookPath.clear();
    EXPECT_EQ(main->opener().OpenBook("0", pdf), 0);
    EXPECT_TRUE(main->currentBookPath.empty());
  }
  boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("DLL寻找函数DLLDocTemplate失败"), std::string::npos);
  // The module stays loaded although its entry point is missing, and the second attempt adds no
  // further box.
  EXPECT_TRUE(main->opener().PluginLoaded());
}

TEST_F(OpenBookTest, PluginThatCannotOpenOrThrows) {
  UsePlugin(READER_TEST_PLUGIN_DIR);
  std::string pdf = WriteBook("g.pdf", "%PDF-1.4 y");
  // The file is the same in both halves; the id text alone makes the test plug-in return 0 or
  // throw.
  EXPECT_EQ(main->opener().OpenBook("zero", pdf), 0);
  EXPECT_TRUE(main->currentBookPath.empty()) << "a result of 0 clears the path";
  EXPECT_FALSE(main->restartRequested);

  // The exception doesn't leave OpenBook. It still returns 0, but the program asks for a restart,
  // hides the main window and receives a close.
  EXPECT_EQ(main->opener().OpenBook("throw", pdf), 0);
  EXPECT_TRUE(main->restartRequested);
  EXPECT_TRUE(main->closeReceived);
  EXPECT_FALSE(main->Wnd()->IsVisible());
  EXPECT_TRUE(main->currentBookPath.empty());
  EXPECT_FALSE(main->opening);
}

TEST_F(OpenBookTest, APdfThatCannotBeReadSaysWhy) {
  // A directory whose name ends in .pdf passes the choice by extension, so it's the reading that
  // has to tell it from a file.
  std::filesystem::create_directories(programDir + "folder.pdf");
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {programDir + "missing.pdf", "无法打开此文档：文件不存在"},
      {programDir + "folder.pdf", "无法打开此文档：这是一个文件夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    backend.ClearEvents();
    EXPECT_EQ(main->opener().OpenBook("0", c.path), -1);
    EXPECT_FALSE(main->opening);
    EXPECT_TRUE(main->currentBookPath.empty());
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(c.why), std::string::npos) << boxes[0];
  }
  main->opener().OpenBookFile(u"/nowhere/x.pdf");
  EXPECT_FALSE(main->opening);
}

TEST_F(OpenBookTest, APdfThatCannotBeWrittenStillOpens) {
  // A running program's file refuses every opening for writing, root's too: the stand-in
  // for a document on read-only media or shared by another user.
  UsePlugin(READER_TEST_PLUGIN_DIR);
  const std::string pdf = programDir + "busy.pdf";
  std::filesystem::copy_file("/bin/sleep", pdf);
  // The owner gets execute permission for the exec and write permission too, so the mode isn't
  // what refuses the write below.
  std::filesystem::permissions(pdf, std::filesystem::perms::owner_all);
  const pid_t child = fork();
  if (child == 0) {
    execl(pdf.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    // If the exec fails, _exit ends the child without running the exit handlers it inherited from
    // the test program.
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // Probing with an open for writing before the exec would make the exec fail.
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  // Until the exec succeeds, the link names the test program itself; once it names the copy, the
  // file is in use as a running program.
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(exe, ec) == pdf;
  }));
  // Confirms the precondition: without this refusal, and for this very reason, the opening below
  // would prove nothing.
  ASSERT_LT(::open(pdf.c_str(), O_RDWR | O_CLOEXEC), 0);
  ASSERT_EQ(errno, ETXTBSY);
  EXPECT_EQ(main->opener().OpenBook("9", pdf), 0);
  // Only now, since the program has to keep running throughout OpenBook; waitpid then reaps it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Only the start is compared, because the size and first bytes depend on the system's sleep
  // program.
  EXPECT_EQ(LastPluginCall().rfind(pdf + "|9|", 0), 0u) << LastPluginCall();
  EXPECT_TRUE(Boxes().empty());
}

}  // namespace
}  // namespace readertest

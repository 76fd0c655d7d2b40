// Importing book files and exporting books with their notes: the commands as the main
// movie sends them (dialogs answered through the headless backend), the notes file,
// the exported layout and the folder copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFixture.h"
#include "app/Settings.h"
#include "bookfile/BookFile.h"
#include "bookfile/lxb/LxbWriter.h"
#include "bridge/Bridge.h"
#include "convert/OwnFile.h"
#include "library/ImportExport.h"
#include "platform/System.h"
#include "platform/headless/HeadlessBackend.h"
#include "support/RunLogLines.h"

namespace {

using librarytest::LibraryTest;
using librarytest::RawDb;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// A real one-page paged book: import checks that the reader could show it.
std::string PagedBookBytes(const std::string& text) {
  lxb::PagedBookSpec spec;
  spec.title = text;
  spec.pages.push_back(lxb::PageFromText(text));
  return lxb::BuildPagedBook(spec);
}

// Stands in for the application around the import code. The services hold pointers into this same
// object, to its settings and its log, so a copy would still point at the original's members; the
// tests build it in place and keep it there.
struct Host final : library::LibraryHost {
  explicit Host(platform::Backend& b) {
    services.backend = &b;
    services.settings = &settings;
    services.log = &runLog.log;
  }
  void Deliver(std::u16string_view callback, std::string_view payload, bool) override {
    // Callback and payload are joined by a space, such as "importResult <import .../>", so one
    // list shows the order across both kinds of call.
    calls.push_back(bridge::Utf16ToUtf8(callback) + " " + std::string(payload));
  }
  std::string CurrentBookPath() override { return {}; }
  std::vector<std::string> Log() { return runLog.Lines(); }
  std::vector<std::string> calls;
  app::Settings settings;
  testsupport::RunLogLines runLog;
  app::AppServices services;
};

// Drives the import and export commands against a real database, with a second raw connection to
// look at the rows. A test queues its dialog answers first, then gives the command, then calls
// Finish to let the worker's results arrive before it checks anything.
class ImportExportTest : public LibraryTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, since it provides the library file that the raw connection
    // opens next.
    LibraryTest::SetUp();
    raw = std::make_unique<RawDb>(file);
    // The trailing slash is part of the setting: tests append "1001/1001.lxb" to it directly.
    host.settings.bookpath = (sandbox / "books").string() + "/";
  }
  std::string In(const std::string& name) { return (sandbox / "in" / name).string(); }
  // A paged book <folder>/<id>.lxb with its swfbook.xml.
  void PagedBook(const std::string& folder, const std::string& id, const std::string& title) {
    WriteFile(folder + "/" + id + ".lxb", PagedBookBytes("pages of " + title));
    WriteFile(folder + "/swfbook.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<book><info bookname=\"" + title +
                                           "\" author=\"作者\" publish=\"社\" bytes=\"2000\" chapter=\"2\" "
                                           "pagenum=\"90\"/></book>");
  }
  // Runs the job the last command started to its end.
  void Finish() {
    // The job needs both the worker's time and a running loop, so each round does a bit of both.
    // The limit is 20000 rounds of at least 1 ms, about 20 seconds, after which the assertion
    // fails.
    for (int i = 0; i < 20000 && impex.Busy(); ++i) {
      backend.RunUntilIdle();
      if (impex.Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more run handles what was posted as the job ended, such as a closing notice or a
    // follow-up action.
    backend.RunUntilIdle();
    ASSERT_FALSE(impex.Busy());
  }
  std::vector<std::string> Dialogs() {
    std::vector<std::string> out;
    for (const auto& e : backend.Events())
      if (e.find("\"ev\":\"dialog\"") != std::string::npos) out.push_back(e);
    return out;
  }
  // One string for the whole table, such as "1000:kept:12,1001:T11:11". A PDF has no store id and
  // shows 0 as its last part.
  std::string Books() { return raw->Scalar("select group_concat(id || ':' || name || ':' || resid, ',') from book"); }
  // Answers are used up in the order the dialogs open, so they are queued before the command that
  // opens them, and a test with two dialogs queues two.
  void Answer(const std::string& json) { backend.QueueAnswer(json); }
  // Only adds the quotes and escapes nothing, so it fits just those paths that hold no quote or
  // backslash.
  static std::string Json(const std::string& text) { return "\"" + text + "\""; }

  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  Host host{backend};
  int refreshes = 0;
  // The last argument counts how often the view is told to reload, which lets a test check that a
  // job does it once and not once for each book.
  library::ImportExport impex{db, host.services, host, [this] { ++refreshes; }};
  std::unique_ptr<RawDb> raw;
};

TEST_F(ImportExportTest, SamePdfTwiceAsksBeforeReplacing) {
  WriteFile(In("Book.pdf"), "%PDF-1.4 the book");
  Answer(Json(In("Book.pdf")));
  impex.ToImport();
  Finish();
  // A PDF brings no book information, so the name comes from the file name and author and
  // publisher get the word for unknown. The path is the original one: a PDF is registered where it
  // lies and not copied.
  EXPECT_EQ(raw->Scalar("select name || '|' || author || '|' || publisher || '|' || type || '|' || path from book"),
            "Book|未知|未知|pdf|" + In("Book.pdf"));
  EXPECT_EQ(raw->Scalar("select md5sum from book"), library::BookFingerprint(In("Book.pdf")));
  EXPECT_EQ(host.Log(), std::vector<std::string>{"数据库中插入本书信息\n"});
  EXPECT_EQ(refreshes, 1);

  // The new name makes the outcome visible: it survives a no and is overwritten by a yes. No is
  // tried first, so the row is still the renamed one when yes comes.
  raw->Exec("update book set name = 'Renamed'");
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    backend.ClearEvents();
    Answer(Json(In("Book.pdf")));
    // The second answer is for the question whether to replace; the first one went to the file
    // chooser.
    Answer(yes ? "true" : "false");
    impex.ToImport();
    Finish();
    ASSERT_EQ(Dialogs().size(), 2u);
    // The question names the book, as a folder import may ask several times.
    EXPECT_NE(Dialogs()[1].find("\"kind\":\"yesno\",\"text\":\"该书已存在，是否重新导入？\\n《Book》 Book.pdf\""),
              std::string::npos)
        << Dialogs()[1];
    EXPECT_EQ(raw->Scalar("select count(*) from book"), "1");
    EXPECT_EQ(raw->Scalar("select name from book"), yes ? "Book" : "Renamed");
  }
  // Only the last entry is checked. It shows that the yes updated the row that was there, in line
  // with the count staying at 1.
  EXPECT_EQ(host.Log().back(), "更新数据库中本书信息\n");
}

TEST_F(ImportExportTest, OnlyExactTypesAreImported) {
  // The type is the extension as typed; an empty PDF has no fingerprint, which would
  // match every downloaded book.
  WriteFile(In("Book.PDF"), "%PDF upper");
  WriteFile(In("empty.pdf"), "");
  WriteFile(In("notes.doc"), "doc");
  RawDb(file).Exec(
      "insert into book values (1000, '/x/1/1.lxb', 'Downloaded', '', '', 0, 0, 0, '', '', 'lxb', 0, 0, 0, "
      "0, 'NULL', 1, '')");
  for (const char* name : {"Book.PDF", "empty.pdf", "notes.doc"}) {
    SCOPED_TRACE(name);
    Answer(Json(In(name)));
    impex.ToImport();
    Finish();
    // The row put in by hand must come through each attempt untouched. A new row would show as a
    // second entry and a wrong match as a changed name.
    EXPECT_EQ(Books(), "1000:Downloaded:1");
  }
  // A cancelled dialog does nothing at all.
  impex.ToImport();
  EXPECT_FALSE(impex.Busy());
}

TEST_F(ImportExportTest, FolderImportTakesWhatSingleImportTakesWithProgress) {
  PagedBook(In("a"), "1001", "一本书");
  WriteFile(In("a/sub/page.bin"), "extra file");
  WriteFile(In("b/x.pdf"), "%PDF");
  PagedBook(In("c"), "2002", "Upper");
  // Renamed after writing, so its content is a valid book and the spelling of the extension is the
  // only reason to pass over it.
  fs::rename(In("c/2002.lxb"), In("c/2002.LXB"));  // the store's kinds only in lower case
  Answer(Json((sandbox / "in").string()));
  impex.ImportFolder();
  Finish();
  // Folder a is handled before b, so the paged book gets id 1000 and the PDF 1001. The book from
  // folder c is missing, although its swfbook.xml is there.
  EXPECT_EQ(Books(), "1000:一本书:1001,1001:x:0");
  // The figures come from swfbook.xml: 2000 from bytes, 2 from chapter and 90 from pagenum. The
  // path is now below the book directory, since a paged book is copied there, unlike a PDF.
  EXPECT_EQ(raw->Scalar("select path || '|' || size || '|' || curpage || '|' || totalpages || '|' || author from book "
                        "where id = 1000"),
            host.settings.bookpath + "1001/1001.lxb|2000|2|90|作者");
  // Only the book's own files come along, never what happens to lie beside it.
  EXPECT_FALSE(fs::exists(host.settings.bookpath + "1001/sub"));
  EXPECT_TRUE(fs::exists(host.settings.bookpath + "1001/swfbook.xml"));
  // The end counts the files passed over for their kind (page.bin, 2002.LXB).
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "importResult <import state=\"find\" count=\"0\" total=\"0\" title=\"\"/>",
                            "importResult <import state=\"start\" count=\"0\" total=\"2\" title=\"\"/>",
                            "importResult <import state=\"book\" count=\"1\" total=\"2\" title=\"一本书\"/>",
                            "importResult <import state=\"book\" count=\"2\" total=\"2\" title=\"x\"/>",
                            "importResult <import state=\"done\" count=\"2\" total=\"2\" title=\"\" skipped=\"2\"/>",
                        }));
}

TEST_F(ImportExportTest, FolderDialogsSayWhatTheyAreForAndStartOutsideTheLibrary) {
  PagedBook(In("a"), "1001", "一本书");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In("a/1001.lxb")), 0);
  // Cuts the value between the key and the next quote out of the event's text. The marker for a
  // missing key equals no real folder, so a dialog without a start folder fails the comparison.
  auto folderOf = [&](const std::string& event) {
    const std::string key = "\"folder\":\"";
    const size_t at = event.find(key);
    return at == std::string::npos ? std::string("<none>")
                                   : event.substr(at + key.size(), event.find('"', at + key.size()) - at - key.size());
  };
  // The selection is an XML document inside an attribute of another one, so its angle brackets and
  // quotes have to be escaped once before they are put in.
  const std::string exportSelection =
      "<pxp xml=\"" + bridge::EscapeXmlText("<result><item id=\"1000\" name=\"书\"/></result>") + "\"/>";
  // The first time: the documents folder, never the library's own folder.
  host.settings.importFolder = host.settings.bookpath;
  // An empty folder is enough here: the import finds nothing, yet the folder chosen is remembered
  // for the next dialog.
  fs::create_directories(In("nothing"));
  Answer(Json(In("nothing")));
  impex.ImportFolder();
  Finish();
  Answer(Json((sandbox / "out").string()));
  fs::create_directories(sandbox / "out");
  impex.ToExport(bridge::ParseArgumentDocument(exportSelection));
  Finish();
  auto dialogs = Dialogs();
  ASSERT_GE(dialogs.size(), 2u);
  EXPECT_NE(dialogs[0].find("请选择要导入图书的文件夹"), std::string::npos) << dialogs[0];
  EXPECT_NE(dialogs[1].find("请选择图书的保存路径"), std::string::npos) << dialogs[1];
  for (const auto& d : {dialogs[0], dialogs[1]}) {
    // The remembered import folder was set to the library's own before the first dialog, so this
    // also checks that such a value is not used as the start.
    EXPECT_EQ(folderOf(d), platform::XdgDocumentsDir()) << d;
    EXPECT_FALSE(library::InsideFolder(folderOf(d), host.settings.bookpath)) << d;
  }
  // Then each starts where it ended last time.
  backend.ClearEvents();
  // An empty string stands for a cancelled dialog. The start folder shows in the dialog's event
  // all the same, so nothing needs to be imported again.
  Answer("\"\"");
  impex.ImportFolder();
  Answer("\"\"");
  impex.ToExport(bridge::ParseArgumentDocument(exportSelection));
  dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  // Import and export remember their folders separately; with one shared value both dialogs would
  // start in the export's target.
  EXPECT_EQ(folderOf(dialogs[0]), In("nothing"));
  EXPECT_EQ(folderOf(dialogs[1]), (sandbox / "out").string());
}

TEST_F(ImportExportTest, APromptInTheMiddleOfAFolderKeepsTheOrder) {
  // The books around the one already there are written together; the prompt comes
  // between them and its answer applies to that book alone.
  for (const char* id : {"11", "12", "13"}) PagedBook(In(std::string("f/") + id), id, std::string("T") + id);
  // Book 12 is put in beforehand and so gets id 1000. Its new name shows below whether the refused
  // import touched it.
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In("f/12/12.lxb")), 0);
  raw->Exec("update book set name = 'kept' where resid = 12");
  // Clears the entry left by the setup import, so the log holds just what the folder import
  // writes.
  host.runLog.Clear();
  Answer(Json(In("f")));
  Answer("false");
  impex.ImportFolder();
  Finish();
  // 11 and 13 take the next ids in folder order, 1001 and 1002, around the refused book. The
  // answer no neither stops the job nor carries over to 13.
  EXPECT_EQ(Books(), "1000:kept:12,1001:T11:11,1002:T13:13");
  EXPECT_EQ(host.Log(), (std::vector<std::string>{"数据库中插入本书信息\n", "数据库中插入本书信息\n"}));
  ASSERT_EQ(Dialogs().size(), 2u);
  EXPECT_NE(Dialogs()[1].find("yesno"), std::string::npos);
}

TEST_F(ImportExportTest, BookFilesWithoutAUsableIdGetADerivedOne) {
  // A document book naming no store id, and a paged book whose name is not an id (".."
  // would otherwise name the folder above the book directory).
  bookfile::DocumentMetadata meta;
  meta.title = "Wrapped";
  // A resource id of 0 means the document names none, which forces the derived id.
  meta.resourceId = 0;
  WriteFile(In("doc/whatever.lxb"), bookfile::EncodeDocumentBook(meta, "%PDF-1.7 tiny"));
  // The name is ".." followed by ".lxb", so the part before the extension is exactly the entry for
  // the parent folder.
  WriteFile(In("dots/...lxb"), PagedBookBytes("dots"));
  WriteFile(In("junk/9.lxb"), "not a book");
  for (const char* path : {"doc/whatever.lxb", "dots/...lxb"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In(path)), 0);
    library::BookRecord record;
    const auto resid = library::DerivedResourceId(library::BookFingerprint(In(path)));
    // Derived ids start at 2000000000, well above the short store ids used in these tests. As the
    // id is made from the file's fingerprint, importing the same file again gives the same id.
    ASSERT_GE(resid, 2000000000u);
    ASSERT_EQ(db.GetBookByResId(resid, &record), 0);
    EXPECT_EQ(record.path, host.settings.bookpath + std::to_string(resid) + "/" + std::to_string(resid) + ".lxb");
    EXPECT_TRUE(fs::exists(record.path));
  }
  // The document's own title is used and not the file name "whatever". Its row has id 1000, as it
  // was imported first.
  EXPECT_EQ(raw->Scalar("select name from book where id = 1000"), "Wrapped");
  Answer("\"\"");
  // The name 9 would be a usable id, so the refusal rests on the content alone, and no folder "9"
  // may be left behind.
  EXPECT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In("junk/9.lxb")), -1);
  EXPECT_NE(Dialogs().back().find("9.lxb 不是有效的图书文件"), std::string::npos);
  EXPECT_FALSE(fs::exists(host.settings.bookpath + "9"));
  EXPECT_EQ(raw->Scalar("select count(*) from book"), "2");
  // Nothing lands beside the book directory.
  for (const auto& entry : fs::directory_iterator(sandbox.path()))
    EXPECT_TRUE(entry.path().filename() == "in" || entry.path().filename() == "books" ||
                entry.path().filename().string().rfind("Lexora.db", 0) == 0)
        << entry.path();
}

TEST_F(ImportExportTest, NotesGoToTheBookTheyName) {
  WriteFile(In("Other.pdf"), "%PDF other book");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "pdf", In("Other.pdf")), 0);  // id 1000
  const std::string other = library::BookFingerprint(In("Other.pdf"));
  WriteFile(In("Book.pdf"), "%PDF the book");
  // The notes file has the book's name with the extension xml and lies beside it, which is how
  // importing the PDF alone picks it up. Each id element decides the book for the items after it,
  // so an item before the first id belongs to no book.
  WriteFile(In("Book.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<remark>\n"
            "    <item page=\"9\" text=\"before id: skipped\" markid=\"1\" markx=\"0\" marky=\"0\" />\n"
            "    <id type=\"pdf\" md5sum=\"" +
                library::BookFingerprint(In("Book.pdf")) +
                "\" resid=\"0\" />\n"
                "    <item page=\"3\" text=\"mine\" markid=\"1\" createtime=\"19990101000000\" markx=\"5\" "
                "marky=\"-7\" />\n"
                "    <other />\n"
                "    <id type=\"pdf\" md5sum=\"" +
                other +
                "\" resid=\"0\" />\n"
                "    <item page=\"4\" text=\"for the other\" markid=\"2\" markx=\"1\" marky=\"2\" />\n"
                "</remark>\n");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "pdf", In("Book.pdf")), 0);  // id 1001
  // The first note goes to 1001, the book being imported, and the second to 1000, which was
  // already there and is found by its fingerprint. The item before the first id and the unknown
  // element leave no row.
  EXPECT_EQ(raw->Scalar("select group_concat(bookid || ':' || page || ':' || markid || ':' || text || ':' || markx || "
                        "':' || marky, ',') from remark"),
            "1001:3:1:mine:5:-7,1000:4:2:for the other:1:2");
  // The time given in the file is not taken over, so the note's time is not 1999.
  EXPECT_NE(raw->Scalar("select createtime from remark where page = 3"), "19990101000000");
}

TEST_F(ImportExportTest, NotesThatCannotBeReadChangeNothing) {
  WriteFile(In("Book.pdf"), "%PDF");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "pdf", In("Book.pdf")), 0);
  // One note is in place beforehand, so a failed read that had cleared or replaced the notes would
  // show.
  library::RemarkRecord kept;
  kept.bookid = 1000;
  kept.page = 1;
  kept.text = "kept";
  ASSERT_EQ(db.SaveRemark(kept), 1);
  // The return value tells apart a file that cannot be read, -1, and a readable one without notes,
  // 0. A well-formed document with another root element is the second kind, even though it holds
  // an id.
  const struct {
    const char* name;
    std::string bytes;
    int rc;
  } cases[] = {
      {"not XML", "this is not xml <remark", -1},
      {"no remark", "<notes><id type=\"pdf\"/></notes>", 0},
      {"nested too deep",
       [] {
         // 200 open tags that are never closed, after a correct root. The reader must give up with
         // an error here instead of going down level by level without limit.
         std::string deep = "<remark>";
         for (int i = 0; i < 200; ++i) deep += "<a>";
         return deep;
       }(),
       -1},
      {"missing", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = In(std::string(c.name) + ".xml");
    // The file of the last case is left unwritten, so opening it is what fails.
    if (std::string(c.name) != "missing") WriteFile(path, c.bytes);
    EXPECT_EQ(library::ImportNotes(db, path, 1000), c.rc);
    EXPECT_EQ(raw->Scalar("select group_concat(text) from remark"), "kept");
  }
}

TEST_F(ImportExportTest, ExportWritesTheLayoutImportReads) {
  WriteFile(In("x.pdf"), "%PDF exported");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "pdf", In("x.pdf")),
            0);  // 1000, will have notes
  WriteFile(In("y.pdf"), "%PDF no notes");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "pdf", In("y.pdf")), 0);  // 1001
  PagedBook(In("p"), "77", "Paged");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In("p/77.lxb")), 0);  // 1002
  library::RemarkRecord note;
  note.bookid = 1000;
  note.page = 2;
  note.markid = 1;
  // The text holds both quotes and the three characters that XML reserves, so the printed form can
  // be checked exactly below.
  note.text = "say \"hi\" & <go>";
  ASSERT_EQ(db.SaveRemark(note), 1);
  // The same record is saved again for the paged book. Only book 1001 stays without notes, which
  // shows that no notes file is written for it.
  note.bookid = 1002;
  ASSERT_EQ(db.SaveRemark(note), 1);

  const std::string target = (sandbox / "out").string();
  fs::create_directories(target);
  Answer(Json(target));
  // The selection mixes in an element that is not an item and an id that is in no row. Both must
  // be passed over while the three real books go out.
  impex.ToExport(bridge::ParseArgumentDocument(
      bridge::EscapeXmlText("<result><item id=\"1000\" name=\"a/b:c\"/><item id=\"1001\" name=\"No notes\"/>"
                            "<skip id=\"1001\" name=\"skipped\"/><item id=\"1002\" name=\"纸书 &amp; 𝄞\"/>"
                            "<item id=\"4242\" name=\"missing\"/></result>")
          .insert(0, "<pxp xml=\"")
          .append("\"/>")));
  Finish();
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(target))
    written.push_back(fs::relative(e.path(), target).string());
  std::sort(written.begin(), written.end());
  // A PDF becomes a single file under the cleaned title, "a/b:c" giving a-b-c.pdf, with its notes
  // as a-b-c.xml. A paged book becomes a folder under its title, in which the files keep the store
  // id 77. This is where the import looks for the notes beside a book.
  EXPECT_EQ(written, (std::vector<std::string>{"No notes.pdf", "a-b-c.pdf", "a-b-c.xml", "纸书 & 𝄞", "纸书 & 𝄞/77.lxb",
                                               "纸书 & 𝄞/77.xml", "纸书 & 𝄞/swfbook.xml"}));
  EXPECT_EQ(ReadFile(target + "/a-b-c.pdf"), "%PDF exported");
  // The start is compared exactly, up to the mark's number; what follows holds the creation time
  // and so changes from run to run. The text stands in single quotes, and its double quotes are
  // written as entities.
  const std::string printed = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<remark>\n    <id type=\"pdf\" md5sum=\"" +
                              library::BookFingerprint(In("x.pdf")) +
                              "\" resid=\"0\" />\n    <item page=\"2\" text='say &quot;hi&quot; &amp; &lt;go&gt;' "
                              "markid=\"1\"";
  EXPECT_EQ(ReadFile(target + "/a-b-c.xml").substr(0, printed.size()), printed);
  // A paged book is named by its store id and has an empty fingerprint, the other way round from
  // the PDF, whose resid is 0.
  EXPECT_NE(ReadFile(target + "/纸书 & 𝄞/77.xml").find("<id type=\"lxb\" md5sum=\"\" resid=\"77\" />"),
            std::string::npos);
  // The total is 3 and not 4: the unknown id 4242 is left out of the plan and does not count as a
  // failure.
  EXPECT_EQ(host.calls.back(), "exportResult <export state=\"done\" count=\"3\" total=\"3\" title=\"\"/>");
}

TEST_F(ImportExportTest, AForeignBookChangesNothingUntilTheUserSaysYes) {
  PagedBook(In("own"), "1203", "原书");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In("own/1203.lxb")), 0);
  // The bytes of the installed copy are kept, as the foreign book has the same id and file name
  // and only its content tells the two apart.
  const std::string owned = ReadFile(host.settings.bookpath + "1203/1203.lxb");
  // A foreign 1203.lxb with notes planted beside it.
  PagedBook(In("foreign"), "1203", "冒充");
  WriteFile(In("foreign/1203.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><remark><id type=\"lxb\" resid=\"1203\"/>"
            "<item page=\"1\" markid=\"1\" text=\"planted\"/></remark>");
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    backend.ClearEvents();
    Answer(yes ? "true" : "false");
    impex.Drop({In("foreign/1203.lxb")});
    Finish();
    const auto dialogs = Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_NE(dialogs[0].find("该书已存在，是否重新导入？\\n《冒充》 1203.lxb"), std::string::npos) << dialogs[0];
    // The file must be unchanged after a no and different after a yes. The name and the notes are
    // checked with the same turn, so the three always move together.
    EXPECT_EQ(ReadFile(host.settings.bookpath + "1203/1203.lxb") == owned, !yes);
    EXPECT_EQ(raw->Scalar("select name from book where resid = 1203"), yes ? "冒充" : "原书");
    EXPECT_EQ(raw->Scalar("select count(*) from remark where text = 'planted'"), yes ? "1" : "0");
    // Staging folders have names starting with a dot. None may remain after either answer, since
    // the foreign book has to be prepared somewhere before the question is asked.
    for (const auto& entry : fs::directory_iterator(host.settings.bookpath))
      EXPECT_NE(entry.path().filename().string()[0], '.') << "staging left behind: " << entry.path();
  }
}

TEST_F(ImportExportTest, ExportNeverWritesThroughALink) {
  PagedBook(In("p"), "77", "纸书");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In("p/77.lxb")), 0);
  // A stick holding a link named like the book, into a folder of the user's.
  const std::string target = (sandbox / "stick").string();
  const std::string elsewhere = (sandbox / "autostart").string();
  fs::create_directories(target);
  fs::create_directories(elsewhere);
  // The link has exactly the name the export would give the book's folder, so creating that folder
  // appears to succeed unless links are looked at separately.
  fs::create_directory_symlink(elsewhere, target + "/纸书");
  Answer(Json(target));
  impex.ToExport(bridge::ParseArgumentDocument(
      "<pxp xml=\"" + bridge::EscapeXmlText("<result><item id=\"1000\" name=\"纸书\"/></result>") + "\"/>"));
  Finish();
  // Nothing was written behind the link, and the next check shows that the link itself was not
  // replaced either; the export reports the book as failed instead.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(target + "/纸书"));
  ASSERT_FALSE(Dialogs().empty());
  EXPECT_NE(Dialogs().back().find("《纸书》未能导出"), std::string::npos) << Dialogs().back();
}

TEST_F(ImportExportTest, ExportThatCannotStartWritesNothing) {
  WriteFile(In("x.pdf"), "%PDF");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "pdf", In("x.pdf")), 0);
  const std::string target = (sandbox / "out").string();
  fs::create_directories(target);
  const struct {
    const char* name;
    std::string answer, selection;
  } cases[] = {
      {"chooser cancelled", "\"\"", "<result><item id=\"1000\" name=\"x\"/></result>"},
      {"not XML", Json(target), "<result><item id=\"1000\""},
      {"no result", Json(target), "<items><item id=\"1000\" name=\"x\"/></items>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    impex.ToExport(bridge::ParseArgumentDocument("<pxp xml=\"" + bridge::EscapeXmlText(c.selection) + "\"/>"));
    Finish();
    EXPECT_TRUE(fs::is_empty(target));
  }
}

// The other installation is a second library and book folder in the same test.
TEST_F(ImportExportTest, ExportedBooksImportElsewhereWithTheirNotes) {
  WriteFile(In("Doc.pdf"), std::string(5000, 'p'));
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "pdf", In("Doc.pdf")), 0);
  PagedBook(In("p"), "501", "Paged");
  ASSERT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In("p/501.lxb")), 0);
  // Covers what a round trip can damage: both kinds of quotes, a line break, a double space, and
  // text that looks like entities. "&#x41;" must come back as these six characters and not as the
  // letter A.
  const std::string odd = "引号 \" ' & < > 𝄞\nsecond  line &#x41; &amp;";
  for (std::uint32_t id : {1000u, 1001u}) {
    library::RemarkRecord note;
    note.bookid = id;
    note.page = 7;
    note.markid = 3;
    note.text = odd;
    note.markx = -4;
    note.marky = 12;
    ASSERT_EQ(db.SaveRemark(note), 1);
  }
  const std::string target = (sandbox / "out").string();
  fs::create_directories(target);
  // Plan and step are called directly, without dialog or worker. Each selection names one existing
  // book, so the plan's first step is the whole export of it.
  library::RunExportStep(
      library::PlanExport(db, host.settings.bookpath, "<result><item id=\"1000\" name=\"Doc\"/></result>", target)
          .at(0));
  library::RunExportStep(
      library::PlanExport(db, host.settings.bookpath, "<result><item id=\"1001\" name=\"纸书\"/></result>", target)
          .at(0));

  testsupport::TempDir other;
  library::LibraryDb db2;
  // The second library has its own database and book folder, so the books found there can only
  // have come through the exported files.
  ASSERT_EQ(db2.Open(testsupport::MakeLibraryFile((other / "Lexora.db").string())), 0);
  Host host2{backend};
  host2.settings.bookpath = (other / "books").string() + "/";
  ASSERT_EQ(library::ImportBook(db2, host2.services, platform::kNoWindow, "pdf", target + "/Doc.pdf"), 0);
  ASSERT_EQ(library::ImportBook(db2, host2.services, platform::kNoWindow, "lxb", target + "/纸书/501.lxb"), 0);
  RawDb raw2((other / "Lexora.db").string());
  // The fingerprint survives the copy, and with it the link between the PDF and its notes, which
  // name their book by this value.
  EXPECT_EQ(raw2.Scalar("select md5sum from book where type = 'pdf'"), library::BookFingerprint(In("Doc.pdf")));
  // The title is "Paged" from the book's own information and not the folder name the export was
  // given, while the store id 501 stays.
  EXPECT_EQ(raw2.Scalar("select resid || ' ' || name from book where type = 'lxb'"), "501 Paged");
  EXPECT_EQ(raw2.Scalar("select count(*) from remark where page = 7 and markid = 3 and markx = -4 and marky = 12"),
            "2");
  // Both notes had the same text, so the distinct list holds one entry and equals the original
  // exactly. A single changed copy would add a second one.
  EXPECT_EQ(raw2.Scalar("select group_concat(distinct text) from remark"), odd);
}

TEST_F(ImportExportTest, OwnFilesGoThroughTheConverter) {
  WriteFile(In("story.txt"), "第一章\n正文");
  WriteFile(In("bad.epub"), "PK broken");
  // Without a converter nothing is imported and the user is told.
  Answer(Json(In("story.txt")));
  // No converter is set in the services yet, which is the state this first part checks.
  impex.ToImport();
  Finish();
  EXPECT_EQ(raw->Scalar("select count(*) from book"), "0");
  EXPECT_NE(Dialogs().back().find("story.txt 无法导入"), std::string::npos);

  std::vector<std::string> asked;
  host.services.convertOwnFile = [&](const std::string& source, const std::string& folder, const std::string& resid,
                                     std::string*, const std::function<bool(double)>&) {
    asked.push_back(source + " " + folder + " " + resid);
    if (source.find(".epub") != std::string::npos) return std::string("EPUB 文件已损坏");
    WriteFile(folder + "/" + resid + ".lxb", PagedBookBytes("converted"));
    WriteFile(folder + "/swfbook.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><book><info bookname=\"故事\" pagenum=\"3\"/></book>");
    return std::string();
  };
  const std::string resid = std::to_string(library::DerivedResourceId(library::BookFingerprint(In("story.txt"))));
  // The broken book between the two equal ones shows that a failure leaves the first book in place
  // and does not disturb the next import.
  const struct {
    const char* name;
    bool asked;  // the second story.txt is the same book: asked, replaced
  } imports[] = {{"story.txt", false}, {"bad.epub", false}, {"story.txt", true}};
  for (const auto& i : imports) {
    SCOPED_TRACE(i.name);
    Answer(Json(In(i.name)));
    if (i.asked) Answer("true");
    impex.ToImport();
    Finish();
  }
  // Converted into a staging folder beside the book directory, put in place once applied.
  EXPECT_EQ(asked.front().rfind(In("story.txt") + " " + host.settings.bookpath + "." + resid + ".importing-", 0), 0u)
      << asked.front();
  // The folder handed over ends in the book's id, and the id follows it once more as its own
  // argument, so the recorded text ends in "/<resid> <resid>".
  EXPECT_TRUE(asked.front().ends_with("/" + resid + " " + resid)) << asked.front();
  EXPECT_TRUE(fs::exists(host.settings.bookpath + resid + "/" + resid + ".lxb"));
  // One row with the first id: the third import replaced the book instead of adding another, and
  // the broken one left nothing.
  EXPECT_EQ(Books(), "1000:故事:" + resid);
  // Counted from the end, the dialogs are the question about the second story.txt, the chooser
  // before it, and the message about bad.epub, which is therefore third from last.
  EXPECT_NE(Dialogs()[Dialogs().size() - 3].find("EPUB 文件已损坏"), std::string::npos);
  EXPECT_NE(Dialogs().back().find("\"kind\":\"yesno\""), std::string::npos);
}

// What the converter says of a book that did go in comes in the closing notice, after
// the files that were refused.
TEST_F(ImportExportTest, ConverterNotesCloseTheImport) {
  WriteFile(In("notes/a.txt"), "甲");
  WriteFile(In("notes/b.txt"), "乙");
  WriteFile(In("notes/c.epub"), "PK");
  // The three files give three outcomes: a.txt succeeds with a note, b.txt succeeds silently, and
  // c.epub fails. The note goes out through the pointer and does not turn the success into a
  // failure.
  host.services.convertOwnFile = [&](const std::string& source, const std::string& folder, const std::string& resid,
                                     std::string* note, const std::function<bool(double)>&) {
    if (source.ends_with(".epub")) return std::string("EPUB 文件已损坏");
    WriteFile(folder + "/" + resid + ".lxb", PagedBookBytes(source));
    if (source.ends_with("a.txt")) *note = "已按 Big5 读取";
    return std::string();
  };
  impex.Drop({In("notes/a.txt"), In("notes/b.txt"), In("notes/c.epub")});
  Finish();
  EXPECT_EQ(raw->Scalar("select count(*) from book"), "2");
  ASSERT_FALSE(Dialogs().empty());
  // b.txt is not mentioned, as it has nothing to report. The offer to choose again comes at the
  // very end, after the refused file and the note.
  EXPECT_NE(Dialogs().back().find("EPUB 文件已损坏\\na.txt：已按 Big5 读取\\n\\n现在重新选择它的编码吗？\""),
            std::string::npos)
      << Dialogs().back();
  EXPECT_NE(Dialogs().back().find("\"kind\":\"yesno\""), std::string::npos) << "a guessed set may be chosen again";
}

// A text whose set was guessed can be read again in another: from the import's closing
// notice and from the book's card. The book keeps its text beside it, and the new pages
// take the old ones' place in the same row, with its title, place, bookmarks and notes.
TEST_F(ImportExportTest, AGuessedTextIsConvertedAgainInTheSetChosen) {
  // The real converter is used here, because the test depends on how it guesses a character set
  // and on the pages that come out.
  host.services.convertOwnFile = convert::ConvertOwnFile;
  host.services.convertOwnFileInEncoding = convert::ConvertOwnFileInEncoding;
  host.services.textReadings = convert::TextFileReadings;
  // The bytes are valid in more than one character set, which is what makes the guess go wrong and
  // gives the user something to choose.
  const std::string korean = platform::ConvertCharset("한국어 책", "UTF-8", "EUC-KR").value();
  WriteFile(In("짧은.txt"), korean);
  const auto readings = convert::TextFileReadings(In("짧은.txt"));
  // The choice is answered by its position in the list, so the set's name is looked up here first.
  // A set that is not offered fails the test, and 0 is returned just so that it can go on.
  auto indexOf = [&](const std::string& set) {
    for (std::size_t i = 0; i < readings.size(); ++i)
      if (readings[i].first == set) return std::to_string(i);
    ADD_FAILURE() << set << " is not offered";
    return std::string("0");
  };
  ASSERT_GE(readings.size(), 2u);
  EXPECT_EQ(readings.front().first, "GB18030") << "what the converter took by itself comes first";
  const std::string resid = std::to_string(library::DerivedResourceId(library::BookFingerprint(In("짧은.txt"))));
  const std::string book = host.settings.bookpath + resid + "/" + resid + ".lxb";

  // The first answer accepts the offer in the closing notice, the second picks the set in the list
  // that follows.
  Answer("true");
  Answer(indexOf("EUC-KR"));
  impex.Drop({In("짧은.txt")});
  Finish();
  Finish();  // the choice comes once the import has ended, and converts as a job of its own
  const std::string id = raw->Scalar("select id from book");
  const auto dialogs = Dialogs();
  // The closing notice, the choice and the report that the text was converted again. Dropping a
  // file opens no chooser, so there is no fourth dialog.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_NE(dialogs[0].find("已按 GB18030 读取"), std::string::npos) << dialogs[0];
  EXPECT_NE(dialogs[1].find("\"kind\":\"choice\""), std::string::npos) << dialogs[1];
  EXPECT_NE(dialogs[1].find("\"EUC-KR：한국어 책\""), std::string::npos)
      << "each set shows the text read in it: " << dialogs[1];
  EXPECT_NE(dialogs[2].find("《짧은》已重新转换"), std::string::npos) << dialogs[2];
  EXPECT_NE(ReadFile(book).find("한국어 책"), std::string::npos);
  EXPECT_EQ(ReadFile(host.settings.bookpath + resid + "/짧은.txt"), korean) << "the text stays with its book";
  // Converting again must not register a second book, although the pages are new: the id comes
  // from the text file, which has not changed.
  EXPECT_EQ(raw->Scalar("select count(*) from book"), "1");

  // From the card: cancelled, nothing changes; chosen, read again in the same row.
  raw->Exec("update book set name = '改过的书名', curpage = 2 where id = " + id);
  // Title, place, bookmark and note are all set by hand before the next conversion, since these
  // are what putting the book in anew would lose.
  raw->Exec("insert into label (bookid, page, title) values (" + id + ", 2, '书签')");
  raw->Exec("insert into remark (bookid, page, markid, text) values (" + id + ", 2, 1, '笔记')");
  const std::string before = ReadFile(book);
  Answer("\"\"");
  impex.ChooseEncoding(static_cast<std::uint32_t>(std::stoul(id)));
  Finish();
  // A cancelled choice leaves the book's bytes as they were, so nothing may be written before a
  // set has been picked.
  EXPECT_EQ(ReadFile(book), before);
  Answer(indexOf("GB18030"));
  impex.ChooseEncoding(static_cast<std::uint32_t>(std::stoul(id)));
  Finish();
  // Read as GB18030 the same bytes give other characters, so the Korean words must be gone. This
  // shows that the pages were really made again from the kept text.
  EXPECT_EQ(ReadFile(book).find("한국어"), std::string::npos);
  // Compared as one string: the same row id, the changed title, the place 2 and the same store id.
  EXPECT_EQ(raw->Scalar("select id || '|' || name || '|' || curpage || '|' || resid from book"),
            id + "|改过的书名|2|" + resid);
  EXPECT_EQ(raw->Scalar("select count(*) from label where bookid = " + id), "1");
  EXPECT_EQ(raw->Scalar("select text from remark where bookid = " + id), "笔记");
  EXPECT_EQ(ReadFile(host.settings.bookpath + resid + "/짧은.txt"), korean);

  // A book made from no text is told so.
  PagedBook(In("paged"), "1203", "纸书");
  impex.Drop({In("paged/1203.lxb")});
  Finish();
  backend.ClearEvents();
  impex.ChooseEncoding(static_cast<std::uint32_t>(std::stoul(raw->Scalar("select id from book where resid = 1203"))));
  // No Finish is needed here: the refusal comes straight from the call, as no job is started for a
  // book without a text.
  ASSERT_EQ(Dialogs().size(), 1u);
  EXPECT_NE(Dialogs()[0].find("《纸书》不是由文本文件转换的图书"), std::string::npos) << Dialogs()[0];

  // The kept text is part of its book: a folder import of the library takes the book,
  // not the text as one more.
  std::vector<std::string> found;
  library::ListImportFiles(host.settings.bookpath + resid, found);
  EXPECT_EQ(found, std::vector<std::string>{book});
}

TEST_F(ImportExportTest, EachKindKeepsItsLetterCaseRule) {
  // A reader's own files are taken under any spelling; the store's kinds only in lower case.
  WriteFile(In("case/Own.TXT"), "文字");
  WriteFile(In("case/Own.Epub"), "PK");
  WriteFile(In("case/Book.PDF"), "%PDF upper");
  WriteFile(In("case/77.LXB"), PagedBookBytes("upper"));
  std::vector<std::string> asked;
  // Records which files reach the converter. A spelling that is refused never gets here, so this
  // list and the row count together show what was taken.
  host.services.convertOwnFile = [&](const std::string& source, const std::string& folder, const std::string& resid,
                                     std::string*, const std::function<bool(double)>&) {
    asked.push_back(fs::path(source).filename().string());
    WriteFile(folder + "/" + resid + ".lxb", PagedBookBytes(source));
    return std::string();
  };
  impex.Drop({In("case/Own.TXT"), In("case/Own.Epub"), In("case/Book.PDF"), In("case/77.LXB")});
  Finish();
  // In the order they were dropped. The PDF and LXB in capitals add nothing, neither here nor to
  // the count of two below.
  EXPECT_EQ(asked, (std::vector<std::string>{"Own.TXT", "Own.Epub"}));
  EXPECT_EQ(raw->Scalar("select count(*) from book"), "2");
  asked.clear();
  Answer(Json(In("case")));
  impex.ImportFolder();
  Finish();
  // The folder walk gives the names in sorted order, where "Own.Epub" comes before "Own.TXT"
  // because E sorts before T. The same two kinds are taken as in the drop.
  EXPECT_EQ(asked, (std::vector<std::string>{"Own.Epub", "Own.TXT"}));
}

TEST_F(ImportExportTest, AnLxbTheReaderCannotShowIsRefusedBeforeAnythingIsCopied) {
  const std::string whole = PagedBookBytes("whole");
  // The files are broken at different depths: the last 40 bytes missing, only 5 bytes left, and
  // full length with everything after the first 19 bytes set to zero. The last one shows that
  // checking size and start alone would not be enough.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut", whole.substr(0, whole.size() - 40)},  // the page index points past the end
      {"header", whole.substr(0, 5)},
      {"noindex", whole.substr(0, 19) + std::string(whole.size() - 19, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PagedBook(In(c.name), "1203", "坏书");
    // PagedBook writes a good book first and this replaces just the lxb, so the information beside
    // it stays valid and cannot be the cause of the refusal.
    WriteFile(In(std::string(c.name) + "/1203.lxb"), c.bytes);
    Answer("\"\"");
    EXPECT_EQ(library::ImportBook(db, host.services, platform::kNoWindow, "lxb", In(std::string(c.name) + "/1203.lxb")),
              -1);
    EXPECT_NE(Dialogs().back().find("1203.lxb 不是有效的图书文件"), std::string::npos);
    // The book's folder must not exist at all, which shows that the check comes before the copying
    // and not as a clean-up after it.
    EXPECT_FALSE(fs::exists(host.settings.bookpath + "1203"));
  }
  EXPECT_EQ(raw->Scalar("select count(*) from book"), "0");
}

TEST_F(ImportExportTest, CancelStopsAfterTheBookInHandAndDropImportsAsTheCommandsDo) {
  for (int i = 0; i < 100; ++i)
    PagedBook(In("many/" + std::to_string(i)), std::to_string(3000 + i), "B" + std::to_string(i));
  impex.Drop({In("many")});
  // The job must still be running when it is cancelled. A hundred books give it enough to do, and
  // no result has been applied, because the loop has not run yet.
  ASSERT_TRUE(impex.Busy());
  impex.Cancel();
  Finish();
  // The books already copied are still registered: at most the worker's lead and the
  // one in hand.
  const int imported = std::stoi(raw->Scalar("select count(*) from book"));
  EXPECT_LE(imported, 33);
  // Each row that was written points to a file named after its own id, so a cancel leaves no
  // half-registered book.
  EXPECT_EQ(raw->Scalar("select count(*) from book where path not like '%' || resid || '.lxb'"), "0");
  EXPECT_NE(host.calls.back().find("state=\"cancelled\""), std::string::npos);
  // A cancelled import reloads the view too, since some books may have gone in before it stopped.
  EXPECT_EQ(refreshes, 1);

  // Dropped files are taken as the open-file dialog's (exact types), folders as a folder.
  WriteFile(In("drop/a.pdf"), "%PDF dropped");
  WriteFile(In("drop/b.PDF"), "%PDF upper");
  PagedBook(In("dropdir/x"), "4001", "Dropped");
  impex.Drop({In("drop/a.pdf"), In("drop/b.PDF"), In("dropdir"), In("nothing-here.doc")});
  Finish();
  // Of the four things dropped, the capital b.PDF and the missing .doc give no row. The names are
  // asked for one by one because the cancelled import above may have left books of its own.
  EXPECT_EQ(raw->Scalar("select group_concat(name) from book where name in ('a', 'b', 'Dropped')"), "a,Dropped");

  // Shutting down in the middle of a job waits for the worker and applies nothing more.
  impex.Drop({In("many")});
  impex.Stop();
  // Results the worker had already posted could still arrive here, so the loop is run after Stop
  // to show that the job does not come back to life.
  backend.RunUntilIdle();
  EXPECT_FALSE(impex.Busy());
}

// A long text converts on the worker with its share done in the strip, once a whole
// book and once stopped midway, which leaves neither a book nor a staging folder.
TEST_F(ImportExportTest, ALongConversionShowsItsProgressAndStopsOnCancel) {
  host.services.convertOwnFile = convert::ConvertOwnFile;
  // Adds numbered lines until the size is reached, so no two lines are equal and the text is at
  // least as long as asked, ending with a whole line.
  auto text = [](std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
      out += "第" + std::to_string(i) + "段，这一段文字写得很长，好让转换要排很多行，句子一直写下去，没有尽头。\n";
    return out;
  };
  // Collects the progress calls alone, leaving out the start, book and end calls of the same
  // import.
  auto steps = [&] {
    std::vector<std::string> out;
    for (const auto& call : host.calls)
      if (call.find("state=\"convert\"") != std::string::npos) out.push_back(call);
    return out;
  };
  WriteFile(In("long/小书.txt"), text(2u << 20));
  // This text has 2 MiB, enough for at least two progress calls. Its count is still 0 of 1, as the
  // share is told while the only file is in hand.
  impex.Drop({In("long/小书.txt")});
  Finish();
  EXPECT_EQ(raw->Scalar("select count(*) from book"), "1");
  const auto told = steps();
  ASSERT_GE(told.size(), 2u);
  EXPECT_NE(told.front().find("count=\"0\" total=\"1\" title=\"小书.txt\" percent=\""), std::string::npos)
      << told.front();
  EXPECT_NE(host.calls.back().find("state=\"done\""), std::string::npos);

  host.calls.clear();
  WriteFile(In("long/大书.txt"), text(24u << 20));
  impex.Drop({In("long/大书.txt")});
  // The second text has 24 MiB, so the conversion is still going when two calls have come in. The
  // loop also ends when the job does or after 120000 rounds, and the assertions after it tell
  // which of these happened.
  for (int i = 0; i < 120000 && impex.Busy() && steps().size() < 2; ++i) {
    backend.RunUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(steps().size(), 2u);
  ASSERT_TRUE(impex.Busy()) << "stopped before the cancel";
  impex.Cancel();
  Finish();
  // The count stays at the one book of the first half, so the stopped conversion was not
  // registered.
  EXPECT_EQ(raw->Scalar("select count(*) from book"), "1");
  EXPECT_NE(host.calls.back().find("state=\"cancelled\""), std::string::npos) << host.calls.back();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(host.settings.bookpath))
    if (entry.path().filename().string().find(library::kImportStaging) != std::string::npos)
      left.push_back(entry.path().string());
  // left.front() is read only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(SafeFileTitle, ReplacesWhatFileNamesCannotHold) {
  // A forbidden character becomes one dash each, so seven of them give seven dashes and the length
  // is kept. "." and ".." name folders and are replaced, but "..." is an ordinary name and stays.
  // An empty title becomes a single dash, so there is always a name to write to.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b:c", "a-b-c"}, {"?|*\"\\<>", "-------"}, {"中文 & 'q' 𝄞", "中文 & 'q' 𝄞"}, {"..", "--"}, {".", "-"},
      {"", "-"},          {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(library::SafeFileTitle(c.in), c.out) << c.in;
}

class CopyFolderTest : public testsupport::SandboxTest {};

TEST_F(CopyFolderTest, StaysInsideTheTargetAndNeverCopiesOntoItself) {
  const std::string src = (sandbox / "src").string();
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/deep/b.txt", "b");
  WriteFile((sandbox / "secret").string(), "outside");
  // The source holds a link back to itself and one to a file outside. Following the first would
  // never end, and following the second would copy something that is not part of the folder.
  fs::create_directory_symlink(src, src + "/loop");
  fs::create_symlink((sandbox / "secret").string(), src + "/link");
  // A link already in the target is replaced, not written through.
  const std::string dst = (sandbox / "dst").string();
  fs::create_directories(dst);
  // Opening this path for writing would follow the link and overwrite the outside file. The copy
  // has to put a new file in its place.
  fs::create_symlink((sandbox / "secret").string(), dst + "/a.txt");

  EXPECT_TRUE(library::CopyFolder(src, dst, false));
  EXPECT_EQ(ReadFile(dst + "/a.txt"), "a");
  EXPECT_FALSE(fs::is_symlink(dst + "/a.txt"));
  EXPECT_EQ(ReadFile(dst + "/deep/b.txt"), "b");
  EXPECT_FALSE(fs::exists(dst + "/loop"));
  EXPECT_FALSE(fs::exists(dst + "/link"));
  // The outside file was within reach from both sides, by the link in the source and by the one in
  // the target, and is unchanged.
  EXPECT_EQ(ReadFile((sandbox / "secret").string()), "outside");

  // The folder walk of an import does not follow the loop or the link either (plain
  // text is a reader's own file, taken as well).
  WriteFile(src + "/deep/book.lxb", "x");
  std::vector<std::string> found;
  library::ListImportFiles(src, found);
  // Three real files, sorted by path. The link and the loop add nothing, and "a.txt" is listed
  // once and not again by way of "loop".
  EXPECT_EQ(found, (std::vector<std::string>{src + "/a.txt", src + "/deep/b.txt", src + "/deep/book.lxb"}));

  // The target already holds these files from the copy above, so with the last argument set the
  // call fails instead of replacing them.
  EXPECT_FALSE(library::CopyFolder(src, dst, true));  // fail-if-exists
  EXPECT_TRUE(library::CopyFolder(src, src, false));  // onto itself: left whole
  EXPECT_EQ(ReadFile(src + "/a.txt"), "a");
  EXPECT_TRUE(library::CopyFolder(src, src + "/inner", false));  // target inside the source
  EXPECT_EQ(ReadFile(src + "/inner/deep/b.txt"), "b");
  // The new folder is itself part of the source while it is being filled. It must not be copied
  // into itself, or each level would bring one more.
  EXPECT_FALSE(fs::exists(src + "/inner/inner"));
  EXPECT_FALSE(library::CopyFolder("", dst, false));

  // A file replaced while open (the book in the reader) stays readable as it was.
  std::FILE* open = std::fopen((dst + "/deep/b.txt").c_str(), "rb");
  ASSERT_NE(open, nullptr);
  WriteFile(src + "/deep/b.txt", "new");
  EXPECT_TRUE(library::CopyFolder(src, dst, false));
  char old[8] = {};
  // Up to 8 bytes are asked for, so the count of 1 proves that the open file still has its old
  // length as well as its old content; the new text has three bytes.
  EXPECT_EQ(std::fread(old, 1, sizeof old, open), 1u);
  std::fclose(open);
  EXPECT_EQ(std::string(old), "b");
  EXPECT_EQ(ReadFile(dst + "/deep/b.txt"), "new");
  // The new content is written under this temporary name first and then takes the final one, so
  // none of these files may remain.
  EXPECT_FALSE(fs::exists(dst + "/deep/b.txt.lx-part"));
}

TEST_F(CopyFolderTest, UnreadableFoldersAreSkippedByTheWalk) {
  // The rights taken away below do not hold for root, so the closed folder would be listed and the
  // check would fail for no fault of the walk.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const std::string root = (sandbox / "tree").string();
  WriteFile(root + "/ok/1.lxb", "x");
  WriteFile(root + "/closed/2.lxb", "x");
  ::chmod((root + "/closed").c_str(), 0);
  std::vector<std::string> found;
  library::ListImportFiles(root, found);
  ::chmod((root + "/closed").c_str(), 0755);
  // The unreadable folder is left out without ending the walk, so the book in the other folder is
  // still found.
  EXPECT_EQ(found, std::vector<std::string>{root + "/ok/1.lxb"});
}

}  // namespace

// The reader window on the headless backend: opening and placement, the commands of
// the reader movie, the lists, the window handling, screenshots and closing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "app/Messages.h"
#include "reader/window/Screenshot.h"
#include "reader_window/ReaderFixture.h"

namespace readertest {
namespace {

// Builds the expected call with the arguments as given. Text that the reader escapes must be
// written escaped in the expectation, while list markup is passed as plain tags.
std::string Call(const std::string& name, const std::vector<std::string>& args = {}) {
  return bridge::BuildCallUtf8(name, args);
}

// Gives each test one library book, river.lxb, with five text pages and a cover. The row's id and
// the parts the book was built from are kept, so answers can be compared with the source data
// instead of being read back through the reader.
class ReaderWindowTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    lxb::PagedBookSpec spec = BookSpec(5, 2);  // reader pages 1-6 in blocks of 2: three blocks
    bookPath = WriteBook("river.lxb", lxb::BuildPagedBook(spec, &parts));
    id = Register(bookPath, "河流", "某人", 1203);
  }

  // Opens the library book and drops the calls recorded during loading, so a test can count
  // answers from zero. It is meant for a book that loads, as the reader window has to exist
  // afterwards.
  reader::CWndBook* Open() {
    auto* r = OpenAndLoad(std::to_string(id), bookPath);
    backend.FindWindow("reader")->ClearCalls();
    return r;
  }

  // The blocks and the content text as they were written into the file; block sizes, block bytes
  // and the place to damage are taken from here.
  lxb::PagedBookParts parts;
  std::string bookPath;
  std::uint32_t id = 0;
};

TEST_F(ReaderWindowTest, OpeningShowsProgressThenThePlacedReader) {
  struct Case {
    platform::Rect work;
    platform::Point at;
  };
  // The reader is centred when the work area has room in both directions: (1280 - 1024) / 2 = 128
  // and (1000 - 768) / 2 = 116. At 1600 x 768 there are 576 spare columns but no spare rows, and
  // the window still goes to the corner.
  for (auto [work, at] :
       {Case{{0, 0, 1280, 1000}, {128, 116}}, Case{{0, 0, 1024, 768}, {0, 0}}, Case{{0, 0, 1600, 768}, {0, 0}}}) {
    SCOPED_TRACE(std::to_string(work.width) + "x" + std::to_string(work.height));
    backend.SetWorkArea(work, {0, 0, work.width, work.height + 30});
    main->opener().OpenBook(std::to_string(id), bookPath);
    EXPECT_TRUE(main->opening);
    EXPECT_EQ(main->currentBookPath, bookPath);
    auto* loading = backend.FindWindow("loading");
    ASSERT_NE(loading, nullptr);
    // The progress window is centred over the main window, not over the screen. With whole-number
    // division this gives 100 + 745 / 2 = 472 and 100 + 574 / 2 = 387.
    EXPECT_EQ(loading->GetRect(), (platform::Rect{100 + (975 - 230) / 2, 100 + (696 - 122) / 2, 230, 122}));
    EXPECT_GT(loading->CornerRadius(), 0);
    EXPECT_TRUE(loading->Topmost());
    EXPECT_EQ(loading->MoviePath(), main->resources.preloadbook);
    EXPECT_EQ(MainCalls().back(), Call("hasReader", {"true"}));

    ASSERT_TRUE(WaitFor([&] { return !main->opener().Reader()->loading(); }));
    auto* reader = backend.FindWindow("reader");
    EXPECT_EQ(main->opener().Reader()->loadResult(), 0);
    EXPECT_TRUE(reader->IsVisible());
    EXPECT_EQ(reader->GetRect(), (platform::Rect{at.x, at.y, 1024, 768}));
    EXPECT_EQ(reader->MoviePath(), main->resources.bookswf);
    EXPECT_EQ(reader->Title(), u"河流") << "titled with the book's title";
    // Five text pages and the cover make 6; the count is written to the library row when the book
    // has loaded.
    EXPECT_EQ(Sql("select totalpages from book where id = " + std::to_string(id)), "6")
        << "the library counts the pages the reader counts";
    EXPECT_EQ(backend.FindWindow("loading"), nullptr);
    EXPECT_FALSE(main->opening);
    // The next opening of another path replaces this reader; the same path only shows it.
    main->opener().OpenBook(std::to_string(id), bookPath);
    EXPECT_EQ(backend.FindWindow("reader"), reader);
    // Forgetting the path makes the next round open the book anew under its own work area. With
    // the path kept, OpenBook would only show the window placed in this round.
    main->currentBookPath.clear();
  }
}

TEST_F(ReaderWindowTest, GetBookComparesWithoutCaseAndDescribesTheBook) {
  // Saved before the opening, so the description below has values to pick up: page 4, single view
  // and scale 120.
  library.SetCurPage(id, 4);
  library.SaveReadHabit("false", 120);
  Open();
  ToReader("getbookstream", "0");
  ToReader("GetBookStream", "0");
  EXPECT_TRUE(ReaderCalls().empty()) << "getBookStream is compared exactly";
  // The order of the arguments is the contract with the movie. The first joins the library id and
  // the resid 1203; 3 and 0x336699 are the colour settings FakeMain starts with; 6 is the page
  // count with the cover; "false" and "120" are the saved habit.
  std::vector<std::string> description = {std::to_string(id) + "-1203",
                                          programDir,
                                          "4",
                                          "河流",
                                          "某人",
                                          "3",
                                          "0x336699",
                                          "6",
                                          "false",
                                          "120",
                                          "12:00",
                                          "true",
                                          "true",
                                          programDir + "res",
                                          "false",
                                          ""};
  for (const char* name : {"GETBOOK", "getbook", "getBook"}) {
    ToReader(name);
    ASSERT_EQ(ReaderCalls().size(), 1u) << name;
    EXPECT_EQ(ReaderCalls()[0], Call("bookInfo", description)) << name;
    backend.FindWindow("reader")->ClearCalls();
  }
  // This request changes the program's setting directly, which is why the check looks at
  // main->settings and not at a call to the movie.
  ToReader("shownexttips");
  EXPECT_FALSE(main->settings.shownexttips);
}

TEST_F(ReaderWindowTest, BookOutsideTheLibraryDescribesItselfAsSuch) {
  // The file is the one registered in SetUp, but it is opened under id 0. The id decides, not the
  // path, so the reader treats the book as one from outside the library.
  OpenAndLoad("0", bookPath);
  backend.FindWindow("reader")->ClearCalls();
  ToReader("getBook");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  auto call = ReaderCalls()[0];
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the call: ids 0-0, the program folder, page 0, and then title and author.
  EXPECT_EQ(call.rfind("<invoke name=\"bookInfo\" returntype=\"xml\"><arguments><string>0-0</string><string>" +
                           programDir + "</string><string>0</string><string></string><string></string>",
                       0),
            0u)
      << call;
  EXPECT_NE(call.find("<string>true</string><string>100</string><string>12:00</string>"), std::string::npos)
      << "no saved habit: double view and 100";
  EXPECT_NE(call.find("<string>true</string><string></string></arguments>"), std::string::npos)
      << "notInLibrary, and no text size: a store book keeps its pages";
}

// A book opened from a file takes its title and author from the swfbook.xml beside
// it and can be added to the library from the reader, once.
// getToc answers the contents kept in the book's swfbook.xml, its texts escaped; a
// book without them gets an empty list.
TEST_F(ReaderWindowTest, ContentsComeFromTheBooksDescription) {
  // A folder of its own keeps this swfbook.xml from lying beside river.lxb in the sandbox root,
  // where it would describe that book too.
  std::filesystem::create_directories(sandbox / "outside");
  const std::string path = (sandbox / "outside/own.lxb").string();
  testsupport::WriteFile(path, lxb::BuildPagedBook(BookSpec(3, 2)));
  lxb::PagedBookSpec described;
  described.title = "书";
  // Each entry is level, page and title. The first title holds an ampersand, quotes and angle
  // brackets, so the expected answer shows that titles are escaped while the tags around them stay
  // markup.
  described.toc = {{1, 2, "甲 & \"乙\" <丙>"}, {2, 3, "丁"}};
  testsupport::WriteFile(sandbox / "outside/swfbook.xml", lxb::BuildBookInfoXml(lxb::BookInfoFor(described, 1)));
  OpenAndLoad("0", path);
  backend.FindWindow("reader")->ClearCalls();
  ToReader("getToc");
  EXPECT_EQ(ReaderCalls(), std::vector<std::string>{
                               Call("tocResult", {"  <toc>\n"
                                                  "    <item level=\"1\" page=\"2\" title=\"甲 &amp; &quot;乙&quot; "
                                                  "&lt;丙&gt;\"/>\n"
                                                  "    <item level=\"2\" page=\"3\" title=\"丁\"/>\n"
                                                  "  </toc>\n"})});
  // The description is rewritten while the reader stays open, and the next getToc has to answer
  // the new state. The contents are therefore not a copy kept from the opening.
  described.toc.clear();
  testsupport::WriteFile(sandbox / "outside/swfbook.xml", lxb::BuildBookInfoXml(lxb::BookInfoFor(described, 1)));
  backend.FindWindow("reader")->ClearCalls();
  ToReader("getToc");
  EXPECT_EQ(ReaderCalls(), std::vector<std::string>{Call("tocResult", {"<toc/>"})});
}

// The window manager's title follows the chapter of the page the movie shows.
TEST_F(ReaderWindowTest, WindowTitleNamesTheChapterShown) {
  std::filesystem::create_directories(sandbox / "outside");
  const std::string path = (sandbox / "outside/own.lxb").string();
  testsupport::WriteFile(path, lxb::BuildPagedBook(BookSpec(5, 2)));
  lxb::PagedBookSpec described;
  described.title = "书";
  described.toc = {{1, 2, "第一章"}, {2, 2, "第一节"}, {1, 4, "第二章"}};
  testsupport::WriteFile(sandbox / "outside/swfbook.xml", lxb::BuildBookInfoXml(lxb::BookInfoFor(described, 1)));
  OpenAndLoad("0", path);
  auto* window = backend.FindWindow("reader");
  // The last entry at or before the shown page gives the chapter. Page 2 has two entries and the
  // later one wins; page 3 has none and keeps it; page 5 falls under the entry for page 4. Page 1
  // lies before the first entry and "x" is no page, so both show the book's title alone.
  const struct {
    const char* page;
    const char16_t* title;
  } cases[] = {{"1", u"书"}, {"2", u"书 · 第一节"}, {"3", u"书 · 第一节"}, {"5", u"书 · 第二章"}, {"x", u"书"}};
  for (const auto& c : cases) {
    ToReader("pageShown", c.page);
    EXPECT_EQ(window->Title(), c.title) << c.page;
  }
}

TEST_F(ReaderWindowTest, BookFromAFileShowsItsOwnTitleAndCanBeAdded) {
  std::filesystem::create_directories(sandbox / "outside");
  const std::string path = (sandbox / "outside/own.lxb").string();
  testsupport::WriteFile(path, lxb::BuildPagedBook(BookSpec(3, 2)));
  lxb::PagedBookSpec described;
  described.title = "春江花月夜";
  described.author = "张若虚";
  testsupport::WriteFile(sandbox / "outside/swfbook.xml", lxb::BuildBookInfoXml(lxb::BookInfoFor(described, 1)));
  // Rows are counted before the book is added and later checks are relative to this number, as the
  // library already holds the book from SetUp.
  const std::string rows = Sql("select count(*) from book");

  OpenAndLoad("0", path);
  EXPECT_EQ(backend.FindWindow("reader")->Title(), u"春江花月夜");
  backend.FindWindow("reader")->ClearCalls();
  ToReader("getBook");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  // Current page, title and author stand next to each other in the description, so one search
  // checks all three: page 0, then the two texts from swfbook.xml.
  EXPECT_NE(ReaderCalls()[0].find("<string>0</string><string>春江花月夜</string><string>张若虚</string>"),
            std::string::npos)
      << ReaderCalls()[0];

  backend.FindWindow("reader")->ClearCalls();
  ToReader("addToLibrary");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  // The row just added is taken to be the one with the highest id; the answer to the movie must
  // carry this same id.
  const std::string newId = Sql("select max(id) from book");
  EXPECT_EQ(ReaderCalls()[0], Call("addResult", {"0", newId}));
  // The total of 4 is three text pages and the cover, so adding from the reader stores the page
  // count along with the title and author.
  EXPECT_EQ(Sql("select name || '|' || author || '|' || totalpages from book where id = " + newId),
            "春江花月夜|张若虚|4");
  EXPECT_EQ(std::stoi(Sql("select count(*) from book")), std::stoi(rows) + 1);
  // Now in the library: bookmarks are kept under the new id; a second add does nothing.
  backend.FindWindow("reader")->ClearCalls();
  ToReader("saveLabel", "<label pageno=\"2\"/>");
  EXPECT_EQ(ReaderCalls(), std::vector<std::string>{Call("saveLabelOK")});
  EXPECT_EQ(Sql("select count(*) from label where bookid = " + newId), "1");
  ToReader("addToLibrary");
  EXPECT_EQ(std::stoi(Sql("select count(*) from book")), std::stoi(rows) + 1);

  // The same file opened from outside again is found by its fingerprint, not added twice.
  ToReader("closeWindow");
  ASSERT_TRUE(WaitFor([&] { return main->opener().Reader() == nullptr; }));
  // Opened under id 0 once more, so this reader starts as one outside the library and has to find
  // the existing row itself. The answer is the same as for the first add, with the id of that row.
  OpenAndLoad("0", path);
  backend.FindWindow("reader")->ClearCalls();
  ToReader("addToLibrary");
  EXPECT_EQ(ReaderCalls(), std::vector<std::string>{Call("addResult", {"0", newId})});
  EXPECT_EQ(std::stoi(Sql("select count(*) from book")), std::stoi(rows) + 1);
}

TEST_F(ReaderWindowTest, WindowPlaceIsRememberedWhileItFitsTheScreen) {
  backend.SetWorkArea({0, 0, 1280, 1000}, {0, 0, 1280, 1030});
  // A saved place is used only if it fits: 10 + 900 stays within the 1280 columns, while 900 + 900
  // = 1800 does not, and the centred default takes over. Text that is no rectangle also gives the
  // default.
  const struct {
    const char* saved;
    platform::Rect expected;
  } cases[] = {
      {"", {128, 116, 1024, 768}},
      {"10,20,900,700", {10, 20, 900, 700}},
      {"900,20,900,700", {128, 116, 1024, 768}},  // off the screen's right edge
      {"nonsense", {128, 116, 1024, 768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    main->settings.readerWindow = c.saved;
    Open();
    EXPECT_EQ(backend.FindWindow("reader")->GetRect(), c.expected);
    ToReader("closeWindow", "<close pagenum=\"1\" scale=\"100\" isdouble=\"true\"/>");
    ASSERT_TRUE(WaitFor([&] { return main->opener().Reader() == nullptr; }));
    const auto& e = c.expected;
    // Closing saves the rectangle really used, so an unusable saved value is replaced by the
    // default place, "128,116,1024,768".
    EXPECT_EQ(main->settings.readerWindow, std::to_string(e.x) + "," + std::to_string(e.y) + "," +
                                               std::to_string(e.width) + "," + std::to_string(e.height));
  }
  // Filling the work area is remembered as the place before it, and restored as such.
  main->settings.readerWindow = "10,20,900,700";
  Open();
  ToReader("callvcmaxWindow");
  ToReader("closeWindow");
  ASSERT_TRUE(WaitFor([&] { return main->opener().Reader() == nullptr; }));
  // The rectangle from before filling is kept and ",max" is added to it. Saving the filled
  // rectangle instead would leave nothing to go back to at the next opening.
  EXPECT_EQ(main->settings.readerWindow, "10,20,900,700,max");
  Open();
  backend.FindWindow("reader")->ClearCalls();
  ToReader("getBook");
  // A reader restored as filled answers getBook with two calls: the description, then
  // vcsetmaxWindow, so that the movie learns the state of its window once it has asked for the
  // book.
  ASSERT_EQ(ReaderCalls().size(), 2u);
  EXPECT_EQ(ReaderCalls()[1].rfind("<invoke name=\"vcsetmaxWindow\"", 0), 0u) << ReaderCalls()[1];
  EXPECT_TRUE(main->opener().Reader()->maximized());
}

TEST_F(ReaderWindowTest, BlocksGoToThePageServiceAndOutOfRangeAnswersNothing) {
  reader::PageServer::Options options;
  // Port 0 lets the system choose a free port, so the test does not collide with a running
  // service. The real number is asked from the server after Start.
  options.port = 0;
  options.documentRoot = programDir;
  reader::PageServer server(options);
  ASSERT_EQ(server.Start(), reader::PageServer::kStarted);
  // The server is a local of this test and is only lent. The pointer is taken back before the
  // server stops, so the reader cannot hand out addresses of a server that is gone.
  main->services.pageServer = &server;
  Open();
  ASSERT_EQ(parts.blocks.size(), 3u);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.Port()) + "/bs?key=";
  ToReader("getBookStream", "1");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  std::string call = ReaderCalls()[0];
  EXPECT_NE(call.find("\"bookStream\""), std::string::npos) << call;
  EXPECT_NE(call.find("<string>" + prefix), std::string::npos) << call;
  // The second argument is the length of the block in bytes, compared with the block as it was
  // built.
  EXPECT_NE(call.find("</string><string>" + std::to_string(parts.blocks[1].size()) + "</string>"), std::string::npos)
      << call;
  // Blocks 0 to 2 exist, so 3 is the first number past the end. 4294967296 is 2 to the power of 32
  // and would turn into the valid block 0 if it were cut to 32 bits; it must get no answer either.
  for (const char* n : {"3", "-1", "4294967296", "x"}) {
    backend.FindWindow("reader")->ClearCalls();
    ToReader("getBookStream", n);
    EXPECT_EQ(ReaderCalls().size(), std::string(n) == "x" ? 1u : 0u) << n << ": no digits reads as block 0";
  }
  ToReader("getBookStream");  // no argument
  main->services.pageServer = nullptr;
  server.Stop();

  // Without a page service the answer names no address.
  backend.FindWindow("reader")->ClearCalls();
  // Only the address depends on the page service; the length comes from the book and is sent all
  // the same.
  ToReader("getBookStream", "2");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  EXPECT_EQ(ReaderCalls()[0], Call("bookStream", {"", std::to_string(parts.blocks[2].size())}));
}

TEST_F(ReaderWindowTest, BookmarksAndNotesNeedALibraryIdWhileLinesUseTheSentId) {
  OpenAndLoad("0", bookPath);
  auto* reader = backend.FindWindow("reader");
  reader->ClearCalls();
  ToReader("saveLabel", "<label pageno=\"3\"/>");
  ToReader("saveRemark", "<addmark><remark pageno=\"3\" markid=\"1\" markx=\"5\" marky=\"6\" text=\"x\"/></addmark>");
  // A line is stored under the bookid in its own element, here 77, although the open book has id
  // 0. The two requests after it fail on one value each, bookid 0 and page 0, so exactly one row
  // remains.
  ToReader("drawLine",
           "<line bookid=\"77\" page=\"2\" id=\"9\" x=\"1\" y=\"2\" width=\"30\" style=\"s\" color=\"c\"/>");
  ToReader("drawLine", "<line bookid=\"0\" page=\"2\" id=\"10\" x=\"1\" y=\"2\" width=\"30\"/>");
  ToReader("drawLine", "<line bookid=\"77\" page=\"0\" id=\"11\"/>");
  EXPECT_TRUE(reader->Calls().empty()) << "no saveLabelOK or saveRemarkOK for id 0";
  EXPECT_EQ(Sql("select count() from label;"), "0");
  EXPECT_EQ(Sql("select count() from remark;"), "0");
  EXPECT_EQ(Sql("select count() from bookline;"), "1");
  EXPECT_EQ(Sql("select lineid from bookline where bookid = 77 and pageno = 2;"), "9");
}

TEST_F(ReaderWindowTest, BookmarkNoteAndLineCommandsOfALibraryBook) {
  Open();
  auto* reader = backend.FindWindow("reader");
  struct Case {
    const char* pageno;
    bool stored;
  };
  // Only a positive page number is stored and answered. "abc" gives no usable page and is treated
  // like 0: no row, and no saveLabelOK that would make the movie believe the bookmark was kept.
  for (auto [pageno, stored] : {Case{"0", false}, Case{"-3", false}, Case{"abc", false}, Case{"4", true}}) {
    reader->ClearCalls();
    ToReader("saveLabel", std::string("<label pageno=\"") + pageno + "\"/>");
    EXPECT_EQ(reader->Calls().size(), stored ? 1u : 0u) << pageno;
  }
  EXPECT_EQ(ReaderCalls().back(), Call("saveLabelOK"));
  EXPECT_EQ(Sql("select count() from label;"), "1");
  ToReader("saveLabel", "<pxp pageno=\"5\"/>");  // wrong root: nothing
  EXPECT_EQ(Sql("select count() from label;"), "1");
  ToReader("removeLabel", "<label pageno=\"4\"/>");
  EXPECT_EQ(Sql("select count() from label;"), "0");

  ToReader("saveRemark",
           "<addmark><remark pageno=\"2\" markid=\"7\" markx=\"11\" marky=\"12\" text=\"一句\"/></addmark>");
  EXPECT_EQ(ReaderCalls().back(), Call("saveRemarkOK"));
  ToReader("saveRemark", "<addmark/>");  // no remark element: nothing
  EXPECT_EQ(Sql("select count() from remark;"), "1");
  ToReader("removeRemark", "<removemark><remark pageno=\"2\" markid=\"7\"/></removemark>");
  EXPECT_EQ(Sql("select count() from remark;"), "0");

  // Two lines on the same page tell the two commands apart: clearLine takes the one with id 1 and
  // leaves the other, and clearPageLines then empties the page, so the count goes 2, 1, 0.
  for (int line : {1, 2})
    ToReader("drawLine", "<line bookid=\"" + std::to_string(id) + "\" page=\"3\" id=\"" + std::to_string(line) +
                             "\" x=\"1\" y=\"2\" width=\"3\" style=\"s\" color=\"c\"/>");
  ToReader("clearLine", "<line bookid=\"" + std::to_string(id) + "\" page=\"3\" id=\"1\"/>");
  EXPECT_EQ(Sql("select count() from bookline;"), "1");
  ToReader("clearPageLines", "<line bookid=\"" + std::to_string(id) + "\" page=\"3\"/>");
  EXPECT_EQ(Sql("select count() from bookline;"), "0");
}

TEST_F(ReaderWindowTest, TheThreeListsByteForByte) {
  library.AddLabel(id, 3);
  library.AddLabel(id, 9);
  library.AddLabel(id + 1, 4);  // another book's row
  // The fields are book, page, mark id, text and position. The text needs escaping inside an
  // attribute and the x position is negative, so both show up in the expected list.
  library.SaveRemark(library::RemarkRecord{id, 2, 5, "say \"hi\" & <go>", -4, 17});
  library.SaveLine(library::LineRecord{id, 6, 1, "10.5", "20", "30", "dash", "#f00"});
  Open();
  ToReader("getLabel");
  ToReader("getRemark");
  ToReader("getLine");
  std::string ids = std::to_string(id);
  ASSERT_EQ(ReaderCalls().size(), 3u);
  // The spacing is part of the expectation: two blanks after "<label", and a blank before the
  // equals sign in "text =" and "page =". The count is 2 because the label of the other book is
  // left out.
  EXPECT_EQ(ReaderCalls()[0], Call("setLabel", {"<labels bookid=\"" + ids +
                                                "\" count=\"2\"><label  pageno=\"3\" /><label  pageno=\"9\" />"
                                                "</labels>"}));
  EXPECT_EQ(
      ReaderCalls()[1],
      Call("setRemark", {"<remarks bookid=\"" + ids +
                         "\" count=\"1\"><remark text =\"say &quot;hi&quot; &amp; &lt;go&gt;\" pageno=\"2\" id=\"5\" "
                         "markx=\"-4\" "
                         "marky=\"17\" /></remarks>"}));
  // The position and width of a line are kept as text, so "10.5" comes back unchanged and is not
  // rounded or formatted anew.
  EXPECT_EQ(ReaderCalls()[2],
            Call("lineResult", {"<lines bookid=\"" + ids +
                                "\" count=\"1\"><line page =\"6\" id=\"1\" x=\"10.5\" y=\"20\" width=\"30\" type=\"0\" "
                                "style=\"dash\" color=\"#f00\" /></lines>"}));
  ToReader("closeWindow", "<close/>");
  ASSERT_NE(OpenAndLoad("0", bookPath), nullptr);
  backend.FindWindow("reader")->ClearCalls();
  ToReader("getLabel");
  // Reading differs from saving for a book outside the library: a bookmark for id 0 gets no
  // answer, but the list request is answered with an empty list.
  EXPECT_EQ(ReaderCalls().back(), Call("setLabel", {"<labels bookid=\"0\" count=\"0\"></labels>"}));
}

TEST_F(ReaderWindowTest, DescriptionAndNotesCarryAnyText) {
  // Outside the BMP, and the characters of the call's own markup.
  const std::string text = "<b>\"R&D\"</b> it's \xF0\xA0\x80\x80记 \xF0\x9F\x93\x9A";
  library::BookRecord record;
  ASSERT_EQ(library.GetBook(id, &record), 0);
  record.name = text;
  record.author = text;
  // 1203 is the resid under which SetUp registered the book, so this renames the row that Open
  // then reads.
  ASSERT_EQ(library.UpdateBookByResId(1203, record), 1);
  library.SaveRemark(library::RemarkRecord{id, 2, 5, text, 0, 0});
  Open();
  ToReader("getBook");
  ToReader("getRemark");
  ASSERT_EQ(ReaderCalls().size(), 2u);
  // The calls parse as the movie parses them, and give the texts back.
  std::vector<TiXmlDocument> docs(2);
  for (int i = 0; i < 2; ++i) {
    docs[i].Parse(ReaderCalls()[i].c_str(), nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(docs[i].Error()) << ReaderCalls()[i];
  }
  std::vector<std::string> args;
  // An argument without text has a null GetText and is entered as an empty one. Skipping it would
  // shift the positions, and title and author are looked up by position, 3 and 4.
  for (const TiXmlElement* e = docs[0].RootElement()->FirstChildElement("arguments")->FirstChildElement("string"); e;
       e = e->NextSiblingElement("string"))
    args.push_back(e->GetText() ? e->GetText() : "");
  ASSERT_GT(args.size(), 4u);
  EXPECT_EQ(args[3], text);
  EXPECT_EQ(args[4], text);
  // The list of notes travels as elements inside the string argument, not as escaped text, so the
  // parsed call can be followed down to the note. The attribute then yields the text with its
  // entities resolved.
  const TiXmlElement* remark = docs[1]
                                   .RootElement()
                                   ->FirstChildElement("arguments")
                                   ->FirstChildElement("string")
                                   ->FirstChildElement("remarks")
                                   ->FirstChildElement("remark");
  ASSERT_NE(remark, nullptr);
  EXPECT_EQ(remark->Attribute("text"), text);
}

TEST_F(ReaderWindowTest, ConfigIsEscapedAsAWhole) {
  Open();
  ToReader("config");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  // Unlike the lists, this answer is one escaped text, so the movie receives a string and not
  // elements. The ampersand in the logo address goes in unescaped and is escaped once, together
  // with the markup around it.
  EXPECT_EQ(ReaderCalls()[0],
            Call("configresult",
                 {bridge::EscapePayload("<?xml version=\"1.0\" encoding=\"utf-8\" ?><config infopath=\"/i/info.html\" "
                                        "logopath=\"/i/logo.png\" logourl=\"http://127.0.0.1:8180/index.html?a=1&b=2\" "
                                        "logotips=\"书库\" container=\"vc\"/>")}));
}

TEST_F(ReaderWindowTest, FillingTheWorkAreaAndBack) {
  backend.SetWorkArea({0, 0, 1024, 738}, {0, 0, 1024, 768});  // a 30-pixel taskbar
  Open();
  auto* reader = backend.FindWindow("reader");
  reader->Move({10, 20, 1024, 700});
  // Nothing has been filled yet, so there is no rectangle to go back to: the movie gets its answer
  // and the window stays where it is.
  ToReader("callvcnormalWindow");
  EXPECT_EQ(ReaderCalls().back(), Call("vcsetnormalWindow"));
  EXPECT_EQ(reader->GetRect(), (platform::Rect{10, 20, 1024, 700}));
  ToReader("callvcmaxWindow");
  // Filling twice must not overwrite the remembered place. If the second request saved the current
  // rectangle, the way back would lead to the filled window and not to 10, 20.
  ToReader("callvcmaxWindow");
  EXPECT_EQ(ReaderCalls()[1], Call("vcsetmaxWindow", {"31"}));
  EXPECT_EQ(ReaderCalls()[2], Call("vcsetmaxWindow", {"31"}));
  // The filled window is one pixel shorter than the work area, 737 of 738 rows. The movie is told
  // 31, the rows of the screen left over: 768 - 737.
  EXPECT_EQ(reader->GetRect(), (platform::Rect{0, 0, 1024, 737}));
  EXPECT_FALSE(reader->Topmost());
  ToReader("callvcnormalWindow");
  EXPECT_EQ(reader->GetRect(), (platform::Rect{10, 20, 1024, 700})) << "the first saved rectangle";
  ToReader("miniWindow");
  EXPECT_TRUE(reader->IsMinimized());
  // Showing the reader from the main window also brings it back when it is minimized.
  main->opener().ShowReader();
  EXPECT_FALSE(reader->IsMinimized());
  ToReader("setcolor", "#123456");
  EXPECT_EQ(reader->BGColour(), u"#123456");
}

TEST_F(ReaderWindowTest, DragKeysActivationAndReturn) {
  auto* book = Open();
  auto* reader = backend.FindWindow("reader");
  reader->Move({100, 100, 1024, 768});
  ToReader("startMove");
  EXPECT_TRUE(reader->Captured());
  // The first move after startMove only sets the point to measure from. The second is 100 to the
  // right and 200 down from it, so the window goes from 100, 100 to 200, 300.
  book->OnMouseMove({130, 110});
  book->OnMouseMove({230, 310});
  EXPECT_EQ(reader->GetRect(), (platform::Rect{200, 300, 1024, 768}));
  book->OnLeftButtonUp();
  EXPECT_FALSE(reader->Captured());
  // The drag ends with the button, so a later move must leave the window in place.
  book->OnMouseMove({500, 500});
  EXPECT_EQ(reader->GetRect(), (platform::Rect{200, 300, 1024, 768}));

  EXPECT_FALSE(book->OnKey(platform::Key::kEnter)) << "Enter goes on to the movie";
  EXPECT_FALSE(reader->IsMinimized());
  reader->ClearCalls();
  // True means the key is used up here. It has been turned into an "escape" call, and the window
  // is minimized only after the movie answers escapeUnhandled, that is, when it had nothing of its
  // own to close.
  EXPECT_TRUE(book->OnKey(platform::Key::kEscape));
  EXPECT_EQ(ReaderCalls(), std::vector<std::string>{Call("escape")}) << "the movie has it first";
  EXPECT_FALSE(reader->IsMinimized());
  EXPECT_FALSE(main->opener().AbsorbEscape()) << "the movie closed something: nothing to absorb";
  ToReader("escapeUnhandled");
  EXPECT_TRUE(reader->IsMinimized());
  // Minimizing through Esc leaves a mark that AbsorbEscape takes away, so the main window can
  // swallow a single Esc that belonged to the reader.
  EXPECT_TRUE(main->opener().AbsorbEscape());
  EXPECT_FALSE(main->opener().AbsorbEscape()) << "one Esc only";

  // Of these three cases only losing the activation to the main window gives false. Losing it to
  // no window, or gaining it, gives true.
  EXPECT_FALSE(book->OnActivate(false, main->Id()));
  EXPECT_TRUE(book->OnActivate(false, platform::kNoWindow));
  EXPECT_TRUE(book->OnActivate(true, main->Id()));

  main->Wnd()->Minimize();
  ToReader("Return");
  EXPECT_FALSE(main->Wnd()->IsMinimized());
  EXPECT_TRUE(backend.FindWindow("reader")) << "the reader stays open";
  ToReader("toabout");
  // The condition holds at once, so this just runs the queue once more after toabout; what that
  // request does is not checked.
  EXPECT_TRUE(WaitFor([] { return true; }));
}

TEST_F(ReaderWindowTest, ScreenshotIsSavedAsPngOrBitmapAndLeavesNothingBehind) {
  std::filesystem::path work = sandbox / "cwd";
  std::filesystem::create_directories(work);
  auto before = std::filesystem::current_path();
  // The current folder is moved to an empty one, so a temporary picture left there would be
  // noticed. It belongs to the whole process and is set back at the end for the tests that follow.
  std::filesystem::current_path(work);
  Open();
  auto bmp = reader::EncodeBmp(reader::FixedScreenImage());
  // 14 bytes of file header, 40 of picture header and two rows of 12 bytes; rows in a bitmap are
  // padded to a multiple of four. Byte 10 starts the offset of the pixels, 14 + 40 = 54.
  ASSERT_EQ(bmp.size(), 14u + 40 + 2 * 12);
  EXPECT_EQ(bmp[10], 54);  // pixels right after the headers at 24 bits

  // No answer is queued for the dialog, which the headless backend treats as cancelling it.
  ToReader("printScreen", "<point xmin=\"0\" xmax=\"100\" ymin=\"0\" ymax=\"50\"/>");  // cancelled
  EXPECT_EQ(std::filesystem::current_path(), work);
  EXPECT_TRUE(std::filesystem::is_empty(work)) << "no temporary picture is left in the current folder";
  EXPECT_EQ(EventsWith("\"kind\":\"save\"").size(), 1u);

  // The answer is a quoted string without an extension, and the file appears as shot.png. A name
  // ending in .BMP, in any case of letters as the next request shows with capitals, is kept and
  // selects the bitmap format.
  backend.QueueAnswer("\"" + (sandbox / "shot").string() + "\"");
  ToReader("printScreen", "<point xmin=\"0\" xmax=\"100\" ymin=\"0\" ymax=\"50\"/>");
  auto png = testsupport::ReadFile(sandbox / "shot.png");
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << "PNG unless the name asks for BMP";
  auto expectedPng = reader::EncodePng(reader::FixedScreenImage());
  EXPECT_EQ(png, std::string(expectedPng.begin(), expectedPng.end()));

  backend.QueueAnswer("\"" + (sandbox / "shot.BMP").string() + "\"");
  ToReader("printScreen", "<point xmin=\"0\" xmax=\"100\" ymin=\"0\" ymax=\"50\"/>");
  EXPECT_EQ(testsupport::ReadFile(sandbox / "shot.BMP"), std::string(bmp.begin(), bmp.end()));

  // A rectangle that is empty or off the screen writes nothing, yet asks for the name.
  backend.QueueAnswer("\"" + (sandbox / "empty.png").string() + "\"");
  // The left edge, 50, lies right of the right edge, 10, and the bottom does not fit into 32 bits.
  // Both have to end as "nothing to save" and not as a picture of some wrapped size.
  ToReader("printScreen", "<point xmin=\"50\" xmax=\"10\" ymin=\"0\" ymax=\"-99999999999\"/>");
  EXPECT_FALSE(std::filesystem::exists(sandbox / "empty.png"));
  // One dialog for each of the four requests: the cancelled one, the PNG, the bitmap and the empty
  // rectangle.
  EXPECT_EQ(EventsWith("\"kind\":\"save\"").size(), 4u);
  EXPECT_TRUE(std::filesystem::is_empty(work));
  std::filesystem::current_path(before);
}

TEST(Screenshot, SuggestedNameIsInThePicturesFolder) {
  // Months count from 0 and years from 1900, so this is 5 March 2024, 09:07:03 local time. With
  // tm_isdst at -1, mktime decides about daylight saving, and the expected text holds in each time
  // zone.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  // The title becomes a single file name: slash and colon turn into underscores, and leading dots
  // are dropped so that the picture is not a hidden file. A folder that already ends in a slash
  // gets no second one.
  const struct {
    const char* dir;
    const char* title;
    const char* expected;
  } cases[] = {
      {"/home/u/图片", "春江札记", "/home/u/图片/春江札记 2024-03-05 090703.png"},
      {"/home/u/Pictures/", "a/b:c", "/home/u/Pictures/a_b_c 2024-03-05 090703.png"},
      {"/", "..hidden", "/hidden 2024-03-05 090703.png"},
      {"/p", "", "/p/截图 2024-03-05 090703.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(reader::ScreenshotSuggestion(c.dir, c.title, when), c.expected) << c.title;
}

TEST_F(ReaderWindowTest, ClosingStoresPageAndHabit) {
  Open();
  const int lists = main->bookListsSent;
  ToReader("closeWindow", "<close pagenum=\"5\" scale=\"130\" isdouble=\"false\"/>");
  // The queue has run once inside ToReader, and that is enough: the window, the opener's reader
  // and the current path are gone together, and the main movie has been told.
  EXPECT_EQ(main->opener().Reader(), nullptr);
  EXPECT_EQ(main->bookListsSent, lists + 1) << "the library list shows the page just stored";
  EXPECT_EQ(backend.FindWindow("reader"), nullptr);
  EXPECT_EQ(MainCalls().back(), Call("hasReader", {"false"}));
  EXPECT_TRUE(main->currentBookPath.empty());
  std::uint32_t page = 0;
  ASSERT_EQ(library.GetCurPage(id, page), 0);
  EXPECT_EQ(page, 5u);
  std::string isdouble;
  std::int32_t scale = 0;
  library.LoadReadHabit(isdouble, scale);
  EXPECT_EQ(isdouble, "false");
  EXPECT_EQ(scale, 130);

  // Without its element, or without any argument, the window still closes, and
  // nothing is saved.
  for (const std::optional<std::string>& arg :
       {std::optional<std::string>("<other/>"), std::optional<std::string>("not xml"), std::optional<std::string>()}) {
    SCOPED_TRACE(arg.value_or("(no argument)"));
    // Each round can open the same path again because closing cleared the current one. The checks
    // compare with the values of the first closing, 5 and 130, so a default written by mistake
    // would show.
    Open();
    ToReader("closeWindow", arg);
    EXPECT_EQ(main->opener().Reader(), nullptr);
    EXPECT_EQ(MainCalls().back(), Call("hasReader", {"false"}));
    library.LoadReadHabit(isdouble, scale);
    EXPECT_EQ(scale, 130);
    ASSERT_EQ(library.GetCurPage(id, page), 0);
    EXPECT_EQ(page, 5u);
  }
}

TEST_F(ReaderWindowTest, SearchResultsArriveThroughTheWindow) {
  Open();
  ToReader("Search", "river");
  // Results come while the queue is being run, so the end of the search is recognised by its last
  // call and not by a fixed time.
  ASSERT_TRUE(WaitFor([&] {
    auto calls = ReaderCalls();
    return !calls.empty() && calls.back() == Call("searchComplete");
  }));
  auto calls = ReaderCalls();
  ASSERT_EQ(calls.size(), 2u) << "one batch of five, then the end";
  EXPECT_EQ(calls[0].find("<invoke name=\"searchResult\""), 0u);
  // The word stands once on each of the five text pages. The result is XML carried as escaped
  // text, which is why the quotes around the number appear as entities.
  EXPECT_NE(calls[0].find("num=&quot;5&quot;"), std::string::npos);
  backend.FindWindow("reader")->ClearCalls();
  ToReader("searchHightLight", "<hightlightRequest pageNo=\"3\"/>");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  EXPECT_EQ(ReaderCalls()[0].find("<invoke name=\"hightLightResult\""), 0u);
  ToReader("SearchCancel");
  backend.FindWindow("reader")->ClearCalls();
  // Highlighting works on the state of the last search. The same request that was answered above
  // gets nothing here, since the cancel has dropped that state.
  ToReader("searchHightLight", "<hightlightRequest pageNo=\"3\"/>");
  EXPECT_TRUE(ReaderCalls().empty()) << "no search since the cancel";
}

TEST_F(ReaderWindowTest, ABrokenBookShowsTheErrorAndNeverTheReader) {
  struct Case {
    std::string bytes;
    int code;
  };
  std::string good = testsupport::ReadFile(bookPath);
  // Three ways to be broken, each with its own code: a file of three letters, a good file cut off
  // after 29 bytes, and a container built from nothing.
  for (const auto& [bytes, code] :
       {Case{"LXB", -20010}, Case{good.substr(0, 19 + 10), -20011}, Case{lxb::BuildContainer({}), -20001}}) {
    SCOPED_TRACE(code);
    // The version must still say "paged book" for the reader to be asked.
    std::string file = bytes.size() >= 5 ? bytes : bytes + std::string("\xE8\x03", 2);
    std::string path = WriteBook("broken" + std::to_string(-code) + ".lxb", file);
    backend.ClearEvents();
    main->opener().OpenBook("0", path);
    ASSERT_TRUE(WaitFor([&] { return main->opener().Reader() == nullptr; }));
    auto boxes = EventsWith("\"kind\":\"message\"");
    ASSERT_EQ(boxes.size(), 1u);
    // The code is joined to the text by FakeMain::OnMessage, so this box also shows that the error
    // reached the main window as a message.
    EXPECT_NE(boxes[0].find("LXB文件数据不合法，请重试 : " + std::to_string(code)), std::string::npos) << boxes[0];
    EXPECT_TRUE(EventsWith("\"window\":\"reader\",\"op\":\"show\"").empty());
    auto calls = MainCalls();
    ASSERT_GE(calls.size(), 2u);
    // The main movie hears of a reader when the opening starts, before the file is known to be
    // broken. It has to be told of the end as well, or it would go on offering a reader that is
    // not there.
    EXPECT_EQ(calls[calls.size() - 2], Call("hasReader", {"true"}));
    EXPECT_EQ(calls.back(), Call("hasReader", {"false"}));
    EXPECT_FALSE(main->opening);
    EXPECT_TRUE(main->currentBookPath.empty());
    EXPECT_EQ(backend.FindWindow("loading"), nullptr);
  }
}

// The content text is read at the first search: a book whose text is damaged opens
// and shows its pages, and the search gives the load's error while the reader stays.
TEST_F(ReaderWindowTest, ADamagedContentTextIsReportedAtTheFirstSearch) {
  std::string file = testsupport::ReadFile(bookPath);
  const size_t at = file.find(parts.contentText);
  ASSERT_NE(at, std::string::npos);
  // One byte is replaced and none is added, so the lengths and positions stored in the file stay
  // right and only the XML is damaged. This works because the text stands in the file as it was
  // built.
  file[at] = 'x';  // no longer XML
  bookPath = WriteBook("damaged-text.lxb", file);
  auto* reader = Open();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->loadResult(), 0);
  EXPECT_TRUE(EventsWith("\"kind\":\"message\"").empty());
  backend.ClearEvents();
  ToReader("Search", "river");
  ASSERT_TRUE(WaitFor([&] { return !EventsWith("\"kind\":\"message\"").empty(); }));
  auto boxes = EventsWith("\"kind\":\"message\"");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("LXB文件数据不合法，请重试 : -20003"), std::string::npos) << boxes[0];
  // The same window is still there: this error ends the search, while the same message text at
  // loading ends the reader.
  EXPECT_EQ(main->opener().Reader(), reader);
  // Later searches stay quiet: the error was given once.
  ToReader("Search", "river");
  EXPECT_EQ(EventsWith("\"kind\":\"message\"").size(), 1u);
  // A failed search is not reported as complete, neither the first time nor later.
  for (const auto& call : ReaderCalls()) EXPECT_EQ(call.find("<invoke name=\"searchComplete\""), std::string::npos);
}

TEST_F(ReaderWindowTest, ReplacingAReaderThatIsStillLoading) {
  for (int i = 0; i < 20; ++i) {
    // With the path cleared, OpenBook replaces the reader. The queue is not run between the
    // openings, so earlier loads may be unfinished when their window goes, and a late result must
    // not reach the window that took its place.
    main->currentBookPath.clear();
    main->opener().OpenBook("0", bookPath);  // each opening destroys the previous window at once
  }
  ASSERT_TRUE(WaitFor([&] { return !main->opener().Reader()->loading(); }));
  EXPECT_EQ(main->opener().Reader()->loadResult(), 0);
}

// The whole road of one block: the reader's answer names a URL of the page service,
// and a GET of it yields exactly the block's bytes.
TEST_F(ReaderWindowTest, BlockTravelsThroughThePageService) {
  reader::PageServer::Options options;
  options.port = 0;
  options.documentRoot = programDir;
  reader::PageServer server(options);
  ASSERT_EQ(server.Start(), reader::PageServer::kStarted);
  main->services.pageServer = &server;
  Open();
  ToReader("getBookStream", "0");
  ASSERT_EQ(ReaderCalls().size(), 1u);
  std::string call = ReaderCalls()[0];
  auto begin = call.find("http://");
  auto end = call.find("</string>", begin);
  std::string url = call.substr(begin, end - begin);
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(server.Port()) + "/bs?key=", 0), 0u) << url;

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Only the path and the query go into the request line; the host and port go into the Host
  // header, and the connection is made to the loopback address directly.
  std::string request = "GET " + url.substr(url.find("/bs")) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string response;
  char buf[4096];
  // Reads until the server closes the connection, since one read may return only a part of the
  // answer. The server has to close after answering for this loop to end.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<size_t>(n));
  close(fd);
  ASSERT_GE(response.size(), 64u);
  // The head of the answer takes exactly 64 bytes, and all that follows must equal the block, so
  // an added or lost byte fails the comparison.
  EXPECT_EQ(response.substr(64), parts.blocks[0]);
  // The pointer is withdrawn before the local server stops, so the reader, which outlives this
  // scope until TearDown, is not left with it.
  main->services.pageServer = nullptr;
  server.Stop();
}

}  // namespace
}  // namespace readertest

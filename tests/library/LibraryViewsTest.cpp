/*
 * Runs the library's commands against a real SQLite file and real book files in a sandbox folder,
 * then checks the calls, rows, files and log lines that result. A test parses its argument text
 * with Doc, hands it to LibraryViews and reads the outcome from FakeHost, from RawDb queries or
 * from the file system. Inline views answer through Deliver into host.calls; views with a worker
 * answer through DeliverCallUtf8 into host.prepared, once the worker is drained and the loop has
 * run. Both lists grow until cleared, so a test that counts calls clears them between commands.
 */
#include <tinyxml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "app/RunLog.h"
#include "app/Settings.h"
#include "library/LibraryViews.h"
#include "platform/headless/HeadlessBackend.h"
#include "support/RunLogLines.h"

namespace {

using librarytest::LibraryTest;
using librarytest::RawDb;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Records what the views deliver, building the call text as the main window does, and
// the error reports the run log it lends sends to its window.
struct FakeHost final : library::LibraryHost, platform::WindowDelegate {
  // Keeps the payload as the views gave it beside the finished text, so a test can compare the XML
  // without undoing the escaping. The escape flag tells which of the two forms went into text.
  struct Call {
    std::u16string callback;
    std::string payload;
    bool escape;
    std::u16string text;
  };

  // The window has to exist before the log is told its id, since error reports are sent to that id
  // through this backend's loop. The services hold pointers to settings and to the log inside this
  // same object.
  FakeHost() {
    services.settings = &settings;
    services.log = &runLog.log;
    platform::WindowSpec spec;
    spec.role = "main";
    window = backend.CreateHostWindow(spec, this);
    runLog.log.SetMainWindow(&backend.Loop(), window->Id());
  }

  void Deliver(std::u16string_view callback, std::string_view payload, bool escape) override {
    // Without escape the payload goes into the call as it is, which suits bare answers such as "0"
    // and "1". The value() below throws if the text does not convert, so bad UTF-8 cannot pass as
    // an empty argument.
    const std::string arg = escape ? bridge::EscapePayload(payload) : std::string(payload);
    calls.push_back({std::u16string(callback), std::string(payload), escape,
                     bridge::BuildCall(callback, {bridge::Utf8ToUtf16(arg).value()})});
  }
  // Empty unless a test sets reading, so by default no book counts as open.
  std::string CurrentBookPath() override { return reading; }
  void SendDownloadList() override { ++downloadLists; }
  void DeliverCallUtf8(std::string call) override { prepared.push_back(bridge::Utf8ToUtf16(call).value()); }
  std::intptr_t OnMessage(platform::Message& msg) override {
    // Messages that are not error reports are passed over; the run log's reports are kept in the
    // order they arrive.
    if (auto error = testsupport::ErrorReportOf(msg)) errors.push_back(*error);
    return 0;
  }

  std::vector<Call> calls;
  std::vector<std::u16string> prepared;  // calls built whole on the library thread
  std::vector<testsupport::ReportedError> errors;
  std::string reading;
  int downloadLists = 0;
  app::Settings settings;
  testsupport::RunLogLines runLog;
  app::AppServices services;
  // The main window the error reports go to, on a backend of its own.
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  // Declared after backend, so it is destroyed before the backend that created it.
  std::unique_ptr<platform::Window> window;
};

// Uses the bridge's own parser instead of building the arguments by hand, so a test can also feed
// malformed text to a command.
library::LibraryViews::Args Doc(const std::string& text) { return bridge::ParseArgumentDocument(text); }

// The values of one attribute of the payload's items, read as an XML parser reads them
// (what the movie gets back); "<not XML>" when the payload does not parse.
std::string Values(const std::string& payload, const char* tag, const char* attribute) {
  TiXmlDocument doc;
  doc.Parse(payload.c_str(), nullptr, TIXML_ENCODING_UTF8);
  // A payload without a root element is treated like one that fails to parse, so an empty payload
  // cannot be mistaken for a list without items.
  if (doc.Error() || !doc.RootElement()) return "<not XML>";
  std::string out;
  for (const TiXmlElement* e = doc.RootElement()->FirstChildElement(tag); e; e = e->NextSiblingElement(tag)) {
    const char* v = e->Attribute(attribute);
    // The comma is added once out holds something, so leading empty values leave no trace: ids "",
    // 2003 and 2005 come out as "2003,2005". A missing attribute counts as an empty value.
    out += (out.empty() ? "" : ",") + std::string(v ? v : "");
  }
  return out;
}

// The expected text of one book item, with the constants that Add and FixTimes put in the row:
// author, publisher, time and size. The pages argument is the current page and the total joined by
// an underscore, as in "12_300". Values go in unescaped, so this fits names and paths without
// markup characters.
std::string Item(const std::string& id, const std::string& path, const std::string& name, const std::string& pages,
                 const std::string& catid, const std::string& type) {
  return "<book id =\"" + id + "\" path=\"" + path + "\" name=\"" + name + "\" auth=\"Au\" pub=\"Pub\" time=\"\"" +
         " downLoadtime=\"20240102030405\" totalpages=\"" + pages + "\" islocked=\"0\" catid=\"" + catid +
         "\" isborrow=\"0\" type=\"" + type + "\" size=\"512\" resid=\"0\" />";
}

// The starting library for the view tests. The ids 6, 7 and 1000 to 1002 are written as literals
// throughout, so the order and number of the additions in SetUp must stay as they are.
class ViewsTest : public LibraryTest {
 protected:
  // Categories 6 "A" (books 1001, and 1002 in the recycle bin) and 7 "B" (empty);
  // book 1000 without a category, at page 12 of 300.
  void SetUp() override {
    LibraryTest::SetUp();
    // The zero id is a placeholder; the database picks the real one, 6 here and 7 for the next.
    ASSERT_EQ(db.AddCategory({0, "A"}), 0);
    ASSERT_EQ(db.AddCategory({0, "B"}), 0);
    Add("Book", "1000/1000.lxb", 0, 0, 12, 300);
    Add("A1", "1001/1001.lxb", 6, 0);
    Add("A2", "a2.pdf", 6, 1);
    // Must follow the additions, because it rewrites the rows that exist at that moment. A book
    // added later keeps the time the database gave it.
    FixTimes();
    // The delete tests depend on this: it is the directory a book's folder has to lie in before
    // its files may be removed.
    host.settings.bookpath = (sandbox / "books").string() + "/";
  }

  // Writes the file before adding the row, since the lists purge books whose files are missing.
  // AddBook fills in r.id, which the category call and the caller need. Note the differing success
  // values: AddBook answers 0, SetCategory 1.
  std::uint32_t Add(const std::string& name, const std::string& rel, std::uint32_t category, std::uint8_t discard,
                    std::uint32_t curpage = 0, std::uint32_t totalpages = 0) {
    library::BookRecord r;
    r.path = Path(rel);
    WriteFile(r.path, "content of " + name);
    r.name = name;
    r.author = "Au";
    r.publisher = "Pub";
    r.size = 512;
    r.curpage = curpage;
    r.totalpages = totalpages;
    r.discard = discard;
    EXPECT_EQ(db.AddBook(r), 0);
    if (category) {
      EXPECT_EQ(db.SetCategory(r.id, category), 1);
    }
    return r.id;
  }
  void FixTimes() { RawDb(file).Exec("update book set downtime = '20240102030405';"); }
  std::string Path(const std::string& rel) { return (sandbox / "books" / rel).string(); }
  // Reads through a connection of its own, so the result is what has been written to the database
  // file and not something held by db.
  std::string Query(const std::string& sql) { return RawDb(file).Scalar(sql); }

  // Returns a value, so it cannot use ASSERT, which needs a void function. When no call was made
  // the check fails and a static empty call is returned, letting the test go on without touching
  // an empty vector. The reference lasts until host.calls changes.
  const FakeHost::Call& OnlyCall() {
    EXPECT_EQ(host.calls.size(), 1u);
    static const FakeHost::Call none{};
    return host.calls.empty() ? none : host.calls.back();
  }

  FakeHost host;
  library::LibraryViews views{db, host.services, host};
};

TEST_F(ViewsTest, BookListOfCategoryZeroByteForByte) {
  views.ToBook(Doc(R"(<pxp id="0"/>)"));
  const auto& call = OnlyCall();
  // Category A shows num 2 because the count includes book 1002, which is in the recycle bin. The
  // book items are those with category 0, here just 1000, whose pages read 12_300.
  const std::string expected =
      "<bookResult><cat id=\"6\" name=\"A\" num=\"2\" /><cat id=\"7\" name=\"B\" num=\"0\" />" +
      Item("1000", Path("1000/1000.lxb"), "Book", "12_300", "0", "lxb") + "</bookResult>";
  EXPECT_EQ(call.callback, u"bookResult");
  EXPECT_EQ(call.payload, expected);
  EXPECT_TRUE(call.escape);
  // Compares the finished call as well, so the payload must have been escaped exactly once on its
  // way into the text.
  EXPECT_EQ(call.text, bridge::BuildCall(u"bookResult", {bridge::U16(bridge::EscapePayload(expected))}));
}

// Book 1002 also belongs to category 6 but is discarded, so it is absent from the list. Pages that
// were never set read as "0_0".
TEST_F(ViewsTest, BookListOfACategoryHasNoCategoryItems) {
  views.ToBook(Doc(R"(<pxp id="6"/>)"));
  EXPECT_EQ(OnlyCall().payload,
            "<bookResult>" + Item("1001", Path("1001/1001.lxb"), "A1", "0_0", "6", "lxb") + "</bookResult>");
}

TEST_F(ViewsTest, CategoryAndRecycleLists) {
  views.ToSetCat();
  views.ToRecycle();
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].callback, u"catResult");
  EXPECT_EQ(host.calls[0].payload, R"(<catInfo><cat id="6" name="A" /><cat id="7" name="B" /></catInfo>)");
  EXPECT_EQ(host.calls[1].callback, u"recycleResult");
  // A discarded book keeps its category, so catid is still 6 while it lies in the bin.
  EXPECT_EQ(host.calls[1].payload, "<recycle>" + Item("1002", Path("a2.pdf"), "A2", "0_0", "6", "pdf") + "</recycle>");
}

TEST_F(ViewsTest, ListsPurgeBooksWhoseFilesAreGone) {
  // One file belongs to a recycled book and one to a shelf book, so both kinds of row have to be
  // purged. Category A then drops from 2 to 1, because 1002 no longer counts towards it.
  fs::remove(Path("a2.pdf"));
  fs::remove(Path("1000/1000.lxb"));
  views.ToRecycle();
  views.ToBook(Doc(R"(<pxp id="0"/>)"));
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].payload, "<recycle></recycle>");
  EXPECT_EQ(host.calls[1].payload,
            R"(<bookResult><cat id="6" name="A" num="1" /><cat id="7" name="B" num="0" /></bookResult>)");
}

TEST_F(ViewsTest, DragToBookLeavesTheRecycleBinOrTheCategory) {
  // For a discarded book the move to "book" clears the discard flag and keeps category 6. The
  // answer is the recycle list, now empty, because that is the view the book left.
  views.DragTo(Doc(R"(<pxp id="1002" dragToid="book" path=""/>)"));
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].callback, u"recycleResult");
  EXPECT_EQ(host.calls[0].payload, "<recycle></recycle>");
  EXPECT_EQ(Query("select discard || '|' || category from book where id = 1002;"), "0|6");

  host.calls.clear();
  // This book is not discarded, so the same command takes it out of its category instead. The
  // answer lists category 6, where 1002 appears because the first drag restored it.
  views.DragTo(Doc(R"(<pxp id="1001" dragToid="book" path=""/>)"));
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].callback, u"bookResult");
  EXPECT_EQ(host.calls[0].payload,
            "<bookResult>" + Item("1002", Path("a2.pdf"), "A2", "0_0", "6", "pdf") + "</bookResult>")
      << "the list of the former category, without the book";
  EXPECT_EQ(Query("select category from book where id = 1001;"), "0");
}

TEST_F(ViewsTest, DragToACategoryOrTheRecycleBin) {
  // The target is either a category id or a word such as "recycle". Both moves start from the
  // shelf, so both answer with a book list. The path is empty and no book is being read, so
  // nothing blocks them.
  views.DragTo(Doc(R"(<pxp id="1000" dragToid="7" path=""/>)"));
  EXPECT_EQ(Query("select category from book where id = 1000;"), "7");
  views.DragTo(Doc(R"(<pxp id="1000" dragToid="recycle" path=""/>)"));
  EXPECT_EQ(Query("select discard from book where id = 1000;"), "1");
  ASSERT_EQ(host.calls.size(), 2u);
  for (const auto& call : host.calls) EXPECT_EQ(call.callback, u"bookResult");
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(ViewsTest, TheBookBeingReadIsNeitherMovedNorDeleted) {
  host.reading = Path("1000/1000.lxb");
  const std::string path = host.reading;
  struct Case {
    const char* label;
    std::function<void()> run;
  };
  // The lambdas capture path by reference and run while it is still in scope. The raw string stops
  // at the opening quote of the path attribute, and the ordinary string after it closes both the
  // attribute and the element.
  const std::vector<Case> cases = {
      {"dragTo recycle", [&] { views.DragTo(Doc(R"(<pxp id="1000" dragToid="recycle" path=")" + path + "\"/>")); }},
      {"deleteBook", [&] { views.DeleteBook(Doc(R"(<pxp id="1000" path=")" + path + "\"/>")); }},
      // The movie's path may differ from the record; the recorded one is checked too.
      {"deleteBook, other path", [&] { views.DeleteBook(Doc(R"(<pxp id="1000" path="/elsewhere.lxb"/>)")); }},
  };
  // A refusal is one error report and nothing else: no list is sent, the row is unchanged and the
  // file remains. Because nothing changes, each case starts from the same state, and just the
  // errors need clearing.
  for (const auto& c : cases) {
    host.errors.clear();
    c.run();
    ASSERT_EQ(host.errors.size(), 1u) << c.label;
    EXPECT_EQ(host.errors[0].code, -10003) << c.label;
    EXPECT_EQ(host.errors[0].text, u"该书正在阅读中,请关闭后再试") << c.label;
    EXPECT_TRUE(host.calls.empty()) << c.label;
    EXPECT_EQ(Query("select discard from book where id = 1000;"), "0") << c.label;
    EXPECT_TRUE(fs::exists(path)) << c.label;
  }
}

TEST_F(ViewsTest, SetCatAddsDeletesRenamesAndAlwaysRefreshes) {
  struct Case {
    const char* args;
    const char* categories;
  };
  // The cases share one database, so each expects the state left by the one before. Type 0 adds, 1
  // deletes and 2 renames; type 5 changes nothing yet still gets a refresh. The last case adds
  // category 9 although it names id 7, because an addition ignores the id.
  static constexpr auto kCases = std::array{
      Case{R"(<pxp type="0" name="C"/>)", "6=A,7=B,8=C"}, Case{R"(<pxp type="2" id="7" name="B2"/>)", "6=A,7=B2,8=C"},
      Case{R"(<pxp type="1" id="6"/>)", "7=B2,8=C"},      Case{R"(<pxp type="5" id="7" name="X"/>)", "7=B2,8=C"},
      Case{R"(<pxp id="7" name="Y"/>)", "7=B2,8=C,9=Y"},  // no type reads as 0
  };
  for (const auto& c : kCases) {
    host.calls.clear();
    views.SetCat(Doc(c.args));
    EXPECT_EQ(Query("select group_concat(id || '=' || name) from bookcategory;"), c.categories) << c.args;
    ASSERT_EQ(host.calls.size(), 1u) << c.args;
    EXPECT_EQ(host.calls[0].callback, u"bookResult") << c.args;
    // Searching backwards from position 0 can match just at the start, so a result of 0 means the
    // payload begins with this text. Other tests here use the same form.
    EXPECT_EQ(host.calls[0].payload.rfind("<bookResult>", 0), 0u) << c.args;
  }
  // Books 1001 and 1002 were in the deleted category 6, and 1000 had none to begin with, so all
  // three now read 0.
  EXPECT_EQ(Query("select group_concat(category) from book;"), "0,0,0") << "books of category 6 moved to none";
}

TEST_F(ViewsTest, LockVerifyUnlockAnswers) {
  struct Case {
    const char* label;
    void (library::LibraryViews::*command)(const library::LibraryViews::Args&);
    const char* args;
    const char16_t* callback;  // null: no answer
    const char* answer;
  };
  // The order matters, as these cases walk one book through unlocked, locked and unlocked again.
  // An answer of "0" means the password was accepted and "1" that it was not, which is also what
  // an unlocked book gives. Locking sends no answer, and neither does a request with no id or with
  // an empty password.
  static constexpr auto kCases = std::array{
      Case{"verify unlocked", &library::LibraryViews::Verify, R"(<pxp id="1000" password="pw"/>)", u"verifyComplete",
           "1"},
      Case{"lock without id", &library::LibraryViews::SetLockOn, R"(<pxp password="pw"/>)", nullptr, nullptr},
      Case{"lock", &library::LibraryViews::SetLockOn, R"(<pxp id="1000" password="pw"/>)", nullptr, nullptr},
      Case{"verify wrong", &library::LibraryViews::Verify, R"(<pxp id="1000" password="px"/>)", u"verifyComplete", "1"},
      Case{"verify empty", &library::LibraryViews::Verify, R"(<pxp id="1000" password=""/>)", nullptr, nullptr},
      Case{"verify no id", &library::LibraryViews::Verify, R"(<pxp password="pw"/>)", nullptr, nullptr},
      Case{"verify right", &library::LibraryViews::Verify, R"(<pxp id="1000" password="pw"/>)", u"verifyComplete", "0"},
      Case{"unlock wrong", &library::LibraryViews::Unlock, R"(<pxp id="1000" password="px"/>)", u"unlockComplete", "1"},
      Case{"unlock empty", &library::LibraryViews::Unlock, R"(<pxp id="1000"/>)", nullptr, nullptr},
      Case{"unlock right", &library::LibraryViews::Unlock, R"(<pxp id="1000" password="pw"/>)", u"unlockComplete", "0"},
      Case{"unlock again", &library::LibraryViews::Unlock, R"(<pxp id="1000" password="pw"/>)", u"unlockComplete", "1"},
  };
  for (const auto& c : kCases) {
    host.calls.clear();
    (views.*c.command)(Doc(c.args));
    // A null callback stands for silence, which is checked apart from an answer of "1" so that a
    // dropped request and a refused one are not confused.
    if (!c.callback) {
      EXPECT_TRUE(host.calls.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(host.calls.size(), 1u) << c.label;
    EXPECT_EQ(host.calls[0].callback, c.callback) << c.label;
    EXPECT_EQ(host.calls[0].payload, c.answer) << c.label;
    EXPECT_FALSE(host.calls[0].escape) << c.label;
  }
  // Unlocking leaves the four-letter text NULL in pwd, not an SQL null. Joining with an SQL null
  // would make the whole expression null, and the "0|" in front would be lost.
  EXPECT_EQ(Query("select islocked || '|' || pwd from book where id = 1000;"), "0|NULL");
}

TEST_F(ViewsTest, LocalSearchMatchesTitleOrPublisher) {
  // Clears the starting books so the expected names come from the table below alone.
  RawDb(file).Exec("delete from book;");
  struct Book {
    const char* name;
    const char* publisher;
    std::uint8_t discard;
  };
  // Book "q" can be found by "ab" through its publisher alone, and "ab gone" matches by name but
  // is discarded, so it must not turn up in a result.
  static constexpr auto kBooks = std::array{
      Book{"xaby", "p", 0},    Book{"q", "ABpress", 0}, Book{"ab gone", "p", 1},     Book{"none", "none", 0},
      Book{"it's ab", "p", 0}, Book{"a%b", "p", 0},     Book{"中文书", "出版社", 0},
  };
  for (const auto& b : kBooks) {
    library::BookRecord r;
    r.path = Path(std::string(b.name) + ".pdf");
    WriteFile(r.path, "x");
    r.name = b.name;
    r.publisher = b.publisher;
    r.discard = b.discard;
    ASSERT_EQ(db.AddBook(r), 0);
  }
  auto names = [](const std::string& payload) { return Values(payload, "book", "name"); };
  struct Case {
    const char* key;
    const char* names;
  };
  // The percent sign in a key acts as a wildcard, so "%" finds the six books that are not
  // discarded. A quote in a key is plain data: "'s" finds "it's ab", and the last key finds
  // nothing and leaves the table there for the search that follows.
  static constexpr auto kCases = std::array{
      Case{"ab", "xaby,q,it's ab"},  // LIKE ignores ASCII case
      Case{"'s", "it's ab"},
      Case{"%", "xaby,q,none,it's ab,a%b,中文书"},
      Case{"a_b", "a%b"},  // '_' is a wildcard
      Case{"书", "中文书"},
      Case{"出版", "中文书"},
      Case{"'); drop table book;--", ""},
  };
  for (const auto& c : kCases) {
    host.calls.clear();
    views.Search(Doc(std::string(R"(<pxp type="0" key=")") + c.key + "\"/>"));
    ASSERT_EQ(host.calls.size(), 1u) << c.key;
    EXPECT_EQ(host.calls[0].callback, u"searchResult");
    EXPECT_EQ(names(host.calls[0].payload), c.names) << c.key;
    EXPECT_EQ(host.calls[0].payload.rfind("<localsearch>", 0), 0u);
  }
  // "ab" matches xaby, q and "it's ab" in that order; skipping one and taking one leaves q. The
  // start therefore counts from 0.
  EXPECT_EQ(names(views.BuildSearchList("ab", 1, 1)), "q") << "start and count";

  host.calls.clear();
  // Just the exact text "0" starts a local search. A leading space or an empty type is enough to
  // make the command do nothing.
  for (const char* type : {"1", "2", " 0", ""})
    views.Search(Doc(std::string(R"(<pxp key="ab" type=")") + type + "\"/>"));
  EXPECT_TRUE(host.calls.empty());
}

// A list longer than a whole list may be goes as its count and first books; the rest
// come a range at a time, item for item what the whole list holds.
TEST_F(ViewsTest, ALongListGoesAPartAtATime) {
  // 250 more books in no category, all on the one file there is.
  RawDb(file).Exec(
      "with recursive n(i) as (select 0 union all select i + 1 from n where i < 249) insert into book select 2000 + i, "
      "'" +
      Path("1000/1000.lxb") +
      "', 'B' || i, 'Au', case when i % 2 then 'Odd' else 'Even' end, 512, 0, 0, "
      "'20240102030405', '', 'lxb', 0, 0, 0, 0, '', 0, '' from n;");
  // What the lists hold whole, with the limit they go whole under.
  const std::string whole = views.BuildBookList(0);
  // The count is the largest 32-bit value, so it sets no practical limit. Of the added rows, i
  // runs from 0 to 249 and the odd ones have publisher "Odd", which makes 125 matches.
  const std::string wholeSearch = views.BuildSearchList("Odd", 0, 4294967295u);
  // Cuts out the run of book items and drops the root element and any category items, so that
  // parts from different answers can be joined and compared with the whole list. The space after
  // "<book" keeps it from matching "<bookResult" or "<bookRange".
  auto books = [](const std::string& payload) {
    const size_t first = payload.find("<book ");
    return first == std::string::npos ? std::string() : payload.substr(first, payload.rfind("</") - first);
  };
  // Reads an attribute of the root element: a match beyond the first ">" belongs to an item and
  // gives an empty string, as does no match. The 3 covers the space, the equals sign and the
  // opening quote, so the value of list begins 4 + 3 = 7 characters after the match.
  auto attr = [](const std::string& payload, const std::string& name) {
    const size_t at = payload.find(" " + name + "=\"");
    return at > payload.find('>')
               ? std::string()
               : payload.substr(at + name.size() + 3, payload.find('"', at + name.size() + 3) - at - name.size() - 3);
  };
  // The shelf holds book 1000 and the 250 added ones, so its 251 books exceed this limit and the
  // list has to go in parts.
  views.SetWholeListLimit(200);
  // Clears the recorded calls first, because OnlyCall insists on exactly one. The answer must
  // repeat the list id and the start that were asked for; what comes back is the book items alone.
  auto range = [&](const std::string& list, int from, int count) {
    host.calls.clear();
    views.GetBookRange(Doc("<pxp list=\"" + list + "\" from=\"" + std::to_string(from) + "\" count=\"" +
                           std::to_string(count) + "\"/>"));
    EXPECT_EQ(OnlyCall().callback, u"bookRange");
    EXPECT_EQ(OnlyCall().payload.rfind("<bookRange list=\"" + list + "\" from=\"" + std::to_string(from) + "\">", 0),
              0u);
    return books(OnlyCall().payload);
  };

  host.calls.clear();
  views.ToBook(Doc(R"(<pxp id="0"/>)"));
  const std::string first = OnlyCall().payload;
  const std::string list = attr(first, "list");
  EXPECT_EQ(first.rfind("<bookResult total=\"251\" list=\"" + list + "\"><cat id=\"6\" name=\"A\" num=\"2\" />", 0),
            0u);
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("<book "); at != std::string::npos; at = text.find("<book ", at + 1)) ++n;
    return n;
  };
  // The first answer carries 100 books. The ranges below take 7 from place 100, 93 from place 107
  // and the 51 left from place 200, which makes 251 even though the last asks for 1000.
  EXPECT_EQ(count(first), 100u);
  EXPECT_EQ(books(whole).rfind(books(first), 0), 0u);
  // The parts, in pieces of every size (the largest given is 500), add up to the list.
  EXPECT_EQ(books(first) + range(list, 100, 7) + range(list, 107, 93) + range(list, 200, 1000), books(whole));
  // Places count from 0, so 251 lies just past the last book, at 250. The answer is still a proper
  // bookRange call, with no items in it.
  EXPECT_EQ(range(list, 251, 10), "");
  EXPECT_EQ(range("999", 0, 10), "") << "a list never made";

  // A search of more books than the limit is kept the same way.
  views.SetWholeListLimit(100);
  host.calls.clear();
  views.Search(Doc(R"(<pxp type="0" key="Odd"/>)"));
  const std::string found = OnlyCall().payload;
  const std::string searchList = attr(found, "list");
  EXPECT_EQ(attr(found, "total"), "125");
  // A search list and a book list draw their ids from one set, so GetBookRange can tell them apart
  // by the id alone.
  EXPECT_NE(searchList, list);
  EXPECT_EQ(books(found) + range(searchList, 100, 100), books(wholeSearch));
  // A book gone since the list was made leaves its place empty; the others keep theirs.
  RawDb(file).Exec("delete from book where id = 2001;");
  // Book 2001 is the first odd one and so held place 0 of the search list. Asking for three places
  // still gives three items, with the first one blank, so places already handed out do not shift.
  const std::string after = range(searchList, 0, 3);
  EXPECT_EQ(count(after), 3u);
  EXPECT_EQ(after.rfind("<book id =\"\" path=\"\" name=\"\"", 0), 0u);
  // The range helper strips the root element, so one is put back to make the text parse. Values
  // drops the leading empty id.
  EXPECT_EQ(Values("<r>" + after + "</r>", "book", "id"), "2003,2005");

  // The last two lists are kept: a third makes the first's parts empty.
  host.calls.clear();
  // With 2001 deleted 250 books remain, still above the limit of 100, so this makes a new list. It
  // pushes out the first book list, while the search list stays readable.
  views.ToBook(Doc(R"(<pxp id="0"/>)"));
  EXPECT_NE(range(searchList, 0, 1), "");
  EXPECT_EQ(range(list, 100, 1), "");

  // A list no longer than the limit goes whole, as ever.
  views.SetWholeListLimit(251);
  // The 250 remaining books fit under 251, so the answer carries neither a total nor a list id and
  // starts straight with its categories.
  host.calls.clear();
  views.ToBook(Doc(R"(<pxp id="0"/>)"));
  EXPECT_EQ(OnlyCall().payload.rfind("<bookResult><cat ", 0), 0u);
}

TEST_F(ViewsTest, AnyValueArrivesIntactThroughBothEscapings) {
  // Each value is escaped inside the payload, then the payload as the call's text: the
  // call parses, its text is the payload, and the payload's attribute is the value.
  static const std::string kNames[] = {
      "<i>\"R&D\"</i> it's 中文 '); drop table book;--",
      "&#x41; &amp; &lt;",                          // looks like references: stays literal
      "\xF0\xA0\x80\x80记 我的书\xF0\x9F\x93\x9A",  // outside the BMP
      "a\"b",
      "plain",
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    RawDb(file).Exec("delete from book;");
    host.calls.clear();
    library::BookRecord r;
    // The first name contains a slash, so that book ends up in a subfolder named after the front
    // part. The path is therefore one more value with markup characters that has to survive.
    r.path = Path(name + ".pdf");
    WriteFile(r.path, "x");
    r.name = name;
    r.author = name;
    ASSERT_EQ(db.AddBook(r), 0);
    ASSERT_EQ(db.SetCategory(r.id, 6), 1);
    // Category 6 is renamed in every round and book rows are deleted at the start of the next, so
    // no name is left over to satisfy the checks by accident.
    ASSERT_EQ(db.RenameCategory(6, {6, name}), 0);
    views.ToBook(Doc(R"(<pxp id="6"/>)"));
    views.ToSetCat();
    views.Search(Doc(R"(<pxp type="0" key=""/>)"));
    // The three answers come in request order: the books of category 6, the categories, and the
    // search, whose empty key matches the new book.
    ASSERT_EQ(host.calls.size(), 3u);
    for (const auto& call : host.calls) {
      // Reading the call back undoes the outer escaping. What remains must equal the payload byte
      // for byte, with its inner escaping still in place for Values to undo.
      auto request = bridge::ReadRequest(call.text);
      ASSERT_TRUE(request && request->argument);
      EXPECT_EQ(*request->argument, call.payload);
    }
    EXPECT_EQ(Values(host.calls[0].payload, "book", "name"), name);
    EXPECT_EQ(Values(host.calls[0].payload, "book", "auth"), name);
    EXPECT_EQ(Values(host.calls[0].payload, "book", "path"), r.path);
    // Category 7 keeps its name throughout, hence the ",B" after the tested value.
    EXPECT_EQ(Values(host.calls[1].payload, "cat", "name"), name + ",B");
    EXPECT_EQ(Values(host.calls[2].payload, "book", "name"), name);
    // A value with nothing to escape must appear literally in the payload, which a round trip
    // through the parser would not show.
    if (name == "plain") {
      EXPECT_NE(host.calls[0].payload.find(" name=\"plain\" auth=\"plain\""), std::string::npos);
    }
  }
}

TEST_F(ViewsTest, BookListCallIsThePayloadsCallByteForByte) {
  // The list thread writes the call in one pass; it must be exactly what escaping the
  // payload would give, for every kind of stored byte, in the text columns and in the
  // ones that go out unescaped (a damaged reading time, a category name).
  struct Case {
    const char* what;
    std::string sqlValue;  // an SQL expression for the stored text
  };
  // The values are SQL expressions because some are not valid UTF-8: casting a blob to text stores
  // its bytes unchecked. That way the damaged sequences really reach the columns.
  const Case kCases[] = {
      {"plain", "'plain'"},
      {"markup", "'<i>\"R&D\"</i> it''s'"},
      {"references", "'&#x41; &#65; &amp; &#x4'"},
      {"control bytes", "char(1, 9, 10, 13, 31, 127)"},
      {"CJK and outside the BMP", "'记 我的书' || cast(x'F09F939A' as text)"},
      {"ill-formed UTF-8", "cast(x'41FF42C3E282ACE282F4908080C0AF' as text)"},
      {"encoded surrogates", "cast(x'EDA080EDB080EDBFBF' as text)"},
      {"cut sequence at the end", "'x' || cast(x'E6' as text)"},
      {"empty", "''"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Sets every book row, so the shelf list through book 1000 and the category list through 1001
    // both carry the value. Type and reading time are included because they reach the payload by
    // the unescaped route.
    RawDb(file).Exec("update book set name = " + c.sqlValue + ", author = " + c.sqlValue + ", path = " + c.sqlValue +
                     ", type = " + c.sqlValue + ", readtime = " + c.sqlValue + ";");
    RawDb(file).Exec("update bookcategory set name = " + c.sqlValue + " where id = 6;");
    // List 0 also contains the category items and so covers the renamed category 6; list 6 holds
    // books alone.
    for (std::uint32_t category : {0u, 6u}) {
      const auto expected = bridge::BuildPayloadCallUtf8("bookResult", views.BuildBookList(category), true);
      EXPECT_EQ(views.BuildBookListCall(db, category), expected);
    }
    // An empty key matches every book.
    EXPECT_EQ(views.BuildSearchListCall(db, ""),
              bridge::BuildPayloadCallUtf8("searchResult", views.BuildSearchList("", 0, 4294967295u), true));
  }
}

TEST_F(ViewsTest, DeleteLxbBookRemovesFilesButKeepsFolders) {
  const std::string folder = Path("1000");
  // Puts a file beside the book, one in a subfolder and an archive named after the folder. The
  // archive "1000x.zip" merely begins with the same digits and has to survive, so matching by
  // prefix would fail here.
  WriteFile(folder + "/swfbook.xml", "<x/>");
  WriteFile(folder + "/sub/page.bin", "p");
  WriteFile(folder + ".zip", "zip");
  WriteFile(Path("1000x.zip"), "other archive");
  // Gives the book a remark and a label, so the counts below show that its dependent rows go along
  // with it.
  ASSERT_EQ(db.SaveRemark({1000, 1, 1, "note", 0, 0}), 1);
  ASSERT_EQ(db.AddLabel(1000, 1), 0);
  views.DeleteBook(Doc(R"(<pxp id="1000" path=")" + Path("1000/1000.lxb") + "\"/>"));

  EXPECT_FALSE(fs::exists(folder + "/1000.lxb"));
  EXPECT_FALSE(fs::exists(folder + "/swfbook.xml"));
  EXPECT_FALSE(fs::exists(folder + "/sub/page.bin"));
  EXPECT_TRUE(fs::is_directory(folder + "/sub")) << "emptied folders stay";
  EXPECT_FALSE(fs::exists(folder + ".zip"));
  EXPECT_TRUE(fs::exists(Path("1000x.zip")));
  EXPECT_TRUE(fs::exists(Path("1001/1001.lxb")));
  EXPECT_EQ(Query("select count(*) from book where id = 1000;"), "0");
  EXPECT_EQ(Query("select count(*) from remark;"), "0");
  EXPECT_EQ(Query("select count(*) from label;"), "0");
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].callback, u"recycleResult");
}

// Book 1001 has a folder with a single file and no subfolder. Here the folder itself is removed,
// unlike in the test above, where a subfolder stays behind.
TEST_F(ViewsTest, DeleteLxbBookWithoutSubFoldersRemovesTheFolder) {
  views.DeleteBook(Doc(R"(<pxp id="1001" path=")" + Path("1001/1001.lxb") + "\"/>"));
  EXPECT_FALSE(fs::exists(Path("1001")));
  EXPECT_TRUE(fs::exists(Path("1000/1000.lxb")));
}

TEST_F(ViewsTest, DeletePdfBookKeepsTheUsersFile) {
  // The request names this file while the row records a2.pdf. Neither may be deleted, so a path in
  // the request does not decide what is removed from disk.
  WriteFile(Path("victim.txt"), "keep me");
  // A PDF is the user's own file, imported where it lies: its row goes, the file stays.
  views.DeleteBook(Doc(R"(<pxp id="1002" path=")" + Path("victim.txt") + "\"/>"));
  EXPECT_TRUE(fs::exists(Path("a2.pdf")));
  EXPECT_TRUE(fs::exists(Path("victim.txt")));
  EXPECT_EQ(Query("select count(*) from book where id = 1002;"), "0");
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].callback, u"bookResult");

  // A book that is not in the library: nothing on disk is touched.
  host.calls.clear();
  // The id matches no row, so the file stays although its path has the look of a library book. An
  // answer is sent all the same.
  WriteFile(Path("loose/x.lxb"), "x");
  views.DeleteBook(Doc(R"(<pxp id="4242" path=")" + Path("loose/x.lxb") + "\"/>"));
  EXPECT_TRUE(fs::exists(Path("loose/x.lxb")));
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].callback, u"recycleResult");
}

TEST_F(ViewsTest, DeleteRemovesOnlyFoldersOfTheLibrary) {
  // A book added where it lay (the reader's 加入书库), one whose recorded path climbs out
  // of the book directory, and a book folder that is a link to the user's files.
  const std::string outside = (sandbox / "docs").string();
  WriteFile(outside + "/1.lxb", "x");
  WriteFile(outside + "/taxes.pdf", "mine");
  // The link needs an existing parent directory; creating one that is already there is no error.
  fs::create_directories(Path(""));
  fs::create_symlink(outside, Path("1003"));
  // Each path leads to the same docs folder by another way. For 1001,
  // "books/1001/../../docs/1.lxb" resolves to "docs/1.lxb", so a check that the path text begins
  // with the book directory would be fooled.
  const struct {
    const char* id;
    std::string path;
  } cases[] = {
      {"1000", outside + "/1.lxb"},
      {"1001", Path("1001/../../docs/1.lxb")},
      {"1002", Path("1003/1003.lxb")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    RawDb(file).Exec("update book set path = '" + c.path + "' where id = " + c.id + ";");
    views.DeleteBook(Doc(std::string(R"(<pxp id=")") + c.id + R"(" path=")" + c.path + "\"/>"));
    EXPECT_EQ(Query(std::string("select count(*) from book where id = ") + c.id + ";"), "0");
    // The book's own file and its neighbour are both checked, since deleting the folder around the
    // book would take the neighbour too.
    EXPECT_TRUE(fs::exists(outside + "/1.lxb"));
    EXPECT_TRUE(fs::exists(outside + "/taxes.pdf"));
  }
  // symlink_status looks at the link and not at what it points to. A plain exists check would
  // follow the link to the docs folder, which must still be there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("1003")))) << "the link itself goes";
}

// The folder around this book is the book directory itself, so deleting that folder would take
// every other book with it. The row goes, but the stray file and its neighbours stay.
TEST_F(ViewsTest, DeleteNeverEmptiesTheBookDirectory) {
  // A book file lying straight in the book directory.
  RawDb(file).Exec("update book set path = '" + Path("stray.lxb") + "' where id = 1000;");
  WriteFile(Path("stray.lxb"), "x");
  views.DeleteBook(Doc(R"(<pxp id="1000" path=")" + Path("stray.lxb") + "\"/>"));
  EXPECT_EQ(Query("select count(*) from book where id = 1000;"), "0");
  EXPECT_TRUE(fs::exists(Path("stray.lxb")));
  EXPECT_TRUE(fs::exists(Path("1001/1001.lxb")));
  EXPECT_TRUE(fs::exists(Path("a2.pdf")));
}

TEST_F(ViewsTest, RefreshKindsAndDownloadList) {
  views.ToDownLoad();
  EXPECT_EQ(host.downloadLists, 1);
  EXPECT_TRUE(host.calls.empty());
  // An empty callback marks a kind that sends no call. std::pair stores the literals as pointers,
  // which lets names of different lengths share one array and lets the loop test the first
  // character.
  static constexpr auto kKinds = std::array{
      std::pair{0, u"bookResult"}, std::pair{2, u"recycleResult"}, std::pair{1, u""}, std::pair{3, u""},
      std::pair{-1, u""},
  };
  for (const auto& [kind, callback] : kKinds) {
    host.calls.clear();
    views.RefreshView(kind);
    if (*callback) {
      ASSERT_EQ(host.calls.size(), 1u) << kind;
      EXPECT_EQ(host.calls[0].callback, callback) << kind;
    } else {
      EXPECT_TRUE(host.calls.empty()) << kind;
    }
  }
  // The loop adds exactly one download list to the one asked for at the top; DeleteHistory below
  // adds none.
  EXPECT_EQ(host.downloadLists, 2);
  views.DeleteHistory(Doc(R"(<pxp id="1000"/>)"));
  EXPECT_EQ(host.downloadLists, 2);
}

TEST_F(ViewsTest, FailedReadsAnswerAsBeforeAndLeaveALogLine) {
  // The database logs to the program's installed run log (it has no services of its own).
  app::RunLog::Install(&host.runLog.log);
  // Drops the tables through a second connection, so db stays open and its next statements fail
  // while running against a database that no longer has them.
  RawDb(file).Exec("drop table book; drop table bookcategory; drop table userinfo; drop table readhabit;");

  // Each answer is the empty one it always was.
  EXPECT_EQ(views.BuildBookList(0), "<bookResult></bookResult>");
  EXPECT_EQ(views.BuildBookList(6), "<bookResult></bookResult>");
  EXPECT_EQ(views.BuildRecycleList(), "<recycle></recycle>");
  EXPECT_EQ(views.BuildSearchList("A1", 0, 10), "<localsearch></localsearch>");
  EXPECT_EQ(views.BuildCategoryList(), "<catInfo></catInfo>");
  // Starts from nonzero values to show that a failed GetBookState resets both to 0. The two loads
  // further down behave differently: they leave the caller's values as they were.
  std::uint8_t discard = 1;
  std::uint32_t category = 1;
  EXPECT_EQ(db.GetBookState(1000, discard, category), 0);
  EXPECT_EQ(discard, 0);
  EXPECT_EQ(category, 0u);
  std::string acc = "kept", pwd = "kept", isdouble = "kept";
  std::int32_t scale = 7;
  EXPECT_EQ(db.LoadUserInfo(acc, pwd), 0);
  EXPECT_EQ(db.LoadReadHabit(isdouble, scale), 0);
  EXPECT_EQ(acc + pwd + isdouble + std::to_string(scale), "keptkeptkept7");
  db.PurgeMissingBooks();
  views.DeleteBook(Doc(R"(<pxp id="1000" path="x.lxb"/>)"));
  // The installed log lives inside host, so it has to be withdrawn before host is destroyed. The
  // checks above are EXPECTs, which do not return early and so cannot skip this line.
  app::RunLog::Install(nullptr);

  // Lines are looked up one by one without regard to order or to other lines between them.
  // DeleteBook accounts for two of them, as it reads the row first and still tries the delete
  // after that read fails.
  const std::vector<std::string> lines = host.runLog.Lines();
  for (const char* line : {
           "library database: ListCategoriesWithCounts: SQLITE_ERROR[1]: no such table: bookcategory\n",
           "library database: ListShelfBooks 0: SQLITE_ERROR[1]: no such table: book\n",
           "library database: ListShelfBooks 6: SQLITE_ERROR[1]: no such table: book\n",
           "library database: ListRecycledBooks: SQLITE_ERROR[1]: no such table: book\n",
           "library database: SearchBooks A1: SQLITE_ERROR[1]: no such table: book\n",
           "library database: ListCategories: SQLITE_ERROR[1]: no such table: bookcategory\n",
           "library database: GetBookState 1000: SQLITE_ERROR[1]: no such table: book\n",
           "library database: LoadUserInfo: SQLITE_ERROR[1]: no such table: userinfo\n",
           "library database: LoadReadHabit: SQLITE_ERROR[1]: no such table: readhabit\n",
           "library database: PurgeMissingBooks: SQLITE_ERROR[1]: no such table: book\n",
           "library database: GetBook 1000: SQLITE_ERROR[1]: no such table: book\n",
           "library database: DeleteBook 1000: SQLITE_ERROR[1]: no such table: book\n",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST_F(ViewsTest, MissingArgumentDocumentDoesNothing) {
  using Command = void (library::LibraryViews::*)(const library::LibraryViews::Args&);
  static constexpr auto kCommands = std::array<Command, 9>{
      &library::LibraryViews::ToBook,     &library::LibraryViews::SetCat,    &library::LibraryViews::DragTo,
      &library::LibraryViews::DeleteBook, &library::LibraryViews::SetLockOn, &library::LibraryViews::Verify,
      &library::LibraryViews::Unlock,     &library::LibraryViews::Search,    &library::LibraryViews::DeleteHistory,
  };
  // Takes a snapshot of the columns these commands can change, to be compared after every command
  // has run with every bad document.
  const std::string before = Query("select group_concat(id||discard||category||islocked) from book;") +
                             Query("select group_concat(id || name) from bookcategory;");
  // Covers an empty text, a wrong root element, a document cut off in the middle and text that is
  // no XML. The nullopt round below is the case with no document at all.
  for (const char* text : {"", "<other id=\"1000\"/>", "<pxp id=", "not xml at all"}) {
    for (Command command : kCommands) (views.*command)(Doc(text));
  }
  for (Command command : kCommands) (views.*command)(std::nullopt);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(Query("select group_concat(id||discard||category||islocked) from book;") +
                Query("select group_concat(id || name) from bookcategory;"),
            before);
  EXPECT_TRUE(fs::exists(Path("a2.pdf")));
}

// With a library thread: the answers are the calls the inline views make, in the
// order of the requests, and nothing reaches the movie before the user-interface thread
// runs.
class WorkerViewsTest : public ViewsTest {
 protected:
  void SetUp() override {
    // The library must be filled first: the worker starts work as soon as it is installed, with a
    // purge and a first list.
    ViewsTest::SetUp();
    ASSERT_TRUE(views.UseWorker(backend->Loop()));
  }
  // The order matters. Draining waits until the library thread has finished and posted its
  // answers, and running the loop then delivers them; run the other way round, late answers would
  // still be waiting in the loop.
  void Settle() {
    views.DrainWorker();
    static_cast<platform::headless::HeadlessBackend&>(*backend).RunUntilIdle();
  }
  static std::u16string Call(std::u16string_view callback, const std::string& payload) {
    return bridge::BuildPayloadCall(callback, payload).value();
  }
  std::unique_ptr<platform::Backend> backend = platform::CreateHeadlessBackend({});
};

TEST_F(WorkerViewsTest, AnswersKeepTheirOrderAndBytes) {
  // Built before any request, because the drag that follows changes this list.
  const std::string atStart = views.BuildBookList(0);
  views.ToBook(Doc(R"(<pxp id="0"/>)"));
  views.DragTo(Doc(R"(<pxp id="1000" dragToid="7" path=""/>)"));
  views.Verify(Doc(R"(<pxp id="1001" password="x"/>)"));
  views.ToSetCat();
  // Four requests are in by now, but the loop has not run, so no answer may have arrived.
  EXPECT_TRUE(host.prepared.empty());
  Settle();
  ASSERT_EQ(host.prepared.size(), 4u);
  EXPECT_EQ(host.prepared[0], Call(u"bookResult", atStart));
  // Built after the drag has taken effect, so book 1000 is gone from it. The drag's answer must
  // match this list while the request before it still shows the old one.
  const std::string moved = views.BuildBookList(0);
  EXPECT_EQ(moved.find("id =\"1000\""), std::string::npos);
  EXPECT_EQ(host.prepared[1], Call(u"bookResult", moved));
  EXPECT_EQ(host.prepared[2], bridge::BuildCall(u"verifyComplete", {u"1"}));
  EXPECT_EQ(host.prepared[3], Call(u"catResult", views.BuildCategoryList()));
  // Answers from the worker come as finished calls, so Deliver is not used.
  EXPECT_TRUE(host.calls.empty());
}

// The library thread indexes the books' ids of a large library once, after the first
// request; the lists keep the table's order (here not the ids' order).
TEST_F(ViewsTest, ALargeLibrarysBookIdsAreIndexedAndListsKeepTheTablesOrder) {
  const std::string index = "select count(*) from sqlite_master where type = 'index' and name = 'book_by_id'";
  auto backend = platform::CreateHeadlessBackend({});
  auto settle = [&] {
    views.DrainWorker();
    static_cast<platform::headless::HeadlessBackend&>(*backend).RunUntilIdle();
  };
  // Three books: small, with a limit of three.
  views.SetWholeListLimit(3);
  ASSERT_TRUE(views.UseWorker(backend->Loop()));
  views.ToSetCat();
  settle();
  // Three books do not exceed a limit of three, so no index is made.
  EXPECT_EQ(Query(index), "0");
  library::LibraryViews large(db, host.services, host);
  // Set before UseWorker, so the worker starts with a limit that three books exceed.
  large.SetWholeListLimit(2);
  ASSERT_TRUE(large.UseWorker(backend->Loop()));
  large.ToSetCat();
  large.DrainWorker();
  EXPECT_EQ(Query(index), "1");
  // Gives the first row the highest id, so the table's order and the order of ids disagree and the
  // list shows which one it follows.
  RawDb(file).Exec("update book set id = 3000 where id = 1000;");
  Add("Later", "later.pdf", 0, 0);  // id 1003, after 3000 in the table
  settle();
  // Drops the answers to the earlier requests, so the single call left is the book list.
  host.prepared.clear();
  large.ToBook(Doc(R"(<pxp id="0"/>)"));
  large.DrainWorker();
  static_cast<platform::headless::HeadlessBackend&>(*backend).RunUntilIdle();
  ASSERT_EQ(host.prepared.size(), 1u);
  const std::string list = bridge::Utf16ToUtf8(host.prepared[0]);
  // The quotes are escaped in the call's text, hence the entity in the search. In order of ids
  // 1003 would come first.
  EXPECT_LT(list.find("id =&quot;3000&quot;"), list.find("id =&quot;1003&quot;"));
}

TEST_F(ViewsTest, OnTheLibraryThreadTheFirstListSkipsTheSecondPurgeOnlyWhileNothingChanged) {
  auto backend = platform::CreateHeadlessBackend({});
  const std::string atStart = views.BuildBookList(0);
  // A file vanishing by itself is no change of the library: the first list is the one
  // built at start. A book added in between is: the list is built anew, purged first.
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    host.prepared.clear();
    library::LibraryViews threaded(db, host.services, host);
    ASSERT_TRUE(threaded.UseWorker(backend->Loop()));
    threaded.DrainWorker();  // the start-up purge and list are done
    // The worker has been drained, so its first list was built while this file was there in the
    // unchanged round. In the second round the file is already gone, and removing it again simply
    // does nothing.
    fs::remove(Path("1000/1000.lxb"));
    if (changed) Add("New", "new.pdf", 0, 0);
    threaded.ToBook(Doc(R"(<pxp id="0"/>)"));
    threaded.DrainWorker();
    static_cast<platform::headless::HeadlessBackend&>(*backend).RunUntilIdle();
    ASSERT_EQ(host.prepared.size(), 1u);
    const std::string now = views.BuildBookList(0);
    if (!changed) {
      // The answer still contains book 1000 although its file has vanished, which shows that the
      // list built at start was used and no second purge ran.
      EXPECT_EQ(host.prepared[0], bridge::BuildPayloadCall(u"bookResult", atStart).value());
    } else {
      EXPECT_EQ(now.find("id =\"1000\""), std::string::npos);
      EXPECT_NE(now.find("name=\"New\""), std::string::npos);
      EXPECT_EQ(host.prepared[0], bridge::BuildPayloadCall(u"bookResult", now).value());
    }
  }
}

}  // namespace

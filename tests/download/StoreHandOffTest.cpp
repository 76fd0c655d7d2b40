// Store commands, the download address file, unpacking and the completion and failure
// of downloads as the main window handles them.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <tinyxml.h>

#include <algorithm>
#include <filesystem>

#include "bookfile/BookFile.h"
#include "download/BookInstall.h"
#include "download/Fixture.h"
#include "library/LibraryFixture.h"

namespace {

using namespace downloadtest;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// The tips the store page receives: a book was queued, a download was completed, and the list has
// become empty. They are compared as whole strings, so attribute order counts.
constexpr const char* kAddTip = "<tipResult type=\"1\" status=\"0\"/>";
constexpr const char* kDoneTip = "<tipResult type=\"0\" status=\"0\"/>";
constexpr const char* kEmptyTip = "<tipResult type=\"1\" status=\"1\"/>";

// An empty `url` leaves the attribute out altogether, which sends the command to the download
// address file. That differs from url="", which is refused. Nothing is escaped here, so the
// arguments must be plain text.
std::string AddBookCommand(const std::string& type, const std::string& id, const std::string& url) {
  return "<cmd type=\"" + type + "\"><arguments id=\"" + id + "\" name=\"书名" + id +
         "\" author=\"作者\" publisher=\"出版社\" isborrow=\"1\"" + (url.empty() ? "" : " url=\"" + url + "\"") +
         "/></cmd>";
}

class StoreHandOffTest : public DownloadTest {
 protected:
  // Opens the library file separately instead of asking host->db, so the answer shows what really
  // reached the file.
  std::string Scalar(const std::string& sql) {
    librarytest::RawDb raw((sandbox / "Lexora.db").string());
    return raw.Scalar(sql);
  }
  // Serves `body` as the archive of `id` and lets the store ask for it; returns once
  // the download has been handled.
  void Download(const std::string& id, const std::string& body) {
    // The same path can be served again with another body, which is how a test downloads one book
    // several times.
    server->Serve("/" + id + ".zip", body);
    ASSERT_EQ(Command(AddBookCommand("addbook", id, server->Url("/" + id + ".zip"))), 0);
    // A failed ASSERT leaves only this helper, not the test that called it, so callers still check
    // the outcome themselves.
    ASSERT_TRUE(WaitGone(id));
  }
  // Names in the book folder that only an install in progress should have made.
  std::vector<std::string> Leftovers() {
    // Looks at the top level only. The leading dot catches names such as ".5.staging-a1b2c3" and
    // ".6.aside", and ".zip" catches an archive that was not deleted; "5.zip.temp" does not match.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(BookPath())) {
      const std::string name = e.path().filename().string();
      if (name[0] == '.' || name.ends_with(".zip")) names.push_back(name);
    }
    return names;
  }
};

// Results seen here: 2 answers the version question, 0 goes to empty text and -1 to commands that
// are malformed, unknown or incomplete.
TEST_F(StoreHandOffTest, CommandResults) {
  host->settings.maxcondown = 0;  // tasks wait; nothing is fetched
  struct Case {
    std::string text;
    int result;
  };
  // The second text starts with a NUL and needs its length of 31 spelled out, or the string would
  // be built empty and repeat the first case. It counts as empty although a valid command follows
  // the NUL. The types are matched without regard to case, and an id that contains a path is
  // refused like a missing attribute.
  const Case cases[] = {
      {"", 0},
      {std::string("\0<cmd type=\"getclientversion\"/>", 31), 0},
      {"<cmd type=\"getclientversion\"/>", 2},
      {"<cmd type=\"GetClientVersion\"><arguments/></cmd>", 2},
      {"not xml at all", -1},
      {"<cmd type=\"addbook\"><arguments", -1},
      {"<other type=\"getclientversion\"/>", -1},
      {"<cmd><arguments id=\"1\"/></cmd>", -1},
      {"<cmd type=\"frobnicate\"><arguments/></cmd>", -1},
      {"<cmd type=\"addbook\"/>", -1},
      {"<cmd type=\"addbook\"><arguments id=\"1\" name=\"n\" author=\"a\" url=\"http://x/1\"/></cmd>", -1},
      {"<cmd type=\"addbook\"><arguments id=\"1\" name=\"n\" author=\"a\" publisher=\"p\" url=\"\"/></cmd>", -1},
      {"<cmd type=\"addbook\"><arguments id=\"../1\" name=\"n\" author=\"a\" publisher=\"p\" url=\"http://x/\"/></cmd>",
       -1},
      {"<cmd type=\"checkbook\"/>", -1},
      {"<cmd type=\"checkbook\"><arguments/></cmd>", -1},
      {"<cmd type=\"openshidu\"><arguments id=\"1\" url=\"http://x/\"/></cmd>", -1},
      {"<cmd type=\"openshidu\"><arguments id=\"1\"/></cmd>", -1},
      {"<cmd type=\"opensearchwnd\"><arguments k=\"1\" v=\"2\" bid=\"3\" host=\"h\"/></cmd>", -1},
      {"<cmd type=\"opensearchwnd\"><arguments k=\"1\" v=\"2\" bid=\"3\"/></cmd>", -1},
      {"<cmd type=\"userinfo\"><arguments login=\"1\"/></cmd>", -1},
      {"<cmd type=\"userinfo\"><arguments acc=\"u\"/></cmd>", -1},
      {"<cmd type=\"userinfo\"/>", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Command(c.text), c.result) << c.text;
  }
  // A refused command must leave no trace: no task, no tip to the page and no account data.
  EXPECT_EQ(List().CountDownloads(), 0u);
  EXPECT_TRUE(host->Tips().empty());
  EXPECT_TRUE(host->userInfos.empty());
}

// Covers both the first request and a repeated one: the second returns 0 as well, but changes
// neither the list nor the stored address.
TEST_F(StoreHandOffTest, AddBookInAnyCaseQueuesTheDownloadOnce) {
  host->settings.maxcondown = 0;
  // SetUp has made the folder, so it is removed here to show that the command itself creates it.
  fs::remove_all(BookPath());
  EXPECT_EQ(Command(AddBookCommand("ADDBOOK", "1203", "http://x/1203.zip")), 0);
  EXPECT_TRUE(fs::is_directory(BookPath())) << "the book folder is made";
  auto task = List().GetDownload("1203");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->url, "http://x/1203.zip");
  EXPECT_EQ(task->name, "书名1203");
  EXPECT_EQ(task->borrow, 1);
  // The archive is saved straight in the book folder under the book's id.
  EXPECT_EQ(task->targetPath, BookPath() + "1203.zip");
  EXPECT_EQ(host->Tips(), std::vector<std::string>{kAddTip});
  EXPECT_EQ(Command(AddBookCommand("addbook", "1203", "http://other/")), 0);
  EXPECT_EQ(host->Tips().size(), 1u) << "a book already in the list sends nothing";
  EXPECT_EQ(List().GetDownload("1203")->url, "http://x/1203.zip");
}

// Without an address in the command the url is put together as baseurl, id and type. -2 means no
// usable base was found, unlike the -1 of a malformed command, and no task is added, so the id can
// be tried again.
TEST_F(StoreHandOffTest, AddBookWithoutUrlUsesTheDownloadAddressFile) {
  host->settings.maxcondown = 0;
  const fs::path cfg = sandbox / "conf" / "activex.cfg";
  EXPECT_EQ(Command(AddBookCommand("addbook", "1", "")), -2) << "no file";
  fs::create_directories(cfg.parent_path());
  WriteFile(cfg, "[down]\nbaseurl =\ntype=.zip\n");
  EXPECT_EQ(Command(AddBookCommand("addbook", "1", "")), -2) << "empty baseurl";
  // Section and key names in another case, spaces around the equals sign, CRLF line ends and a
  // comment line must all be accepted.
  WriteFile(cfg, "; store\n[Down]\r\nBaseUrl = http://store.example/books/\r\ntype = .zip\r\n");
  EXPECT_EQ(Command(AddBookCommand("addbook", "1203", "")), 0);
  EXPECT_EQ(List().GetDownload("1203")->url, "http://store.example/books/1203.zip");

  std::string base;
  // Filled beforehand to show that a missing type leaves the caller's string untouched.
  std::string suffix = "pre";
  // The quotes are stripped and the value is cut to 511 characters, so 600 letters come back as
  // 511.
  WriteFile(cfg, "[down]\nbaseurl=\"" + std::string(600, 'b') + "\"\n");
  ASSERT_EQ(download::ReadDownloadBase(cfg.string(), base, suffix), 0);
  EXPECT_EQ(base, std::string(511, 'b'));
  EXPECT_EQ(suffix, "pre") << "no type appends nothing";
}

TEST_F(StoreHandOffTest, UserInfoGoesToTheAccountModule) {
  EXPECT_EQ(Command("<cmd type=\"userinfo\"><arguments login=\"2\" acc=\"reader\" pwd=\"pw\"/></cmd>"), 0);
  ASSERT_EQ(host->userInfos.size(), 1u);
  EXPECT_EQ(host->userInfos[0].login, "2");
  EXPECT_EQ(host->userInfos[0].acc, "reader");
  EXPECT_EQ(host->userInfos[0].pwd, "pw");
  EXPECT_EQ(host->userInfos[0].nick, "");
  EXPECT_EQ(host->Logs().back(), "from activex:set userinfo:reader\n");
}

TEST_F(StoreHandOffTest, CheckBookTellsLibraryDownloadsAndNothing) {
  host->settings.maxcondown = 0;
  const std::string file = BookPath() + "50/50.lxb";
  fs::create_directories(BookPath() + "50");
  WriteFile(file, PagedBookBytes());
  library::BookRecord here;
  here.path = file;
  here.resid = 50;
  ASSERT_EQ(host->db.AddBook(here), 0);
  library::BookRecord gone;
  gone.path = BookPath() + "51/51.lxb";
  gone.resid = 51;
  ASSERT_EQ(host->db.AddBook(gone), 0);
  ASSERT_EQ(List().AddDownload("52", "http://x/52.zip", "n", "a", "p", 0), 0);
  const std::pair<const char*, int> cases[] = {{"50", 1}, {"51", 0}, {"52", 2}, {"0052", 2}, {"53", 0}, {"x", 0}};
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(Command(std::string("<cmd type=\"checkbook\"><arguments id=\"") + id + "\"/></cmd>"), expected) << id;
  }
}

// Follows one book from the command to its library row, then downloads it again under a new title.
TEST_F(StoreHandOffTest, FinishedDownloadIsRegisteredAndAnnounced) {
  server->Serve("/1203.zip", ZipBytes(BookArchive("1203", "第一本")));
  ASSERT_EQ(Command(AddBookCommand("addbook", "1203", server->Url("/1203.zip"))), 0);
  ASSERT_TRUE(WaitGone("1203"));
  // The task can leave the list before the last tip is sent, so the tips get a wait of their own.
  ASSERT_TRUE(host->WaitFor([&] { return host->Tips().size() >= 3; }));
  EXPECT_EQ(host->Tips(), (std::vector<std::string>{kAddTip, kDoneTip, kEmptyTip}));
  EXPECT_TRUE(host->errors.empty());
  EXPECT_FALSE(fs::exists(BookPath() + "1203.zip")) << "the archive is deleted";
  EXPECT_EQ(ReadFile(BookPath() + "1203/1203.lxb"), PagedBookBytes());
  EXPECT_EQ(Scalar("select count() from book where resid = 1203"), "1");
  // Joins the columns into one string so that a single comparison checks the row. Size 2000,
  // current page 3 and 120 pages come from the bytes, chapter and pagenum attributes of the
  // description; the .lxb file itself is longer than 2000 bytes. The 1 is the isborrow value of
  // the command.
  EXPECT_EQ(Scalar("select name || '|' || author || '|' || publisher || '|' || size || '|' || curpage || '|' || "
                   "totalpages || '|' || isborrow || '|' || path from book where resid = 1203"),
            "第一本|作者|出版社|2000|3|120|1|" + BookPath() + "1203/1203.lxb");
  EXPECT_EQ(host->reloads, 1);
  ASSERT_FALSE(host->libraryHost.calls.empty());
  EXPECT_EQ(host->libraryHost.calls.back().callback, "bookResult");

  // The same book again updates its row.
  server->Serve("/1203.zip", ZipBytes(BookArchive("1203", "改名")));
  ASSERT_EQ(Command(AddBookCommand("addbook", "1203", server->Url("/1203.zip"))), 0);
  ASSERT_TRUE(WaitGone("1203"));
  // The second round adds three more tips to the first three, because the list becomes empty
  // again.
  ASSERT_TRUE(host->WaitFor([&] { return host->Tips().size() >= 6; }));
  // One row after two downloads: the row is found by the book's id and updated, not added a second
  // time.
  EXPECT_EQ(Scalar("select count() from book"), "1");
  EXPECT_EQ(Scalar("select name from book where resid = 1203"), "改名");
}

// Installs a good book, then offers a series of bad archives for the same id. Each must be
// reported once and leave the file, the row and the folder as they were.
TEST_F(StoreHandOffTest, HostileReDownloadKeepsTheOwnedBookAndItsRow) {
  Download("1203", ZipBytes(BookArchive("1203", "原书", 5000)));
  const std::string owned = ReadFile(BookPath() + "1203/1203.lxb");
  ASSERT_EQ(Scalar("select name from book where resid = 1203"), "原书");
  ASSERT_TRUE(host->errors.empty());

  // Entry 2 of the archive is the description. The cases reuse it so that only the book file is at
  // fault.
  const std::string xml = BookArchive("1203", "新")[2].data;
  const std::string newBook = PagedBookBytes(60000);
  std::string damaged = ZipBytes(BookArchive("1203", "新", 60000));
  // Looks for 32 bytes from the middle of the book. If they are found, the data is stored
  // uncompressed and the damage goes exactly there; otherwise the middle of the archive is hit.
  // XOR with 0x55 always changes the byte.
  const auto at = damaged.find(newBook.substr(30000, 32));
  damaged[at != std::string::npos ? at : damaged.size() / 2] ^= 0x55;  // the checksum no longer matches
  auto duplicate = BookArchive("1203", "新");
  // A second entry under the same name: neither copy may win, the whole archive is refused.
  duplicate.push_back({"1203/1203.lxb", "hello world"});
  struct Case {
    const char* what;
    std::string body;
  };
  // The damage sits at different levels: the zip data, the entry names, the container, the
  // description, and an archive that is intact but holds another book.
  const Case cases[] = {
      {"bad checksum", damaged},
      {"eleven bytes of text", ZipBytes({{"1203/1203.lxb", "hello world"}, {"1203/swfbook.xml", xml}})},
      {"duplicate entry", ZipBytes(duplicate)},
      {"not LXB bytes", ZipBytes({{"1203/1203.lxb", PatternBytes(5000)}, {"1203/swfbook.xml", xml}})},
      {"cut container", ZipBytes({{"1203/1203.lxb", newBook.substr(0, 30000)}, {"1203/swfbook.xml", xml}})},
      {"broken description", ZipBytes({{"1203/1203.lxb", newBook}, {"1203/swfbook.xml", "<book><info"}})},
      {"no description", ZipBytes({{"1203/1203.lxb", newBook}})},
      {"another book only", ZipBytes(BookArchive("1204", "别的"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Errors are cleared for each round, but tips keep adding up, so their number is remembered
    // and compared instead.
    host->errors.clear();
    const auto tips = host->Tips().size();
    Download("1203", c.body);
    ASSERT_EQ(host->errors.size(), 1u);
    EXPECT_EQ(host->errors[0].text, "下载图书 " + BookPath() + "1203.zip 失败，请重新下载");
    EXPECT_EQ(host->errors[0].code, -10000);
    EXPECT_EQ(host->Tips().size(), tips + 1) << "only the add tip, no completion";
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print thousands of binary
    // bytes.
    EXPECT_TRUE(ReadFile(BookPath() + "1203/1203.lxb") == owned);
    EXPECT_EQ(Scalar("select count() || '|' || name from book"), "1|原书");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    // The archive of book 1204 must not install that book under its own id either.
    EXPECT_FALSE(fs::exists(BookPath() + "1204"));
  }
}

TEST_F(StoreHandOffTest, ArchiveCannotReachOtherBooksOrTheirRows) {
  const std::string sample = PagedBookBytes(100);
  WriteFile(BookPath() + "90001/90001.lxb", sample);
  library::BookRecord row;
  row.path = BookPath() + "90001/90001.lxb";
  row.resid = 90001;
  row.name = "样书";
  ASSERT_EQ(host->db.AddBook(row), 0);

  auto extra = BookArchive("1203", "新书");
  for (const auto& e : BookArchive("90001", "改写")) extra.push_back(e);
  extra.push_back({"top.txt", "stray"});
  Download("1203", ZipBytes(extra));
  EXPECT_TRUE(host->errors.empty());
  EXPECT_EQ(Scalar("select name from book where resid = 1203"), "新书");
  EXPECT_EQ(ReadFile(BookPath() + "90001/90001.lxb"), sample);
  EXPECT_FALSE(fs::exists(BookPath() + "90001/swfbook.xml"));
  EXPECT_FALSE(fs::exists(BookPath() + "top.txt"));

  // A document book whose wrapper names the sample's id is registered as the
  // downloaded book.
  bookfile::DocumentMetadata meta;
  meta.title = "文档";
  meta.resourceId = 90001;
  meta.pageCount = 3;
  Download("1205", ZipBytes({{"1205/1205.lxb", bookfile::EncodeDocumentBook(meta, "%PDF-1.4 tiny")}}));
  EXPECT_TRUE(host->errors.empty());
  EXPECT_EQ(Scalar("select name || '|' || path from book where resid = 1205"), "文档|" + BookPath() + "1205/1205.lxb");
  EXPECT_EQ(Scalar("select name || '|' || path from book where resid = 90001"), "样书|" + row.path);
  EXPECT_EQ(Scalar("select count() from book"), "3");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// An install unpacks into a staging folder, moves the old book aside and then moves the new one
// in. The folders left behind tell how far it got.
TEST_F(StoreHandOffTest, StartUpSettlesWhatACrashedInstallLeft) {
  // Crashed while staging (5), between the two renames (6), after the swap (7).
  WriteFile(BookPath() + ".5.staging-a1b2c3/5/5.lxb", "partial");
  WriteFile(BookPath() + "5/5.lxb", "old five");
  WriteFile(BookPath() + ".6.aside/6.lxb", "old six");
  WriteFile(BookPath() + ".6.staging-d4e5f6/6/6.lxb", "new six");
  WriteFile(BookPath() + ".7.aside/7.lxb", "old seven");
  WriteFile(BookPath() + "7/7.lxb", "new seven");
  // Loading the list is what triggers the clean-up; no download is needed.
  host->manager->LoadDownloads();
  EXPECT_EQ(ReadFile(BookPath() + "5/5.lxb"), "old five");
  // With no folder 6 in place the old copy is put back and the staged one is dropped, although it
  // may be complete. For 7 the new folder is in place, so there the old copy goes.
  EXPECT_EQ(ReadFile(BookPath() + "6/6.lxb"), "old six");
  EXPECT_EQ(ReadFile(BookPath() + "7/7.lxb"), "new seven");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(StoreHandOffTest, CompletionWithOtherTasksLeftSendsNoEmptyTip) {
  host->settings.maxcondown = 1;
  server->Serve("/1.zip", ZipBytes(BookArchive("1", "T")));
  // Holding the first answer keeps book 1 from finishing before book 2 is in the list. Otherwise
  // the list could become empty in between and send the tip that must not appear.
  server->Hold("/1.zip");
  ASSERT_EQ(Command(AddBookCommand("addbook", "1", server->Url("/1.zip"))), 0);
  ASSERT_EQ(Command(AddBookCommand("addbook", "2", server->Url("/nothing.zip"))), 0);
  server->Release("/1.zip");
  ASSERT_TRUE(host->WaitFor([&] { return host->Tips().size() >= 3; }));
  EXPECT_EQ(host->Tips(), (std::vector<std::string>{kAddTip, kAddTip, kDoneTip}));
}

// Calls the unpacker directly. Bad names are skipped one by one and the result is still 0, so the
// good entries of the same archive arrive.
TEST_F(StoreHandOffTest, UnsafeEntriesAreNotWritten) {
  const fs::path outside = sandbox / "outside";
  fs::create_directories(outside);
  auto entries = BookArchive("1203", "T");
  entries.push_back({"../x.txt", "escape"});
  // Begins inside the book's folder but climbs out: from the book folder it would end at y.txt in
  // the sandbox.
  entries.push_back({"1203/../../y.txt", "escape"});
  entries.push_back({(outside / "abs.txt").string(), "escape"});
  entries.push_back({"C:\\x.txt", "escape"});
  entries.push_back({"C:x2.txt", "escape"});
  entries.push_back({"1203\\..\\..\\z.txt", "escape"});
  // A link entry whose target exists, so anything written through it would show up in `outside`.
  entries.push_back({"1203/link", outside.string(), true});
  // Backslashes count as separators: this becomes 1203/sub/win.txt and is kept, while the same
  // spelling with .. parts is not.
  entries.push_back({"1203\\sub\\win.txt", "kept"});
  const std::string archive = (sandbox / "a.zip").string();
  MakeZip(archive, entries);
  // A folder of the book tree that already is a link to elsewhere is not followed.
  fs::create_directory_symlink(outside, BookPath() + "1203-out");
  MakeZip((sandbox / "b.zip").string(), {{"1203-out/w.txt", "escape"}});

  EXPECT_EQ(download::UnpackBook(archive, BookPath()), 0);
  EXPECT_EQ(download::UnpackBook((sandbox / "b.zip").string(), BookPath()), 0);
  EXPECT_TRUE(fs::exists(BookPath() + "1203/1203.lxb"));
  EXPECT_EQ(ReadFile(BookPath() + "1203/sub/win.txt"), "kept");
  EXPECT_FALSE(fs::exists(sandbox / "x.txt"));
  EXPECT_FALSE(fs::exists(sandbox / "y.txt"));
  EXPECT_FALSE(fs::exists(BookPath() + "z.txt"));
  EXPECT_FALSE(fs::exists(sandbox / "z.txt"));
  EXPECT_FALSE(fs::exists(outside / "abs.txt"));
  EXPECT_FALSE(fs::exists(outside / "w.txt"));
  EXPECT_FALSE(fs::exists(BookPath() + "C:\\x.txt"));
  EXPECT_FALSE(fs::exists(BookPath() + "C:x2.txt"));
  // symlink_status looks at the link itself and not at its target, so even a dangling link would
  // be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(BookPath() + "1203/link")));
  // Catches whatever the single checks do not name, including a write through one of the two
  // links.
  EXPECT_TRUE(fs::is_empty(outside));
}

// The server has nothing at this path. Unlike an interrupted transfer this cannot be resumed, so
// the task and both its side files go.
TEST_F(StoreHandOffTest, NotFoundShowsTheTitleAndRemovesTheTask) {
  ASSERT_EQ(Command(AddBookCommand("addbook", "77", server->Url("/none.zip"))), 0);
  ASSERT_TRUE(WaitGone("77"));
  ASSERT_EQ(host->errors.size(), 1u);
  EXPECT_EQ(host->errors[0].text, "<<书名77>> 下载失败，该文件不存在，请稍后重试");
  EXPECT_EQ(host->errors[0].code, -10004);
  EXPECT_FALSE(fs::exists(BookPath() + "77.zip.temp"));
  EXPECT_FALSE(fs::exists(BookPath() + "77.zip.resume"));
}

// Sorts failures into two kinds: a refused connection, status 500 and a full disk pause the task,
// while status 403 marks it as failed. In each case the box shows the book's title.
TEST_F(StoreHandOffTest, FailuresAreShownAndInterruptionsStayResumable) {
  List().Runner().SetRetryPolicy(1, 10);
  downloadtest::RefusingPort closed;
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(BookPath().c_str(), &vfs), 0);
  // The free space in bytes for ordinary users: f_bavail counts blocks of f_frsize bytes.
  const auto available = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  server->Serve("/500.zip", Served{"x", 0, -1, 500});
  server->Serve("/403.zip", Served{"x", 0, -1, 403});
  // The announced length must exceed the free space on whatever machine runs this. With 300 GB
  // free it is 1000 GB, and with 800 GB free it is 1600 GB.
  server->Serve("/huge.zip", Served{"x", 0, -1, 0, false, "", std::max<std::int64_t>(1000000000000, 2 * available)});
  server->Serve("/full.zip", ZipBytes(BookArchive("5", "T", 200000)));
  // The disk fills up: this task's temporary file is the full device.
  fs::create_symlink("/dev/full", BookPath() + "5.zip.temp");
  struct Case {
    const char* id;
    std::string url;
    int status;
    std::string text;
    int code;
  };
  const std::string paused = "下载中断，已暂停，请稍后继续下载";
  const std::string full = "下载暂停，磁盘空间不足，请腾出空间后继续下载";
  const Case cases[] = {
      {"1", closed.Url("/r.zip"), download::kPaused, paused, 7},
      {"2", server->Url("/500.zip"), download::kPaused, paused, 500},
      {"3", server->Url("/403.zip"), download::kFailed, "下载失败", 403},
      {"4", server->Url("/huge.zip"), download::kPaused, full, download::kTransferDiskFull},
      {"5", server->Url("/full.zip"), download::kPaused, full, download::kTransferDiskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    host->errors.clear();
    ASSERT_EQ(Command(AddBookCommand("addbook", c.id, c.url)), 0);
    ASSERT_TRUE(WaitStatus(c.id, c.status));
    // The status can be visible before the message has been handled, so the box is awaited
    // separately.
    ASSERT_TRUE(host->WaitFor([&] { return !host->errors.empty(); }));
    EXPECT_EQ(host->errors[0].text, std::string("<<书名") + c.id + ">> " + c.text);
    EXPECT_EQ(host->errors[0].code, c.code);
    EXPECT_FALSE(fs::exists(BookPath() + c.id + ".zip"));
  }
  EXPECT_EQ(fs::file_size(BookPath() + "4.zip.temp"), 0u) << "a body that cannot fit is refused before writing";
  auto payload = List().BuildDownloadPayload();
  // Searches for an attribute value that begins with a minus sign: no size or progress figure may
  // turn negative after these failures.
  EXPECT_EQ(payload.find("=\"-"), std::string::npos) << payload;
}

TEST_F(StoreHandOffTest, AddressesOtherThanHttpAreRefusedBeforeAnyRequest) {
  const std::string local = (sandbox / "local.zip").string();
  // A valid archive of the requested book, so if the file were read after all, the install would
  // succeed and the last check would fail.
  MakeZip(local, BookArchive("31", "本地"));
  server->Serve("/redirect.zip", Served{"", 0, -1, 0, false, "file://" + local});
  const std::pair<const char*, std::string> cases[] = {
      {"31", "file://" + local},
      {"32", "gopher://127.0.0.1:" + std::to_string(server->port()) + "/_SET%20k%20v"},
      {"33", "dict://127.0.0.1:" + std::to_string(server->port()) + "/info"},
      {"34", server->Url("/redirect.zip")},
  };
  for (const auto& [id, url] : cases) {
    SCOPED_TRACE(id);
    host->errors.clear();
    ASSERT_EQ(Command(AddBookCommand("addbook", id, url)), 0);
    // These tasks stay in the list as failed, so the wait is for the status and not for removal.
    ASSERT_TRUE(WaitStatus(id, download::kFailed));
    ASSERT_EQ(host->errors.size(), 1u);
    EXPECT_EQ(host->errors[0].text, std::string("<<书名") + id + ">> 下载失败");
    EXPECT_EQ(host->errors[0].code, 1);
  }
  EXPECT_EQ(server->Requests().size(), 1u) << "only the redirect was asked for";
  // Empty side files may remain, but a single byte in one of them would mean that something had
  // been fetched.
  for (const auto& entry : fs::directory_iterator(BookPath())) {
    EXPECT_TRUE(fs::is_regular_file(entry.path()) && fs::file_size(entry.path()) == 0) << entry.path();
  }
  EXPECT_EQ(Scalar("select count() from book"), "0");
}

// Covers a program that stopped after the last byte was saved but before the book was installed.
TEST_F(StoreHandOffTest, SideFilesThatHoldTheWholeArchiveFinishTheDownload) {
  // An archive of exactly three blocks (its comment pads it), already downloaded.
  std::string archive = ZipBytes(BookArchive("41", "整块", 110000));
  // The book must stay larger than two blocks after compression and smaller than three, or the
  // padding below would not work out.
  ASSERT_GT(archive.size(), 2u * 51200);
  ASSERT_LT(archive.size(), 3u * 51200);
  // For an archive of 112000 bytes the padding is 41600, or 0xA280, stored as 80 A2. It is below
  // 51200 here, so it fits the two-byte length field.
  const std::size_t pad = (3 * 51200) - archive.size();
  // zipClose was given no comment, so the last two bytes of the file are the length field, low
  // byte first.
  archive[archive.size() - 2] = static_cast<char>(pad & 0xFF);  // the end record's comment length
  archive[archive.size() - 1] = static_cast<char>(pad >> 8);
  archive += std::string(pad, ' ');
  ASSERT_EQ(archive.size() % 51200, 0u);
  server->Serve("/41.zip", archive);
  WriteFile(BookPath() + "41.zip.temp", archive);
  // Each record holds the total reached after a block, not the length of the block.
  WriteFile(BookPath() + "41.zip.resume", Record(51200) + Record(102400) + Record(153600));
  ASSERT_EQ(Command(AddBookCommand("addbook", "41", server->Url("/41.zip"))), 0);
  ASSERT_TRUE(WaitGone("41"));
  // The text after << is evaluated only when the check fails, so errors[0] is not read from an
  // empty list.
  EXPECT_TRUE(host->errors.empty()) << host->errors[0].text;
  // The request starts exactly at the end of the saved data. There is nothing left to send, and
  // that must count as finished and not as an error.
  EXPECT_EQ(server->Requests().back().range, "bytes=153600-");
  EXPECT_EQ(Scalar("select name from book where resid = 41"), "整块");
}

// The user quits from inside the error box, while the manager is still in the middle of handling
// the failed task.
TEST_F(StoreHandOffTest, QuitWhileTheNotOnServerBoxIsOpen) {
  // One slot: 61 takes it and 62 has to wait. Without the shutdown, the end of 61 would free the
  // slot for 62.
  host->settings.maxcondown = 1;
  server->Serve("/next.zip", Served{ZipBytes(BookArchive("62", "T")), 0, -1, 0, true});
  server->Serve("/none.zip", Served{"x", 0, -1, 404, true});
  ASSERT_EQ(Command(AddBookCommand("addbook", "61", server->Url("/none.zip"))), 0);
  ASSERT_EQ(Command(AddBookCommand("addbook", "62", server->Url("/next.zip"))), 0);
  ASSERT_EQ(List().GetDownload("62")->status, download::kWaiting);
  server->Release("/none.zip");
  bool quit = false;
  host->whileErrorShown = [&] {
    // Shuts down from within ReportError. When that call returns, the manager goes on with its
    // handling and must not start the next task.
    if (!quit) host->manager->ShutdownDownloads();
    quit = true;
  };
  ASSERT_TRUE(host->WaitFor([&] { return quit; }));
  host->backend.RunUntilIdle();
  const std::string saved = ReadFile(sandbox / "book.dat");
  // The missing book is gone from the saved list, while the waiting one is kept for the next
  // start.
  EXPECT_EQ(saved.find("61 = "), std::string::npos) << saved;
  EXPECT_NE(saved.find("62 = "), std::string::npos) << saved;
  EXPECT_EQ(List().Runner().RunningCount(), 0) << "nothing starts after shutdown";
  EXPECT_FALSE(List().Runner().HasEntry("62"));
  server->Release("/next.zip");
}

// No copy of the book exists beforehand here, so a failure must leave neither an archive nor a row
// behind.
TEST_F(StoreHandOffTest, BrokenArchivesAreReportedAndDeleted) {
  const std::string good = ZipBytes(BookArchive("1", "T", 60000));
  std::string crc = good;
  // Searches for the first five bytes of the book file. They appear in the archive only if the
  // entry was stored uncompressed.
  const auto at = crc.find(PagedBookBytes(60000).substr(0, 5));  // stored? then flip inside the data
  std::string flipped = good;
  if (at != std::string::npos) {
    flipped[at + 1000] ^= 0x55;
  } else {
    // A third of the way in lies well inside the book entry, which makes up nearly the whole
    // archive.
    flipped[good.size() / 3] ^= 0x55;  // deflated data: damage the middle of the stream
  }
  struct Case {
    const char* id;
    std::string body;
  };
  // The half archive of 12 lacks the central directory, which a zip keeps at its end. The archive
  // of 14 is intact but has no folder for the book.
  const Case cases[] = {
      {"11", "this is no zip archive"},
      {"12", good.substr(0, good.size() / 2)},
      {"13", flipped},
      {"14", ZipBytes({{"other/readme.txt", "no book here"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    host->errors.clear();
    server->Serve(std::string("/") + c.id + ".zip", c.body);
    ASSERT_EQ(Command(AddBookCommand("addbook", c.id, server->Url(std::string("/") + c.id + ".zip"))), 0);
    // The task leaves the list even though the install failed, so the user can order the book
    // again.
    ASSERT_TRUE(WaitGone(c.id));
    ASSERT_TRUE(host->WaitFor([&] { return !host->errors.empty(); }));
    EXPECT_EQ(host->errors[0].text, "下载图书 " + BookPath() + c.id + ".zip 失败，请重新下载");
    EXPECT_EQ(host->errors[0].code, -10000);
    EXPECT_FALSE(fs::exists(BookPath() + c.id + ".zip"));
    EXPECT_EQ(Scalar("select count() from book"), "0");
  }
}

TEST_F(StoreHandOffTest, ArchiveLargerThanTheFreeSpaceIsRefused) {
  // Forty entries that each claim 4 GiB in the central directory: refused before
  // anything is written.
  const std::string archive = (sandbox / "big.zip").string();
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({"9/" + std::to_string(i) + ".bin", "small"});
  // The archive is made properly first and then changed in its bytes, since the writer would
  // record the true sizes.
  MakeZip(archive, entries);
  std::string bytes = ReadFile(archive);
  // The signature that starts each central directory record. The local headers in front of the
  // data have another one and keep their true sizes.
  const std::string central("PK\x01\x02", 4);
  int patched = 0;
  for (auto at = bytes.find(central); at != std::string::npos; at = bytes.find(central, at + 4)) {
    // The uncompressed size is the four-byte field at offset 24 of the record. Four FF bytes claim
    // 4294967295 bytes for an entry that holds five.
    for (int i = 0; i < 4; ++i) bytes[at + 24 + i] = '\xff';  // uncompressed size
    ++patched;
  }
  // Makes sure each record was found once and that the signature did not turn up by chance
  // elsewhere.
  ASSERT_EQ(patched, 40);
  WriteFile(archive, bytes);
  EXPECT_EQ(download::UnpackBook(archive, BookPath()), -1);
  // The refusal comes before the first entry is unpacked, so not even the folder is made.
  EXPECT_FALSE(fs::exists(BookPath() + "9"));
  EXPECT_EQ(download::UnpackBook((sandbox / "missing").string(), BookPath()), -1);
}

}  // namespace

namespace {

// The store's texts reach the download list as the movie will read them back:
// ill-formed bytes become U+FFFD (an overlong '<' never becomes markup), and every
// other value arrives byte for byte through both escapings.
TEST_F(StoreHandOffTest, StoreTitlesReachTheDownloadListIntact) {
  host->settings.maxcondown = 0;
  struct Case {
    std::string sent;  // attribute text in the store command
    std::string shown;
  };
  // Each bad byte gives one U+FFFD: two for C0 BC, three for E0 80 BC and one for the cut-off E8.
  // In the fourth case &#x26;#x41; is decoded once to &#x41; and must not be decoded again to A.
  // The first literals are split before b because a hex escape would swallow it as another digit.
  const Case kCases[] = {
      {"a\xC0\xBC"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xE0\x80\xBC/", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/"},
      {"cut\xE8", "cut\xEF\xBF\xBD"},
      {"say &quot;hi&quot; &lt;2&gt; R&amp;D &#x26;#x41;", "say \"hi\" <2> R&D &#x41;"},
      {"\xF0\xA0\x80\x80记 \xF0\x9F\x93\x9A", "\xF0\xA0\x80\x80记 \xF0\x9F\x93\x9A"},
  };
  int id = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    // A fresh id for each case, from 101 on, because a repeated id would leave the first task
    // unchanged.
    const std::string sid = std::to_string(++id);
    ASSERT_EQ(Command("<cmd type=\"addbook\"><arguments id=\"" + sid + "\" name=\"" + c.sent + "\" author=\"" + c.sent +
                      "\" publisher=\"p\" url=\"http://x/" + sid + ".zip\"/></cmd>"),
              0);
    const std::string payload = List().BuildDownloadPayload();
    // Wraps the list in a call to the page and reads it back, which tests the outer escaping
    // alone. The XML parser below then undoes the inner one.
    auto call = bridge::BuildPayloadCall(u"downloadResult", payload);
    ASSERT_TRUE(call) << "the list is delivered";
    auto request = bridge::ReadRequest(*call);
    ASSERT_TRUE(request && request->argument);
    EXPECT_EQ(*request->argument, payload);
    TiXmlDocument list;
    list.Parse(payload.c_str(), nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(list.Error()) << payload;
    ASSERT_NE(list.RootElement(), nullptr);
    // Tasks from the earlier cases are still in the list, so the right one is looked up by its id.
    const TiXmlElement* book = list.RootElement()->FirstChildElement("book");
    while (book && book->Attribute("id") != sid) book = book->NextSiblingElement("book");
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->Attribute("name"), c.shown);
    EXPECT_EQ(book->Attribute("auth"), c.shown);
  }
}

}  // namespace

// The download list with its workers against the test server, through a headless
// main window: the concurrency limit, pause, resume and delete, book.dat and the
// download list payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "app/Messages.h"
#include "download/Fixture.h"

namespace {

using namespace downloadtest;
using download::kDownloading;
using download::kFailed;
using download::kPaused;
using download::kWaiting;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Helpers on top of the fixture. Tests that need full control over name, URL or borrow call
// AddDownload themselves instead of going through Add.
class DownloadListTest : public DownloadTest {
 protected:
  // The name is "书" plus the id, which is what the expected prompts and error texts such as
  // "<<书5>> 下载失败" are built on. The ASSERT leaves only this helper on failure, so the calling test
  // goes on.
  void Add(const std::string& id, const std::string& path) {
    ASSERT_EQ(List().AddDownload(id, server->Url(path), "书" + id, "作者", "出版社", 0), 0);
  }
  // Returns -1 when the list has no such task, so a status check on a vanished task fails with a
  // mismatch instead of dereferencing null.
  int Status(const std::string& id) {
    auto t = List().GetDownload(id);
    return t ? t->status : -1;
  }
  std::string BookDat() { return ReadFile(sandbox / "book.dat"); }
};

// The ids are added as 3, 1, 2, which shows that the running slots go by the order of adding and
// not by id. No pumping is needed before the first checks: starting or queueing happens inside
// AddDownload.
TEST_F(DownloadListTest, LimitLetsTheFirstTwoRunAndTheThirdWait) {
  host->settings.maxcondown = 2;
  for (const char* id : {"3", "1", "2"}) {
    server->Serve(std::string("/") + id + ".zip", ZipBytes(BookArchive(id, "T")));
    // A held answer keeps its worker busy until Release, so the statuses below cannot change while
    // they are being compared.
    server->Hold(std::string("/") + id + ".zip");
  }
  Add("3", "/3.zip");
  Add("1", "/1.zip");
  Add("2", "/2.zip");
  EXPECT_EQ(Status("3"), kDownloading);
  EXPECT_EQ(Status("1"), kDownloading);
  EXPECT_EQ(Status("2"), kWaiting);
  EXPECT_EQ(List().Runner().RunningCount(), 2);
  const auto logs = host->Logs();
  // Exactly one line, because only the third add meets the limit; starting a task within the limit
  // must not log it.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "拥有最大的同时下载线程数,此下载进行等待\n"), 1);
  EXPECT_EQ(host->prompts.front(), "开始下载:\n书3");

  server->Release("/1.zip");
  ASSERT_TRUE(WaitGone("1"));
  // There is no second wait here: by the time "1" has left the list, its slot must already have
  // gone to "2".
  EXPECT_EQ(Status("2"), kDownloading) << "the waiting task takes the free slot";
  EXPECT_TRUE(fs::exists(BookPath() + "1/1.lxb"));
  EXPECT_FALSE(fs::exists(BookPath() + "1.zip"));
}

// Deleting must free the slot at once. The loop is not pumped between the command and the checks,
// so the list has to start the next task within ControlDownload itself.
TEST_F(DownloadListTest, DeletingARunningTaskStartsTheWaitingOne) {
  host->settings.maxcondown = 2;
  for (const char* id : {"3", "1", "2"}) {
    server->Serve(std::string("/") + id + ".zip", ZipBytes(BookArchive(id, "T")));
    server->Hold(std::string("/") + id + ".zip");
  }
  Add("3", "/3.zip");
  Add("1", "/1.zip");
  Add("2", "/2.zip");
  // The first argument is the id, the second the command: "1" starts, "2" pauses and "3" deletes.
  EXPECT_EQ(List().ControlDownload("3", "3"), 0);
  EXPECT_FALSE(List().HasDownload("3"));
  EXPECT_EQ(Status("1"), kDownloading);
  EXPECT_EQ(Status("2"), kDownloading);
  EXPECT_FALSE(fs::exists(BookPath() + "3.zip.temp"));
  EXPECT_FALSE(fs::exists(BookPath() + "3.zip.resume"));
  EXPECT_EQ(List().Runner().RunningCount(), 2);
}

// Ids are compared as strings: "10" comes before "9" because the byte '1' is smaller than '9',
// although 9 is the smaller number and was added first.
TEST_F(DownloadListTest, WaitingTasksStartInByteOrderOfTheirIds) {
  host->settings.maxcondown = 1;
  server->Serve("/0.zip", "x");
  server->Hold("/0.zip");
  // Takes the single slot and, being held, keeps it until the delete below.
  Add("0", "/0.zip");
  Add("9", "/missing9.zip");
  Add("10", "/missing10.zip");
  EXPECT_EQ(Status("9"), kWaiting);
  EXPECT_EQ(Status("10"), kWaiting);
  ASSERT_EQ(List().ControlDownload("0", "3"), 0);
  EXPECT_EQ(Status("10"), kDownloading);
  EXPECT_EQ(Status("9"), kWaiting);
}

// Pauses in mid-transfer, looks at what is left on disk, then resumes and compares the finished
// book byte for byte. The pacing keeps the body from being complete before the pause arrives.
TEST_F(DownloadListTest, PauseKeepsTheSideFilesAndResumeGoesOnFromTheLastRecord) {
  const std::string archive = ZipBytes(BookArchive("7", "T", 900000));
  server->Serve("/7.zip", Served{archive, 300000});
  Add("7", "/7.zip");
  // Blocks are committed in steps of 51200 bytes, so 160000 received bytes mean at least three
  // whole blocks, 153600 bytes, on record.
  ASSERT_TRUE(host->WaitFor([&] { return List().GetDownload("7")->downloaded >= 160000; }));

  ASSERT_EQ(List().ControlDownload("7", "2"), 0);
  EXPECT_EQ(Status("7"), kPaused);
  EXPECT_EQ(List().Runner().RunningCount(), 0);
  const std::string temp = BookPath() + "7.zip.temp";
  const std::string resume = BookPath() + "7.zip.resume";
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(resume));
  // The pause takes the task out of the running count right away, while the connection may close a
  // little later. Only after it has closed can the loop be drained of everything the worker still
  // posted.
  ASSERT_TRUE(host->WaitFor([&] { return server->Active() == 0; })) << "the worker stopped its transfer";
  host->backend.RunUntilIdle();
  const auto seen = host->messages;
  // A paused transfer ends neither as done nor as failed; either message would move the task out
  // of its paused state.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), app::MSG_DOWNLOAD_DONE), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), app::MSG_DOWNLOAD_FAILED), 0);
  EXPECT_EQ(Status("7"), kPaused);
  EXPECT_EQ(List().GetDownload("7")->speed, 0u) << "reports still on their way bring no speed back";
  EXPECT_NE(List().BuildDownloadPayload().find("speed=\"0\""), std::string::npos);

  const std::string records = ReadFile(resume);
  ASSERT_GE(records.size(), 9u);
  std::int64_t last = 0;
  // The last record is 9 bytes: the length in 8 bytes, lowest first, then one mark byte. Reading
  // from index 7 down rebuilds it: for 153600 the bytes are 00 58 02 and zeros, giving 2, then
  // 600, then 153600.
  for (int i = 7; i >= 0; --i) last = (last << 8) | static_cast<unsigned char>(records[records.size() - 9 + i]);
  EXPECT_GE(last, 153600);

  server->SetRate("/7.zip", 0);
  ASSERT_EQ(List().ControlDownload("7", "1"), 0);
  EXPECT_EQ(Status("7"), kDownloading);
  ASSERT_TRUE(WaitGone("7"));
  // The resumed request must start exactly at the last recorded length. Starting later would leave
  // a hole in the file, starting earlier would repeat bytes.
  EXPECT_EQ(server->Requests().back().range, "bytes=" + std::to_string(last) + "-");
  EXPECT_EQ(ReadFile(BookPath() + "7/7.lxb"), PagedBookBytes(900000));
  EXPECT_TRUE(host->errors.empty());
}

// The body needs about five seconds at this pace, so the task is still under way when it is
// paused. The side files must exist before the delete, or their absence afterwards would prove
// nothing.
TEST_F(DownloadListTest, DeletingAPausedTaskRemovesItsSideFiles) {
  server->Serve("/8.zip", Served{PatternBytes(2000000), 400000});
  Add("8", "/8.zip");
  ASSERT_TRUE(host->WaitFor([&] { return List().GetDownload("8")->downloaded >= 60000; }));
  ASSERT_EQ(List().ControlDownload("8", "2"), 0);
  ASSERT_TRUE(fs::exists(BookPath() + "8.zip.temp"));
  ASSERT_EQ(List().ControlDownload("8", "3"), 0);
  EXPECT_FALSE(List().HasDownload("8"));
  EXPECT_FALSE(fs::exists(BookPath() + "8.zip.temp"));
  EXPECT_FALSE(fs::exists(BookPath() + "8.zip.resume"));
}

// A 403 ends the task for good, unlike the 503 further down, which leaves it paused. The start
// command still returns 0 but has no effect on a failed task.
TEST_F(DownloadListTest, FailedTaskStaysFailedUntilDeleted) {
  server->Serve("/err.zip", Served{"x", 0, -1, 403});
  Add("5", "/err.zip");
  ASSERT_TRUE(WaitStatus("5", kFailed));
  EXPECT_EQ(List().GetDownload("5")->speed, 0u);
  ASSERT_EQ(host->errors.size(), 1u);
  EXPECT_EQ(host->errors[0].text, "<<书5>> 下载失败");
  EXPECT_EQ(host->errors[0].code, 403);
  // Taken before the start command, so that an unwanted new attempt would show up as one more
  // request.
  const auto requests = server->Requests().size();
  EXPECT_EQ(List().ControlDownload("5", "1"), 0);
  EXPECT_EQ(Status("5"), kFailed);
  EXPECT_EQ(List().Runner().RunningCount(), 0);
  EXPECT_EQ(server->Requests().size(), requests);
  EXPECT_EQ(List().ControlDownload("5", "3"), 0);
  EXPECT_FALSE(List().HasDownload("5"));
  EXPECT_FALSE(fs::exists(BookPath() + "5.zip.temp")) << "deleting the task takes its side files";
  EXPECT_FALSE(fs::exists(BookPath() + "5.zip.resume"));
}

TEST_F(DownloadListTest, DroppedConnectionsGoOnFromTheCommittedLength) {
  // Every answer is cut 160000 bytes after where it starts: each attempt commits three
  // more blocks and the next one asks for the rest.
  List().Runner().SetRetryPolicy(2, 20);
  const std::string book = PagedBookBytes(400000);
  const std::string archive = ZipBytes(BookArchive("3", "T", 400000));
  // The third range starts at 307200, six blocks of 51200, so the archive has to be longer than
  // that or two requests would be enough.
  ASSERT_GT(archive.size(), 307200u);
  server->Serve("/3.zip", Served{archive, 0, 160000});
  Add("3", "/3.zip");
  ASSERT_TRUE(WaitGone("3"));
  EXPECT_TRUE(host->errors.empty());
  std::vector<std::string> ranges;
  for (const auto& r : server->Requests()) ranges.push_back(r.range);
  // The first answer ends at 160000, of which 153600 are committed. The second runs from there to
  // 313600 and commits up to 307200. The third can reach 467200, which covers the rest of the
  // archive.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=153600-", "bytes=307200-"}));
  EXPECT_EQ(ReadFile(BookPath() + "3/3.lxb"), book);
}

TEST_F(DownloadListTest, AnInterruptionThatLastsLeavesAPausedTaskThatStartResumes) {
  // The connection drops after 160000 bytes, then the store answers "unavailable".
  List().Runner().SetRetryPolicy(0, 500);
  const std::string book = PagedBookBytes(300000);
  const std::string archive = ZipBytes(BookArchive("4", "T", 300000));
  server->Serve("/4.zip", Served{archive, 0, 160000});
  Add("4", "/4.zip");
  // Waiting for the first transfer to end makes sure the swap below affects only the following
  // attempt. The retry delay set above leaves the time for it.
  ASSERT_TRUE(host->WaitFor([&] { return server->Requests().size() == 1 && server->Active() == 0; }));
  server->Serve("/4.zip", Served{"x", 0, -1, 503});
  ASSERT_TRUE(WaitStatus("4", kPaused));
  ASSERT_EQ(host->errors.size(), 1u);
  EXPECT_EQ(host->errors[0].text, "<<书4>> 下载中断，已暂停，请稍后继续下载");
  EXPECT_EQ(host->errors[0].code, 503);
  // A second request is made although the policy allows no retries: the first attempt had
  // committed data, and such progress does not use up a retry.
  EXPECT_EQ(server->Requests().back().range, "bytes=153600-");
  EXPECT_EQ(List().GetDownload("4")->speed, 0u);
  // 160000 bytes arrived, but the incomplete fourth block of 6400 bytes is not kept, so the file
  // length and the next range agree.
  EXPECT_EQ(fs::file_size(BookPath() + "4.zip.temp"), 153600u) << "what was committed stays";
  EXPECT_EQ(BookDat().find("{*|*}2{*|*}\n") != std::string::npos, true) << "saved as paused";

  server->Serve("/4.zip", archive);
  ASSERT_EQ(List().ControlDownload("4", "1"), 0);
  EXPECT_EQ(Status("4"), kDownloading);
  ASSERT_TRUE(WaitGone("4"));
  EXPECT_EQ(server->Requests().back().range, "bytes=153600-");
  EXPECT_EQ(ReadFile(BookPath() + "4/4.lxb"), book);
}

// Each change is checked by reading the file directly, without an explicit SaveDownloads, so
// adding, pausing and deleting must write it themselves.
TEST_F(DownloadListTest, BookDatFollowsEveryChangeOfTheList) {
  host->settings.maxcondown = 1;
  server->Serve("/1.zip", Served{PatternBytes(2000000), 200000});
  const std::string u = server->Url("/1.zip");
  Add("1", "/1.zip");
  // The fields after the key are id, URL, name, author, publisher, borrow and status, each closed
  // by the separator. Here borrow is 0 and the status 1, downloading.
  EXPECT_EQ(BookDat(), "[task]\n1 = 1{*|*}" + u + "{*|*}书1{*|*}作者{*|*}出版社{*|*}0{*|*}1{*|*}\n");
  Add("2", "/none.zip");
  EXPECT_NE(BookDat().find("2 = 2{*|*}"), std::string::npos);
  ASSERT_TRUE(host->WaitFor([&] { return List().GetDownload("1")->downloaded > 0; }));
  ASSERT_EQ(List().ControlDownload("1", "2"), 0);
  // Borrow 0 followed by status 2, which is paused.
  EXPECT_NE(BookDat().find("{*|*}0{*|*}2{*|*}\n"), std::string::npos);
  ASSERT_EQ(List().ControlDownload("1", "3"), 0);
  EXPECT_EQ(BookDat().find("1 = "), std::string::npos);
  EXPECT_NE(BookDat().find("2 = "), std::string::npos);
}

// Saves texts that clash with the file's own syntax and loads them in a second host. With a limit
// of 0 the tasks stay waiting, so the made-up URLs are not requested.
TEST_F(DownloadListTest, BookDatReadsBackWhatWasWritten) {
  host->settings.maxcondown = 0;
  struct Case {
    std::string id;
    std::string url;
    std::string name;
    std::string author;
  };
  // The cases cover line breaks, a forged section with a task of its own, the separator, a half
  // separator at a field's end, text that already looks encoded, outer blanks, and ids that would
  // read as a key, a comment or a section.
  const Case cases[] = {
      {"1", "http://x/1", "line\nbreak", "a"},
      {"2", "http://x/2", "cut\n[task]\n3 = 3{*|*}U{*|*}N{*|*}A{*|*}P{*|*}0{*|*}0{*|*}", "a"},
      {"3", "http://x/3", "has {*|*} the separator", "ends in {*"},
      {"4", "http://x/4", "looks encoded {*0A*} {*7B*}", "\r\n"},
      {"5", "http://x/5", "  blanks around\t ", " "},
      {"6 = six", "http://x/6", "#not a comment", "[not a section]"},
      {"#7", "http://x/7", "n", "a"},
      {"[8", "http://x/8", "n", "a"},
      {" 9", "http://x/9?a=b&c={*}", "n", ""},
  };
  for (const auto& c : cases) ASSERT_EQ(List().AddDownload(c.id, c.url, c.name, c.author, "p", 1), 0) << c.id;
  ASSERT_TRUE(List().SaveDownloads());
  const std::string written = BookDat();
  // One line for the section header and one per task. A raw line break from a name would raise the
  // count and split the entry on loading.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1 + static_cast<long>(std::size(cases))) << written;

  // A second host on the same folder stands for the next program start. Its limit must be 0 before
  // LoadDownloads, since loading starts tasks as far as the limit allows.
  FakeHost other(sandbox.str() + "/", (sandbox / "Lexora.db").string());
  other.settings.maxcondown = 0;
  other.manager->LoadDownloads();
  auto& loaded = other.manager->List();
  EXPECT_EQ(loaded.CountDownloads(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto task = loaded.GetDownload(c.id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->url, c.url);
    EXPECT_EQ(task->name, c.name);
    EXPECT_EQ(task->author, c.author);
    EXPECT_EQ(task->publisher, "p");
    EXPECT_EQ(task->borrow, 1);
  }
}

// Only the exact form that saving produces is decoded. A non-hex letter, lower-case digits and a
// single digit all stay as typed, so a file edited by hand keeps its text.
TEST_F(DownloadListTest, HandWrittenBookDatKeepsItsMeaning) {
  host->settings.maxcondown = 0;
  WriteFile(sandbox / "book.dat",
            "[task]\n1 = 1{*|*}http://x/1{*|*}{*x*} {*0a*} {*4*} 100%{*|*}A{*|*}P{*|*}0{*|*}2{*|*}\n");
  host->manager->LoadDownloads();
  ASSERT_TRUE(List().HasDownload("1"));
  EXPECT_EQ(List().GetDownload("1")->name, "{*x*} {*0a*} {*4*} 100%");
}

// 3000000000 does not fit a signed 32-bit integer and 1000000000000 does not fit 32 bits at all,
// so a narrowing anywhere between progress and payload changes these numbers.
TEST_F(DownloadListTest, SizesBeyond2GiBShowAsTheyAre) {
  host->settings.maxcondown = 0;
  ASSERT_EQ(List().AddDownload("7", "http://x/7.zip", "A", "X", "Y", 0), 0);
  List().SetDownloadProgress("7", 3000000000, 1000000000000, 5);
  const std::string payload = List().BuildDownloadPayload();
  EXPECT_NE(payload.find("totalBytes=\"1000000000000\""), std::string::npos) << payload;
  // The blank before the equals sign belongs to the payload text, as the full payload test also
  // expects.
  EXPECT_NE(payload.find("downbytes =\"3000000000\""), std::string::npos) << payload;
}

// Separates refusals, which return -1, from requests that are accepted without effect and return
// 0.
TEST_F(DownloadListTest, RefusedInvalidAndUnknownOperations) {
  host->settings.maxcondown = 0;  // nothing starts
  EXPECT_EQ(List().AddDownload("1", "http://x/", "", "a", "p", 0), -1) << "empty name";
  EXPECT_EQ(List().AddDownload("", "http://x/", "n", "a", "p", 0), -1);
  EXPECT_EQ(List().AddDownload("1", "", "n", "a", "p", 0), -1);
  // The id becomes part of file names such as BookPath() + id + ".zip", so dots alone and path
  // separators are refused to keep files inside the book folder.
  for (const char* id : {"..", "../1", "a/b", "a\\b", "."}) {
    EXPECT_EQ(List().AddDownload(id, "http://x/", "n", "a", "p", 0), -1) << id;
  }
  EXPECT_EQ(List().CountDownloads(), 0u);
  ASSERT_EQ(List().AddDownload("1", "http://x/", "n", "a", "p", 0), 0);
  // Adding a known id again returns 0 like a success, but the first URL stays.
  EXPECT_EQ(List().AddDownload("1", "http://y/", "other", "a", "p", 0), 0);
  EXPECT_EQ(List().GetDownload("1")->url, "http://x/") << "an id keeps its task";
  EXPECT_EQ(List().ControlDownload("", "1"), -1);
  EXPECT_EQ(List().ControlDownload("1", ""), -1);
  // An unknown command and an unknown id both give 0 and change nothing, whereas an empty id or
  // command gives -1.
  EXPECT_EQ(List().ControlDownload("1", "9"), 0);
  EXPECT_EQ(List().ControlDownload("nope", "2"), 0);
  EXPECT_EQ(Status("1"), kWaiting);
}

// Compares the whole text, so attribute order and spacing count too. The dir attribute is the book
// folder followed by the id and ".zip".
TEST_F(DownloadListTest, PayloadOfOneTask) {
  host->settings.maxcondown = 0;
  host->settings.bookpath = "C:\\B\\";
  ASSERT_EQ(List().AddDownload("7", "http://x/7.zip", "A", "X", "Y", 0), 0);
  // Set by hand, since a limit of 0 would leave the task waiting and stats would not be 1.
  List().SetDownloadStatus("7", kDownloading);
  List().SetDownloadProgress("7", 100, 400, 50);
  EXPECT_EQ(List().BuildDownloadPayload(),
            "<download type=\"response\"><book id=\"7\" name=\"A\" totalBytes=\"400\" speed=\"50\" downbytes =\"100\" "
            "dir=\"C:\\B\\7.zip\" auth=\"X\" pub=\"Y\" stats=\"1\"  /></download>");
  List().FinishDownload("7");
  EXPECT_EQ(List().BuildDownloadPayload(), "<download type=\"response\"></download>");
}

TEST_F(DownloadListTest, MovieCommandsControlAndSendTheList) {
  host->settings.maxcondown = 0;
  ASSERT_EQ(List().AddDownload("4", "http://x/4.zip", "A", "X", "Y", 0), 0);
  host->manager->SetDownLoad(bridge::ParseArgumentDocument("<pxp id=\"4 extra\" status=\"3\"/>"));
  EXPECT_FALSE(List().HasDownload("4")) << "the id is the first token";
  host->manager->SetDownLoad(std::nullopt);
  host->manager->ToDownLoad();
  // One delivery for each of the three calls. The command is carried out before its own delivery,
  // so even the first payload is already empty.
  ASSERT_EQ(host->calls.size(), 3u);
  for (const auto& c : host->calls) {
    EXPECT_EQ(c.callback, "downloadResult");
    EXPECT_EQ(c.payload, "<download type=\"response\"></download>");
  }
}

// Checks the exact bytes of the file. The long URL guards against cutting, its "#" and "=" against
// being taken for a comment or a second key.
TEST_F(DownloadListTest, BookDatIsWrittenAndLoadedBack) {
  host->settings.maxcondown = 0;
  const std::string longUrl = "http://store.example/get?" + std::string(400, 'q') + "#frag";
  ASSERT_EQ(List().AddDownload("1203", longUrl, "C# [精装] 书", "X", "Y", 1), 0);
  ASSERT_EQ(List().AddDownload("7", "U", "A", "X", "Y", 0), 0);
  ASSERT_TRUE(List().SaveDownloads());
  EXPECT_EQ(BookDat(), "[task]\n1203 = 1203{*|*}" + longUrl + "{*|*}C# [精装] 书{*|*}X{*|*}Y{*|*}1{*|*}0{*|*}\n" +
                           "7 = 7{*|*}U{*|*}A{*|*}X{*|*}Y{*|*}0{*|*}0{*|*}\n");
  // No file of this name may be left beside book.dat once saving has succeeded.
  EXPECT_FALSE(fs::exists(sandbox / "book.dat.new"));

  FakeHost other(sandbox.str() + "/", (sandbox / "Lexora.db").string());
  other.settings.maxcondown = 0;
  other.manager->LoadDownloads();
  auto& loaded = other.manager->List();
  ASSERT_EQ(loaded.CountDownloads(), 2u);
  EXPECT_EQ(loaded.GetDownload("1203")->url, longUrl);
  EXPECT_EQ(loaded.GetDownload("1203")->name, "C# [精装] 书");
  EXPECT_EQ(loaded.GetDownload("1203")->borrow, 1);

  List().FinishDownload("1203");
  List().FinishDownload("7");
  ASSERT_TRUE(List().SaveDownloads());
  // An empty list still writes the section header, so the finished tasks cannot come back from an
  // older file.
  EXPECT_EQ(BookDat(), "[task]\n");
}

// One good entry stands among damaged ones, and each bad line must be skipped without ending the
// load. The good task is paced to about five seconds so that it is still running when its status
// is checked.
TEST_F(DownloadListTest, LoadSkipsBrokenValuesAndRestartsPausedTasks) {
  server->Serve("/p.zip", Served{PatternBytes(500000), 100000});
  const std::string u = server->Url("/p.zip");
  WriteFile(sandbox / "book.dat",
            "garbage line\n\x01\x02\xff\n[other]\n9 = 9{*|*}U{*|*}N{*|*}A{*|*}P{*|*}0{*|*}0{*|*}\n[task]\n"
            "2 = 2{*|*}" +
                u +
                "{*|*}Paused{*|*}A{*|*}P{*|*}0{*|*}2{*|*}\n"
                "3 = 3{*|*}U{*|*}Five{*|*}A{*|*}P{*|*}0\n"
                "4 = 4{*|*}U{*|*}{*|*}A{*|*}P{*|*}0{*|*}0{*|*}\n"
                "no separator at all\n"
                "5 = ../5{*|*}U{*|*}Bad id{*|*}A{*|*}P{*|*}0{*|*}0{*|*}\n" +
                std::string(3000, 'z') + "\n");
  host->manager->LoadDownloads();
  EXPECT_EQ(List().CountDownloads(), 1u);
  EXPECT_EQ(Status("2"), kDownloading) << "a saved pause starts again";
  EXPECT_FALSE(List().HasDownload("3")) << "five separators";
  EXPECT_FALSE(List().HasDownload("4")) << "empty name";
  EXPECT_FALSE(List().HasDownload("9")) << "other section";
  EXPECT_FALSE(List().HasDownload("../5"));
}

// Covers an absent file and one whose entry is well formed but stands before any section header.
TEST_F(DownloadListTest, MissingOrSectionlessBookDatLoadsNothing) {
  host->manager->LoadDownloads();
  EXPECT_EQ(List().CountDownloads(), 0u);
  WriteFile(sandbox / "book.dat", "1 = 1{*|*}U{*|*}N{*|*}A{*|*}P{*|*}0{*|*}0{*|*}\n");
  host->manager->LoadDownloads();
  EXPECT_EQ(List().CountDownloads(), 0u);
}

// The body would take about ten seconds, so the shutdown has to interrupt the worker instead of
// waiting for its end. The side files and the saved entry are what the next start needs to go on.
TEST_F(DownloadListTest, ShutdownJoinsWorkersKeepsSideFilesAndSaves) {
  server->Serve("/6.zip", Served{PatternBytes(3000000), 300000});
  Add("6", "/6.zip");
  ASSERT_TRUE(host->WaitFor([&] { return List().GetDownload("6")->downloaded >= 60000; }));
  host->manager->ShutdownDownloads();
  EXPECT_EQ(List().Runner().RunningCount(), 0);
  EXPECT_FALSE(List().Runner().HasEntry("6"));
  EXPECT_TRUE(fs::exists(BookPath() + "6.zip.temp"));
  EXPECT_TRUE(fs::exists(BookPath() + "6.zip.resume"));
  EXPECT_NE(BookDat().find("6 = 6{*|*}"), std::string::npos);
}

TEST_F(DownloadListTest, MessagesForAGoneMainWindowAreDropped) {
  server->Serve("/9.zip", ZipBytes(BookArchive("9", "T")));
  server->Hold("/9.zip");
  Add("9", "/9.zip");
  // From here on MainWindowId returns kNoWindow, so the worker's completion has no window to go
  // to.
  host->window.reset();
  server->Release("/9.zip");
  // The running count is the thing to wait for: the completion is dropped, so the task's status
  // will not change.
  ASSERT_TRUE(host->WaitFor([&] { return List().Runner().RunningCount() == 0; }));
  host->backend.RunUntilIdle();
  EXPECT_TRUE(host->messages.empty());
  EXPECT_EQ(Status("9"), kDownloading) << "a dropped completion leaves the task as it was";
}

}  // namespace

namespace {

// The speed over a sliding window of 3 s, on a clock the test gives.
TEST(SpeedMeter, WhatTheLastThreeSecondsBrought) {
  // Each step gives the clock, the total bytes so far and the speed expected back, in bytes per
  // second.
  struct Step {
    std::uint64_t ms;
    std::int64_t bytes;
    std::uint32_t speed;
  };
  // The expected values divide by the real distance to the newest earlier point at least 3 s old.
  // In the burst at 3500 ms that point is the start, so 350000 bytes over 3.5 s give 100000; at
  // 6000 ms it is the step at 3000, giving 116666, rounded down.
  const struct {
    const char* what;
    std::vector<Step> steps;
  } kCases[] = {
      // 10 KB every 100 ms: 100 KB/s from the first tenth on, and still after the window moved.
      {"steady", {{100, 10000, 100000}, {200, 20000, 100000}, {1000, 100000, 100000}, {5000, 500000, 100000}}},
      // Hooks called with nothing new in between do not pull it down.
      {"idle calls", {{100, 10000, 100000}, {101, 10000, 99009}, {102, 10000, 98039}, {200, 20000, 100000}}},
      // A stall: what came before fades out of the window, then nothing is left.
      {"stall", {{1000, 300000, 300000}, {2000, 300000, 150000}, {3000, 300000, 100000}, {4100, 300000, 0}}},
      // A burst after a quiet start counts for as long as it lies within the window.
      {"burst", {{2000, 0, 0}, {3000, 0, 0}, {3500, 350000, 100000}, {6000, 350000, 116666}, {6600, 350000, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    download::SpeedMeter meter;
    meter.Reset(0, 0);
    for (const auto& step : c.steps) EXPECT_EQ(meter.Add(step.ms, step.bytes), step.speed) << step.ms;
  }
  // A new run starts from what it has in hand: the bytes before do not count.
  download::SpeedMeter meter;
  meter.Reset(0, 0);
  (void)meter.Add(1000, 500000);
  // The second Reset goes back to fewer bytes, as after a retry. Then 50000 new bytes in 500 ms
  // give 100000 a second; measured from the old start it would be 300000.
  meter.Reset(1000, 400000);
  EXPECT_EQ(meter.Add(1500, 450000), 100000u);
}

// A body paced at 80 KB/s: once a second of it has come, the row's speed is about that,
// and never 0 while bytes arrive.
TEST_F(DownloadListTest, TheSpeedIsWhatArrives) {
  const std::string archive = ZipBytes(BookArchive("6", "T", 240000));
  ASSERT_GT(archive.size(), 200000u);
  server->Serve("/6.zip", Served{archive, 80000});
  Add("6", "/6.zip");
  std::vector<std::uint32_t> speeds;
  ASSERT_TRUE(host->WaitFor(
      [&] {
        auto t = List().GetDownload("6");
        if (!t) return true;
        // Leaves out the first second, when the meter has little to go by, and the complete file,
        // when nothing more arrives.
        if (t->downloaded > 80000 && t->downloaded < static_cast<std::int64_t>(archive.size()))
          speeds.push_back(t->speed);
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(host->errors.empty());
  // Makes sure the checks below rest on enough samples, and that the median index is valid.
  ASSERT_GT(speeds.size(), 10u);
  EXPECT_EQ(std::count(speeds.begin(), speeds.end(), 0u), 0);
  std::sort(speeds.begin(), speeds.end());
  // The median ignores a few uneven readings; the limits are half and one and a half times the
  // pace of 80000.
  const std::uint32_t median = speeds[speeds.size() / 2];
  EXPECT_GT(median, 40000u);
  EXPECT_LT(median, 120000u);
}

// A store that cannot be reached: the row says it is connecting, then how long until
// the next try, then the reason it stopped; the countdown runs on the list's clock.
TEST_F(DownloadListTest, AnUnreachableStoreIsShownAsSuch) {
  RefusingPort closed;
  std::atomic<std::uint64_t> now{1000000};
  List().SetClock([&now] { return now.load(); });
  List().Runner().SetRetryPolicy(1, 1000);  // one retry, 2 s after the first refusal
  ASSERT_EQ(List().AddDownload("8", closed.Url("/8.zip"), "书8", "作者", "出版社", 0), 0);
  auto note = [&] { return List().NoteOf(*List().GetDownload("8")); };
  EXPECT_EQ(note(), "连接中…");
  EXPECT_NE(List().BuildDownloadPayload().find("stats=\"1\" note=\"连接中…\"  />"), std::string::npos);
  ASSERT_TRUE(host->WaitFor([&] { return note() != "连接中…"; }));
  EXPECT_EQ(note(), "无法连接服务器，2 秒后重试");
  EXPECT_EQ(List().GetDownload("8")->speed, 0u);
  now += 1200;
  // 800 ms remain of the 2000, shown as 1 second: the countdown rounds up and does not show 0
  // while time is left.
  EXPECT_EQ(note(), "无法连接服务器，1 秒后重试");
  now += 900;
  // 2100 ms have passed on the clock, beyond the announced 2000, so the row changes from the
  // countdown to the retry text.
  EXPECT_EQ(note(), "正在重试…");
  ASSERT_TRUE(WaitStatus("8", kPaused));
  EXPECT_EQ(note(), "无法连接服务器");
  EXPECT_NE(List().BuildDownloadPayload().find("stats=\"2\" note=\"无法连接服务器\"  />"), std::string::npos);
  ASSERT_EQ(host->errors.size(), 1u);
  // The same result number that the table in the next test maps to "无法连接服务器".
  EXPECT_EQ(host->errors[0].code, 7);
  // Paused by the user, the row has nothing to add.
  List().SetDownloadStatus("8", kDownloading);
  // The failure had already paused the task, so it is put back to downloading first. A pause by
  // command must also clear the earlier reason.
  ASSERT_EQ(List().ControlDownload("8", "2"), 0);
  EXPECT_EQ(note(), "");
}

// The reasons the rows give, and a row with nothing to say.
TEST_F(DownloadListTest, RowsSayWhyATaskStopped) {
  host->settings.maxcondown = 0;
  ASSERT_EQ(List().AddDownload("9", "http://x/9.zip", "A", "X", "Y", 0), 0);
  EXPECT_EQ(List().NoteOf(*List().GetDownload("9")), "") << "waiting";
  const struct {
    int status;
    int result;
    long http;
    const char* note;
  } kCases[] = {
      {kPaused, 7, 0, "无法连接服务器"},
      {kPaused, 6, 0, "找不到服务器"},
      {kPaused, 28, 0, "连接超时"},
      {kPaused, 56, 0, "连接中断"},
      {kPaused, 22, 503, "服务器错误 (HTTP 503)"},
      {kFailed, 22, 403, "服务器错误 (HTTP 403)"},
      {kPaused, download::kTransferDiskFull, 0, "磁盘空间不足"},
      {kFailed, 1, 0, "下载地址无效"},
      {kFailed, 77, 0, "错误代码 77"},
  };
  for (const auto& c : kCases) {
    List().NoteFailure("9", c.result, c.http);
    List().SetDownloadStatus("9", c.status);
    EXPECT_EQ(List().NoteOf(*List().GetDownload("9")), c.note) << c.result;
  }
}

// The book is 31457280 bytes. A single request shows that the transfer went through without a
// retry.
TEST_F(DownloadListTest, LargeFullSpeedDownloadCompletes) {
  // Many progress calls, several blocks per call: the last counts must still match.
  const std::string archive = ZipBytes(BookArchive("2", "T", 30u << 20));
  server->Serve("/2.zip", archive);
  Add("2", "/2.zip");
  ASSERT_TRUE(WaitGone("2"));
  // The message is evaluated only when the check fails, and then the vector has a first element.
  EXPECT_TRUE(host->errors.empty()) << host->errors[0].text;
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(fs::file_size(BookPath() + "2/2.lxb"), PagedBookBytes(30u << 20).size());
}

}  // namespace

namespace {

// A source of downloads besides the store, as the open catalogs are one.
struct RecordingSource final : download::DownloadSource {
  download::TransferLimits limits;
  std::vector<std::pair<std::string, std::string>> finished;  // id, file content
  download::TransferLimits LimitsOf(const download::DownloadTask&) override { return limits; }
  void OnDownloaded(const download::DownloadTask& task, const std::string& path) override {
    // Reads the file during the callback, so the finished file has to be in place at its final
    // path when the source is told.
    finished.emplace_back(task.id, ReadFile(path));
  }
};

TEST_F(DownloadListTest, AnotherSourcesTasksRunOneAtATimePerServerAndEndWithTheSource) {
  RecordingSource source;
  List().RegisterSource("catalog", &source);
  // With three slots for three tasks the general limit cannot be the reason why one of them waits.
  host->settings.maxcondown = 3;
  server->Serve("/a.epub", "PK\x03\x04 first");
  server->Hold("/a.epub");
  server->Serve("/b.epub", "PK\x03\x04 second");
  server->Serve("/c.epub", "PK\x03\x04 third");
  // All three URLs point to the same test server. What sets the tasks apart is the publisher: the
  // first two share "书库甲" and so share one connection, while the third has its own.
  ASSERT_EQ(List().AddDownload("cat1", server->Url("/a.epub"), "甲", "", "书库甲", 0, "catalog", ".epub"), 0);
  ASSERT_EQ(List().AddDownload("cat2", server->Url("/b.epub"), "乙", "", "书库甲", 0, "catalog", ".epub"), 0);
  ASSERT_EQ(List().AddDownload("cat3", server->Url("/c.epub"), "丙", "", "书库乙", 0, "catalog", ".epub"), 0);
  EXPECT_EQ(Status("cat1"), kDownloading);
  EXPECT_EQ(Status("cat2"), kWaiting) << "one connection to a catalog";
  ASSERT_TRUE(WaitGone("cat3")) << "another catalog's book goes meanwhile";
  EXPECT_EQ(BookDat().find("cat3"), std::string::npos);
  // Tasks of another source carry two more fields after the status, the source name and the file
  // extension.
  EXPECT_NE(BookDat().find("{*|*}catalog{*|*}.epub{*|*}"), std::string::npos) << BookDat();
  server->Release("/a.epub");
  ASSERT_TRUE(WaitGone("cat1"));
  ASSERT_TRUE(WaitGone("cat2"));
  ASSERT_EQ(source.finished.size(), 3u);
  // The order is cat3, cat1, cat2: the third finished while the first was held, and the second had
  // to wait for the first.
  EXPECT_EQ(source.finished[1], std::make_pair(std::string("cat1"), std::string("PK\x03\x04 first")));
  EXPECT_TRUE(host->Tips().empty()) << "no store archive was unpacked";
}

TEST_F(DownloadListTest, AnotherSourcesTaskComesBackFromBookDatWithItsSource) {
  RecordingSource source;
  host->settings.maxcondown = 0;
  // No source is registered in this host, yet the add succeeds, and the source name is saved as
  // given.
  ASSERT_EQ(List().AddDownload("cat9", "http://c.example/b.txt", "书", "", "书库", 0, "catalog", ".txt"), 0);
  // A saved extension must stay one plain suffix.
  WriteFile(sandbox / "book.dat",
            BookDat() + "bad = bad{*|*}http://x/{*|*}N{*|*}{*|*}{*|*}0{*|*}0{*|*}catalog{*|*}/../../x{*|*}\n");
  FakeHost other(sandbox.str() + "/", (sandbox / "Lexora.db").string());
  other.settings.maxcondown = 0;
  // Registered before loading, so that the source is known when the loaded task names it.
  other.manager->List().RegisterSource("catalog", &source);
  other.manager->LoadDownloads();
  auto task = other.manager->List().GetDownload("cat9");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->source, "catalog");
  EXPECT_EQ(task->extension, ".txt");
  // The target is built from the loading host's book folder, the id and the saved extension, which
  // is why an extension with path parts must be refused.
  EXPECT_EQ(task->targetPath, other.settings.bookpath + "cat9.txt");
  EXPECT_FALSE(other.manager->List().HasDownload("bad"));
}

}  // namespace

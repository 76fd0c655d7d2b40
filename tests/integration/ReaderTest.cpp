// Reading the installation's sample book end to end through the automation channel:
// the library opens it, the reader asks for its description and block 0, the page
// service serves exactly that block, notes and lines are stored and listed, and
// closing keeps the page and the reading habit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "Automation.h"
#include "bookfile/lxb/PageIndex.h"
#include "bookfile/lxb/PagedBook.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

std::string Request(const std::string& name, const std::optional<std::string>& arg = std::nullopt,
                    const std::string& window = "main") {
  return automation::FlashCall(name, arg, window);
}

// The whole answer of a plain HTTP GET to the loopback page service.
std::string HttpGet(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection gives an empty answer, which the caller notices by the missing blank line
  // after the headers.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  // Connection: close makes the server end the connection after its answer, and the read loop
  // below relies on that to know where the answer stops.
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

using automation::Scalar;

// Tests call Start themselves, so that a book file can be damaged before the program runs. There
// is no TearDown here: each test closes the input and checks the exit code on its own.
class ReaderAutomation : public ::testing::Test {
 protected:
  // The window is part of the match, since main and reader calls share one channel.
  std::optional<std::string> NextCall(const std::string& window, const std::string& callback) {
    return app->WaitFor([&](const std::string& l) { return automation::IsCall(l, callback, window); });
  }
  void Start() {
    app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, dist.env());
    ASSERT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
  }
  DistCopy dist;
  std::unique_ptr<Child> app;
};

TEST_F(ReaderAutomation, SampleBookReadsEndToEnd) {
  const std::string book = "books/90001/90001.lxb";
  Start();
  // The id is the library's row id, 1000 for the sample book, not its resid 90001. The path is
  // relative to the installation folder.
  app->WriteLine(Request("toRead", "<pxp id=\"1000\" path=\"" + book + "\"/>"));
  auto has = NextCall("main", "hasReader");
  ASSERT_TRUE(has);
  EXPECT_NE(has->find("<string>true</string>"), std::string::npos) << *has;
  // The reader shows its movie once the load thread has read the book.
  ASSERT_TRUE(app->WaitForText(R"("window":"reader","op":"show")"));

  app->WriteLine(Request("getBook", std::nullopt, "reader"));
  auto info = NextCall("reader", "bookInfo");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("春江札记"), std::string::npos) << *info;

  app->WriteLine(Request("getBookStream", "0", "reader"));
  auto stream = NextCall("reader", "bookStream");
  ASSERT_TRUE(stream);
  std::smatch m;
  // The port and the key are taken from the call, as neither is known beforehand. The first group
  // is the port, the second the request target with its hexadecimal key.
  ASSERT_TRUE(std::regex_search(*stream, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/bs\?key=[0-9a-f]+))"))) << *stream;
  std::string answer = HttpGet(std::stoi(m[1]), m[2]);
  // The body starts four bytes further on, after the blank line that ends the headers.
  auto bodyAt = answer.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos) << answer.substr(0, 200);
  lxb::PagedBook paged;
  // The expected bytes are read straight from the book file in the test's own process, so they do
  // not depend on the service being tested. Both calls return 0 on success.
  ASSERT_EQ(lxb::LoadPagedBook(dist.dir() + book, paged), 0);
  std::string block0;
  ASSERT_EQ(lxb::GetBlock(paged.pageIndex, dist.dir() + book, 0, block0), 0);
  EXPECT_EQ(answer.substr(bodyAt + 4), block0) << "the service hands over exactly block 0";
  std::string again = HttpGet(std::stoi(m[1]), m[2]);
  EXPECT_EQ(again.substr(again.find("\r\n\r\n") + 4), "") << "a key serves its block once";

  app->WriteLine(Request("saveLabel", "<label pageno=\"3\"/>", "reader"));
  ASSERT_TRUE(NextCall("reader", "saveLabelOK"));
  app->WriteLine(Request(
      "saveRemark", "<addmark><remark pageno=\"2\" markid=\"1\" markx=\"5\" marky=\"6\" text=\"好句子\"/></addmark>",
      "reader"));
  ASSERT_TRUE(NextCall("reader", "saveRemarkOK"));
  // No answer is awaited for the line; the getLine request further down shows that it was stored.
  app->WriteLine(Request("drawLine",
                         "<line bookid=\"1000\" page=\"2\" id=\"9\" x=\"1\" y=\"2\" width=\"30\" "
                         "style=\"s\" color=\"c\"/>",
                         "reader"));
  app->WriteLine(Request("getLabel", std::nullopt, "reader"));
  auto labels = NextCall("reader", "setLabel");
  ASSERT_TRUE(labels);
  // Quotes in reader payloads appear with a backslash, from the channel's JSON alone, and not as
  // the &quot; seen in the main window's lists. The searched text therefore spells out backslash
  // and quote.
  EXPECT_NE(labels->find("pageno=\\\"3\\\""), std::string::npos) << *labels;
  app->WriteLine(Request("getRemark", std::nullopt, "reader"));
  auto remarks = NextCall("reader", "setRemark");
  ASSERT_TRUE(remarks);
  EXPECT_NE(remarks->find("好句子"), std::string::npos) << *remarks;
  app->WriteLine(Request("getLine", std::nullopt, "reader"));
  auto lines = NextCall("reader", "lineResult");
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->find("id=\\\"9\\\""), std::string::npos) << *lines;

  // The values differ from one another so that each can be recognised in the database: page 4 goes
  // to the book's curpage, 130 and true to readhabit.
  app->WriteLine(Request("closeWindow", "<close pagenum=\"4\" scale=\"130\" isdouble=\"true\"/>", "reader"));
  auto closed = NextCall("main", "hasReader");
  ASSERT_TRUE(closed);
  // The main window gets the same callback as on opening, now with false.
  EXPECT_NE(closed->find("<string>false</string>"), std::string::npos) << *closed;
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  // Read after the program has exited, so that everything it saves on closing is in the file.
  const std::string db = dist.dir() + "Lexora.db";
  EXPECT_EQ(Scalar(db, "select curpage from book where id = 1000;"), "4");
  EXPECT_EQ(Scalar(db, "select scale from readhabit;"), "130");
  EXPECT_EQ(Scalar(db, "select isdouble from readhabit;"), "true");
}

// toRead takes the first token of its id; closeWindow without an argument still
// closes the reader; a document book that cannot be read says so.
TEST_F(ReaderAutomation, IdTokenBareCloseAndUnreadableDocument) {
  Start();
  // The leading space is skipped and the text after 1000 ignored. The label list below proves it
  // by naming book 1000.
  app->WriteLine(Request("toRead", "<pxp id=\" 1000 x\" path=\"books/90001/90001.lxb\"/>"));
  ASSERT_TRUE(app->WaitForText(R"("window":"reader","op":"show")"));
  app->WriteLine(Request("getLabel", std::nullopt, "reader"));
  auto labels = NextCall("reader", "setLabel");
  ASSERT_TRUE(labels);
  EXPECT_NE(labels->find("<labels bookid=\\\"1000\\\" "), std::string::npos) << *labels;

  app->WriteLine(Request("closeWindow", std::nullopt, "reader"));
  auto closed = NextCall("main", "hasReader");
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->find("<string>false</string>"), std::string::npos) << *closed;
  // The old reader window has to be gone before the next book is opened, so that its events are
  // not mixed with those of the second attempt.
  ASSERT_TRUE(app->WaitForText(R"("window":"reader","op":"destroy")"));

  // The length is given explicitly: three letters, two bytes written as escapes and the seven
  // letters of garbage make 12. The second escape ends before the g, which is not a hexadecimal
  // digit.
  testsupport::WriteFile(dist.dir() + "books/wrapped.lxb", std::string("LXB\xD0\x07garbage", 12));
  app->WriteLine(Request("toRead", "<pxp id=\"0\" path=\"" + dist.dir() + "books/wrapped.lxb\"/>"));
  auto box = app->WaitForText(R"("ev":"dialog","kind":"message")");
  ASSERT_TRUE(box);
  // The code is part of the expected text, so this checks the particular error and not just that
  // some message appeared.
  EXPECT_NE(box->find("LXB文件数据不合法，请重试 : -2"), std::string::npos) << *box;
  app->WriteLine(R"({"cmd":"answer","value":true})");
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
}

TEST_F(ReaderAutomation, BrokenBookShowsTheErrorAndNoReader) {
  const std::string book = dist.dir() + "books/90001/90001.lxb";
  std::string bytes = testsupport::ReadFile(book);
  // The damage has to be done before Start, and the original bytes are read first because the same
  // file is overwritten.
  testsupport::WriteFile(book, bytes.substr(0, 40));  // the table is cut off
  Start();
  app->WriteLine(Request("toRead", "<pxp id=\"1000\" path=\"books/90001/90001.lxb\"/>"));
  auto box = app->WaitForText(R"("ev":"dialog","kind":"message")");
  ASSERT_TRUE(box);
  // The text stops at the minus sign, so any negative code is accepted here.
  EXPECT_NE(box->find("LXB文件数据不合法，请重试 : -"), std::string::npos) << *box;
  app->WriteLine(R"({"cmd":"answer","value":true})");
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  // Looked through only after the program has ended, so a reader that showed up late would still
  // be found.
  for (const auto& l : app->Lines())
    EXPECT_EQ(l.find(R"("window":"reader","op":"show")"), std::string::npos) << "the reader never shows: " << l;
}

}  // namespace

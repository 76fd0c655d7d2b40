// The request helper against a local server: the store's answer conventions, the
// address and body checks, an unreachable store; the reports and the feedback answers
// built on it.
#include <civetweb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "app/Messages.h"
#include "bridge/Bridge.h"
#include "online/BookFeedback.h"
#include "online/HttpQuery.h"
#include "online/UsageReports.h"
#include "platform/headless/HeadlessBackend.h"

namespace {

using online::HttpQuery;

// Answers each path with a fixed body; "/raw/..." paths write their bytes as the whole
// answer, status line included. Counts the requests and keeps the last target.
class AnswerServer {
 public:
  // Port 0 lets the system pick a free port, which is read back for Url(), so tests running side
  // by side do not collide. The handler on "/" also receives the paths beneath it, with this
  // object as its data.
  AnswerServer() {
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4", nullptr};
    ctx_ = mg_start(nullptr, nullptr, options);
    mg_set_request_handler(ctx_, "/", &AnswerServer::Handle, this);
    mg_server_port ports[1];
    mg_get_server_ports(ctx_, 1, ports);
    port_ = ports[0].port;
  }
  // mg_stop returns after the worker threads have ended. It runs before the members are destroyed,
  // so Handle cannot reach a dead map or mutex.
  ~AnswerServer() { mg_stop(ctx_); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Answer(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(body);
  }
  int Requests() const { return requests_.load(); }
  std::string LastTarget() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  static int Handle(mg_connection* conn, void* data) {
    auto* self = static_cast<AnswerServer*>(data);
    const mg_request_info* info = mg_get_request_info(conn);
    std::string path = info->local_uri ? info->local_uri : "/";
    std::string body;
    {
      // Handle runs on the server's worker threads, so the body is copied under the lock and
      // written after its release; a slow reader of a large answer does not hold up Answer() or
      // LastTarget().
      std::lock_guard lock(self->mutex_);
      self->last_ = path + (info->query_string ? std::string("?") + info->query_string : std::string());
      // Keys carry no query string, unlike last_. A path without an answer gets an empty entry
      // here, and so a 200 with an empty body.
      body = self->answers_[path];
    }
    // Counted before the answer goes out, so a caller holding its answer already finds the request
    // in Requests() and LastTarget().
    ++self->requests_;
    if (path.rfind("/raw/", 0) == 0) {
      mg_write(conn, body.data(), body.size());
      return 1;
    }
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", body.size());
    // Written by length because a body may hold NUL bytes.
    mg_write(conn, body.data(), body.size());
    return 1;
  }
  mg_context* ctx_ = nullptr;
  int port_ = 0;
  // Guards answers_ and last_; requests_ is atomic and changes outside it.
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::string last_;
  std::atomic<int> requests_{0};
};

// A port on which nothing listens: bound, then closed.
std::string DeadUrl() {
  // The address is built before probe is destroyed at the return, so the caller gets a port that
  // was just released.
  AnswerServer probe;
  return probe.Url("/common/sampledig.jsp?resid=1");
}

TEST(HttpQuery, TheStoresAnswers) {
  AnswerServer server;
  // Three bytes short of a piece: with "SUCCESS" behind it, "SUC" ends the first piece and "CESS"
  // starts the second.
  const std::string page8k(online::kPieceSize - 3, 'x');
  // A ratio is the first number over the second: "9,2" gives 4.5 and "6,4" gives 1.5, while a zero
  // second number gives 0 instead of infinity. "1" has to stand alone, so "10" fails, and 1e300
  // over 1e-300 is beyond a float and reads as -1.
  const struct {
    const char* name;
    std::string body;
    float expected;
  } kCases[] = {
      {"success", "SUCCESS", 0},
      {"one", "1", 0},
      {"ratio", "9,2", 4.5f},
      {"ratio-with-line-end", "9,2\r\n", 4.5f},
      {"zero-count", "3,0", 0},
      {"zero-count-line-end", "3,0\n", 0},
      {"html-with-comma", "<html><body>a, b</body></html>", -1},
      {"failed", "FAILED", -1},
      {"ten", "10", -1},
      {"empty", "", -1},
      // "SUCCESS" cut by a piece boundary is in neither piece.
      {"success-across-pieces", page8k + "SUCCESS", -1},
      // The second piece stops the reading on its own.
      {"ratio-in-second-piece", std::string(online::kPieceSize, 'x') + "6,4", 1.5f},
      {"binary", std::string("\x01\x00,2\xff", 5), -1},
      {"huge-ratio", "1e300,1e-300", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.Answer(std::string("/") + c.name, c.body);
    EXPECT_FLOAT_EQ(HttpQuery(server.Url(std::string("/") + c.name)), c.expected);
    // The parser alone reads the same.
    EXPECT_FLOAT_EQ(online::ReadAnswer(c.body), c.expected);
  }
}

TEST(HttpQuery, AddressAndBodyChecks) {
  AnswerServer server;
  server.Answer("/ok", "SUCCESS");
  EXPECT_EQ(HttpQuery("ftp://127.0.0.1/ok"), online::kNotHttp);
  EXPECT_EQ(HttpQuery("127.0.0.1/ok"), online::kNotHttp);
  EXPECT_EQ(HttpQuery("http:///ok"), online::kNotHttp);
  EXPECT_EQ(server.Requests(), 0);

  std::vector<std::u16string> shown;
  online::QueryOptions options;
  options.showMessage = [&](const std::u16string& text) { shown.push_back(text); };
  // 1023 bytes and the terminating NUL make 1024: refused without a request.
  EXPECT_EQ(HttpQuery(server.Url("/ok"), std::u16string(1023, u'a'), options), -1);
  // Ends the test on failure, since shown[0] below would read past an empty vector.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], u"cmd is too long!");
  EXPECT_EQ(server.Requests(), 0);
  // Counted in UTF-8: 341 three-byte characters are 1023 bytes.
  EXPECT_EQ(HttpQuery(server.Url("/ok"), std::u16string(341, u'中'), options), -1);
  EXPECT_EQ(server.Requests(), 0);
  // 1022 bytes and the NUL make 1023, the longest body that is sent. The count of one next also
  // confirms that the two refused bodies caused no request.
  EXPECT_EQ(HttpQuery(server.Url("/ok"), std::u16string(1022, u'a'), options), 0);
  EXPECT_EQ(server.Requests(), 1);
}

TEST(HttpQuery, UnreachableStoreFailsWithinTheTimeOut) {
  // Taken before the clock starts, so starting and stopping the probe server does not eat into the
  // limit below, which covers both queries together.
  const std::string dead = DeadUrl();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpQuery(dead), online::kSendFailed);
  // A black-holed address is bounded by the connect time-out. Some networks answer for
  // it instead (a proxy's error page), which must not read as success either.
  EXPECT_NE(HttpQuery("http://10.255.255.1:9/x"), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(online::ScoreText(online::kSendFailed), "-404.00");
}

TEST(HttpQuery, BadAnswersEndCleanly) {
  AnswerServer server;
  server.Answer("/big", std::string(10 << 20, 'y'));
  server.Answer("/cut-utf8", "\xE4\xB8");
  server.Answer("/raw/status-only", "HTTP/1.1 200 OK\r\n");
  // The explicit length keeps the leading NUL from ending the string: three control bytes, nine
  // characters of text and the literal's own terminator make 13.
  server.Answer("/raw/garbage", std::string("\x00\x01\x02 not http", 13));
  EXPECT_EQ(HttpQuery(server.Url("/big")), -1);
  EXPECT_EQ(HttpQuery(server.Url("/cut-utf8")), -1);
  // These two answers break the HTTP framing, so any negative code will do; what matters is that
  // neither reads as a success or a score.
  EXPECT_LT(HttpQuery(server.Url("/raw/status-only")), 0);
  EXPECT_LT(HttpQuery(server.Url("/raw/garbage")), 0);
}

TEST(Feedback, AnswerPayloads) {
  using online::FeedbackKind;
  // The query's result is turned round for the movie: 0 becomes ret="1" and the failure -1 becomes
  // ret="0". The type attribute is 0 for a book request and 2 for a comment.
  EXPECT_EQ(online::ReturnResultPayload(FeedbackKind::kBookRequest, 0),
            R"(<resulttype><result type="0" ret="1"/></resulttype>)");
  EXPECT_EQ(online::ReturnResultPayload(FeedbackKind::kAddComment, -1),
            R"(<resulttype><result type="2" ret="0"/></resulttype>)");
  EXPECT_EQ(online::ScoreResultPayload("1203", 4.5f),
            R"(<resulttype><result bookid="1203" score="4.50"/></resulttype>)");
  EXPECT_EQ(online::ScoreResultPayload("1203", 0), R"(<resulttype><result bookid="1203" score="0.00"/></resulttype>)");
  // A book id from the store cannot end the attribute.
  EXPECT_EQ(online::ScoreResultPayload("1\"/><x a=\"", 1),
            R"(<resulttype><result bookid="1&quot;/&gt;&lt;x a=&quot;" score="1.00"/></resulttype>)");
}

class WindowSink final : public platform::WindowDelegate {
 public:
  // A message with another payload type gives a null cast and is skipped, so indexes into calls
  // count text messages alone.
  std::intptr_t OnMessage(platform::Message& msg) override {
    if (auto* text = dynamic_cast<app::TextPayload*>(msg.payload.get()))
      calls.push_back(bridge::Utf16ToUtf8(text->text));
    return 0;
  }
  std::vector<std::string> calls;
};

// Runs the headless loop until the sink has `count` calls or two seconds have passed.
bool WaitForCalls(platform::headless::HeadlessBackend& backend, WindowSink& sink, size_t count) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (sink.calls.size() < count && std::chrono::steady_clock::now() < until) {
    backend.RunUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sink.calls.size() >= count;
}

TEST(Feedback, CommandsReachTheStoreAndAnswerTheWindow) {
  AnswerServer server;
  server.Answer("/common/sampledig.jsp", "9,2");
  server.Answer("/comment.do", "<html>error, sorry</html>");
  server.Answer("/common/sample_feedback.jsp", "SUCCESS");
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  WindowSink sink;
  platform::WindowSpec spec;
  spec.role = "search";
  auto window = backend.CreateHostWindow(spec, &sink);
  online::BookFeedback feedback(backend.Loop(), [&] { return server.Url(""); });
  bridge::CommandTable table;
  // The book id holds a blank and an ampersand, so it has to be escaped twice over: as %20 and %26
  // in the address, and as an XML entity in the answer.
  feedback.AddCommands(
      table, [&] { return window->Id(); }, [] { return std::string("12 03&x"); });
  auto run = [&](const std::string& name, const std::optional<std::string>& arg) {
    table.Dispatch(bridge::Request{name, arg});
  };

  run("scoreRequest", std::nullopt);  // no argument document: nothing is sent
  run("scoreRequest", "<pxp/>");
  ASSERT_TRUE(WaitForCalls(backend, sink, 1));
  EXPECT_NE(sink.calls[0].find("scoreResult"), std::string::npos);
  EXPECT_NE(sink.calls[0].find(R"(<result bookid="12 03&amp;x" score="4.50"/>)"), std::string::npos) << sink.calls[0];
  // The id cannot add a parameter to the address.
  EXPECT_EQ(server.LastTarget(), "/common/sampledig.jsp?resid=12%2003%26x");

  run("addComment", R"(<pxp comment="好书 a&amp;b"/>)");
  ASSERT_TRUE(WaitForCalls(backend, sink, 2));
  EXPECT_NE(sink.calls[1].find(R"(<result type="2" ret="0"/>)"), std::string::npos) << sink.calls[1];
  // The id writes its blank as %20, the comment text as a plus sign. The entity in the movie's
  // document is decoded first, so its ampersand arrives as %26.
  EXPECT_EQ(server.LastTarget(), "/comment.do?id=12%2003%26x&comment=%E5%A5%BD%E4%B9%A6+a%26b");

  run("bookRequest", R"(<pxp bookname="a b"/>)");
  ASSERT_TRUE(WaitForCalls(backend, sink, 3));
  EXPECT_NE(sink.calls[2].find(R"(<result type="0" ret="1"/>)"), std::string::npos) << sink.calls[2];
  EXPECT_EQ(server.LastTarget(), "/common/sample_feedback.jsp?type=0&content=a+b");
  // Four commands but three requests: the scoreRequest without a document sent none.
  EXPECT_EQ(server.Requests(), 3);
}

TEST(UsageReports, SetupReportOnlyUntilAcknowledged) {
  AnswerServer server;
  server.Answer("/common/setuplog.jsp", "SUCCESS");
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  app::Settings settings;
  settings.statHost = server.Url("");
  settings.oemid = "oem 1";
  settings.product = "lx";
  // The percent sign must become %25 and the ampersand %26, so the value can neither act as a
  // format directive nor add a parameter.
  settings.from = "%s&x";
  EXPECT_EQ(online::SetupReportAddress(settings),
            server.Url("") + "/common/setuplog.jsp?id=oem%201&prod=lx&from=%25s%26x");

  settings.submitok = 1;
  {
    online::UsageReports reports(backend.Loop(), settings);
    EXPECT_FALSE(reports.SendSetupReport());
  }
  EXPECT_EQ(server.Requests(), 0);

  settings.submitok = 0;
  // The acknowledgement is written into this same settings object, so settings is declared first
  // and outlives reports.
  online::UsageReports reports(backend.Loop(), settings);
  EXPECT_TRUE(reports.SendSetupReport());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (settings.submitok == 0 && std::chrono::steady_clock::now() < until) {
    backend.RunUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(settings.submitok, 1);
  EXPECT_EQ(server.LastTarget(), "/common/setuplog.jsp?id=oem%201&prod=lx&from=%25s%26x");
}

TEST(UsageReports, QuitReportNeverHoldsExitLongerThanTheTimeOut) {
  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  app::Settings settings;
  settings.statHost = "http://10.255.255.1:9";  // nothing answers
  auto start = std::chrono::steady_clock::now();
  {
    // The scope puts the destructor inside the measured time, so neither Stop() nor the teardown
    // may wait for the dead address beyond the limit.
    online::UsageReports reports(backend.Loop(), settings);
    reports.SendQuitReport();
    reports.Stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace

// The HTTP helper against a small local server: requests arrive as built, only http
// and https are spoken (redirects too), and the size and time limits end a request.
#include <civetweb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "net/Http.h"
#include "support/HttpsServer.h"
#include "support/Sandbox.h"

namespace {

using net::HttpRequest;
using net::HttpResult;

// Gives the decoded value of one query parameter. mg_get_var returns a negative number both for a
// missing key and for a value that does not fit the 512 bytes, so both read as an empty string
// here, the same as a key given without a value.
std::string Query(const mg_request_info* info, const char* key) {
  char value[512] = {};
  const char* q = info->query_string ? info->query_string : "";
  return mg_get_var(q, std::strlen(q), key, value, sizeof value) >= 0 ? value : "";
}

class Server {
 public:
  Server() {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // mg_get_server_ports then tells which one it was, and Url() builds on that number.
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4", nullptr};
    ctx_ = mg_start(nullptr, nullptr, options);
    mg_set_request_handler(ctx_, "/echo", &Server::Echo, nullptr);
    mg_set_request_handler(ctx_, "/redirect", &Server::Redirect, nullptr);
    mg_set_request_handler(ctx_, "/slow", &Server::Slow, nullptr);
    mg_server_port ports[1];
    mg_get_server_ports(ctx_, 1, ports);
    port_ = ports[0].port;
  }
  // mg_stop waits for the worker threads to end, so a test that gave up on /slow still spends the
  // rest of its three seconds here.
  ~Server() { mg_stop(ctx_); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Answers "<method>|<X-Probe>|<User-Agent>|<body>" with the status of ?status=.
  static int Echo(mg_connection* conn, void*) {
    const mg_request_info* info = mg_get_request_info(conn);
    std::string body;
    char piece[4096];
    int n;
    while ((n = mg_read(conn, piece, sizeof piece)) > 0) body.append(piece, static_cast<size_t>(n));
    const char* probe = mg_get_header(conn, "X-Probe");
    const char* agent = mg_get_header(conn, "User-Agent");
    std::string text =
        std::string(info->request_method) + "|" + (probe ? probe : "-") + "|" + (agent ? agent : "-") + "|" + body;
    const std::string size = Query(info, "size");
    // Replaces the echo text: ?size=5000 answers with 5000 times 'x'. std::stoul throws on a value
    // that is not a number, so tests pass digits.
    if (!size.empty()) text = std::string(std::stoul(size), 'x');
    const std::string status = Query(info, "status");
    mg_printf(conn, "HTTP/1.1 %s X\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
              status.empty() ? "200" : status.c_str(), text.size());
    // Written by length and not as a string argument, because the echoed body may hold zero bytes,
    // as the PUT case does.
    mg_write(conn, text.data(), text.size());
    return 1;
  }
  static int Redirect(mg_connection* conn, void*) {
    const std::string to = Query(mg_get_request_info(conn), "to");
    mg_printf(conn, "HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", to.c_str());
    return 1;
  }
  static int Slow(mg_connection* conn, void*) {
    // Longer than the one-second limit the tests set and than the 2.5 seconds they allow for
    // giving up, so an answer cannot arrive first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    return 1;
  }
  mg_context* ctx_ = nullptr;
  int port_ = 0;
};

TEST(Http, RequestsArriveAsBuilt) {
  Server server;
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    std::string body;
    std::string userAgent;
    std::string path;
    long status;
    std::string answer;
  };
  // The PUT body holds a zero byte, so lengths are given: 7 bytes for the body, and the 10 of
  // "PUT|two|-|" plus those 7 make 17 for the answer. Built from the bare literals, both strings
  // would end before the zero byte.
  const Case cases[] = {
      {"GET", {}, "", "", "/echo", 200, "GET|-|-|"},
      {"GET", {"X-Probe: one"}, "", "Agent/1", "/echo?status=404", 404, "GET|one|Agent/1|"},
      {"POST", {}, "a=1&b=%E4", "", "/echo", 200, "POST|-|-|a=1&b=%E4"},
      {"PUT",
       {"X-Probe: two"},
       std::string("bin\0ary", 7),
       "",
       "/echo?status=500",
       500,
       std::string("PUT|two|-|bin\0ary", 17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.path);
    HttpRequest request;
    request.method = c.method;
    request.url = server.Url(c.path);
    request.headers = c.headers;
    request.body = c.body;
    request.userAgent = c.userAgent;
    const HttpResult result = net::Perform(request);
    // A 404 or 500 still counts as answered: the flag says that a response came, the status says
    // which.
    ASSERT_TRUE(result.answered) << result.error;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.answer);
  }
}

TEST(Http, OnlyHttpAndHttpsAreSpoken) {
  Server server;
  testsupport::TempDir dir;
  // The file exists, so the refusal of its address cannot come from a missing file.
  testsupport::WriteFile(dir / "secret.txt", "local file");
  const std::string local = "file://" + (dir / "secret.txt").string();
  for (const std::string& url : {local, std::string("gopher://127.0.0.1:1/x"), std::string("dict://127.0.0.1:1/d"),
                                 std::string("ftp://127.0.0.1:1/f")}) {
    HttpRequest request;
    request.url = url;
    const HttpResult result = net::Perform(request);
    EXPECT_FALSE(result.answered) << url;
    EXPECT_FALSE(result.error.empty()) << url;
    EXPECT_TRUE(result.body.empty()) << url;
  }

  HttpRequest redirected;
  redirected.followRedirects = true;
  redirected.url = server.Url("/redirect?to=" + local);
  HttpResult result = net::Perform(redirected);
  EXPECT_FALSE(result.answered) << "a redirect to a local file is refused";
  EXPECT_TRUE(result.body.empty());

  // A redirect that leads to http is followed by the same request object, so the refusal above is
  // due to where the redirect pointed.
  redirected.url = server.Url("/redirect?to=" + server.Url("/echo"));
  result = net::Perform(redirected);
  ASSERT_TRUE(result.answered) << result.error;
  EXPECT_EQ(result.body, "GET|-|-|");
  redirected.followRedirects = false;
  result = net::Perform(redirected);
  ASSERT_TRUE(result.answered);
  EXPECT_EQ(result.status, 302) << "redirects are followed only when asked";
}

TEST(Http, SizeAndTimeLimitsEndTheRequest) {
  Server server;
  HttpRequest request;
  request.url = server.Url("/echo?size=5000");
  // One byte below the 5000 the server sends, then exactly 5000: a body as large as the limit is
  // still accepted.
  request.maxBody = 4999;
  EXPECT_FALSE(net::Perform(request).answered);
  request.maxBody = 5000;
  EXPECT_TRUE(net::Perform(request).answered);

  request.url = server.Url("/slow");
  request.timeoutSeconds = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(net::Perform(request).answered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(Http, FailuresSayWhatWentWrong) {
  // A port nobody listens on: bound and closed again.
  int closedPort = 0;
  {
    Server probe;
    closedPort = std::stoi(probe.Url("").substr(std::string("http://127.0.0.1:").size()));
  }
  const struct {
    std::string url;
    HttpResult::Failure failure;
    const char* words;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", HttpResult::Failure::kRefused, "服务器拒绝连接"},
      {"http://no-such-host.invalid/", HttpResult::Failure::kHostNotFound, "找不到服务器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.url = c.url;
    request.connectTimeoutSeconds = 5;
    const HttpResult result = net::Perform(request);
    ASSERT_FALSE(result.answered);
    EXPECT_EQ(result.failure, c.failure) << result.error;
    // rfind from position 0 can match nowhere but at the start, so the message must begin with
    // these words and may go on with details.
    EXPECT_EQ(net::FailureWords(result).rfind(c.words, 0), 0u) << net::FailureWords(result);
  }
  HttpRequest slow;
  Server server;
  slow.url = server.Url("/slow");
  slow.timeoutSeconds = 1;
  EXPECT_EQ(net::Perform(slow).failure, HttpResult::Failure::kTimedOut);
}

TEST(Http, HttpsChecksTheCertificateAndTheName) {
  // Sends the request line back as the body, so the test can see that path and query came through
  // the encrypted connection unchanged.
  testsupport::HttpsServer server([](const std::string& head) {
    const std::string body = head.substr(0, head.find("\r\n"));
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
  ASSERT_TRUE(server.Started()) << server.Error();

  HttpRequest request;
  request.url = server.Url("/page?x=1");
  request.caFile = server.CaFile();
  HttpResult result = net::Perform(request);
  ASSERT_TRUE(result.answered) << result.error;
  EXPECT_EQ(result.body, "GET /page?x=1 HTTP/1.1");

  request.caFile.clear();
  result = net::Perform(request);
  EXPECT_FALSE(result.answered) << "a certificate the system does not trust is refused";
  EXPECT_EQ(result.failure, HttpResult::Failure::kCertificate) << result.error;
  // The server's CA is accepted again, so the name in the address is the one thing left that can
  // make the request fail.
  request.caFile = server.CaFile();
  request.url = server.Url("/page", "localhost");
  result = net::Perform(request);
  EXPECT_FALSE(result.answered) << "a certificate for another name is refused";
}

}  // namespace

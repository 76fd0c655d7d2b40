#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reader/pageserver/PageServer.h"
#include "reader_pages/RawHttp.h"
#include "support/Sandbox.h"

namespace {

using reader::PageServer;
using testsupport::WriteFile;

const std::string kBlockHeader = "HTTP/1.1 200 OK\r\nContent-Type: application/x-shockwave-flash\r\n\r\n";
const std::string kInvalid = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>invalid</body></html>";

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

std::string AsString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// FNV-1a, so a mismatch in megabytes of output prints two numbers, not the bytes.
std::uint64_t Checksum(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class PageServerTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox / "books");
    server = std::make_unique<PageServer>(PageServer::Options{"127.0.0.1", 0, (sandbox / "books").string()});
    ASSERT_EQ(server->Start(), PageServer::kStarted) << server->StartError();
    port = server->Port();
    ASSERT_GT(port, 0);
  }

  // The path and query of a fresh block URL ("/bs?key=...") and its key.
  std::string NewTarget(std::string* keyOut = nullptr) {
    std::string url = Narrow(server->NewPageUrl());
    std::string prefix = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(url.rfind(prefix + "/bs?key=", 0), 0u) << url;
    if (keyOut) *keyOut = url.substr(url.find("key=") + 4);
    return url.substr(prefix.size());
  }

  std::string Get(const std::string& target) { return rawhttp::Fetch(port, target); }

  // The path of a file URL ("/<secret>/<relativePath>").
  std::string FileTarget(const std::string& relativePath) {
    std::string url = Narrow(server->FileUrl(relativePath));
    std::string prefix = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(url.rfind(prefix + "/", 0), 0u) << url;
    return url.substr(prefix.size());
  }

  std::unique_ptr<PageServer> server;
  int port = 0;
};

TEST(PageServerKey, KeysAndSecretsAre128BitHexAndVary) {
  std::regex keyForm("0|[1-9a-f][0-9a-f]{0,31}");
  std::regex secretForm("[0-9a-f]{32}");
  std::set<std::string> seen;
  std::size_t longest = 0;
  for (int i = 0; i < 200; ++i) {
    std::string key = PageServer::MakeKey();
    std::string secret = PageServer::MakeSecret();
    EXPECT_TRUE(std::regex_match(key, keyForm)) << key;
    EXPECT_TRUE(std::regex_match(secret, secretForm)) << secret;
    longest = std::max(longest, key.size());
    seen.insert(key);
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(longest, 32u) << "the full 128 bits are used";
}

TEST(PageServerUrl, UsesTheLoopbackAddressAndDefaultPort) {
  PageServer server;
  std::string url = Narrow(server.NewPageUrl());
  EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:6161/bs\\?key=[0-9a-f]{1,32}"))) << url;
  // File URLs carry the run's secret and encode what is not plain.
  std::string file = Narrow(server.FileUrl("90001/书 1#.lxb"));
  EXPECT_TRUE(
      std::regex_match(file, std::regex("http://127\\.0\\.0\\.1:6161/[0-9a-f]{32}/90001/%E4%B9%A6%201%23\\.lxb")))
      << file;
  PageServer other;
  EXPECT_NE(Narrow(other.FileUrl("a")), Narrow(server.FileUrl("a"))) << "each run has its own secret";
}

TEST_F(PageServerTest, UpperCaseKeyServedOnceThenHeaderOnly) {
  std::string key;
  std::string target;
  // A key of digits only reads the same in upper case; draw until it has a letter.
  for (int i = 0; i < 200 && key.find_first_of("abcdef") == std::string::npos; ++i) target = NewTarget(&key);
  ASSERT_NE(key.find_first_of("abcdef"), std::string::npos);
  auto block = RandomBytes(3 * 1024 * 1024 + 17, 1);  // several pieces of output
  server->SetPage(block);

  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string first = Get("/bs?key=" + upper);
  ASSERT_EQ(first.size(), kBlockHeader.size() + block.size());
  EXPECT_EQ(first.substr(0, kBlockHeader.size()), kBlockHeader);
  EXPECT_EQ(Checksum(first.substr(kBlockHeader.size())), Checksum(AsString(block)));

  EXPECT_EQ(Get(target), kBlockHeader);
}

TEST_F(PageServerTest, WrongOrMissingKeyIsInvalidAndLeavesTheBlock) {
  std::string key;
  std::string target = NewTarget(&key);
  auto block = RandomBytes(1000, 2);
  server->SetPage(block);
  std::string other = key == "1" ? "2" : "1";

  struct Case {
    const char* name;
    std::string method;
    std::string target;
  } cases[] = {
      {"no query", "GET", "/bs"},
      {"empty query", "GET", "/bs?"},
      {"empty key", "GET", "/bs?key="},
      {"other key", "GET", "/bs?key=" + other},
      {"key with a digit more", "GET", "/bs?key=" + key + "0"},
      {"key cut short", "GET", "/bs?key=" + key.substr(0, key.size() - 1)},
      {"another variable", "GET", "/bs?kee=" + key},
      {"very long key", "GET", "/bs?key=" + std::string(5000, 'a')},
      {"malformed escape", "GET", "/bs?key=%zz%"},
      {"not a GET", "POST", target},
  };
  for (const auto& c : cases) {
    rawhttp::Socket s(port);
    ASSERT_TRUE(s.ok());
    std::string extra = c.method == "POST" ? "Content-Length: 0\r\n" : "";
    ASSERT_TRUE(s.Send(rawhttp::Request(port, c.method, c.target, extra)));
    EXPECT_EQ(s.ReadToEnd(), kInvalid) << c.name;
  }

  std::string answer = Get(target);
  EXPECT_EQ(answer, kBlockHeader + AsString(block));
}

TEST_F(PageServerTest, NewKeyMovesThePendingBlockAndSetPageReplacesIt) {
  std::string firstTarget = NewTarget();
  server->SetPage(RandomBytes(500, 3));
  std::string secondTarget = NewTarget();
  ASSERT_NE(firstTarget, secondTarget);
  EXPECT_EQ(Get(firstTarget), kInvalid);

  auto replacement = RandomBytes(700, 4);
  server->SetPage(replacement);
  EXPECT_EQ(Get(secondTarget), kBlockHeader + AsString(replacement));
}

TEST_F(PageServerTest, EmptyBlockGivesTheHeaderAlone) {
  std::string target = NewTarget();
  EXPECT_EQ(Get(target), kBlockHeader);  // a key without any block yet
  server->SetPage({});
  EXPECT_EQ(Get(target), kBlockHeader);
}

TEST_F(PageServerTest, BrokenOffResponseKeepsTheBlockForAnotherTry) {
  std::string target = NewTarget();
  auto block = RandomBytes(32 * 1024 * 1024, 5);  // far more than the socket buffers hold
  server->SetPage(block);
  {
    rawhttp::Socket s(port);
    ASSERT_TRUE(s.Send(rawhttp::Request(port, "GET", target)));
    ASSERT_GE(s.ReadToEnd(kBlockHeader.size()).size(), kBlockHeader.size());
  }  // closed with most of the block unread

  // Until the server has seen the broken connection the block is in flight and a
  // request gets the header alone; then the whole block is there again.
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    answer = Get(target);
  } while (answer.size() == kBlockHeader.size() && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(answer.size(), kBlockHeader.size() + block.size());
  EXPECT_EQ(Checksum(answer.substr(kBlockHeader.size())), Checksum(AsString(block)));
}

TEST_F(PageServerTest, StopReleasesAPendingBlock) {
  std::string target = NewTarget();
  server->SetPage(RandomBytes(100, 6));
  server->Stop();
  ASSERT_EQ(server->Start(), PageServer::kStarted);
  port = server->Port();
  EXPECT_EQ(Get(target), kBlockHeader);
}

TEST_F(PageServerTest, StaticFilesBelowTheBookFolderOnly) {
  const auto books = sandbox / "books";
  WriteFile(books / "a.txt", "file a");
  WriteFile(books / "sub" / "b.txt", "file b");
  WriteFile(books / "a b.txt", "file with a blank");
  WriteFile(books / "%2e%2e" / "x.txt", "literal percent folder");
  WriteFile(sandbox / "secret.txt", "SECRET");
  WriteFile(sandbox / "outside" / "c.txt", "SECRET");
  std::filesystem::create_symlink(sandbox / "secret.txt", books / "link-out.txt");
  std::filesystem::create_directory_symlink(sandbox / "outside", books / "dir-out");
  std::filesystem::create_symlink(books / "a.txt", books / "link-in.txt");

  // Every file path starts with the run's secret; without it nothing is served.
  const std::string S = FileTarget("").substr(0, FileTarget("").size() - 1);
  std::string upperSecret = S;
  for (char& c : upperSecret) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string otherSecret = S.substr(0, S.size() - 1) + (S.back() == '0' ? "1" : "0");
  struct Case {
    std::string target;
    int status;        // expected status
    const char* body;  // expected body for 200
  } cases[] = {
      {S + "/a.txt", 200, "file a"},
      {S + "/sub/b.txt", 200, "file b"},
      {S + "/a%20b.txt", 200, "file with a blank"},
      {S + "/link-in.txt", 200, "file a"},
      // Decoded once: "%252e%252e" names the folder "%2e%2e", not "..".
      {S + "/%252e%252e/x.txt", 200, "literal percent folder"},
      {S + "/missing.txt", 404, nullptr},
      {S + "/", 403, nullptr},
      {S + "/sub", 403, nullptr},
      {S + "/sub/", 403, nullptr},
      {S + "/../secret.txt", 403, nullptr},
      {S + "/sub/../a.txt", 403, nullptr},
      {S + "/%2e%2e/secret.txt", 403, nullptr},
      {S + "/..%2fsecret.txt", 403, nullptr},
      {S + "/sub/%2E%2E/%2E%2E/secret.txt", 403, nullptr},
      {S + "/link-out.txt", 403, nullptr},
      {S + "/dir-out/c.txt", 403, nullptr},
      {S + "/dir-out/", 403, nullptr},
      {"/a.txt", 404, nullptr},
      {"/sub/b.txt", 404, nullptr},
      {"/", 404, nullptr},
      {S, 404, nullptr},
      {otherSecret + "/a.txt", 404, nullptr},
      {upperSecret + "/a.txt", 404, nullptr},
      {S + "0/a.txt", 404, nullptr},
      {"/" + S.substr(2) + "/a.txt", 404, nullptr},
      {"//a.txt", 404, nullptr},
      {"/../" + S.substr(1) + "/a.txt", 404, nullptr},
  };
  for (const auto& c : cases) {
    std::string answer = Get(c.target);
    int status = rawhttp::Status(answer);
    if (c.status == 404) {
      EXPECT_EQ(status, 404) << c.target << "\n" << answer;
      EXPECT_EQ(answer.find("file"), std::string::npos) << c.target;
    } else if (c.status == 200) {
      EXPECT_EQ(status, 200) << c.target << "\n" << answer;
      EXPECT_EQ(rawhttp::Body(answer), c.body) << c.target;
      // Book files are not offered to pages of other origins.
      EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << answer;
    } else {
      // Refusals may be 403 or 404 from the server's side, but never a listing or a file.
      EXPECT_TRUE(status == 403 || status == 404) << c.target << "\n" << answer;
      EXPECT_EQ(answer.find("SECRET"), std::string::npos) << c.target;
      EXPECT_EQ(answer.find("b.txt"), std::string::npos) << c.target;
      EXPECT_EQ(answer.find("c.txt"), std::string::npos) << c.target;
    }
  }
}

TEST_F(PageServerTest, MalformedRequestsAreRefusedAndServingGoesOn) {
  WriteFile(sandbox / "books" / "a.txt", "file a");
  WriteFile(sandbox / "secret", "SECRET");
  using namespace std::string_literals;
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /a.txt HTTP/9.9\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s,
      "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
      "GET /a.txt HTTP/1.1\r\nX: " + std::string(100000, 'b') + "\r\n\r\n",
      "GET /% HTTP/1.1\r\n\r\n",
      "GET /%zz HTTP/1.1\r\n\r\n",
      "GET /bs?key=%00 HTTP/1.1\r\n\r\n",
      "GET /a.txt%00/../../secret HTTP/1.1\r\n\r\n",
      "GET http://127.0.0.1/../secret HTTP/1.1\r\n\r\n",
      "GET /a\0b HTTP/1.1\r\n\r\n"s,
  };
  for (const auto& request : cases) {
    rawhttp::Socket s(port);
    ASSERT_TRUE(s.ok());
    s.Send(request);
    std::string answer = s.ReadToEnd();
    EXPECT_EQ(answer.find("SECRET"), std::string::npos) << request.substr(0, 60);
    EXPECT_EQ(Get("/bs"), kInvalid) << request.substr(0, 60);
  }
  EXPECT_EQ(rawhttp::Body(Get(FileTarget("a.txt"))), "file a");
}

TEST_F(PageServerTest, RightKeyGetsTheExactBlockAmongManyWrongKeys) {
  std::string key;
  std::string target = NewTarget(&key);
  auto block = RandomBytes(4 * 1024 * 1024 + 3, 7);
  server->SetPage(block);
  const std::uint64_t expected = Checksum(kBlockHeader + AsString(block));

  constexpr int kWrong = 64;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> answers(kWrong + 1);
  std::vector<std::thread> clients;
  for (int i = 0; i <= kWrong; ++i) {
    std::string t = i == kWrong ? target : "/bs?key=" + std::to_string(i) + "g" + key;
    clients.emplace_back([&, i, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      answers[static_cast<std::size_t>(i)] = rawhttp::Fetch(port, t);
    });
  }
  while (ready < kWrong + 1) std::this_thread::yield();
  go = true;
  for (auto& c : clients) c.join();

  for (int i = 0; i < kWrong; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)], kInvalid) << i;
  const std::string& right = answers[kWrong];
  ASSERT_EQ(right.size(), kBlockHeader.size() + block.size());
  EXPECT_EQ(Checksum(right), expected);
}

TEST_F(PageServerTest, StopEndsPromptlyWithClientsConnected) {
  std::string target = NewTarget();
  server->SetPage(RandomBytes(32 * 1024 * 1024, 8));
  WriteFile(sandbox / "books" / "a.txt", "file a");

  // A reader that takes the block but never reads it, connections that never finish
  // their request, and one that asked for keep-alive.
  rawhttp::Socket slow(port);
  ASSERT_TRUE(slow.Send(rawhttp::Request(port, "GET", target)));
  std::vector<std::unique_ptr<rawhttp::Socket>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<rawhttp::Socket>(port));
    ASSERT_TRUE(idle.back()->Send(i % 2 ? "GET /a.txt HTTP/1.1\r\n" : ""));
  }
  rawhttp::Socket keepAlive(port);
  ASSERT_TRUE(keepAlive.Send(rawhttp::Request(port, "GET", FileTarget("a.txt"), "Connection: keep-alive\r\n")));
  EXPECT_EQ(rawhttp::Status(keepAlive.ReadToEnd(100)), 200);
  // Let the slow reader's response start before stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Stop(), 0);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(PageServer::kStopWaitMs));
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_FALSE(server->Running());

  // The listening socket is gone: the port can be taken again at once.
  PageServer again(PageServer::Options{"127.0.0.1", port, (sandbox / "books").string()});
  EXPECT_EQ(again.Start(), PageServer::kStarted) << again.StartError();
}

TEST_F(PageServerTest, PortInUseMovesToAnotherPort) {
  PageServer second(PageServer::Options{"127.0.0.1", port, (sandbox / "books").string()});
  ASSERT_EQ(second.Start(), PageServer::kStarted) << second.StartError();
  EXPECT_NE(second.Port(), port);
  EXPECT_TRUE(second.StartError().empty()) << "nothing to tell the user";
  const std::string url = Narrow(second.NewPageUrl());
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(second.Port()) + "/bs?key=", 0), 0u) << url;
  auto block = RandomBytes(300, 4);
  second.SetPage(block);
  rawhttp::Socket s(second.Port());
  ASSERT_TRUE(s.Send(rawhttp::Request(second.Port(), "GET", url.substr(url.find("/bs")))));
  EXPECT_EQ(s.ReadToEnd(2000), std::string(kBlockHeader) + std::string(block.begin(), block.end()));
}

TEST_F(PageServerTest, PortInUseFailsStartWhenNoOtherPortIsAllowed) {
  PageServer::Options options{"127.0.0.1", port, (sandbox / "books").string()};
  options.anyFreePort = false;
  PageServer second(options);
  EXPECT_EQ(second.Start(), PageServer::kNoSocket);
  EXPECT_NE(second.StartError().find("端口已被其他程序占用"), std::string::npos) << second.StartError();
  EXPECT_NE(second.StartFailureMessage().find("本地页面服务无法启动"), std::string::npos);
  EXPECT_FALSE(second.Running());
  // Without a socket the rest still works and Stop is harmless.
  second.SetPage(RandomBytes(10, 9));
  EXPECT_FALSE(second.NewPageUrl().empty());
  EXPECT_EQ(second.Stop(), 0);
  // The first server is unaffected; starting it again changes nothing.
  EXPECT_EQ(server->Start(), PageServer::kStarted);
  EXPECT_EQ(server->Port(), port);
  EXPECT_EQ(Get("/bs"), kInvalid);
}

// Another local account or a page of another site (its name resolved to 127.0.0.1)
// sends a Host that is not ours: nothing is answered, not even with the right key.
TEST_F(PageServerTest, ForeignHostGetsNeitherBlockNorFile) {
  WriteFile(sandbox / "books" / "a.txt", "BOOK BYTES");
  std::string target = NewTarget();
  auto block = RandomBytes(1000, 10);
  server->SetPage(block);
  const std::string p = std::to_string(port);
  const std::string hosts[] = {
      "",  // no Host at all
      "Host: evil.example:" + p + "\r\n",
      "Host: evil.example\r\n",
      "Host: 127.0.0.1\r\n",
      "Host: 127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1) + "\r\n",
      "Host: localhost:" + p + "\r\n",
      "Host: [::1]:" + p + "\r\n",
      "Host: 127.0.0.1:" + p + ".evil.example\r\n",
      "Host: 127.0.0.1:" + p + "\r\nHost: evil.example:" + p + "\r\n",
      "Host: evil.example:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n",
  };
  for (std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    for (const auto& host : hosts) {
      for (const std::string& path : {target, FileTarget("a.txt")}) {
        rawhttp::Socket s(port);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.Send("GET " + path + " " + version + "\r\n" + host + "\r\n"));
        std::string answer = s.ReadToEnd();
        EXPECT_EQ(rawhttp::Status(answer), 403) << version << " " << host << path << "\n" << answer;
        EXPECT_EQ(answer.find("BOOK"), std::string::npos) << host;
        EXPECT_EQ(answer.find("shockwave"), std::string::npos) << host;
      }
    }
  }
  // Our own Host still gets the untouched block and the file.
  EXPECT_EQ(Get(target), kBlockHeader + AsString(block));
  EXPECT_EQ(rawhttp::Body(Get(FileTarget("a.txt"))), "BOOK BYTES");
}

// Hundreds of connections that never finish their request head, and idle ones that
// send nothing, while the reader fetches its blocks: each block still arrives within a
// second, and a trickling head is cut off after the header time-out.
TEST_F(PageServerTest, SlowConnectionsDoNotStarveTheReader) {
  constexpr int kSlow = 300;
  constexpr int kIdle = 60;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4 * (kSlow + kIdle)) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * (kSlow + kIdle));
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> open{0};
  std::thread attacker([&] {
    std::vector<std::unique_ptr<rawhttp::Socket>> slow(kSlow);
    std::vector<std::unique_ptr<rawhttp::Socket>> idle(kIdle);
    while (!stop) {
      int count = 0;
      for (auto& s : idle) {
        if (stop) break;
        // Short time-outs: a full backlog must not hold this thread.
        if (!s || !s->ok()) s = std::make_unique<rawhttp::Socket>(port, 200);
        count += s->ok();
      }
      for (auto& s : slow) {
        if (stop) break;
        if (!s || !s->ok()) {
          s = std::make_unique<rawhttp::Socket>(port, 200);
          if (s->ok() && !s->Send("GET /bs?key=")) s->Close();
        } else if (!s->Send("a")) {
          s->Close();  // the server dropped it: come back at once
        }
        count += s->ok();
      }
      open = count;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open < kSlow + kIdle && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(open, kSlow + kIdle) << "the hostile connections were not all open";

  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 6; ++i) {
    std::string target = NewTarget();
    auto block = RandomBytes(256 * 1024, 20 + static_cast<unsigned>(i));
    server->SetPage(block);
    auto begin = std::chrono::steady_clock::now();
    rawhttp::Socket reader(port, 3000);
    std::string answer;
    if (reader.ok() && reader.Send(rawhttp::Request(port, "GET", target))) answer = reader.ReadToEnd();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(Checksum(answer), Checksum(kBlockHeader + AsString(block))) << "block " << i;
    EXPECT_LT(took, std::chrono::seconds(1)) << "block " << i;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // One more head that trickles in a line at a time is dropped by the server.
  rawhttp::Socket trickle(port, 200);
  ASSERT_TRUE(trickle.Send("GET " + FileTarget("a.txt") + " HTTP/1.1\r\n"));
  auto begin = std::chrono::steady_clock::now();
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() - begin < std::chrono::seconds(10)) {
    pollfd pfd{trickle.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 200) > 0) {
      dropped = true;  // an error answer or the end of the connection
    } else if (!trickle.Send("X-Slow: 1\r\n")) {
      dropped = true;
    }
  }
  auto tookToDrop = std::chrono::steady_clock::now() - begin;
  stop = true;
  attacker.join();
  EXPECT_TRUE(dropped);
  EXPECT_LT(tookToDrop, std::chrono::milliseconds(PageServer::kHeaderTimeoutMs + 1500));
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  RecordProperty("slowest_block_ms", static_cast<int>(duration_cast<milliseconds>(slowest).count()));
  RecordProperty("trickle_dropped_after_ms", static_cast<int>(duration_cast<milliseconds>(tookToDrop).count()));
}

// Another local user may keep only a few request heads in progress at a time; its
// other connections are closed at once, and the reader is served meanwhile.
TEST_F(PageServerTest, AnotherUserGetsOnlyAFewHeadsInProgress) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr int kTries = 100;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    // Only system calls from here: other threads may hold the allocator's locks.
    ::close(report[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fds[kTries];
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        (void)!::send(fd, "GET /bs?key=", 12, MSG_NOSIGNAL);
    }
    ::usleep(300000);
    int open = 0;
    for (int fd : fds) {
      char byte;
      pollfd pfd{fd, POLLIN, 0};
      bool closed = ::poll(&pfd, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
      open += !closed;
    }
    (void)!::write(report[1], &open, sizeof open);
    ::usleep(1000000);  // keep them while the reader fetches
    _exit(0);
  }
  ::close(report[1]);
  int open = -1;
  pollfd pfd{report[0], POLLIN, 0};
  if (::poll(&pfd, 1, 5000) > 0) (void)!::read(report[0], &open, sizeof open);
  ::close(report[0]);

  std::string target = NewTarget();
  auto block = RandomBytes(100000, 30);
  server->SetPage(block);
  auto begin = std::chrono::steady_clock::now();
  rawhttp::Socket reader(port, 3000);
  std::string answer;
  if (reader.ok() && reader.Send(rawhttp::Request(port, "GET", target))) answer = reader.ReadToEnd();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(answer, kBlockHeader + AsString(block));

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(open, 1);
  EXPECT_LE(open, PageServer::kHeadsPerClient);
  RecordProperty("heads_kept_of_100", open);
}

}  // namespace

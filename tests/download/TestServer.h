// A small HTTP file server on 127.0.0.1 for the download tests and the benchmark:
// bodies from memory, byte ranges ("bytes=N-"), 404 for unknown paths, and per path a
// bandwidth limit, a hold until released, a cut of the connection after some bytes,
// a fixed error status, a redirect, a lying Content-Length, or Basic authentication. Every request's
// Range and Authorization headers are logged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mg_context;
struct mg_connection;

namespace downloadtest {

struct Served {
  std::string body;
  std::uint64_t bytesPerSecond = 0;  // 0: full speed
  std::int64_t cutAfter = -1;        // close the connection after this many body bytes
  int status = 0;                    // answer this status instead of the body
  bool held = false;                 // wait before the body until Release
  std::string location = {};         // answer 302 with this Location instead
  std::int64_t claimedLength = -1;   // announce this Content-Length (the body is cut to it or sent whole)
  std::string authorization = {};    // when set, answer 401 to a request without this Authorization header
};

struct RequestRecord {
  std::string path;
  std::string range;               // the Range header, empty when none
  std::string authorization = {};  // the Authorization header, empty when none
};

// A loopback port that refuses connections: bound but not listening, and kept bound
// so no other test can take it while it is in use.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;

  void Serve(const std::string& path, Served served);
  void Serve(const std::string& path, std::string body) { Serve(path, Served{std::move(body)}); }
  void SetRate(const std::string& path, std::uint64_t bytesPerSecond);
  void Hold(const std::string& path);
  void Release(const std::string& path);
  std::vector<RequestRecord> Requests() const;
  // Number of requests whose body is being sent right now.
  int Active() const;

 private:
  static int Handle(mg_connection* conn, void* self);
  int HandleRequest(mg_connection* conn);

  mg_context* ctx_ = nullptr;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  int active_ = 0;
  std::map<std::string, Served> files_;
  std::vector<RequestRecord> requests_;
};

// Deterministic bytes for bodies (a different pattern per seed).
std::string PatternBytes(std::size_t size, unsigned seed = 1);

}  // namespace downloadtest

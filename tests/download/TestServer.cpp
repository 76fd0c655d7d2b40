#include "download/TestServer.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/StopCivetweb.h"

namespace downloadtest {

// An xorshift generator: the same seed gives the same bytes, and a shorter body is a prefix of a
// longer one.
std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

TestServer::TestServer() {
  // Port 0 lets the system pick a free port, read back below. A held or throttled request occupies
  // one of the 16 workers until it ends.
  const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "16", "enable_keep_alive", "no", nullptr};
  mg_callbacks callbacks{};
  ctx_ = mg_start(&callbacks, nullptr, options);
  if (!ctx_) throw std::runtime_error("test server did not start");
  mg_server_port ports[4]{};
  if (mg_get_server_ports(ctx_, 4, ports) < 1) throw std::runtime_error("test server has no port");
  port_ = ports[0].port;
  mg_set_request_handler(ctx_, "/", &TestServer::Handle, this);
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  testsupport::StopCivetweb(ctx_, port_);
}

std::string TestServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::Serve(const std::string& path, Served served) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole entry, including a rate or hold set earlier, so SetRate and Hold belong
  // after Serve.
  files_[path] = std::move(served);
}

void TestServer::SetRate(const std::string& path, std::uint64_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path].bytesPerSecond = bytesPerSecond;
}

void TestServer::Hold(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path].held = true;
}

void TestServer::Release(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path].held = false;
  }
  // One condition variable serves all paths, so every held request wakes and checks its own path
  // again.
  released_.notify_all();
}

std::vector<RequestRecord> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int TestServer::Active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

int TestServer::Handle(mg_connection* conn, void* self) { return static_cast<TestServer*>(self)->HandleRequest(conn); }

int TestServer::HandleRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const std::string path = info->local_uri ? info->local_uri : "";
  const char* rangeHeader = mg_get_header(conn, "Range");
  const char* authorization = mg_get_header(conn, "Authorization");
  Served served;
  bool found = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(RequestRecord{path, rangeHeader ? rangeHeader : "", authorization ? authorization : ""});
    auto it = files_.find(path);
    found = it != files_.end();
    if (found) {
      released_.wait(lock, [&] { return stopping_ || !files_[path].held; });
      served = files_[path];
    }
  }
  if (found && !served.authorization.empty() && served.authorization != (authorization ? authorization : "")) {
    mg_printf(conn,
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"test\"\r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\nauth");
    return 401;
  }
  if (found && !served.location.empty()) {
    mg_printf(conn, "HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved",
              served.location.c_str());
    return 302;
  }
  if (!found || served.status != 0) {
    const int status = found ? served.status : 404;
    const std::string text = "status " + std::to_string(status);
    mg_printf(conn,
              "HTTP/1.1 %d Error\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
              status, text.size(), text.c_str());
    return status;
  }

  const std::uint64_t size = served.body.size();
  std::uint64_t from = 0;
  if (rangeHeader && std::strncmp(rangeHeader, "bytes=", 6) == 0) from = std::strtoull(rangeHeader + 6, nullptr, 10);
  if (from > size || (rangeHeader && from == size && size > 0)) {
    mg_printf(conn,
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%llu\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n",
              static_cast<unsigned long long>(size));
    return 416;
  }
  if (rangeHeader) {
    mg_printf(conn,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: application/zip\r\nContent-Length: %llu\r\n"
              "Content-Range: bytes %llu-%llu/%llu\r\nConnection: close\r\n\r\n",
              static_cast<unsigned long long>(size - from), static_cast<unsigned long long>(from),
              static_cast<unsigned long long>(size - 1), static_cast<unsigned long long>(size));
  } else {
    const auto announced = served.claimedLength >= 0 ? static_cast<std::uint64_t>(served.claimedLength) : size;
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: %llu\r\nConnection: close\r\n\r\n",
              static_cast<unsigned long long>(announced));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++active_;
  }
  std::uint64_t end = size;
  if (served.cutAfter >= 0) end = std::min<std::uint64_t>(size, from + static_cast<std::uint64_t>(served.cutAfter));
  const std::size_t piece = served.bytesPerSecond ? 8192 : 256 * 1024;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (std::uint64_t pos = from; pos < end;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - pos));
    if (mg_write(conn, served.body.data() + pos, n) <= 0) break;
    pos += n;
    sent += n;
    if (served.bytesPerSecond) {
      const auto due = start + std::chrono::microseconds(sent * 1000000 / served.bytesPerSecond);
      std::this_thread::sleep_until(due);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --active_;
  }
  return rangeHeader ? 206 : 200;
}

}  // namespace downloadtest

namespace downloadtest {

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With sin_port left at 0 the system picks the port, and getsockname tells which.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace downloadtest

// A bare HTTP/1.x client over a TCP socket to 127.0.0.1: it sends the request text as it
// stands and reads until the server closes the connection, so the exact bytes of an
// answer (status line and headers included) can be checked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace rawhttp {

// A connected socket, closed when destroyed; invalid (fd < 0) if the connection failed.
class Socket {
 public:
  explicit Socket(int port, int timeoutMs = 10000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // On Linux this also bounds connect() when the server's backlog is full.
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes (or the receive time-out passes, or `limit` bytes).
  std::string ReadToEnd(size_t limit = static_cast<size_t>(-1)) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A request as a browser sends it to 127.0.0.1:port (the Host names the port).
inline std::string Request(int port, const std::string& method, const std::string& target,
                           const std::string& extraHeaders = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraHeaders +
         "\r\n";
}

// One whole exchange: the raw answer bytes ("" if the connection failed).
inline std::string Fetch(int port, const std::string& target, const std::string& method = "GET") {
  Socket s(port);
  if (!s.ok() || !s.Send(Request(port, method, target))) return {};
  return s.ReadToEnd();
}

// The status code of a raw answer, 0 if there is no status line.
inline int Status(const std::string& answer) {
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// The body after the blank line (the whole answer if there is none).
inline std::string Body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}

}  // namespace rawhttp

// smtp-sink: a tiny SMTP server on 127.0.0.1 that keeps every mail it is given, for
// the crash-report demo and tests.
//
//   smtp-sink [--port N] --out DIR
//
// The first line on standard output is "smtp-sink listening on 127.0.0.1:PORT" (--port 0
// picks a free port). Each mail becomes DIR/mail<N>.eml: "MAIL FROM:" and "RCPT TO:"
// lines as received, a blank line, then the message as sent after DATA (dot-stuffing
// undone). One connection at a time; SIGINT or SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { close(fd_); }
  bool ReadLine(std::string& line) {
    for (;;) {
      size_t at = buffer_.find("\r\n");
      if (at != std::string::npos) {
        line = buffer_.substr(0, at);
        buffer_.erase(0, at + 2);
        return true;
      }
      if (buffer_.size() > (1u << 20)) return false;  // no line is that long
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Reply(const std::string& text) {
    std::string line = text + "\r\n";
    (void)!write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
  std::string buffer_;
};

bool StartsWithNoCase(const std::string& line, const char* prefix) {
  return strncasecmp(line.c_str(), prefix, std::strlen(prefix)) == 0;
}

void Serve(int fd, const std::string& out, int& count) {
  Connection c(fd);
  c.Reply("220 smtp-sink ready");
  std::string envelope;
  std::string line;
  while (c.ReadLine(line)) {
    if (StartsWithNoCase(line, "EHLO") || StartsWithNoCase(line, "HELO")) {
      c.Reply("250 smtp-sink");
    } else if (StartsWithNoCase(line, "MAIL FROM:")) {
      envelope = line + "\n";
      c.Reply("250 OK");
    } else if (StartsWithNoCase(line, "RCPT TO:")) {
      envelope += line + "\n";
      c.Reply("250 OK");
    } else if (StartsWithNoCase(line, "DATA")) {
      c.Reply("354 end with .");
      std::string data;
      bool ended = false;
      while (c.ReadLine(line)) {
        if (line == ".") {
          ended = true;
          break;
        }
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        data += line + "\r\n";
      }
      if (!ended) return;
      const std::string path = out + "/mail" + std::to_string(count++) + ".eml";
      std::ofstream file(path + ".part", std::ios::binary);
      file << envelope << "\n" << data;
      file.close();
      std::rename((path + ".part").c_str(), path.c_str());
      c.Reply("250 OK queued");
    } else if (StartsWithNoCase(line, "RSET") || StartsWithNoCase(line, "NOOP")) {
      c.Reply("250 OK");
    } else if (StartsWithNoCase(line, "QUIT")) {
      c.Reply("221 bye");
      return;
    } else {
      c.Reply("502 not implemented");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8125;
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--out") == 0) {
      out = argv[i + 1];
    }
  }
  if (out.empty()) {
    std::fputs("Usage: smtp-sink [--port N] --out DIR\n", stderr);
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::perror("smtp-sink");
    return 1;
  }
  std::printf("smtp-sink listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  int count = 0;
  while (!gStop) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd, out, count);
  }
  close(listener);
  return 0;
}

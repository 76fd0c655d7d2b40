/*
 * Runs a real rclone WebDAV server as a child process for as long as the object lives. The
 * constructor takes an unused loopback port, spawns rclone on it and keeps connecting until the
 * port answers. pid_ is set only then, and Running() and the destructor both go by it. A child
 * that exits early or stays silent for 15 seconds costs one of three attempts, each with a new
 * port.
 */
#include "DavServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace synctest {
namespace {

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed again so that rclone can bind the port itself; 0 means failure.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace

bool HaveRclone() { return access("/usr/bin/rclone", X_OK) == 0; }

DavServer::DavServer(const std::string& root) : root_(root) {
  if (!HaveRclone()) return;
  std::filesystem::create_directories(root_);
  for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
    port_ = FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args{"rclone", "serve",  "webdav",  root_,      "--addr",    addr, "--user",
                                  kUser,    "--pass", kPassword, "--config", "/dev/null", "-q"};
    // argv holds pointers into the strings of args, so args must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/rclone", nullptr, nullptr, argv.data(), environ) != 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (Accepts(port_)) {
        pid_ = pid;
        break;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // the port was taken meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (pid_ <= 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

DavServer::~DavServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting reaps the child and holds the caller until rclone has ended.
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace synctest

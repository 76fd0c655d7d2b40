// One instance per user. The instance that holds an flock on <folder>/<name>.lock
// owns <folder>/<name>.sock, a Unix stream socket through which a second instance
// hands over its messages.
//
// Wire format, one message per connection, all integers little-endian:
//   request  int32 tag | uint32 length | length bytes   (length at most 16 MiB)
//   reply    int64 result of the handler
// A peer of another user, a short or oversized request, or a silent peer gets no
// reply: the connection is simply closed.
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/EventLoop.h"
#include "platform/Thread.h"
#include "platform/linux/RuntimeFolder.h"

namespace platform {

namespace {

constexpr std::size_t kMaxMessage = SingleInstance::kMaxMessage;
constexpr int kStepTimeoutMs = 2000;
// The handler runs on the user-interface thread and may open a book first.
constexpr int kReplyTimeoutMs = 10000;
// The accept thread serves one connection at a time, so a slow peer gets a bound.
constexpr int kServeTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void PutLe(unsigned char* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLe(const unsigned char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for `events`; false on time-out, on a stop request or
// on an error.
bool WaitReady(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int rc = poll(fds, stopFd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (stopFd >= 0 && fds[1].revents) return false;
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Non-blocking reads and writes of a whole buffer against a deadline.
bool ReadExact(int fd, void* buffer, std::size_t size, int stopFd, Clock::time_point deadline) {
  auto* p = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = recv(fd, p + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, stopFd, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, std::size_t size, int stopFd, Clock::time_point deadline) {
  const auto* p = static_cast<const char*>(buffer);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, p + sent, size - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLOUT, stopFd, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// State shared by the owner, the accept thread and the tasks it posts.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
};

// One message waiting for the user-interface thread's answer.
struct Pending {
  bool done = false;
  std::intptr_t result = 0;
};

class LinuxSingleInstance final : public SingleInstance {
 public:
  LinuxSingleInstance(Fd lock, Fd listener, std::string socketPath)
      : lock_(std::move(lock)), listener_(std::move(listener)), socketPath_(std::move(socketPath)) {}
  ~LinuxSingleInstance() override { Release(); }

  void Listen(EventLoop& loop, Handler handler) override {
    if (released_ || thread_.joinable() || !handler) return;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    stopRead_ = Fd(pipeFds[0]);
    stopWrite_ = Fd(pipeFds[1]);
    auto shared = shared_;
    auto shared_handler = std::make_shared<Handler>(std::move(handler));
    int listenFd = listener_.get();
    int stopFd = stopRead_.get();
    thread_ = StartThread("lx-instance", [&loop, shared, shared_handler, listenFd, stopFd] {
      AcceptLoop(loop, shared, shared_handler, listenFd, stopFd);
    });
  }

  void Release() override {
    if (released_) return;
    released_ = true;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->cv.notify_all();
    if (stopWrite_) {
      char byte = 1;
      while (write(stopWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
      }
    }
    if (thread_.joinable()) thread_.join();
    listener_.reset();
    // The socket goes before the lock: once the lock is free a new instance may
    // bind its own socket under the same name, which we must not remove.
    if (!socketPath_.empty()) unlink(socketPath_.c_str());
    if (lock_) flock(lock_.get(), LOCK_UN);
    lock_.reset();
    stopRead_.reset();
    stopWrite_.reset();
  }

 private:
  static void AcceptLoop(EventLoop& loop, const std::shared_ptr<Shared>& shared,
                         const std::shared_ptr<Handler>& handler, int listenFd, int stopFd) {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int rc = poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        // Out of descriptors: the listener stays readable, so back off instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd stop = {stopFd, POLLIN, 0};
          if (poll(&stop, 1, 100) > 0) return;
        }
        continue;
      }
      Fd connection(conn);
      Serve(loop, shared, handler, connection.get(), stopFd);
    }
  }

  static void Serve(EventLoop& loop, const std::shared_ptr<Shared>& shared, const std::shared_ptr<Handler>& handler,
                    int conn, int stopFd) {
    ucred cred{};
    socklen_t credSize = sizeof(cred);
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &credSize) != 0 || cred.uid != geteuid()) return;

    auto deadline = After(kServeTimeoutMs);
    unsigned char header[8];
    if (!ReadExact(conn, header, sizeof(header), stopFd, deadline)) return;
    int tag = static_cast<std::int32_t>(static_cast<std::uint32_t>(GetLe(header, 4)));
    auto length = static_cast<std::uint32_t>(GetLe(header + 4, 4));
    if (length > kMaxMessage) return;
    std::string data(length, '\0');
    if (length && !ReadExact(conn, data.data(), length, stopFd, deadline)) return;

    auto pending = std::make_shared<Pending>();
    loop.PostTask("single-instance-message", [shared, handler, pending, tag, data = std::move(data)] {
      {
        // Release ran first (both run on this thread): the handler may be gone.
        std::lock_guard lock(shared->mutex);
        if (shared->stopping) return;
      }
      // Not under the lock: the handler may call Release itself.
      std::intptr_t result = (*handler)(tag, data);
      std::lock_guard lock(shared->mutex);
      pending->result = result;
      pending->done = true;
      shared->cv.notify_all();
    });
    std::intptr_t result = 0;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait(lock, [&] { return pending->done || shared->stopping; });
      if (!pending->done) return;
      result = pending->result;
    }
    unsigned char reply[8];
    PutLe(reply, static_cast<std::uint64_t>(static_cast<std::int64_t>(result)), 8);
    WriteAll(conn, reply, sizeof(reply), stopFd, After(kStepTimeoutMs));
  }

  Fd lock_;
  Fd listener_;
  std::string socketPath_;
  Fd stopRead_;
  Fd stopWrite_;
  std::thread thread_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool released_ = false;
};

void SetTimeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Blocking I/O with SO_SNDTIMEO/SO_RCVTIMEO as the per-step bound.
bool SendBlocking(int fd, const char* p, std::size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvBlocking(int fd, unsigned char* p, std::size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace linux_impl {

std::string EnsurePrivateFolder(const std::string& path) {
  if (path.empty()) return {};
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Checked through a descriptor opened without following links, so the entry
  // cannot be swapped between the check and the chmod.
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return {};
  struct stat st {};
  if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  if ((st.st_mode & 077) != 0 && fchmod(dir.get(), 0700) != 0) return {};
  return path;
}

namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A folder of ours that no other user can enter or change.
bool OwnPrivateFolder(const std::string& path) {
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  return dir && fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Makes the missing folders of an absolute path, each 0700; existing ones stay as they are.
void MakeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);
}

}  // namespace

std::string ChooseRuntimeFolder(const char* xdgRuntime, const std::string& tmpRoot, const std::string& cacheHome) {
  if (xdgRuntime && xdgRuntime[0] == '/') {
    std::string folder = WithoutTrailingSlashes(xdgRuntime);
    if (OwnPrivateFolder(folder)) return folder;
  }
  std::string folder = EnsurePrivateFolder(WithoutTrailingSlashes(tmpRoot) + "/lexora-" + std::to_string(geteuid()));
  if (!folder.empty() || cacheHome.empty() || cacheHome[0] != '/') return folder;
  std::string own = WithoutTrailingSlashes(cacheHome) + "/lexora/run";
  MakeParents(own);
  return EnsurePrivateFolder(own);
}

}  // namespace linux_impl

std::string SingleInstance::RuntimeFolder() {
  std::string cacheHome;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache && cache[0] == '/') {
    cacheHome = cache;
  } else if (home && home[0] == '/') {
    cacheHome = std::string(home) + "/.cache";
  }
  return linux_impl::ChooseRuntimeFolder(std::getenv("XDG_RUNTIME_DIR"), "/tmp", cacheHome);
}

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::string& name, Outcome* outcome) {
  Outcome local;
  Outcome& result = outcome ? *outcome : local;
  result = Outcome::kFailed;
  if (!ValidName(name)) return nullptr;
  std::string folder = RuntimeFolder();
  if (folder.empty()) return nullptr;

  // The lock file is never removed: unlinking it would let two instances lock two
  // different files of the same name.
  std::string lockPath = folder + "/" + name + ".lock";
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return nullptr;
  int rc;
  while ((rc = flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) result = Outcome::kAnotherRuns;
    return nullptr;
  }

  // Holding the lock makes any socket file of this name a leftover of a crashed
  // instance, so it is replaced.
  std::string socketPath = folder + "/" + name + ".sock";
  sockaddr_un addr;
  if (!SocketAddress(socketPath, &addr)) return nullptr;
  unlink(socketPath.c_str());
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return nullptr;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return nullptr;
  // The folder is private already; the mode keeps the socket so if it is not.
  if (chmod(socketPath.c_str(), 0600) != 0 || listen(listener.get(), 16) != 0) {
    unlink(socketPath.c_str());
    return nullptr;
  }
  result = Outcome::kOwned;
  return std::make_unique<LinuxSingleInstance>(std::move(lock), std::move(listener), std::move(socketPath));
}

std::optional<std::intptr_t> SingleInstance::SendToRunning(const std::string& name, int tag, const std::string& data) {
  if (data.size() > kMaxMessage || !ValidName(name)) return std::nullopt;
  std::string folder = RuntimeFolder();
  if (folder.empty()) return std::nullopt;
  sockaddr_un addr;
  if (!SocketAddress(folder + "/" + name + ".sock", &addr)) return std::nullopt;
  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  // On Linux the send time-out also bounds connect() on a full backlog.
  SetTimeout(sock.get(), SO_SNDTIMEO, kStepTimeoutMs);
  SetTimeout(sock.get(), SO_RCVTIMEO, kReplyTimeoutMs);
  int rc;
  while ((rc = connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) != 0 && errno == EINTR) {
  }
  if (rc != 0) return std::nullopt;

  std::string message(8, '\0');
  PutLe(reinterpret_cast<unsigned char*>(message.data()), static_cast<std::uint32_t>(tag), 4);
  PutLe(reinterpret_cast<unsigned char*>(message.data()) + 4, data.size(), 4);
  message += data;
  if (!SendBlocking(sock.get(), message.data(), message.size())) return std::nullopt;
  unsigned char reply[8];
  if (!RecvBlocking(sock.get(), reply, sizeof(reply))) return std::nullopt;
  return static_cast<std::intptr_t>(static_cast<std::int64_t>(GetLe(reply, 8)));
}

}  // namespace platform

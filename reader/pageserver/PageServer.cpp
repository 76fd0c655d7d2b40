// The page service. Our server thread owns the listening socket and reads request
// heads itself, without blocking, so a connection that is slow to send its head (or
// sends nothing) costs a descriptor and a few bytes, never a worker; only whole
// requests go to the workers, which answer them. civetweb supplies the URL decoding,
// the query parsing and the MIME types.
#include "reader/pageserver/PageServer.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "app/RunLog.h"
#include "platform/AsciiCase.h"
#include "platform/Thread.h"

namespace reader {

// The page slot, shared by the user-interface thread and the handlers. The server
// thread keeps its own reference, so a thread left behind by Stop never sees freed memory.
struct PageServer::Slot {
  std::mutex lock;
  std::string key;                                        // empty until the first NewPageUrl
  std::shared_ptr<const std::vector<std::uint8_t>> page;  // the pending block, or none
  std::uint64_t generation = 0;                           // bumped by SetPage and Stop
  std::string documentRoot;                               // fixed before the server starts
  std::string fileSecret;                                 // first path segment of every file URL
  std::string host;                                       // the only Host answered; set once bound
  std::atomic<bool> stopping{false};                      // handlers give up between pieces
};

// One run of the server thread.
struct PageServer::Run {
  Run() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Run() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  std::mutex lock;
  std::condition_variable wake;
  bool stopRequested = false;
  bool finished = false;
  int wakeFd;  // written by Stop to end the server thread's wait at once
};

namespace {

constexpr std::string_view kBlockHeader = "HTTP/1.1 200 OK\r\nContent-Type: application/x-shockwave-flash\r\n\r\n";
constexpr std::string_view kInvalidAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>invalid</body></html>";
// Blocks go out in pieces so a stopping server gives up between them.
constexpr std::size_t kPiece = 1 << 20;

// Fills `out` from the kernel's random source; false if it fails.
bool RandomBytes(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Compares in time independent of where the texts differ, so a local client cannot
// find the secret a character at a time.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A request whose head has arrived whole.
struct Request {
  std::string method;
  std::string path;   // URL-decoded once
  std::string query;  // as sent
  std::vector<std::pair<std::string, std::string>> headers;
};

// The writing end of one answered connection (blocking, with a send time-out).
struct Conn {
  int fd;
};

bool WriteAll(Conn& conn, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(conn.fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int AnswerInvalid(Conn& conn) {
  WriteAll(conn, kInvalidAnswer.data(), kInvalidAnswer.size());
  return 200;
}

std::string StatusAnswer(int status, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

int AnswerStatus(Conn& conn, int status, std::string_view text) {
  std::string answer = StatusAnswer(status, text);
  WriteAll(conn, answer.data(), answer.size());
  return status;
}

int AnswerBlock(Conn& conn, const Request& request, PageServer::Slot& slot) {
  if (request.method != "GET") return AnswerInvalid(conn);
  // Keys are at most 32 digits; anything that does not fit is simply another key.
  char key[64];
  int keyLength =
      request.query.empty() ? -1 : mg_get_var(request.query.data(), request.query.size(), "key", key, sizeof key);
  if (keyLength < 0) return AnswerInvalid(conn);

  std::shared_ptr<const std::vector<std::uint8_t>> block;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.key.empty() ||
        !platform::EqualsNoCase(std::string_view(key, static_cast<std::size_t>(keyLength)), slot.key))
      return AnswerInvalid(conn);
    // The response takes the block out of the slot; a concurrent or later request with
    // the same key finds it gone and gets the header alone.
    block = std::move(slot.page);
    slot.page.reset();
    generation = slot.generation;
  }

  bool complete = WriteAll(conn, kBlockHeader.data(), kBlockHeader.size());
  if (block) {
    const std::uint8_t* bytes = block->data();
    std::size_t left = block->size();
    while (complete && left > 0) {
      if (slot.stopping.load(std::memory_order_relaxed)) {
        complete = false;
        break;
      }
      std::size_t n = left < kPiece ? left : kPiece;
      complete = WriteAll(conn, bytes, n);
      bytes += n;
      left -= n;
    }
    if (!complete) {
      // The reader did not get its block: keep it for another try unless a newer block
      // (or Stop) has replaced it meanwhile.
      std::lock_guard<std::mutex> guard(slot.lock);
      if (slot.generation == generation && !slot.page) slot.page = std::move(block);
    }
  }
  return 200;
}

bool HasDotDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

int AnswerFile(Conn& conn, const Request& request, PageServer::Slot& slot) {
  bool head = request.method == "HEAD";
  if (!head && request.method != "GET") return AnswerStatus(conn, 405, "Method Not Allowed");
  std::string_view path = request.path;
  // Only the program's own views know the per-run secret that opens every file path.
  std::size_t secretEnd = path.find('/', 1);
  if (slot.fileSecret.empty() || path.empty() || path.front() != '/' || secretEnd == std::string_view::npos ||
      !SameSecret(path.substr(1, secretEnd - 1), slot.fileSecret))
    return AnswerStatus(conn, 404, "Not Found");
  path.remove_prefix(secretEnd);
  if (path.empty() || path.front() != '/' || HasDotDotSegment(path)) return AnswerStatus(conn, 403, "Forbidden");
  std::string root = RealPath(slot.documentRoot);
  std::string target = root.empty() ? std::string() : RealPath(root + std::string(path));
  if (target.empty()) return AnswerStatus(conn, 404, "Not Found");
  bool inside = target.size() > root.size() && target.compare(0, root.size(), root) == 0 && target[root.size()] == '/';
  if (!inside) return AnswerStatus(conn, 403, "Forbidden");

  // The checks above hold for what is opened here: type and size come from the open file.
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return AnswerStatus(conn, 403, "Forbidden");
  }
  std::string header = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + mg_get_builtin_mime_type(target.c_str()) +
                       "\r\nContent-Length: " + std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
  bool ok = WriteAll(conn, header.data(), header.size());
  if (!head) {
    std::vector<char> buffer(256 * 1024);
    while (ok && !slot.stopping.load(std::memory_order_relaxed)) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ok = WriteAll(conn, buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return 200;
}

// Exactly one Host header naming our own address and port. A page of another site
// that has its name resolve to 127.0.0.1 (DNS rebinding) sends its own name here.
bool OwnHost(const Request& request, PageServer::Slot& slot) {
  const std::string* host = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!platform::EqualsNoCase(name, "Host")) continue;
    if (host) return false;
    host = &value;
  }
  if (!host) return false;
  std::lock_guard<std::mutex> guard(slot.lock);
  return !slot.host.empty() && slot.host == *host;
}

void Answer(Conn& conn, const Request& request, PageServer::Slot& slot) {
  if (!OwnHost(request, slot)) {
    AnswerStatus(conn, 403, "Forbidden");
  } else if (request.path == PageServer::kBlockUri) {
    AnswerBlock(conn, request, slot);
  } else {
    AnswerFile(conn, request, slot);
  }
}

// ---- request heads ----

constexpr std::size_t kMaxHead = 16 * 1024;

// Control bytes other than CR, LF and TAB never occur in a request head; a client
// that sends them (a TLS hello, binary junk) is answered at once instead of waited for.
bool HasControlBytes(std::string_view bytes) {
  for (unsigned char c : bytes)
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f) return true;
  return false;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parses a whole head (request line, header lines, the empty line). Returns 0, or the
// status to refuse it with.
int ParseHead(std::string_view head, Request& out) {
  if (HasControlBytes(head)) return 400;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  out.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version.substr(0, 5) != "HTTP/") return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  // Only the origin form: absolute URLs and "*" are not for this server.
  if (target.empty() || target.front() != '/') return 400;
  std::size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  std::string decoded(rawPath.size() + 1, '\0');
  int length = mg_url_decode(rawPath.data(), static_cast<int>(rawPath.size()), decoded.data(),
                             static_cast<int>(decoded.size()), 0);
  if (length < 0) return 400;
  decoded.resize(static_cast<std::size_t>(length));
  if (decoded.find('\0') != std::string::npos) return 400;
  out.path = std::move(decoded);

  std::size_t at = lineEnd + 2;
  for (;;) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) return 400;
    std::string_view field = head.substr(at, end - at);
    at = end + 2;
    if (field.empty()) break;
    // Folded lines are obsolete and a way to smuggle a second Host.
    if (field.front() == ' ' || field.front() == '\t') return 400;
    std::size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 400;
    std::string_view name = field.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return 400;
    out.headers.emplace_back(std::string(name), std::string(Trim(field.substr(colon + 1))));
  }
  return 0;
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// ---- who is connecting ----

// The user owning the client's end of an accepted loopback connection, looked up in
// the kernel's socket table; -1 if it cannot be told (then the peer address stands in).
long PeerUid(const sockaddr_in& peer, const sockaddr_in& local) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  timeval tv{0, 200000};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long uid = -1;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[1024];
    ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
    auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
    if (n > 0 && NLMSG_OK(reply, static_cast<unsigned>(n)) && reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
      uid = static_cast<long>(static_cast<inet_diag_msg*>(NLMSG_DATA(reply))->idiag_uid);
  }
  ::close(nl);
  return uid;
}

// ---- the server ----

using Clock = std::chrono::steady_clock;

// Complete requests waiting for a worker, and the connections being answered.
struct WorkQueue {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<int, std::string>> jobs;  // descriptor and head
  std::set<int> active;
  bool stopping = false;
};

void FinishConnection(int fd) {
  // Unread bytes (a body we ignore) would make close() reset the connection and could
  // cut off the answer still on its way: end our side first, then drain.
  // Only what has already arrived is read: a client must not hold a worker here.
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

void Worker(std::shared_ptr<WorkQueue> queue, std::shared_ptr<PageServer::Slot> slot) {
  for (;;) {
    std::pair<int, std::string> job;
    {
      std::unique_lock<std::mutex> guard(queue->lock);
      queue->wake.wait(guard, [&] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->stopping) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
      queue->active.insert(job.first);
    }
    int fd = job.first;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{PageServer::kSendTimeoutMs / 1000, (PageServer::kSendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Conn conn{fd};
    Request request;
    int refused = ParseHead(job.second, request);
    if (refused != 0) {
      AnswerStatus(conn, refused, StatusText(refused));
    } else {
      Answer(conn, request, *slot);
    }
    {
      // Out of the set before the descriptor number can be reused.
      std::lock_guard<std::mutex> guard(queue->lock);
      queue->active.erase(fd);
    }
    FinishConnection(fd);
  }
}

// A connection whose request head is still on its way.
struct Waiting {
  std::string head;
  Clock::time_point deadline;
  std::string client;
  std::uint64_t order = 0;
};

// The listening socket, the connections still sending their heads, and the rules that
// keep them from crowding out the reader: a deadline per head, a cap per client of
// another user, and a bound on all of them together (the oldest goes first).
class Acceptor {
 public:
  Acceptor(int listener, int epoll, std::shared_ptr<WorkQueue> queue)
      : listener_(listener), epoll_(epoll), queue_(std::move(queue)) {
    ownClient_ = "uid " + std::to_string(::geteuid());
  }
  ~Acceptor() {
    for (auto& [fd, waiting] : waiting_) ::close(fd);
  }

  void AcceptAll() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: give up the oldest waiting head so the next try can
          // succeed, or, with none to give up, pause instead of spinning on the listener.
          if (!byAge_.empty()) {
            Drop(byAge_.begin()->second);
          } else {
            ::usleep(50000);
          }
        }
        return;
      }
      sockaddr_in local{};
      socklen_t localSize = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize);
      long uid = PeerUid(peer, local);
      char address[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
      std::string client = uid >= 0 ? "uid " + std::to_string(uid) : std::string("address ") + address;
      // Our own processes (the movies' web views among them) are never capped: they can
      // read the books anyway. Other users get a few heads at a time. A client the
      // socket table does not know is treated like ours, within the overall bound.
      if (client != ownClient_ && uid >= 0) {
        auto mine = byClient_.find(client);
        if (mine != byClient_.end() && mine->second.size() >= static_cast<std::size_t>(PageServer::kHeadsPerClient)) {
          ::close(fd);
          continue;
        }
      }
      if (waiting_.size() >= static_cast<std::size_t>(PageServer::kMaxWaitingHeads)) Drop(byAge_.begin()->second);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        continue;
      }
      Waiting& w = waiting_[fd];
      w.deadline = Clock::now() + std::chrono::milliseconds(PageServer::kHeaderTimeoutMs);
      w.client = client;
      w.order = ++counter_;
      byAge_[w.order] = fd;
      byClient_[client].insert(w.order);
      Read(fd);
    }
  }

  // Reads what has arrived of a head; a whole head goes to the workers.
  void Read(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    std::string& head = it->second.head;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        Drop(fd);  // the client went away
        return;
      }
      std::size_t old = head.size();
      std::size_t from = old < 3 ? 0 : old - 3;
      head.append(buffer, static_cast<std::size_t>(n));
      std::size_t end = head.find("\r\n\r\n", from);
      if (end != std::string::npos) {
        head.resize(end + 4);
        Hand(fd);
        return;
      }
      // Only the new bytes are looked at: a head trickling in byte by byte costs no more.
      if (head.size() > kMaxHead || HasControlBytes(std::string_view(head).substr(old))) {
        Refuse(fd, head.size() > kMaxHead ? 431 : 400);
        return;
      }
    }
  }

  // Drops heads past their deadline; returns the time until the next one is due.
  int Expire() {
    auto now = Clock::now();
    std::vector<int> late;
    Clock::time_point next = now + std::chrono::milliseconds(PageServer::kPollMs);
    for (auto& [fd, waiting] : waiting_) {
      if (waiting.deadline <= now) {
        late.push_back(fd);
      } else if (waiting.deadline < next) {
        next = waiting.deadline;
      }
    }
    for (int fd : late) Drop(fd);
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
  }

 private:
  void Forget(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    byAge_.erase(it->second.order);
    auto mine = byClient_.find(it->second.client);
    if (mine != byClient_.end()) {
      mine->second.erase(it->second.order);
      if (mine->second.empty()) byClient_.erase(mine);
    }
    waiting_.erase(it);
  }

  void Drop(int fd) {
    Forget(fd);
    ::close(fd);
  }

  void Refuse(int fd, int status) {
    std::string answer = StatusAnswer(status, StatusText(status));
    // Small enough for the socket buffer; a client that does not take it loses it.
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Forget(fd);
    FinishConnection(fd);
  }

  void Hand(int fd) {
    std::string head = std::move(waiting_[fd].head);
    Forget(fd);
    {
      std::lock_guard<std::mutex> guard(queue_->lock);
      queue_->jobs.emplace_back(fd, std::move(head));
    }
    queue_->wake.notify_one();
  }

  int listener_;
  int epoll_;
  std::shared_ptr<WorkQueue> queue_;
  std::string ownClient_;
  std::map<int, struct Waiting> waiting_;
  std::map<std::uint64_t, int> byAge_;
  std::map<std::string, std::set<std::uint64_t>> byClient_;
  std::uint64_t counter_ = 0;
};

struct StartResult {
  int code = PageServer::kStarted;
  int port = 0;
  std::string error;
};

// The cause of a failed socket call, for the user.
std::string Cause(int error) {
  switch (error) {
    case EADDRINUSE:
      return "端口已被其他程序占用";
    case EACCES:
      return "没有使用该端口的权限";
    case EADDRNOTAVAIL:
      return "本机没有这个地址";
    case EMFILE:
    case ENFILE:
      return "打开的文件过多";
    default:
      return std::string("系统错误 ") + std::to_string(error) + " (" + std::strerror(error) + ")";
  }
}

// The listening socket: non-blocking, address reuse, backlog 128. On failure `error`
// names the step and the cause in Chinese, for the message the user sees.
int Listen(const PageServer::Options& options, int port, int* portOut, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1) {
    *error = "监听地址 " + options.address + " 无效";
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "无法创建网络连接：" + Cause(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string where = options.address + ":" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "无法使用 " + where + "：" + Cause(errno);
  } else if (::listen(fd, 128) != 0) {
    *error = "无法在 " + where + " 上监听：" + Cause(errno);
  } else {
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    *portOut = ntohs(addr.sin_port);
    return fd;
  }
  ::close(fd);
  return -1;
}

// The configured port, else (another program or user holds it) any free loopback port:
// the block URLs carry the port, so the reader finds the pages either way.
int ListenSomewhere(const PageServer::Options& options, int* portOut, std::string* error) {
  int fd = Listen(options, options.port, portOut, error);
  if (fd >= 0 || options.port == 0 || !options.anyFreePort) return fd;
  std::string first = *error;
  fd = Listen(options, 0, portOut, error);
  if (fd >= 0) {
    app::LogFormat("httpd: %s; listening on port %d instead\n", first.c_str(), *portOut);
    error->clear();
  } else {
    *error = first + "；也没有其他可用的本地端口（" + *error + "）";
  }
  return fd;
}

void ServerThread(std::shared_ptr<PageServer::Slot> slot, std::shared_ptr<PageServer::Run> run,
                  PageServer::Options options, std::promise<StartResult> started) {
  StartResult result;
  int listener = ListenSomewhere(options, &result.port, &result.error);
  int epoll = listener >= 0 ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
  if (listener >= 0 && epoll < 0) result.error = "无法创建事件队列：" + Cause(errno);
  if (epoll >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    event.data.fd = run->wakeFd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, run->wakeFd, &event);
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->host = options.address + ":" + std::to_string(result.port);
  } else {
    result.code = PageServer::kNoSocket;
    if (listener >= 0) ::close(listener);
  }
  bool ok = result.code == PageServer::kStarted;
  started.set_value(std::move(result));

  if (ok) {
    auto queue = std::make_shared<WorkQueue>();
    std::vector<std::thread> workers;
    for (int i = 0; i < PageServer::kWorkers; ++i)
      workers.push_back(platform::StartThread("lx-pages-work", [queue, slot] { Worker(queue, slot); }));
    {
      Acceptor acceptor(listener, epoll, queue);
      for (;;) {
        {
          std::lock_guard<std::mutex> guard(run->lock);
          if (run->stopRequested) break;
        }
        epoll_event events[64];
        int n = ::epoll_wait(epoll, events, 64, acceptor.Expire());
        for (int i = 0; i < n; ++i) {
          int fd = events[i].data.fd;
          if (fd == listener) {
            acceptor.AcceptAll();
          } else if (fd == run->wakeFd) {
            std::uint64_t count;
            (void)!::read(run->wakeFd, &count, sizeof count);
          } else {
            acceptor.Read(fd);
          }
        }
      }
    }  // waiting heads closed
    ::close(listener);
    {
      // Connections being answered end now; queued ones are simply closed.
      std::lock_guard<std::mutex> guard(queue->lock);
      queue->stopping = true;
      for (int fd : queue->active) ::shutdown(fd, SHUT_RDWR);
      for (auto& job : queue->jobs) ::close(job.first);
      queue->jobs.clear();
    }
    queue->wake.notify_all();
    for (auto& worker : workers) worker.join();
    ::close(epoll);
  }
  std::lock_guard<std::mutex> guard(run->lock);
  run->finished = true;
  run->wake.notify_all();
}

}  // namespace

const char* PageServer::StartFailedText() { return "启动httpd错误"; }

PageServer::PageServer() : PageServer(Options{}) {}

PageServer::PageServer(Options options)
    : options_(std::move(options)), port_(options_.port), slot_(std::make_shared<Slot>()) {
  slot_->documentRoot = options_.documentRoot;
  slot_->fileSecret = MakeSecret();
}

PageServer::~PageServer() { Stop(); }

std::string PageServer::StartFailureMessage() const {
  return "本地页面服务无法启动，图书的页面将无法显示。\n原因：" + startError_;
}

int PageServer::Start() {
  if (thread_.joinable()) return kStarted;
  startError_.clear();
  slot_->stopping.store(false);
  auto run = std::make_shared<Run>();
  std::promise<StartResult> promise;
  std::future<StartResult> started = promise.get_future();
  try {
    thread_ = platform::StartThread("lx-pages",
                                    [slot = slot_, run, options = options_, promise = std::move(promise)]() mutable {
                                      ServerThread(slot, run, options, std::move(promise));
                                    });
  } catch (const std::system_error& e) {
    app::LogFormat("httpd: cannot create the server thread: %s\n", e.what());
    return kThreadFailed;
  }
  StartResult result = started.get();
  if (result.code != kStarted) {
    thread_.join();
    startError_ = result.error;
    app::LogFormat("httpd: %s\n", startError_.c_str());
    return result.code;
  }
  port_ = result.port;
  run_ = std::move(run);
  return kStarted;
}

int PageServer::Stop() {
  if (thread_.joinable()) {
    slot_->stopping.store(true);
    bool finished;
    {
      std::unique_lock<std::mutex> guard(run_->lock);
      run_->stopRequested = true;
      std::uint64_t one = 1;
      (void)!::write(run_->wakeFd, &one, sizeof one);
      finished = run_->wake.wait_for(guard, std::chrono::milliseconds(kStopWaitMs), [this] { return run_->finished; });
    }
    if (finished) {
      thread_.join();
    } else {
      // It cannot be killed safely; it holds its own references and ends by itself.
      app::Log("httpd: the server thread did not end in time\n");
      thread_.detach();
    }
    run_.reset();
  }
  std::lock_guard<std::mutex> guard(slot_->lock);
  slot_->page.reset();
  ++slot_->generation;
  return 0;
}

std::string PageServer::MakeSecret() {
  unsigned char bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) return {};
  return Hex(bytes, sizeof bytes);
}

std::string PageServer::MakeKey() {
  std::string key = MakeSecret();
  std::size_t first = key.find_first_not_of('0');
  if (first == std::string::npos) return key.empty() ? key : "0";
  return key.substr(first);
}

std::u16string PageServer::NewPageUrl() {
  std::string key = MakeKey();
  {
    std::lock_guard<std::mutex> guard(slot_->lock);
    slot_->key = key;
  }
  std::string url = "http://" + options_.address + ":" + std::to_string(port_) + kBlockUri + "?key=" + key;
  return std::u16string(url.begin(), url.end());  // ASCII only
}

std::u16string PageServer::FileUrl(std::string_view relativePath) const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string url = "http://" + options_.address + ":" + std::to_string(port_) + "/" + slot_->fileSecret + "/";
  std::size_t start = relativePath.find_first_not_of('/');
  for (std::size_t i = start == std::string_view::npos ? relativePath.size() : start; i < relativePath.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(relativePath[i]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kDigits[c >> 4];
      url += kDigits[c & 15];
    }
  }
  return std::u16string(url.begin(), url.end());  // ASCII only
}

void PageServer::SetPage(std::vector<std::uint8_t> block) {
  auto page = std::make_shared<const std::vector<std::uint8_t>>(std::move(block));
  std::lock_guard<std::mutex> guard(slot_->lock);
  slot_->page = std::move(page);
  ++slot_->generation;
}

}  // namespace reader

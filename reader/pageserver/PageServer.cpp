// The page service on civetweb. civetweb runs its own listener and worker threads; our
// server thread starts it, sleeps until Stop asks it to end (looking at the request
// every kPollMs at the latest) and stops it. Every request goes to OnRequest through
// civetweb's begin_request hook, so civetweb's own static-file code never runs.
#include "reader/pageserver/PageServer.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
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
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>

#include "app/RunLog.h"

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
  std::mutex lock;
  std::condition_variable wake;
  bool stopRequested = false;
  bool finished = false;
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

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool WriteAll(mg_connection* conn, const void* data, std::size_t size) {
  return size == 0 || mg_write(conn, data, size) == static_cast<int>(size);
}

int AnswerInvalid(mg_connection* conn) {
  WriteAll(conn, kInvalidAnswer.data(), kInvalidAnswer.size());
  return 200;
}

int AnswerBlock(mg_connection* conn, const mg_request_info* info, PageServer::Slot& slot) {
  if (std::strcmp(info->request_method, "GET") != 0) return AnswerInvalid(conn);
  // Keys are at most 32 digits; anything that does not fit is simply another key.
  char key[64];
  int keyLength =
      info->query_string ? mg_get_var(info->query_string, std::strlen(info->query_string), "key", key, sizeof key) : -1;
  if (keyLength < 0) return AnswerInvalid(conn);

  std::shared_ptr<const std::vector<std::uint8_t>> block;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.key.empty() ||
        !EqualsIgnoreAsciiCase(std::string_view(key, static_cast<std::size_t>(keyLength)), slot.key))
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

// Answers are written here rather than by civetweb's helpers: those format their Date
// header with gmtime(), which is not safe on several worker threads at once.
int AnswerStatus(mg_connection* conn, int status, std::string_view text) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                       "\r\nConnection: close\r\n\r\n" + std::string(text);
  WriteAll(conn, answer.data(), answer.size());
  return status;
}

int AnswerFile(mg_connection* conn, const mg_request_info* info, PageServer::Slot& slot) {
  const char* method = info->request_method;
  bool head = std::strcmp(method, "HEAD") == 0;
  if (!head && std::strcmp(method, "GET") != 0) return AnswerStatus(conn, 405, "Method Not Allowed");
  // civetweb has decoded the path once; it is used as it stands from here on.
  std::string_view path = info->local_uri_raw ? info->local_uri_raw : "";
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
bool OwnHost(const mg_request_info* info, PageServer::Slot& slot) {
  const char* host = nullptr;
  for (int i = 0; i < info->num_headers; ++i) {
    if (!info->http_headers[i].name || strcasecmp(info->http_headers[i].name, "Host") != 0) continue;
    if (host) return false;
    host = info->http_headers[i].value;
  }
  if (!host) return false;
  std::lock_guard<std::mutex> guard(slot.lock);
  return !slot.host.empty() && slot.host == host;
}

int OnRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  auto* slot = static_cast<PageServer::Slot*>(info->user_data);
  if (!OwnHost(info, *slot)) return AnswerStatus(conn, 403, "Forbidden");
  const char* path = info->local_uri_raw;
  if (path && std::strcmp(path, PageServer::kBlockUri) == 0) return AnswerBlock(conn, info, *slot);
  return AnswerFile(conn, info, *slot);
}

// civetweb's own error answers (bad or unfinished requests, time-outs) go the same way.
int OnHttpError(mg_connection* conn, int status, const char*) {
  AnswerStatus(conn, status, mg_get_response_code_text(conn, status));
  return 0;  // handled
}

int OnLogMessage(const mg_connection*, const char* message) {
  app::LogFormat("httpd: %s\n", message);
  return 1;  // handled: nothing on stderr
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

// civetweb's listener looks at its stop flag only between polls of up to two seconds;
// a connection wakes it at once.
void WakeListener(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1)
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

void StopServer(mg_context* ctx, const std::string& address, int port) {
  std::atomic<bool> done{false};
  std::thread waker([&] {
    pthread_setname_np(pthread_self(), "pageserver-stop");
    while (!done.load()) {
      WakeListener(address, port);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  mg_stop(ctx);
  done.store(true);
  waker.join();
}

struct StartResult {
  int code = PageServer::kStarted;
  int port = 0;
  std::string error;
};

void ServerThread(std::shared_ptr<PageServer::Slot> slot, std::shared_ptr<PageServer::Run> run,
                  PageServer::Options options, std::promise<StartResult> started) {
  pthread_setname_np(pthread_self(), "pageserver");
  std::string ports = options.address + ":" + std::to_string(options.port);
  std::string requestTimeout = std::to_string(PageServer::kHeaderTimeoutMs);
  std::string workers = std::to_string(PageServer::kWorkers);
  const char* config[] = {
      "listening_ports",
      ports.c_str(),
      "document_root",
      options.documentRoot.c_str(),
      "enable_directory_listing",
      "no",
      // The raw block answer has no length; its end is the end of the connection.
      "enable_keep_alive",
      "no",
      // Book files are for the reader movie, not for pages of other origins.
      "access_control_allow_origin",
      "",
      // A client that has not sent its request head by then is dropped, so idle and
      // trickling connections hold a worker for a short while only.
      "request_timeout_ms",
      requestTimeout.c_str(),
      // Each connection holds a worker while its request head arrives; with this many
      // a flood of slow connections leaves workers free for the reader.
      "num_threads",
      workers.c_str(),
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.begin_request = &OnRequest;
  callbacks.log_message = &OnLogMessage;
  callbacks.http_error = &OnHttpError;
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.user_data = slot.get();
  init.configuration_options = config;
  char errorText[256] = {0};
  unsigned errorCode = 0;
  mg_error_data error{};
  error.code = &errorCode;
  error.text = errorText;
  error.text_buffer_size = sizeof errorText;

  mg_context* ctx = mg_start2(&init, &error);
  StartResult result;
  if (!ctx) {
    result.code = PageServer::kNoSocket;
    result.error = errorText[0] ? errorText : "Cannot start the HTTP server";
  } else {
    mg_server_port bound[1] = {};
    result.port = mg_get_server_ports(ctx, 1, bound) >= 1 ? bound[0].port : options.port;
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->host = options.address + ":" + std::to_string(result.port);
  }
  bool ok = ctx != nullptr;
  int port = result.port;
  started.set_value(std::move(result));

  if (ok) {
    std::unique_lock<std::mutex> guard(run->lock);
    while (!run->stopRequested) run->wake.wait_for(guard, std::chrono::milliseconds(PageServer::kPollMs));
    guard.unlock();
    StopServer(ctx, options.address, port);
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

int PageServer::Start() {
  if (thread_.joinable()) return kStarted;
  InitLibraryOnce();
  startError_.clear();
  slot_->stopping.store(false);
  auto run = std::make_shared<Run>();
  std::promise<StartResult> promise;
  std::future<StartResult> started = promise.get_future();
  try {
    thread_ = std::thread(ServerThread, slot_, run, options_, std::move(promise));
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
      run_->wake.notify_all();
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

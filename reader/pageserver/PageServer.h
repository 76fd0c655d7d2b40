// The loopback page service: a small HTTP server that hands the reader movie one block
// of pages at a time under a one-time key, and serves the files of the book folder to
// the program's own views.
//
// Answers:
//   Host not "<address>:<port>" (missing, repeated or another name): 403, nothing else
//                   is looked at. This keeps out pages of other sites whose name was made
//                   to resolve to the loopback address.
//   GET /bs?key=K   K equal to the current key (ASCII case ignored): the 64-byte header
//                   "HTTP/1.1 200 OK\r\nContent-Type: application/x-shockwave-flash\r\n\r\n"
//                   followed by the pending block, then the connection closes (no length
//                   header). The block is gone once it has been written completely; a
//                   later request with the same key gets the header alone. A response
//                   that breaks off puts the block back for another try.
//   /bs otherwise   (no key, another key, another method) the fixed page
//                   "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>invalid</body></html>";
//                   the pending block is left untouched.
//   /S/path         S the per-run file secret (FileUrl builds these URLs): a regular
//                   file below the book folder (GET or HEAD). Directories are
//                   never listed, a ".." segment is refused, and a path whose real
//                   location (symbolic links followed) lies outside the folder is
//                   refused. The path is URL-decoded exactly once. No CORS header.
//   any other path  404: without the secret no file is served to anyone.
//
// Other local accounts reach the port too, so key and secret come from the kernel's
// random source: 128 bits each, the key written as 1 to 32 lower-case hexadecimal
// digits, the secret as 32.
//
// The server thread reads request heads itself without blocking, so idle and trickling
// connections occupy no worker: a head has kHeaderTimeoutMs to arrive, another local
// user (told by the kernel's socket table) may have kHeadsPerClient heads in progress,
// and all clients together kMaxWaitingHeads (the oldest head goes first). Our own user
// is not capped: its processes can read the books anyway, and the reader's requests
// are among them.
//
// Threads: Start, Stop, NewPageUrl and SetPage are called from the user-interface
// thread (tests may call them from any one thread). The server thread ("lx-pages")
// accepts connections and reads their heads; its worker threads run the handlers. Key
// and block form the page slot, guarded by one mutex that the handler holds only while
// it looks at or changes the slot, never while it writes to the network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace reader {

class PageServer {
 public:
  static constexpr const char* kDefaultAddress = "127.0.0.1";
  static constexpr int kDefaultPort = 6161;
  static constexpr const char* kBlockUri = "/bs";
  static constexpr const char* kDefaultDocumentRoot = "./books";
  // The longest the server thread waits for events at a time (Stop wakes it at once).
  static constexpr int kPollMs = 2000;
  // How long Stop waits for the server thread before leaving it behind.
  static constexpr int kStopWaitMs = 3000;
  // How long a client may take to send its request head.
  static constexpr int kHeaderTimeoutMs = 2000;
  // How long an answer may wait for the client to take more bytes.
  static constexpr int kSendTimeoutMs = 10000;
  // Workers answer whole requests only; the reader asks for one block at a time.
  static constexpr int kWorkers = 8;
  // Heads in progress that one user other than ours may have at a time; more
  // connections of that user are closed at once.
  static constexpr int kHeadsPerClient = 16;
  // Heads in progress of all clients together; beyond it the oldest is dropped.
  static constexpr int kMaxWaitingHeads = 512;

  // Results of Start.
  static constexpr int kStarted = 0;
  // The server thread could not be created: start-up shows StartFailedText() and ends.
  static constexpr int kThreadFailed = -1;
  // No listening socket could be made (neither the port nor any other): the caller
  // shows StartFailureMessage() in a warning box titled kWarningTitle and runs on
  // without pages.
  static constexpr int kNoSocket = -2;
  static constexpr const char* kWarningTitle = "错误";
  static const char* StartFailedText();  // "启动httpd错误"

  struct Options {
    std::string address = kDefaultAddress;
    int port = kDefaultPort;  // 0 picks a free port (tests); Port() tells which
    std::string documentRoot = kDefaultDocumentRoot;
    // When the port is taken, listen on any free loopback port instead (Port() tells).
    bool anyFreePort = true;
  };

  PageServer();
  explicit PageServer(Options options);
  ~PageServer();  // Stop()
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts the server thread and the listening socket unless already running; returns
  // kStarted, kThreadFailed or kNoSocket. Returns only after the socket is listening.
  [[nodiscard]] int Start();
  // Asks the server to end, waits up to kStopWaitMs for it (open connections are
  // closed), then releases any pending block. A server thread that has not ended by then
  // is left to finish on its own; it keeps its own reference to the page slot. Returns 0.
  int Stop();
  bool Running() const { return thread_.joinable(); }

  // The port being listened on while running, else the configured one.
  int Port() const { return port_; }
  // The failed step and its cause after kNoSocket, in Chinese; empty otherwise.
  const std::string& StartError() const { return startError_; }
  // The message for the user after kNoSocket: what does not work, and StartError().
  std::string StartFailureMessage() const;

  // Makes a fresh key, makes it the current key and returns the block URL
  // "http://<address>:<port>/bs?key=<key>". A pending block stays and is now answered
  // only under the new key.
  std::u16string NewPageUrl();
  // The URL of a file below the book folder, `relativePath` ('/'-separated, bytes other
  // than letters, digits and "-._~/" percent-encoded here): "http://<address>:<port>/
  // <secret>/<relativePath>". Valid for the life of this object.
  std::u16string FileUrl(std::string_view relativePath) const;
  // Makes `block` the pending block (replacing any other); the page server owns it.
  void SetPage(std::vector<std::uint8_t> block);

  // 128 random bits as 1 to 32 lower-case hexadecimal digits; empty only if the random
  // source fails (an empty key never matches a request).
  static std::string MakeKey();
  // 128 random bits as exactly 32 lower-case hexadecimal digits; empty if the random
  // source fails (then no file is served).
  static std::string MakeSecret();

  struct Slot;
  struct Run;

 private:
  Options options_;
  int port_;
  std::string startError_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

}  // namespace reader

// The demo store: a small HTTP server on 127.0.0.1 that stands in for the online
// store. It answers the login request, serves book archives with byte ranges, takes
// the installation and quit reports, feedback, scores and comments, and renders the
// Chinese store pages whose buttons hand store commands to the client.
//
// Data folder layout:
//   catalogue.txt   the books (format in StoreParts.h)
//   pages/*.html    page templates ({{...}} placeholders filled per request)
//   static/*        style sheet and script shared by the pages
//   books/*         the archives, served at /books/<name>
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace demostore {

struct StoreOptions {
  int port = 8180;  // 0: any free port (see StoreServer::Port)
  std::string dataDir;
  long long rate = 0;   // bytes per second for each archive transfer; 0: no limit
  std::string logPath;  // one line per request; empty: no log
  std::string account = "demo";
  std::string password = "demo123";
};

// Threads: Start and Stop from one controlling thread; requests are answered on the
// server's own worker threads. Stop (also run by the destructor) ends transfers that
// are being slowed down at once and returns when every worker has finished.
class StoreServer {
 public:
  explicit StoreServer(StoreOptions options);
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  // Reads the catalogue, opens the log and listens on 127.0.0.1. Returns 0, or -1
  // with a reason in `errorOut` (missing catalogue, log not writable, port taken).
  [[nodiscard]] int Start(std::string& errorOut);
  void Stop();

  // The port listened on (the chosen one when started with port 0); 0 when stopped.
  int Port() const;
  // Catalogue lines that were skipped, one text each.
  const std::vector<std::string>& CatalogueProblems() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace demostore

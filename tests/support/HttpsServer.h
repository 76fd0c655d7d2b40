// A small https server for tests, with a throwaway self-signed certificate for
// 127.0.0.1 made when it starts (no key is ever checked in). It serves one
// connection at a time: the handler gets the request head and returns the whole
// answer, which ends the connection.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "support/Sandbox.h"

namespace testsupport {

class HttpsServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // False when the certificate or the socket could not be made (the reason in Error()).
  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }
  // The certificate as a CA file: a client that trusts it accepts this server. The
  // certificate names the IP address 127.0.0.1 only, so "localhost" does not match.
  const std::string& CaFile() const { return caFile_; }
  std::string Url(const std::string& pathAndQuery, const std::string& host = "127.0.0.1") const;

 private:
  void Serve();
  void ServeOne(int fd);

  Handler handler_;
  TempDir dir_;
  std::string caFile_;
  std::string error_;
  bool started_ = false;
  int port_ = 0;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  void* ctx_ = nullptr;  // SSL_CTX
  std::thread thread_;
};

}  // namespace testsupport

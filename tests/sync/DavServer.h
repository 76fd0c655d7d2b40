// A WebDAV server for the tests: `rclone serve webdav` on a free loopback port over a
// folder of the test's, with a user and password. Absent rclone, Running() is false
// and the test skips.
#pragma once

#include <string>

namespace synctest {

class DavServer {
 public:
  explicit DavServer(const std::string& root);
  ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  bool Running() const { return pid_ > 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& root() const { return root_; }
  static constexpr const char* kUser = "reader";
  static constexpr const char* kPassword = "s3cret-pass";

 private:
  std::string root_;
  int port_ = 0;
  int pid_ = -1;
};

bool HaveRclone();

}  // namespace synctest

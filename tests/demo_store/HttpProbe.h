// A bare HTTP/1.1 client over a socket, so tests can send any bytes at all (broken
// request lines, huge headers) and see exactly what comes back.
#pragma once

#include <map>
#include <string>

namespace demostore::test {

struct Response {
  int status = 0;                              // 0: no status line came back (connection closed or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `request` as it stands to 127.0.0.1:`port` and reads until the server closes.
Response Exchange(int port, const std::string& request);
// A GET (or another method) of `target` with extra header lines ("Name: value\r\n").
Response Get(int port, const std::string& target, const std::string& headers = "", const std::string& method = "GET");

}  // namespace demostore::test

/*
 * Cuts the host and port out of an address by plain text search, without decoding or checking
 * them.
 */
#include "platform/Url.h"

namespace platform {

std::string UrlHost(const std::string& url) {
  size_t start;
  if (url.rfind("http://", 0) == 0) {
    start = 7;
  } else if (url.rfind("https://", 0) == 0) {
    start = 8;
  } else {
    return {};
  }
  // Searching from past the scheme keeps its own slashes from ending the host.
  size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Credentials before '@' are no part of the host.
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return host;
}

}  // namespace platform

// Plain HTTP requests of the program over libcurl: the login (mainwnd/Account) and the
// store's reports and feedback (online::HttpQuery). The crash mail is net/Mail.h; the
// downloads use libcurl themselves (download/Transfer.h).
//
// Perform is synchronous: it runs on a worker thread and returns when the answer
// is in or the request has failed. Only http and https are spoken, redirects
// included; the version is HTTP/1.1; certificates are checked against the system's
// trust store unless the request names its own CA file. Several requests may run at
// once on different threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// libcurl's process-wide initialisation, once; any thread. Perform, SendMail and the
// download transfers call it before their first handle, so no other code needs to:
// start-up does not pay for TLS it may not use.
void InitHttp();

struct HttpRequest {
  std::string method = "GET";  // GET, POST, HEAD or any other verb
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines; "Name:" removes a default one
  std::string body;                  // sent with POST and other verbs that carry one
  std::string userAgent;             // empty: no User-Agent line
  long connectTimeoutSeconds = 10;
  long timeoutSeconds = 20;        // the whole request
  std::size_t maxBody = 1u << 20;  // a longer answer fails the request
  bool followRedirects = false;
  long maxRedirects = 10;  // with followRedirects: more redirects fail the request
  // "user:password" for HTTP Basic authentication; empty for none. libcurl sends it
  // only to the host first asked, never to another one a redirect leads to.
  std::string basicAuth;
  // Certificates to trust in place of the system's store (a test's own CA); the
  // checks of the server's certificate and name stay on either way.
  std::string caFile;
  // Finer limits where a second is too coarse: when above 0 they replace the two above.
  long connectTimeoutMs = 0;
  long timeoutMs = 0;
  // Takes the body as it arrives instead of HttpResult::body (maxBody then does not
  // apply); returning false ends the transfer, which still counts as answered.
  std::function<bool(std::string_view)> onBody;
  // When set, the request ends as soon as it reads true (checked on every progress
  // step, at least about once a second), so a worker can be stopped.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResult {
  bool answered = false;  // a whole answer arrived, whatever its status
  long status = 0;        // the HTTP status when answered
  std::string body;
  std::string error;  // libcurl's text for the failure when not answered
  // What kind of failure it was, for words the user can act on.
  enum class Failure { kNone, kHostNotFound, kRefused, kTimedOut, kCertificate, kOther };
  Failure failure = Failure::kNone;
  bool headersSeen = false;  // the server had begun to answer when the request failed
  bool tooLarge = false;     // the body passed maxBody
  std::string contentType;   // the answer's Content-Type, when answered
  std::string effectiveUrl;  // the address the answer came from (after redirects)
  // The answer's header lines ("Name: value", line ends cut), of the last answer when
  // redirects were followed.
  std::vector<std::string> headers;

  // The value of the first header `name` (compared without regard to ASCII case),
  // trimmed; empty when there is none.
  std::string Header(std::string_view name) const;
};

HttpResult Perform(const HttpRequest& request);

// Why a request got no answer, in a few words for the user ("找不到服务器", ...; libcurl's
// own text in brackets for the rarer kinds).
std::string FailureWords(const HttpResult& result);

// Requests of one worker that go to the same server one after another: the connection
// (and its TLS session) of one request is kept for the next, instead of a new
// handshake each time. One thread at a time; the connection closes with the session.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  HttpResult Perform(const HttpRequest& request);

 private:
  void* handle_ = nullptr;  // CURL
};

}  // namespace net

#include "net/Http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace net {
namespace {

struct Collector {
  std::string* body;
  std::size_t limit;
  const std::function<bool(std::string_view)>* onBody;
  bool stopped = false;  // onBody asked to end the transfer
  bool headers = false;
  std::vector<std::string>* lines = nullptr;
  bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  const size_t n = size * count;
  if (*collector->onBody) {
    if (!(*collector->onBody)(std::string_view(data, n))) {
      collector->stopped = true;
      return 0;
    }
    return n;
  }
  if (collector->body->size() + n > collector->limit) {
    collector->tooLarge = true;
    return 0;  // ends the transfer as a failure
  }
  collector->body->append(data, n);
  return n;
}

size_t SeeHeader(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  collector->headers = true;
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line starts the headers of a new answer (after a redirect or a 100).
  if (line.rfind("HTTP/", 0) == 0) {
    collector->lines->clear();
  } else if (!line.empty() && collector->lines->size() < 200) {
    collector->lines->push_back(std::move(line));
  }
  return size * count;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;  // non-zero aborts the transfer
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

HttpResult::Failure FailureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpResult::Failure::kHostNotFound;
    case CURLE_COULDNT_CONNECT:
      return HttpResult::Failure::kRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpResult::Failure::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
      return HttpResult::Failure::kCertificate;
    default:
      return HttpResult::Failure::kOther;
  }
}
}  // namespace

std::string HttpResult::Header(std::string_view name) const {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& line : headers) {
    const size_t colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon && same; ++i) same = lower(line[i]) == lower(name[i]);
    if (!same) continue;
    size_t b = colon + 1, e = line.size();
    while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    return line.substr(b, e - b);
  }
  return {};
}

void InitHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

namespace {
HttpResult PerformOn(CURL* h, const HttpRequest& request);
}

HttpResult Perform(const HttpRequest& request) {
  InitHttp();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    HttpResult result;
    result.error = curl_easy_strerror(CURLE_FAILED_INIT);
    result.failure = HttpResult::Failure::kOther;
    return result;
  }
  return PerformOn(curl.get(), request);
}

HttpSession::HttpSession() {
  InitHttp();
  handle_ = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResult HttpSession::Perform(const HttpRequest& request) {
  if (!handle_) return net::Perform(request);
  // A reset forgets the last request's options but keeps its connections.
  curl_easy_reset(static_cast<CURL*>(handle_));
  return PerformOn(static_cast<CURL*>(handle_), request);
}

namespace {

HttpResult PerformOn(CURL* h, const HttpRequest& request) {
  HttpResult result;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& line : request.headers) {
    // The list keeps its head; only the first append makes one.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (!head) {
      result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
      result.failure = HttpResult::Failure::kOther;
      return result;
    }
    if (!headers) headers.reset(head);
  }
  Collector collector{&result.body, request.maxBody, &request.onBody};
  collector.lines = &result.headers;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Another scheme (file, gopher, dict, ...) would let an address reach local files
  // and services; redirects are held to the same rule.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.maxRedirects);
  if (!request.basicAuth.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERPWD, request.basicAuth.c_str());
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (!request.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Workers must not get signals from the resolver's time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.connectTimeoutMs > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  } else {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
  }
  if (request.timeoutMs > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeoutSeconds);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &SeeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
  if (request.cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);

  const CURLcode rc = curl_easy_perform(h);
  result.headersSeen = collector.headers;
  result.tooLarge = collector.tooLarge;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && collector.stopped)) {
    result.error = curl_easy_strerror(rc);
    result.failure = FailureOf(rc);
    result.body.clear();
    return result;
  }
  result.answered = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  const char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) result.contentType = type;
  const char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    result.effectiveUrl = effective;
  return result;
}

}  // namespace

std::string FailureWords(const HttpResult& result) {
  switch (result.failure) {
    case HttpResult::Failure::kNone:
      return {};
    case HttpResult::Failure::kHostNotFound:
      return "找不到服务器，请检查地址和网络连接";
    case HttpResult::Failure::kRefused:
      return "服务器拒绝连接";
    case HttpResult::Failure::kTimedOut:
      return "连接超时";
    case HttpResult::Failure::kCertificate:
      return "服务器的证书无法验证";
    case HttpResult::Failure::kOther:
      break;
  }
  return "网络错误（" + result.error + "）";
}

}  // namespace net

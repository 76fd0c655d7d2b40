/*
 * Carries out the sync's WebDAV requests and turns each HTTP answer into a DavStatus plus a
 * Chinese sentence for the user. The DavClient methods build their headers and body and hand them
 * to Send, which adds the credentials, limits the answer's size and handles a redirect. List
 * passes its answer to ParseMultistatus; the names and ETags found there are what Get and Put take
 * afterwards. A token from Lock is not remembered, so the caller passes it to Put and Unlock.
 * CheckSyncAddress stands apart: the constructor takes its address as given.
 */
#include "sync/WebDav.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>

#include "bridge/Xml.h"
#include "net/Http.h"
#include "sync/SyncFile.h"

namespace readingsync {
namespace {

struct UrlParts {
  std::string scheme, host, port, path;  // host without brackets; path starts with '/'
  std::string Origin() const {
    const bool v6 = host.find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + host + "]" : host) + (port.empty() ? "" : ":" + port);
  }
};

// ASCII only and independent of the locale, so the bytes of UTF-8 text pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

bool SplitUrl(const std::string& url, UrlParts& out) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  out.scheme = Lowered(url.substr(0, colon));
  std::string rest = url.substr(colon + 3);
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    std::string tail = authority.substr(close + 1);
    // After the bracket comes either nothing or a colon with a port, as in "[::1]:8080".
    if (!tail.empty() && (tail[0] != ':' || tail.size() < 2)) return false;
    out.port = tail.empty() ? "" : tail.substr(1);
  } else {
    const size_t c = authority.rfind(':');
    out.host = authority.substr(0, c);
    out.port = c == std::string::npos ? "" : authority.substr(c + 1);
  }
  for (char c : out.port)
    if (c < '0' || c > '9') return false;
  out.host = Lowered(out.host);
  return !out.host.empty();
}

// The extra %c catches trailing text: "10.0.0.1.example.com" converts five items, not four, so a
// name that merely begins like an address is not taken for one.
bool Ipv4(const std::string& host, int (&b)[4]) {
  char tail = 0;
  return std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &b[0], &b[1], &b[2], &b[3], &tail) == 4 && b[0] >= 0 &&
         b[0] < 256 && b[1] >= 0 && b[1] < 256 && b[2] >= 0 && b[2] < 256 && b[3] >= 0 && b[3] < 256;
}

// Loopback and private-network addresses, and the names a home network gives its
// machines (one label, .local, .lan, .home.arpa): places plain http may go.
bool LocalHost(const std::string& host) {
  int b[4];
  if (Ipv4(host, b)) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] < 32) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  if (host.find(':') != std::string::npos) {
    // fe8 to feb cover link-local fe80::/10, fc and fd the unique local addresses. Plain prefix
    // tests suffice because SplitUrl has lowercased the host.
    return host == "::1" || host.rfind("fe8", 0) == 0 || host.rfind("fe9", 0) == 0 || host.rfind("fea", 0) == 0 ||
           host.rfind("feb", 0) == 0 || host.rfind("fc", 0) == 0 || host.rfind("fd", 0) == 0;
  }
  auto endsWith = [&](const char* suffix) {
    const std::string s(suffix);
    // Strictly longer than the suffix, so a bare ".local" does not match but "nas.local" does.
    return host.size() > s.size() && host.compare(host.size() - s.size(), s.size(), s) == 0;
  };
  return host == "localhost" || host.find('.') == std::string::npos || endsWith(".localhost") || endsWith(".local") ||
         endsWith(".lan") || endsWith(".home.arpa");
}

std::string Base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned casts a byte from 0x80 up could be negative, and its sign bits would
    // push the table index out of range.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte left over gives two letters and "==", two give three letters and "=": "a" becomes
  // "YQ==", "a:" becomes "YTo=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further. A cut-off or non-hex escape,
// as in "50%" or "%zz", is kept literally.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        c = Lower(c);
        return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      };
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The element's name without its namespace prefix: servers choose their own prefixes.
std::string_view LocalName(const TiXmlElement& e) {
  // The view points into the element's own string and must not outlive the document.
  std::string_view name = e.ValueStr();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const TiXmlElement* Child(const TiXmlElement& parent, std::string_view name) {
  for (const TiXmlElement* e = parent.FirstChildElement(); e; e = e->NextSiblingElement())
    if (LocalName(*e) == name) return e;
  return nullptr;
}

// Gives "" for a null element or one without text, so callers can pass Child's result unchecked.
// Trimming removes the line breaks and indentation of a formatted answer.
std::string TextOf(const TiXmlElement* e) {
  const char* t = e ? e->GetText() : nullptr;
  std::string s = t ? t : "";
  const size_t b = s.find_first_not_of(" \t\r\n");
  const size_t end = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, end - b + 1);
}

}  // namespace

std::string CheckSyncAddress(const std::string& url, std::string* warning) {
  if (warning) warning->clear();
  UrlParts parts;
  if (url.empty()) return "请填写同步服务器的地址";
  if (url.size() > 200 || !SplitUrl(url, parts)) return "同步服务器地址无效（应为 https://主机/路径）";
  // SplitUrl does not look at the characters of host or path, so these need their own test.
  if (url.find_first_of(" \t\r\n\"<>\\") != std::string::npos) return "同步服务器地址中有不能用的字符";
  if (parts.scheme == "https") return {};
  if (parts.scheme != "http") return "同步服务器地址须以 https:// 开头";
  if (!LocalHost(parts.host)) return "同步服务器须使用 https（http 只能用于本机或局域网）";
  if (warning) *warning = "此地址未加密（http），密码和笔记以明文传输，只应在本机或局域网中使用";
  return {};
}

// Entries are added to `out` without clearing it; on failure it is left untouched.
bool ParseMultistatus(std::string_view body, std::map<std::string, std::string>& out, std::string& error) {
  TiXmlDocument doc;
  if (!bridge::ParseUtf8Xml(body, doc) || !doc.RootElement() || LocalName(*doc.RootElement()) != "multistatus") {
    error = "同步服务器的目录回答无法识别";
    return false;
  }
  for (const TiXmlElement* r = doc.RootElement()->FirstChildElement(); r; r = r->NextSiblingElement()) {
    if (LocalName(*r) != "response") continue;
    // Decoding comes before the cut at the last slash, so an encoded slash separates too. Trailing
    // slashes go first, or the name would be empty. An href without a slash is used whole, since
    // npos + 1 is 0.
    std::string href = PercentDecode(TextOf(Child(*r, "href")));
    while (!href.empty() && href.back() == '/') href.pop_back();
    const std::string name = href.substr(href.find_last_of('/') + 1);
    if (KeyOfFileName(name).empty()) continue;
    std::string etag;
    // A response may hold several propstat groups; a later getetag replaces an earlier one.
    for (const TiXmlElement* ps = r->FirstChildElement(); ps; ps = ps->NextSiblingElement()) {
      if (LocalName(*ps) != "propstat") continue;
      const TiXmlElement* prop = Child(*ps, "prop");
      if (!prop) continue;
      if (const TiXmlElement* e = Child(*prop, "getetag")) etag = TextOf(e);
    }
    // It goes back in an If-Match header: nothing that could end the header line.
    if (etag.size() > 200 ||
        std::any_of(etag.begin(), etag.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
      etag.clear();
    // A file without a usable ETag is still listed, with an empty one, so the caller knows it
    // exists.
    out[name] = etag;
  }
  return true;
}

// Defined here, where net/Http.h is included: the header only declares HttpSession, and unique_ptr
// needs the full type to delete it.
DavClient::~DavClient() = default;

DavClient::DavClient(DavSettings settings)
    : settings_(std::move(settings)), session_(std::make_unique<net::HttpSession>()) {
  folder_ = settings_.url;
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
  folder_ += kSyncFolder;
  if (!settings_.user.empty() || !settings_.password.empty())
    auth_ = "Authorization: Basic " + Base64(settings_.user + ":" + settings_.password);
}

DavAnswer DavClient::Send(const std::string& method, const std::string& url, std::vector<std::string> headers,
                          const std::string& body, std::size_t maxBody) {
  // The status starts as kFailed, so the early returns below need to set only the error.
  DavAnswer answer;
  UrlParts origin;
  if (!SplitUrl(url, origin)) {
    answer.error = "同步服务器地址无效";
    return answer;
  }
  std::string target = url;
  if (!auth_.empty()) headers.push_back(auth_);
  headers.push_back("Expect:");  // no 100-continue round trip before each PUT
  // The second pass serves one redirect and repeats method, headers and body unchanged: a
  // redirected PUT stays a PUT.
  for (int hop = 0; hop < 2; ++hop) {
    net::HttpRequest request;
    request.method = method;
    request.url = target;
    request.headers = headers;
    request.body = body;
    request.userAgent = "Quillora-sync/1";
    request.caFile = settings_.caFile;
    // With the default timeout of 30000 ms, connecting may take 10000; a shorter timeout limits
    // both.
    request.connectTimeoutMs = std::min(settings_.timeoutMs, 10000L);
    request.timeoutMs = settings_.timeoutMs;
    request.cancel = settings_.cancel;
    bool tooLarge = false;
    std::string collected;
    request.onBody = [&](std::string_view part) {
      // Checked before appending, so `collected` never exceeds maxBody.
      if (collected.size() + part.size() > maxBody) {
        tooLarge = true;
        return false;
      }
      collected.append(part);
      return true;
    };
    ++requests_;
    net::HttpResult result = session_->Perform(request);
    // Tested before `answered`, so that a transfer stopped by the size limit is not reported as a
    // failed connection.
    if (tooLarge) {
      answer.error = "同步服务器的回答过大，已拒绝";
      return answer;
    }
    if (!result.answered) {
      answer.error = settings_.cancel && settings_.cancel->load() ? "同步已取消"
                                                                  : "无法连接同步服务器：" + net::FailureWords(result);
      return answer;
    }
    answer.http = result.status;
    if (result.status >= 300 && result.status < 400 && result.status != 304) {
      const std::string location = result.Header("Location");
      UrlParts next;
      std::string nextUrl = !location.empty() && location[0] == '/' ? origin.Origin() + location : location;
      // The repeated headers include Authorization, so another origin would receive the password.
      if (hop == 0 && SplitUrl(nextUrl, next) && next.Origin() == origin.Origin()) {
        target = nextUrl;
        continue;
      }
      answer.error = "同步服务器要求转到其他地址，已拒绝";
      return answer;
    }
    answer.body = std::move(collected);
    answer.etag = result.Header("ETag");
    answer.lockToken = result.Header("Lock-Token");
    const long s = result.status;
    if (s >= 200 && s < 300) {
      answer.status = DavStatus::kOk;
    } else if (s == 404) {
      answer.status = DavStatus::kNotFound;
    } else if (s == 412) {
      answer.status = DavStatus::kPrecondition;
    } else if (s == 423) {
      answer.status = DavStatus::kLocked;
    } else if (s == 405 || s == 501) {
      answer.status = DavStatus::kUnsupported;
    } else if (s == 401 || s == 403) {
      answer.error = "同步服务器拒绝了用户名或密码";
    } else if (s == 507) {
      answer.error = "同步服务器空间已满";
    } else {
      answer.error = "同步服务器回答了错误 " + std::to_string(s);
    }
    // The statuses with their own DavStatus, such as 404 or 412, get a general sentence here; the
    // caller can act on the status instead.
    if (!answer.ok() && answer.error.empty()) answer.error = "同步服务器回答了 " + std::to_string(s);
    return answer;
  }
  answer.error = "同步服务器转向的次数过多";
  return answer;
}

DavAnswer DavClient::List(std::map<std::string, std::string>& files) {
  static const char* body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/></D:prop>"
      "</D:propfind>";
  DavAnswer a =
      Send("PROPFIND", folder_, {"Depth: 1", "Content-Type: application/xml; charset=utf-8"}, body, kMaxListingBytes);
  if (!a.ok()) return a;
  std::string error;
  // A successful status is not enough: an HTML page sent with 200, for example, ends as kFailed.
  if (!ParseMultistatus(a.body, files, error)) {
    a.status = DavStatus::kFailed;
    a.error = error;
  }
  a.body.clear();
  return a;
}

// WebDAV answers MKCOL on an existing folder with 405, which arrives here as kUnsupported.
DavAnswer DavClient::MakeFolder() { return Send("MKCOL", folder_, {}, {}, 1u << 16); }

DavAnswer DavClient::Get(const std::string& name) { return Send("GET", folder_ + name, {}, {}, kMaxFileBytes); }

DavAnswer DavClient::Put(const std::string& name, const std::string& body, const std::string& ifMatch, bool fresh,
                         const std::string& lockToken) {
  std::vector<std::string> headers{"Content-Type: application/xml; charset=utf-8"};
  // `fresh` takes precedence over ifMatch. With neither, the PUT carries no ETag condition and
  // replaces whatever is there.
  if (fresh) {
    headers.push_back("If-None-Match: *");
  } else if (!ifMatch.empty()) {
    headers.push_back("If-Match: " + ifMatch);
  }
  // The token already has its angle brackets, so only the parentheses are added: "If:
  // (<opaquelocktoken:1>)".
  if (!lockToken.empty()) headers.push_back("If: (" + lockToken + ")");
  return Send("PUT", folder_ + name, std::move(headers), body, 1u << 16);
}

DavAnswer DavClient::Lock(int seconds) {
  static const char* body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>Quillora</D:owner></D:lockinfo>";
  DavAnswer a = Send(
      "LOCK", folder_,
      {"Depth: infinity", "Timeout: Second-" + std::to_string(seconds), "Content-Type: application/xml; charset=utf-8"},
      body, 1u << 16);
  // Put and Unlock send the token back verbatim, hence the check of its form. The empty test must
  // precede front() and back().
  if (a.ok() &&
      (a.lockToken.empty() || a.lockToken.size() > 200 || a.lockToken.front() != '<' || a.lockToken.back() != '>')) {
    a.status = DavStatus::kUnsupported;  // a lock we could not name in later requests
  }
  return a;
}

DavAnswer DavClient::Unlock(const std::string& lockToken) {
  return Send("UNLOCK", folder_, {"Lock-Token: " + lockToken}, {}, 1u << 16);
}

}  // namespace readingsync

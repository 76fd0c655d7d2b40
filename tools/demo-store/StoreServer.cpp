#include "tools/demo-store/StoreServer.h"

#include <civetweb.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <tuple>

#include "tools/demo-store/OpdsCatalog.h"
#include "tools/demo-store/StoreParts.h"

namespace demostore {

namespace {

// Name of the cookie that carries the session token. OpenSession sets it, the other session
// methods look it up, and the logout page clears it, so they must agree on it.
constexpr const char* kSessionCookie = "lxstore";
// Bounds the session table, and also the table of failure counts in ServeStatus. The 257th entry
// pushes out the first one.
constexpr size_t kMaxSessions = 256;

// Returns the bytes unchanged because of the binary mode. An empty optional means the file could
// not be opened, while an empty file gives an empty string, so callers can tell the two apart.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sizes from 1 MiB up get one decimal in MB, smaller ones whole KB with a floor of 1, so a small
// file never shows as 0 KB. 1572864 bytes give "1.5 MB" and 300 bytes give "1 KB".
std::string FormatSize(long long bytes) {
  char text[32];
  if (bytes >= 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.0f KB", std::max(1.0, static_cast<double>(bytes) / 1024.0));
  }
  return text;
}

// Builds 32 hexadecimal characters: 8 draws from the random device, 4 digits from each. With its
// terminator the token must fit the 64-byte buffers into which the session methods read the
// cookie.
std::string NewToken() {
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    unsigned value = random();
    // Takes the low 16 bits of the draw, lowest digit first: 0x12ab adds "ba21".
    for (int j = 0; j < 4; ++j) {
      token += digits[value & 15];
      value >>= 4;
    }
  }
  return token;
}

// Chooses the type by a case-sensitive suffix, so "A.PNG" is sent as plain bytes. A new kind of
// file in the static folder needs a line here, or browsers get application/octet-stream for it.
const char* StaticType(const std::string& name) {
  auto ends = [&](const char* suffix) {
    std::string_view s(suffix);
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// What the handler knows about one request.
struct Request {
  // Borrowed from civetweb and valid only during the handler call, so a Request must not be kept
  // after Handle returns.
  mg_connection* conn = nullptr;
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // path and raw query, for the log
  Query query;
  std::string range;  // the Range header as sent, empty if none
  bool head = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The state shared by the worker threads. Options, catalogue, OPDS data and log pointer are set
// before the workers start and stay unchanged until they have ended, so they need no lock. The
// tables below change with requests and may be touched only under the mutex declared beside them.
// They are not cleared by Stop, so sessions and scores outlast a Stop and a new Start on the same
// object.
struct StoreServer::Impl {
  StoreOptions options;
  Catalogue catalogue;
  OpdsCatalog opds;
  mg_context* context = nullptr;
  // The port really bound, 0 while the server is not running. The absolute addresses in pages and
  // commands are built from it.
  int port = 0;

  std::mutex logMutex;
  std::FILE* log = nullptr;

  // Signed-in browser sessions, keyed by the cookie's token; the oldest is dropped
  // when the table is full.
  struct Session {
    std::string account;
    // Whether the client asked for automatic login; it decides between 2 and 1 as the login value
    // in the report to the client.
    bool autologin = false;
  };
  std::mutex sessionMutex;
  std::map<std::string, Session> sessions;
  // The tokens of the map in the order they were opened, since the map itself is sorted by token.
  // Both must hold the same tokens: add and remove in both under one lock.
  std::deque<std::string> sessionOrder;

  // Failures served so far per key of /status.html; the oldest key is dropped when the
  // table is full.
  std::mutex statusMutex;
  std::map<std::string, int> statusServed;
  std::deque<std::string> statusOrder;

  // Scores given per book: sum and count, answered as "sum,count"; the comments sent
  // about each book (the newest kMaxComments), shown on its page.
  static constexpr size_t kMaxComments = 50;
  // Guards the scores and the comments together, so a book page reads both in one step.
  std::mutex scoreMutex;
  std::map<std::string, std::pair<long long, long long>> scores;
  std::map<std::string, std::deque<std::string>> comments;

  // Lets Stop cut short the waits of slowed transfers.
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  // Guarded by stopMutex. Start clears it and Stop sets it; ServeArchive checks it before each
  // chunk.
  bool stopping = false;

  static int OnRequest(mg_connection* conn, void* data);
  void Handle(Request& request);

  void WriteLog(const Request& request, int status);
  void Send(Request& request, int status, const char* type, const std::string& body, const Headers& extra = {});
  void SendText(Request& request, const std::string& text) { Send(request, 200, "text/plain; charset=utf-8", text); }
  void SendNotFound(Request& request);

  const Book* FindBook(std::string_view resid) const;
  // Joins the parts without checking them. A name taken from a request must pass IsPlainFileName
  // first, as ServeArchive does, or it could point outside the folder.
  std::string ArchivePath(const std::string& name, const char* folder = "books") const {
    return options.dataDir + "/" + folder + "/" + name;
  }
  std::string BookUrl(const Book& book) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/books/" + book.archive;
  }

  std::optional<Session> CurrentSession(const Request& request);
  std::string OpenSession(const std::string& account, bool autologin);
  void CloseSession(const Request& request);
  void UpdateSession(const Request& request, bool autologin);
  // A missing name or password never matches, not even when the configured one is empty.
  bool Matches(const std::optional<std::string>& account, const std::optional<std::string>& password) const {
    return account && password && *account == options.account && *password == options.password;
  }

  std::string BookList(const std::vector<const Book*>& books) const;
  std::string RenderPage(const std::string& name, const std::map<std::string, std::string>& values, int depth = 0);
  void SendPage(Request& request, int status, const std::string& name, std::map<std::string, std::string> values,
                const Headers& extra = {});

  void ServeArchive(Request& request, const std::string& name, const char* folder = "books");
  void ServeStatic(Request& request, const std::string& name);
  void ServeLogin(Request& request);
  void ServeAccountPage(Request& request, const std::string& page);
  void ServeStatus(Request& request);
  void ServeScore(Request& request);
  void ServeComment(Request& request);
  void ServeBookPage(Request& request, bool trial);
};

// Only stores the options; files are read and the port is opened in Start, which can report a
// failure.
StoreServer::StoreServer(StoreOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// The workers hold a raw pointer to the Impl, so they must have ended before it is destroyed. Stop
// does nothing if the server is not running.
StoreServer::~StoreServer() { Stop(); }

// Returns 0 when the server runs, also when it was running already, and -1 with a reason
// otherwise. The data is loaded before the port is opened, so the first request already finds a
// complete catalogue. Skipped catalogue lines are no failure; they can be read through
// CatalogueProblems.
int StoreServer::Start(std::string& errorOut) {
  Impl& impl = *impl_;
  if (impl.context) return 0;
  std::optional<std::string> text = ReadWholeFile(impl.options.dataDir + "/catalogue.txt");
  if (!text) {
    errorOut = "cannot read " + impl.options.dataDir + "/catalogue.txt";
    return -1;
  }
  impl.catalogue = ParseCatalogue(*text);
  if (impl.opds.Load(impl.options.dataDir, errorOut) != 0) return -1;
  if (!impl.options.logPath.empty()) {
    impl.log = std::fopen(impl.options.logPath.c_str(), "a");
    if (!impl.log) {
      errorOut = "cannot open the request log " + impl.options.logPath;
      return -1;
    }
  }
  {
    // Needed for a Start after a Stop: with the flag still set, ServeArchive would send its
    // headers and then break off before the first chunk.
    std::lock_guard lock(impl.stopMutex);
    impl.stopping = false;
  }
  // Must be paired with mg_exit_library, which is called on the failure path below and in Stop.
  mg_init_library(0);
  std::string ports = "127.0.0.1:" + std::to_string(impl.options.port);
  // Names and values in turn, ended by a null pointer. A transfer holds its worker thread until it
  // ends, so with 32 threads that many slowed downloads can run before further requests have to
  // wait. Without keep-alive a connection carries one request.
  const char* config[] = {"listening_ports", ports.c_str(),       "num_threads", "32",   "request_timeout_ms",
                          "30000",           "enable_keep_alive", "no",          nullptr};
  mg_callbacks callbacks{};
  // Civetweb's own error pages and messages are enough; keep its log quiet.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  impl.context = mg_start(&callbacks, &impl, config);
  if (!impl.context) {
    errorOut = "cannot listen on " + ports;
    if (impl.log) std::fclose(impl.log);
    impl.log = nullptr;
    mg_exit_library();
    return -1;
  }
  // Civetweb matches a handler's address as a prefix, so "/" receives every path and Handle does
  // the routing.
  mg_set_request_handler(impl.context, "/", &Impl::OnRequest, &impl);
  // Asks for the port actually bound, because the configured one may be 0, which lets the system
  // choose. The configured number is used only if civetweb reports none.
  mg_server_port bound[4];
  int count = mg_get_server_ports(impl.context, 4, bound);
  impl.port = count > 0 ? bound[0].port : impl.options.port;
  return 0;
}

// May be called repeatedly; without a running server it returns at once. The order matters: raise
// the flag, wake the waiting transfers, let mg_stop wait for the workers, and only then close the
// log they write to.
void StoreServer::Stop() {
  Impl& impl = *impl_;
  if (!impl.context) return;
  {
    // Set under the mutex so that a transfer cannot test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(impl.stopMutex);
    impl.stopping = true;
  }
  impl.stopSignal.notify_all();
  // Returns after the worker threads have ended. Without the flag and the wake-up above it would
  // have to wait for slowed transfers to run their course.
  mg_stop(impl.context);
  mg_exit_library();
  impl.context = nullptr;
  impl.port = 0;
  if (impl.log) std::fclose(impl.log);
  impl.log = nullptr;
}

int StoreServer::Port() const { return impl_->port; }

// The reference stays valid as long as the server object, but a later Start that loads the
// catalogue replaces the texts.
const std::vector<std::string>& StoreServer::CatalogueProblems() const { return impl_->catalogue.problems; }

// The civetweb callback: `data` is the Impl registered in Start. It collects what the handlers
// need in a Request on the stack and returns 1, since a nonzero result tells civetweb that the
// request has been answered.
int StoreServer::Impl::OnRequest(mg_connection* conn, void* data) {
  auto* impl = static_cast<Impl*>(data);
  const mg_request_info* info = mg_get_request_info(conn);
  Request request;
  request.conn = conn;
  request.method = info->request_method ? info->request_method : "";
  request.path = info->local_uri ? info->local_uri : "/";
  std::string rawQuery = info->query_string ? info->query_string : "";
  // Uses the address as sent, not the decoded path, so the log shows the client's own escapes.
  request.target = (info->request_uri ? info->request_uri : request.path) + (info->query_string ? "?" + rawQuery : "");
  // Some store addresses of the client carry no '?', and the client appends its
  // parameters with '&' straight after the path. Civetweb has decoded the path by
  // then, so these values are read as well as that allows (a '&' or '=' inside a
  // value cannot be told apart); an address with a '?' keeps them exact.
  if (!info->query_string) {
    // "/login.jsp&name=a&pwd=b" becomes the path "/login.jsp" and the query "name=a&pwd=b". The
    // path must be cut here, before Handle compares it with whole names.
    size_t amp = request.path.find('&');
    if (amp != std::string::npos) {
      rawQuery = request.path.substr(amp + 1);
      request.path.resize(amp);
    }
  }
  request.query = ParseQuery(rawQuery);
  if (const char* range = mg_get_header(conn, "Range")) request.range = range;
  request.head = request.method == "HEAD";
  impl->Handle(request);
  return 1;
}

// Writes one line of four fields: method, target, range or "-", status. LogEscape encodes spaces
// and line breaks, so text from a request cannot add fields or lines: "/search.html?key=a" is
// logged as "/search.html%3Fkey%3Da". Does nothing when no log is configured.
void StoreServer::Impl::WriteLog(const Request& request, int status) {
  if (!log) return;
  std::string line = LogEscape(request.method) + " " + LogEscape(request.target) + " " +
                     (request.range.empty() ? std::string("-") : LogEscape(request.range)) + " " +
                     std::to_string(status) + "\n";
  // The line is built before the lock is taken, which keeps lines whole without holding up other
  // threads. No other mutex is taken under this one, so a caller may hold its own, as ServeScore
  // does.
  std::lock_guard lock(logMutex);
  std::fputs(line.c_str(), log);
  std::fflush(log);
}

// The log line is written before the answer goes out, so a client that has its
// answer always finds the line in the log.
void StoreServer::Impl::Send(Request& request, int status, const char* type, const std::string& body,
                             const Headers& extra) {
  WriteLog(request, status);
  mg_response_header_start(request.conn, status);
  mg_response_header_add(request.conn, "Content-Type", type, -1);
  // Counts the whole body for a HEAD request too; there the headers match those of a GET and only
  // the body is left out.
  mg_response_header_add(request.conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
  mg_response_header_add(request.conn, "Cache-Control", "no-store", -1);
  for (const auto& [name, value] : extra) mg_response_header_add(request.conn, name.c_str(), value.c_str(), -1);
  mg_response_header_send(request.conn);
  if (!request.head && !body.empty()) mg_write(request.conn, body.data(), body.size());
}

void StoreServer::Impl::SendNotFound(Request& request) { SendPage(request, 404, "notfound.html", {}); }

// Returns null for an unknown id. The pointer goes into the catalogue's vector and stays valid
// while the server runs, because the vector is changed only in Start.
const Book* StoreServer::Impl::FindBook(std::string_view resid) const {
  for (const Book& book : catalogue.books) {
    if (book.resid == resid) return &book;
  }
  return nullptr;
}

// Returns a copy, so no lock is held while a page is built. Changes to the copy do not reach the
// table; use UpdateSession for that.
std::optional<StoreServer::Impl::Session> StoreServer::Impl::CurrentSession(const Request& request) {
  const char* cookies = mg_get_header(request.conn, "Cookie");
  if (!cookies) return std::nullopt;
  char token[64];
  // A result of 0 or less covers a missing cookie, an empty one and one too long for the buffer;
  // each counts as signed out.
  if (mg_get_cookie(cookies, kSessionCookie, token, sizeof token) <= 0) return std::nullopt;
  std::lock_guard lock(sessionMutex);
  auto found = sessions.find(token);
  if (found == sessions.end()) return std::nullopt;
  return found->second;
}

// Returns the value for a Set-Cookie header, which the caller must send, or the browser never
// learns its token. A sign-in always makes a new session, even if the browser already has one.
std::string StoreServer::Impl::OpenSession(const std::string& account, bool autologin) {
  std::string token = NewToken();
  std::lock_guard lock(sessionMutex);
  // Makes room before inserting, so the table never exceeds the limit. The age counts from sign-in
  // and not from last use: UpdateSession does not move a token in the order.
  if (sessionOrder.size() >= kMaxSessions) {
    sessions.erase(sessionOrder.front());
    sessionOrder.pop_front();
  }
  sessions[token] = Session{account, autologin};
  sessionOrder.push_back(token);
  return std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly";
}

// Writes the choice into the stored session. Without a cookie or a matching session it does
// nothing, so a session dropped in the meantime is not brought back.
void StoreServer::Impl::UpdateSession(const Request& request, bool autologin) {
  const char* cookies = mg_get_header(request.conn, "Cookie");
  char token[64];
  if (!cookies || mg_get_cookie(cookies, kSessionCookie, token, sizeof token) <= 0) return;
  std::lock_guard lock(sessionMutex);
  auto found = sessions.find(token);
  if (found != sessions.end()) found->second.autologin = autologin;
}

void StoreServer::Impl::CloseSession(const Request& request) {
  const char* cookies = mg_get_header(request.conn, "Cookie");
  char token[64];
  if (!cookies || mg_get_cookie(cookies, kSessionCookie, token, sizeof token) <= 0) return;
  std::lock_guard lock(sessionMutex);
  sessions.erase(token);
  // The token must leave the order as well. Otherwise stale tokens would fill it and push out
  // sessions that are still in use. An unknown token changes nothing.
  sessionOrder.erase(std::remove(sessionOrder.begin(), sessionOrder.end(), std::string(token)), sessionOrder.end());
}

// Builds the list as HTML, with each book text escaped here. The result goes into a page as it
// stands, so callers must not escape it again.
std::string StoreServer::Impl::BookList(const std::vector<const Book*>& books) const {
  if (books.empty()) return "<p class=\"empty\">暂无图书</p>";
  std::string html = "<ul class=\"books\">";
  for (const Book* book : books) {
    long long size = book->size;
    struct stat info {};
    // A catalogue size of 0 means the archive's own size. If the archive cannot be examined the
    // size stays 0 and is left out of the line below.
    if (size == 0 && ::stat(ArchivePath(book->archive).c_str(), &info) == 0) size = info.st_size;
    std::string url = BookUrl(*book);
    // The first character of the title stands in for a cover.
    std::string title = HtmlEscape(book->title);
    // Steps over UTF-8 continuation bytes (binary 10xxxxxx) to cut after a whole character: for a
    // Chinese character of three bytes `first` goes from 1 to 3, for a Latin letter it stays 1. An
    // empty title gives an empty cover.
    size_t first = 1;
    while (first < book->title.size() && (static_cast<unsigned char>(book->title[first]) & 0xC0) == 0x80) ++first;
    html += "<li class=\"book\" data-resid=\"" + HtmlEscape(book->resid) + "\"><div class=\"cover\">" +
            HtmlEscape(book->title.substr(0, first)) +
            "</div><div class=\"info\"><h3><a href=\"/book.html?id=" + HtmlEscape(book->resid) + "\">" + title +
            "</a></h3><p>" + HtmlEscape(book->author) + " · " + HtmlEscape(book->publisher) +
            "</p><p class=\"meta\">编号 " + HtmlEscape(book->resid) +
            (size > 0 ? " · " + FormatSize(size) : std::string()) +
            "</p></div><div class=\"actions\"><button class=\"primary\" data-cmd=\"" +
            HtmlEscape(AddBookCommand(*book, url, false)) + "\">" +
            (book->category == "free" ? "免费下载" : "购买下载") + "</button>";
    // The last argument of AddBookCommand selects borrowing; free books get only the download
    // button.
    if (book->category != "free") {
      html += "<button data-cmd=\"" + HtmlEscape(AddBookCommand(*book, url, true)) + "\">借阅</button>";
    }
    html += "</div></li>";
  }
  return html + "</ul>";
}

std::string StoreServer::Impl::RenderPage(const std::string& name, const std::map<std::string, std::string>& values,
                                          int depth) {
  // Read again for each request, so an edited page shows without a restart. If it is missing, a
  // short built-in page takes its place and the caller's status is kept.
  std::optional<std::string> page = ReadWholeFile(options.dataDir + "/pages/" + name);
  if (!page) return "<!DOCTYPE html><meta charset=\"utf-8\"><title>演示书店</title><p>页面缺失</p>";
  return RenderTemplate(*page, [&](std::string_view key, std::string_view argument) -> std::string {
    if (key == "include") {
      // Includes work one level deep: an include inside an included page gives nothing, so pages
      // that name each other cannot recurse without end. The name must be plain, which keeps it
      // inside the pages folder.
      if (depth > 0 || !IsPlainFileName(argument)) return {};
      return RenderPage(std::string(argument), values, depth + 1);
    }
    // The values are inserted as they stand, so whoever fills the map must escape them for HTML. A
    // placeholder without a value becomes empty.
    auto found = values.find(std::string(key));
    return found == values.end() ? std::string() : found->second;
  });
}

// Every page gets the signed-in account and the colour theme the client asked for.
void StoreServer::Impl::SendPage(Request& request, int status, const std::string& name,
                                 std::map<std::string, std::string> values, const Headers& extra) {
  // ServeAccountPage sets both values itself, because the request still carries the cookie from
  // before a sign-in or sign-out, and a lookup here would show the old state. If only one is
  // missing, emplace keeps the one already given.
  if (!values.count("account") || !values.count("signed")) {
    std::optional<Session> session = CurrentSession(request);
    values.emplace("account", session ? HtmlEscape(ValidUtf8(session->account)) : "未登录");
    values.emplace("signed", session ? "signed-in" : "signed-out");
  }
  std::string theme = QueryValue(request.query, "color").value_or("");
  // The colour goes into the page unescaped, so just 1 to 16 lower-case letters or digits are let
  // through. "blue" gives "theme-blue"; "Blue" gives "theme-default".
  bool plain = !theme.empty() && theme.size() <= 16 && std::all_of(theme.begin(), theme.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  values["theme"] = plain ? "theme-" + theme : "theme-default";
  Send(request, status, "text/html; charset=utf-8", RenderPage(name, values), extra);
}

// Sends exactly one answer per request: each branch answers and returns, and a path that matches
// none ends at the 404 page. The tests run from top to bottom, so a new path must not be caught by
// a prefix above it.
void StoreServer::Impl::Handle(Request& request) {
  if (request.method != "GET" && !request.head) {
    Send(request, 405, "text/plain; charset=utf-8", "method not allowed\n", {{"Allow", "GET, HEAD"}});
    return;
  }
  const std::string& path = request.path;
  // Tested before the OPDS catalogue, whose paths share the /opds/ prefix. 12 is the length of
  // "/opds/books/", so "/opds/books/a.epub" asks for "a.epub"; the numbers 7 and 8 in the branches
  // below are prefix lengths too.
  if (path.rfind("/opds/books/", 0) == 0) {
    ServeArchive(request, path.substr(12), "opds-books");
    return;
  }
  // An empty result means the path does not belong to the catalogue, and the search for a handler
  // goes on.
  if (auto answer = opds.Answer(path, request.query, "http://127.0.0.1:" + std::to_string(port))) {
    Send(request, answer->status, answer->type.c_str(), answer->body);
    return;
  }
  if (path.rfind("/books/", 0) == 0) {
    ServeArchive(request, path.substr(7));
    return;
  }
  // The signed update the updater asks for (manifest and archive, with ranges).
  if (path.rfind("/update/", 0) == 0) {
    ServeArchive(request, path.substr(8), "update");
    return;
  }
  if (path.rfind("/static/", 0) == 0) {
    ServeStatic(request, path.substr(8));
    return;
  }
  if (path == "/login.jsp") {
    ServeLogin(request);
    return;
  }
  if (path == "/common/setuplog.jsp" || path == "/common/quitlog.jsp") {
    SendText(request, "SUCCESS");
    return;
  }
  // The text is acknowledged but not kept; empty or missing content is answered with FAILED.
  if (path == "/common/sample_feedback.jsp") {
    std::string content = QueryValue(request.query, "content").value_or("");
    SendText(request, content.empty() ? "FAILED" : "SUCCESS");
    return;
  }
  if (path == "/common/sampledig.jsp") {
    ServeScore(request);
    return;
  }
  if (path == "/comment.do") {
    ServeComment(request);
    return;
  }
  // A book's own page (its score and the comments sent about it) and its trial page.
  if (path == "/book.html" || path == "/trial.html") {
    ServeBookPage(request, path == "/trial.html");
    return;
  }
  if (path == "/" || path == "/index.html") {
    ServeAccountPage(request, "index.html");
    return;
  }
  // The page names come from the category keys: the key "free" is served at /free.html.
  for (const Category& category : Categories()) {
    if (path == std::string("/") + category.key + ".html") {
      std::vector<const Book*> books;
      for (const Book& book : catalogue.books) {
        if (book.category == category.key) books.push_back(&book);
      }
      SendPage(request, 200, "category.html",
               {{"heading", category.title}, {"category", category.key}, {"books", BookList(books)}});
      return;
    }
  }
  if (path == "/search.html") {
    std::string words = ValidUtf8(QueryValue(request.query, "key").value_or(""));
    std::vector<const Book*> found;
    // An empty string is found in every text, so without this test a search without words would
    // list the whole catalogue. The comparison is by bytes, so Latin letters must match in case.
    if (!words.empty()) {
      for (const Book& book : catalogue.books) {
        if (book.title.find(words) != std::string::npos || book.author.find(words) != std::string::npos ||
            book.publisher.find(words) != std::string::npos) {
          found.push_back(&book);
        }
      }
    }
    SendPage(request, 200, "search.html",
             {{"search", HtmlEscape(words)},
              {"count", std::to_string(found.size())},
              {"books", words.empty() ? "<p class=\"empty\">请输入书名、作者或出版社进行搜索</p>" : BookList(found)}});
    return;
  }
  if (path == "/favorite.html" || path == "/buyhis.html" || path == "/borrowhis.html" || path == "/userinfo.html" ||
      path == "/autologin.html" || path == "/logout.html") {
    ServeAccountPage(request, path.substr(1));
    return;
  }
  if (path == "/status.html") {
    ServeStatus(request);
    return;
  }
  if (path == "/help.html" || path == "/faq.html" || path == "/register.html" || path == "/forget.html") {
    SendPage(request, 200, path.substr(1), {{"demo_account", HtmlEscape(options.account)}});
    return;
  }
  SendNotFound(request);
}

// Streams a file from a folder of the data directory, whole or as one byte range, at the
// configured rate. It sends its headers itself because Send needs the whole body in memory, so it
// must also write the log line itself.
void StoreServer::Impl::ServeArchive(Request& request, const std::string& name, const char* folder) {
  if (!IsPlainFileName(name)) {
    SendNotFound(request);
    return;
  }
  std::FILE* file = std::fopen(ArchivePath(name, folder).c_str(), "rb");
  struct stat info {};
  // Examines the opened file rather than the name, so the size belongs to the very file being
  // sent. The test for a regular file matters because on some systems a folder can be opened for
  // reading.
  if (!file || ::fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    if (file) std::fclose(file);
    SendNotFound(request);
    return;
  }
  long long size = info.st_size;
  // Without validators of our own, a conditional range cannot be checked: send it all.
  ByteRange range = mg_get_header(request.conn, "If-Range") ? ByteRange{} : ParseRange(request.range, size);
  // For example "bytes=1000-" on a file of 1000 bytes, whose last position is 999. The answer
  // names the real size so that the client can correct its request.
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    std::fclose(file);
    Send(request, 416, "text/plain; charset=utf-8", "",
         {{"Content-Range", "bytes */" + std::to_string(size)}, {"Accept-Ranges", "bytes"}});
    return;
  }
  long long first = 0;
  long long length = size;
  int status = 200;
  Headers headers = {{"Accept-Ranges", "bytes"}};
  if (range.kind == ByteRange::Kind::Partial) {
    status = 206;
    first = range.first;
    // Both ends are included, hence the 1: "bytes=100-199" of a 1000-byte file gives a length of
    // 100 and the header "bytes 100-199/1000".
    length = range.last - range.first + 1;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                              "/" + std::to_string(size));
  }
  WriteLog(request, status);
  mg_response_header_start(request.conn, status);
  auto ends = [&](std::string_view suffix) {
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // Names with other endings are sent as UTF-8 text, which suits the txt books.
  const char* type = ends(".zip")    ? "application/zip"
                     : ends(".epub") ? "application/epub+zip"
                                     : "text/plain; charset=utf-8";
  mg_response_header_add(request.conn, "Content-Type", type, -1);
  mg_response_header_add(request.conn, "Content-Length", std::to_string(length).c_str(), -1);
  for (const auto& [key, value] : headers) mg_response_header_add(request.conn, key.c_str(), value.c_str(), -1);
  mg_response_header_send(request.conn);
  if (request.head || (first > 0 && ::fseeko(file, first, SEEK_SET) != 0)) {
    std::fclose(file);
    return;
  }
  // Pacing: a chunk goes out only once the bytes before it are due at the given
  // rate, so a transfer never runs ahead of the limit by more than one chunk.
  const long long rate = options.rate;
  // A tenth of a second's worth of bytes, kept between 1 KiB and 64 KiB. A rate of 50000 gives
  // chunks of 5000, 5000 gives 1024 instead of 500, and 1000000 gives 65536. A rate of 0 or less
  // means no limit.
  const size_t chunk = rate > 0 ? static_cast<size_t>(std::clamp(rate / 10, 1024LL, 65536LL)) : 65536;
  std::vector<char> buffer(chunk);
  const auto start = std::chrono::steady_clock::now();
  long long sent = 0;
  while (sent < length) {
    // The first chunk goes out at once. After that the due time is counted from the start and not
    // from the last chunk, so delays do not add up: at a rate of 50000, with 5000 bytes sent, the
    // next chunk is due 0.1 seconds after the start.
    if (rate > 0 && sent > 0) {
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(rate)));
      std::unique_lock lock(stopMutex);
      // Waits for the due time, but returns true as soon as Stop raises the flag, which ends the
      // transfer early.
      if (stopSignal.wait_until(lock, due, [&] { return stopping; })) break;
    } else {
      std::lock_guard lock(stopMutex);
      if (stopping) break;
    }
    // The last chunk is cut to what is left, so a partial answer never runs past the end of its
    // range.
    size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(chunk), length - sent));
    size_t got = std::fread(buffer.data(), 1, want, file);
    if (got == 0) break;
    if (mg_write(request.conn, buffer.data(), got) != static_cast<int>(got)) break;  // the client went away
    sent += static_cast<long long>(got);
  }
  std::fclose(file);
}

// Files are read whole and sent without the no-store header that Send adds, so a browser may cache
// them. A name that is not plain is answered like a missing file.
void StoreServer::Impl::ServeStatic(Request& request, const std::string& name) {
  std::optional<std::string> body;
  if (IsPlainFileName(name)) body = ReadWholeFile(options.dataDir + "/static/" + name);
  if (!body) {
    SendNotFound(request);
    return;
  }
  WriteLog(request, 200);
  mg_response_header_start(request.conn, 200);
  mg_response_header_add(request.conn, "Content-Type", StaticType(name), -1);
  mg_response_header_add(request.conn, "Content-Length", std::to_string(body->size()).c_str(), -1);
  mg_response_header_send(request.conn);
  if (!request.head) mg_write(request.conn, body->data(), body->size());
}

// The answer's body starts with "error=N". A successful answer also opens the
// browser session and, when loaded in the client's hidden page, reports the account
// (with "2" when the client asked for automatic login through setcookie).
void StoreServer::Impl::ServeLogin(Request& request) {
  std::optional<std::string> name = QueryValue(request.query, "name");
  std::optional<std::string> password = QueryValue(request.query, "pwd");
  if (!Matches(name, password)) {
    // A refused login still has status 200; the client has to read the result from the body.
    SendText(request, "error=3");
    return;
  }
  bool autologin = QueryValue(request.query, "setcookie").value_or("") == "true";
  std::string cookie = OpenSession(*name, autologin);
  std::string body =
      "error=0\n<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>登录</title>"
      "<script src=\"/static/store.js\" defer></script></head><body data-report=\"" +
      HtmlEscape(UserInfoCommand(autologin ? 2 : 1, options.account, options.password, options.account)) +
      "\"></body></html>\n";
  Send(request, 200, "text/html; charset=utf-8", body, {{"Set-Cookie", cookie}});
}

// Pages that depend on the account: the start page and the automatic-login page
// sign in from the account the client passes (uacc, upwd, autologin=1); the account
// pages report the signed-in account, the logout page the signed-out one.
void StoreServer::Impl::ServeAccountPage(Request& request, const std::string& page) {
  Headers headers;
  // A copy taken before anything changes: the logout branch needs the account name after its
  // session has been removed.
  std::optional<Session> session = CurrentSession(request);
  std::string report;
  auto reportSignedIn = [&](bool autologin) {
    report = UserInfoCommand(autologin ? 2 : 1, options.account, options.password, options.account);
  };

  if (page == "logout.html") {
    CloseSession(request);
    // An empty value with Max-Age=0 makes the browser drop the cookie. Name and path must match
    // those set by OpenSession, or the cookie would stay.
    headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
    report = UserInfoCommand(0, session ? session->account : std::string(), "", "");
    session.reset();
  } else if (page == "index.html" || page == "autologin.html") {
    std::optional<std::string> autologin = QueryValue(request.query, "autologin");
    // With correct credentials a new session is opened even if one exists. With wrong ones an
    // existing session is kept and handled by the next branch, where autologin=1 is reported as 2
    // and another value as 1. Without the autologin parameter nothing is reported.
    if (autologin == "1" && Matches(QueryValue(request.query, "uacc"), QueryValue(request.query, "upwd"))) {
      headers.emplace_back("Set-Cookie", OpenSession(options.account, true));
      session = Session{options.account, true};
      reportSignedIn(true);
    } else if (session && autologin) {
      // The client has told us its new choice; keep the session in step with it.
      session->autologin = *autologin == "1";
      // The line above changed only the local copy; this stores the choice for later requests.
      UpdateSession(request, session->autologin);
      reportSignedIn(session->autologin);
    }
  } else if (page == "userinfo.html" && session) {
    reportSignedIn(session->autologin);
  }

  std::map<std::string, std::string> values;
  values["account"] = session ? HtmlEscape(ValidUtf8(session->account)) : "未登录";
  values["report"] = HtmlEscape(report);
  values["signed"] = session ? "signed-in" : "signed-out";
  if (page == "index.html") {
    std::vector<const Book*> all;
    for (const Book& book : catalogue.books) all.push_back(&book);
    values["books"] = BookList(all);
  } else if (page == "favorite.html" || page == "buyhis.html" || page == "borrowhis.html") {
    static const std::map<std::string, std::pair<std::string, std::string>> shelves = {
        {"favorite.html", {"favorite", "我的收藏"}},
        {"buyhis.html", {"bought", "购买记录"}},
        {"borrowhis.html", {"borrowed", "借阅记录"}}};
    // The lookup cannot fail: the condition above admits just the three names in the map. A new
    // shelf page must be added there, in the map and in Handle.
    const auto& [shelf, heading] = shelves.at(page);
    values["heading"] = heading;
    if (session) {
      std::vector<const Book*> books;
      for (const Book& book : catalogue.books) {
        if (book.OnShelf(shelf)) books.push_back(&book);
      }
      values["books"] = BookList(books);
    } else {
      values["books"] = "<p class=\"empty\">请先在客户端登录后查看</p>";
    }
    SendPage(request, 200, "shelf.html", std::move(values), headers);
    return;
  } else if (page == "userinfo.html" && session) {
    long long bought = 0;
    long long borrowed = 0;
    for (const Book& book : catalogue.books) {
      // OnShelf gives a bool, which adds 1 for a book on the shelf and 0 otherwise.
      bought += book.OnShelf("bought");
      borrowed += book.OnShelf("borrowed");
    }
    values["bought"] = std::to_string(bought);
    values["borrowed"] = std::to_string(borrowed);
  }
  SendPage(request, 200, page, std::move(values), headers);
}

// A page that fails before it works, for the client's error page: the first `times`
// requests (1 to 100, default 1) with the same `key` are answered with `code` (404 or
// 503), later ones with the page.
void StoreServer::Impl::ServeStatus(Request& request) {
  std::string code = QueryValue(request.query, "code").value_or("503");
  std::string key = QueryValue(request.query, "key").value_or("");
  std::string timesText = QueryValue(request.query, "times").value_or("1");
  // A status of 0 marks an unsupported code and leads to the 400 answer below.
  int status = code == "404" ? 404 : code == "503" ? 503 : 0;
  int times = 0;
  // At most three digits are let through, so std::stoi can neither throw nor overflow.
  bool plain = !timesText.empty() && timesText.size() <= 3 &&
               std::all_of(timesText.begin(), timesText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (plain) times = std::stoi(timesText);
  if (status == 0 || times < 1 || times > 100 || key.size() > 64) {
    Send(request, 400, "text/plain; charset=utf-8", "bad status request\n");
    return;
  }
  bool fail;
  {
    std::lock_guard lock(statusMutex);
    auto found = statusServed.find(key);
    if (found == statusServed.end()) {
      // As with sessions, the map and the order must hold the same keys. A key that was dropped
      // starts again from 0 and fails anew.
      if (statusOrder.size() >= kMaxSessions) {
        statusServed.erase(statusOrder.front());
        statusOrder.pop_front();
      }
      found = statusServed.emplace(key, 0).first;
      statusOrder.push_back(key);
    }
    // With times=2 the count goes from 0 to 1 to 2 over two failing requests, and the third gets
    // the page. The count stops there, so a later request with the same key and a larger `times`
    // fails again until it is reached.
    fail = found->second < times;
    if (fail) ++found->second;
  }
  if (!fail) {
    SendPage(request, 200, "status.html", {{"heading", "页面已恢复"}, {"message", "页面现在可以正常打开了。"}});
  } else if (status == 404) {
    SendPage(request, 404, "status.html", {{"heading", "页面不存在"}, {"message", "您访问的页面不存在。"}});
  } else {
    SendPage(request, 503, "status.html", {{"heading", "服务暂时不可用"}, {"message", "书店正在维护，请稍后再试。"}},
             {{"Retry-After", "1"}});
  }
}

// "sum,count" for a query; a score (a whole number from 1 to 10) of a known book is
// added and acknowledged.
void StoreServer::Impl::ServeScore(Request& request) {
  std::string resid = QueryValue(request.query, "resid").value_or("");
  std::optional<std::string> score = QueryValue(request.query, "score");
  std::lock_guard lock(scoreMutex);
  if (!score) {
    // Uses find rather than the index operator, so a query about an unscored or unknown book
    // answers "0,0" without adding an entry.
    auto found = scores.find(resid);
    auto [sum, count] = found == scores.end() ? std::pair<long long, long long>{0, 0} : found->second;
    SendText(request, std::to_string(sum) + "," + std::to_string(count));
    return;
  }
  int value = 0;
  // Requiring a known book keeps the table no larger than the catalogue. One or two digits are let
  // through and the range is checked after conversion: "10" and "05" count, "0" and "11" are
  // refused.
  bool valid = FindBook(resid) && !score->empty() && score->size() <= 2 &&
               std::all_of(score->begin(), score->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (valid) value = std::stoi(*score);
  if (!valid || value < 1 || value > 10) {
    SendText(request, "FAILED");
    return;
  }
  // The first score of a book creates the pair as 0,0, and the references change it in place.
  // Scores of 7 and 10 are then answered as "17,2".
  auto& [sum, count] = scores[resid];
  sum += value;
  count += 1;
  SendText(request, "SUCCESS");
}

void StoreServer::Impl::ServeComment(Request& request) {
  std::string id = QueryValue(request.query, "id").value_or("");
  std::string comment = QueryValue(request.query, "comment").value_or("");
  if (!FindBook(id) || comment.empty()) {
    SendText(request, "FAILED");
    return;
  }
  {
    std::lock_guard lock(scoreMutex);
    auto& list = comments[id];
    // The cut at 2000 bytes can split a character, so ValidUtf8 has to run after it and replaces
    // the broken rest.
    list.push_back(ValidUtf8(comment.substr(0, 2000)));
    // New comments go to the back, so the front is the oldest; the 51st comment of a book pushes
    // out its first.
    if (list.size() > kMaxComments) list.pop_front();
  }
  SendText(request, "SUCCESS");
}

// book.html?id=: the book with its average score and comments, and buttons that hand the
// trial-reading and full-text search windows to the client; trial.html?id=: the book's
// first lines.
void StoreServer::Impl::ServeBookPage(Request& request, bool trial) {
  const Book* book = FindBook(QueryValue(request.query, "id").value_or(""));
  if (!book) {
    SendNotFound(request);
    return;
  }
  std::map<std::string, std::string> values{{"title", HtmlEscape(book->title)},
                                            {"author", HtmlEscape(book->author)},
                                            {"publisher", HtmlEscape(book->publisher)},
                                            {"resid", HtmlEscape(book->resid)}};
  if (trial) {
    SendPage(request, 200, "trial.html", std::move(values));
    return;
  }
  std::string list;
  long long sum = 0, count = 0;
  {
    // Held just while the texts are copied, not while the page is rendered and sent.
    std::lock_guard lock(scoreMutex);
    if (auto it = scores.find(book->resid); it != scores.end()) std::tie(sum, count) = it->second;
    if (auto it = comments.find(book->resid); it != comments.end()) {
      // Walks backwards to show the newest comment first. Comments are stored as sent, apart from
      // repaired UTF-8, so this is where they must be escaped.
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) list += "<li>" + HtmlEscape(*c) + "</li>";
    }
  }
  char average[32] = "暂无评分";
  // The test avoids a division by zero and leaves the "no score yet" text in place. A sum of 17
  // over 2 votes shows as "8.50".
  if (count > 0) std::snprintf(average, sizeof average, "%.2f", static_cast<double>(sum) / static_cast<double>(count));
  values["score"] = average;
  values["votes"] = std::to_string(count);
  values["comments"] = list.empty() ? "<li class=\"empty\">还没有评论</li>" : list;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Escaped twice on purpose: the inner call protects the attribute inside the command, the outer
  // one the page that holds the whole command. Reading the page removes the outer layer and leaves
  // a well-formed command.
  values["shidu"] = HtmlEscape("<cmd type=\"openshidu\"><arguments id=\"" + HtmlEscape(book->resid) + "\" url=\"" +
                               base + "/trial.html?id=" + HtmlEscape(book->resid) + "\"/></cmd>");
  values["search"] =
      HtmlEscape("<cmd type=\"opensearchwnd\"><arguments k=\"from\" v=\"client\" bid=\"" + HtmlEscape(book->resid) +
                 "\" host=\"" + base + "/search.html\" key=\"" + HtmlEscape(book->title) + "\"/></cmd>");
  values["addbook"] = HtmlEscape(AddBookCommand(*book, BookUrl(*book), false));
  SendPage(request, 200, "book.html", std::move(values));
}

}  // namespace demostore

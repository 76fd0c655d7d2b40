#include <gtest/gtest.h>
#include <tinyxml.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "demo_store/HttpProbe.h"
#include "support/Sandbox.h"
#include "tools/demo-store/StoreParts.h"
#include "tools/demo-store/StoreServer.h"

namespace demostore {
namespace {

using test::Get;
using test::Response;
namespace fs = std::filesystem;

std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A book archive laid out as the client expects one: <resid>/<resid>.lxb and
// <resid>/swfbook.xml, stored without compression so its size is predictable.
void MakeArchive(const fs::path& path, const std::string& resid, const std::string& book) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  const std::pair<std::string, std::string> entries[] = {
      {resid + "/", ""},
      {resid + "/" + resid + ".lxb", book},
      {resid + "/swfbook.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?><book name=\"经济学\"/>"}};
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0), ZIP_OK);
    if (!content.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

std::string HtmlUnescape(std::string text) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += plain.size()) {
      text.replace(at, entity.size(), plain);
    }
  }
  return text;
}

// Every store command a page carries (button data-cmd and the body's data-report).
std::vector<std::string> Commands(const std::string& page, const char* attribute) {
  std::vector<std::string> found;
  std::regex pattern(std::string(attribute) + "=\"([^\"]*)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), pattern), end; it != end; ++it) {
    if ((*it)[1].length() > 0) found.push_back(HtmlUnescape((*it)[1].str()));
  }
  return found;
}

// The attributes of a store command's `arguments` element.
std::map<std::string, std::string> Arguments(const std::string& command) {
  std::map<std::string, std::string> values;
  TiXmlDocument document;
  document.Parse(command.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error() || !document.RootElement()) return values;
  values["type"] = document.RootElement()->Attribute("type") ? document.RootElement()->Attribute("type") : "";
  TiXmlElement* arguments = document.RootElement()->FirstChildElement("arguments");
  for (auto* a = arguments ? arguments->FirstAttribute() : nullptr; a; a = a->Next()) values[a->Name()] = a->Value();
  return values;
}

std::string CookieOf(const Response& response) {
  auto found = response.headers.find("set-cookie");
  if (found == response.headers.end()) return {};
  return found->second.substr(0, found->second.find(';'));
}

class StoreTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    data = sandbox.path() / "store";
    fs::create_directories(data / "books");
    const fs::path shipped = testsupport::SourceDir() / "tools/demo-store/data";
    for (const char* part : {"catalogue.txt", "pages", "static"}) {
      fs::copy(shipped / part, data / part, fs::copy_options::recursive);
    }
    book = RandomBytes(250000, 7);
    MakeArchive(data / "books/1203.zip", "1203", book);
    archive = testsupport::ReadFile(data / "books/1203.zip");
    testsupport::WriteFile(data / "books/empty.zip", "");
    logPath = (sandbox.path() / "requests.log").string();
  }

  void Start(long long rate = 0, std::string account = "demo", std::string password = "demo123") {
    StoreOptions options;
    options.port = 0;
    options.dataDir = data.string();
    options.rate = rate;
    options.logPath = logPath;
    options.account = std::move(account);
    options.password = std::move(password);
    server = std::make_unique<StoreServer>(options);
    std::string error;
    ASSERT_EQ(server->Start(error), 0) << error;
    port = server->Port();
    ASSERT_GT(port, 0);
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path data;
  std::string book;
  std::string archive;
  std::string logPath;
  std::unique_ptr<StoreServer> server;
  int port = 0;
};

TEST_F(StoreTest, LoginAnswers) {
  Start(0, "reader", "p w&d");
  struct Case {
    const char* target;
    const char* error;
    const char* login;  // the login value reported to the client, "" for no report
  };
  static constexpr Case kCases[] = {
      {"/login.jsp?from=client&name=reader&pwd=p+w%26d&setcookie=true", "error=0", "2"},
      {"/login.jsp?from=client&name=reader&pwd=p%20w%26d&setcookie=false", "error=0", "1"},
      {"/login.jsp?from=client&name=reader&pwd=p+w&setcookie=true", "error=3", ""},
      {"/login.jsp?from=client&name=demo&pwd=p+w%26d", "error=3", ""},
      {"/login.jsp?from=client&name=reader", "error=3", ""},
      {"/login.jsp?from=client&name=reader&pwd=", "error=3", ""},
      {"/login.jsp", "error=3", ""},
      {"/login.jsp?name=%ff%fe&pwd=%zz&&&==", "error=3", ""},
  };
  for (const auto& [target, error, login] : kCases) {
    Response response = Get(port, target);
    EXPECT_EQ(response.status, 200) << target;
    // The client reads the number after the last "error=" of the body.
    size_t last = response.body.rfind("error=");
    ASSERT_NE(last, std::string::npos) << target;
    EXPECT_EQ(response.body.substr(last, 7), error) << target;
    EXPECT_LT(response.body.size(), 4095u) << target;
    std::vector<std::string> reports = Commands(response.body, "data-report");
    if (*login) {
      ASSERT_EQ(reports.size(), 1u) << target;
      auto arguments = Arguments(reports[0]);
      EXPECT_EQ(arguments["type"], "userinfo");
      EXPECT_EQ(arguments["login"], login);
      EXPECT_EQ(arguments["acc"], "reader");
      EXPECT_EQ(arguments["pwd"], "p w&d");
      EXPECT_FALSE(CookieOf(response).empty()) << target;
    } else {
      EXPECT_TRUE(reports.empty()) << target;
      EXPECT_TRUE(CookieOf(response).empty()) << target;
    }
  }
}

// The client appends its parameters with '&' to a login address without a query.
TEST_F(StoreTest, LoginAddressWithoutQuery) {
  Start();
  EXPECT_EQ(Get(port, "/login.jsp&name=demo&pwd=demo123&setcookie=false").body.substr(0, 7), "error=0");
  EXPECT_EQ(Get(port, "/login.jsp&name=demo&pwd=demo12&setcookie=false").body.substr(0, 7), "error=3");
}

TEST_F(StoreTest, ArchivesWithRanges) {
  Start();
  const long long size = static_cast<long long>(archive.size());
  const std::string total = "/" + std::to_string(size);

  Response whole = Get(port, "/books/1203.zip");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-length"], std::to_string(size));
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers.count("content-range"), 0u);
  EXPECT_TRUE(whole.body == archive) << "whole archive differs";

  struct Case {
    std::string range;
    int status;
    long long first;  // expected body: archive bytes first..last
    long long last;
  };
  const Case cases[] = {
      {"bytes=102400-", 206, 102400, size - 1},
      {"bytes=0-51199", 206, 0, 51199},
      {"bytes=-1000", 206, size - 1000, size - 1},
      {"bytes=100-99999999", 206, 100, size - 1},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, size - 1},
      {"bytes=" + std::to_string(size) + "-", 416, 0, -1},
      {"bytes=99999999-", 416, 0, -1},
      // Not understood: the whole archive, never an error.
      {"bytes=abc", 200, 0, size - 1},
      {"bytes=5-1", 200, 0, size - 1},
      {"bytes=0-1,3-4", 200, 0, size - 1},
      {"pages=1-2", 200, 0, size - 1},
      {"bytes=" + std::string(5000, '9') + "-", 200, 0, size - 1},
  };
  for (const auto& [range, status, first, last] : cases) {
    Response response = Get(port, "/books/1203.zip", "Range: " + range + "\r\n");
    ASSERT_EQ(response.status, status) << range;
    if (status == 416) {
      EXPECT_EQ(response.headers["content-range"], "bytes */" + std::to_string(size)) << range;
      EXPECT_TRUE(response.body.empty()) << range;
      continue;
    }
    if (status == 206) {
      EXPECT_EQ(response.headers["content-range"],
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + total)
          << range;
    }
    EXPECT_EQ(response.headers["content-length"], std::to_string(last - first + 1)) << range;
    EXPECT_TRUE(response.body == archive.substr(first, last - first + 1)) << range << ": body differs";
  }

  // An empty archive has no byte to start a range at.
  EXPECT_EQ(Get(port, "/books/empty.zip", "Range: bytes=0-\r\n").status, 416);
  EXPECT_EQ(Get(port, "/books/empty.zip").status, 200);
  // A conditional range cannot be checked against a validator: the whole archive.
  EXPECT_EQ(Get(port, "/books/1203.zip", "Range: bytes=10-\r\nIf-Range: \"x\"\r\n").status, 200);
  // HEAD gives the headers alone.
  Response head = Get(port, "/books/1203.zip", "Range: bytes=102400-\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-length"], std::to_string(size - 102400));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(StoreTest, MissingArchivesAndPathsOutsideTheBooks) {
  Start();
  for (const char* target :
       {"/books/1299.zip", "/books/9999.zip", "/books/", "/books/..%2Fcatalogue.txt", "/books/%2e%2e/catalogue.txt",
        "/books/../catalogue.txt", "/books/.hidden", "/static/..%2Fcatalogue.txt", "/static/../pages/index.html",
        "/pages/index.html", "/catalogue.txt", "/no/such/page.html"}) {
    Response response = Get(port, target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body.find("1201\t"), std::string::npos) << target;
    EXPECT_EQ(response.body.find("{{"), std::string::npos) << target;
  }
  fs::create_directory(data / "books/folder.zip");
  EXPECT_EQ(Get(port, "/books/folder.zip").status, 404);
}

TEST_F(StoreTest, RequestLogLines) {
  Start();
  Get(port, "/books/1203.zip", "Range: bytes=102400-\r\n");
  Get(port, "/books/1299.zip");
  Get(port, "/login.jsp?from=client&name=demo&pwd=x");
  Get(port, "/search.html?key=a%20b", "Range: bytes=1-2, 3-4\r\n");
  Get(port, "/index.html", "", "POST");
  std::vector<std::string> lines = LogLines();
  const std::vector<std::string> expected = {
      "GET /books/1203.zip bytes=102400- 206",
      "GET /books/1299.zip - 404",
      "GET /login.jsp?from=client&name=demo&pwd=x - 200",
      "GET /search.html?key=a%20b bytes=1-2,%203-4 200",
      "POST /index.html - 405",
  };
  EXPECT_EQ(lines, expected);
}

// The pacing sends a chunk only when the bytes before it are due, so the transfer
// takes at least (size - one chunk) / rate; the upper bound only catches a hang.
TEST_F(StoreTest, RateLimitSlowsArchives) {
  const long long rate = 200000;
  Start(rate);
  auto begin = std::chrono::steady_clock::now();
  Response response = Get(port, "/books/1203.zip");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(response.status, 200);
  EXPECT_TRUE(response.body == archive);
  const double chunk = static_cast<double>(rate) / 10;
  EXPECT_GE(seconds, (static_cast<double>(archive.size()) - chunk) / static_cast<double>(rate) * 0.95);
  EXPECT_LT(seconds, 30.0);

  // Pages are never slowed down.
  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(port, "/index.html").status, 200);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 5.0);
}

TEST_F(StoreTest, StopEndsSlowedTransfers) {
  Start(1000);  // the archive would take minutes
  auto transfer = std::async(std::launch::async, [&] { return Get(port, "/books/1203.zip"); });
  // Wait until the transfer has begun (its log line is written before the first byte).
  for (int i = 0; i < 500 && LogLines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(LogLines().empty());
  auto begin = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 10.0);
  Response cut = transfer.get();
  EXPECT_EQ(cut.status, 200);
  EXPECT_LT(cut.body.size(), archive.size());
}

TEST_F(StoreTest, ReportsFeedbackScoresAndComments) {
  Start();
  struct Case {
    const char* target;
    const char* body;
  };
  // In order: the score answers depend on the scores given before them.
  static constexpr Case kCases[] = {
      {"/common/setuplog.jsp?id=oem&prod=lexora&from=web", "SUCCESS"},
      {"/common/quitlog.jsp", "SUCCESS"},
      {"/common/sample_feedback.jsp?type=0&content=%E7%BB%8F%E6%B5%8E", "SUCCESS"},
      {"/common/sample_feedback.jsp?type=0&content=", "FAILED"},
      {"/common/sampledig.jsp?resid=1203", "0,0"},
      {"/common/sampledig.jsp?resid=1203&score=4", "SUCCESS"},
      {"/common/sampledig.jsp?resid=1203&score=5", "SUCCESS"},
      {"/common/sampledig.jsp?resid=1203", "9,2"},
      {"/common/sampledig.jsp?resid=1203&score=0", "FAILED"},
      {"/common/sampledig.jsp?resid=1203&score=11", "FAILED"},
      {"/common/sampledig.jsp?resid=1203&score=4.5", "FAILED"},
      {"/common/sampledig.jsp?resid=1203&score=", "FAILED"},
      {"/common/sampledig.jsp?resid=1203&score=99999999999999999999", "FAILED"},
      {"/common/sampledig.jsp?resid=4242&score=3", "FAILED"},
      {"/common/sampledig.jsp?resid=4242", "0,0"},
      {"/common/sampledig.jsp", "0,0"},
      {"/common/sampledig.jsp?resid=1203", "9,2"},
      {"/comment.do?id=1203&comment=%E5%A5%BD%E4%B9%A6+a%26b", "SUCCESS"},
      {"/comment.do?id=1203&comment=", "FAILED"},
      {"/comment.do?id=4242&comment=x", "FAILED"},
      {"/comment.do", "FAILED"},
  };
  for (const auto& [target, body] : kCases) {
    Response response = Get(port, target);
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_EQ(response.body, body) << target;
  }
}

// Every address of the installation's server.cfg answers with a page.
TEST_F(StoreTest, EveryConfiguredAddressAnswers) {
  Start();
  std::ifstream config(testsupport::SourceDir() / "conf/server.cfg");
  int addresses = 0;
  for (std::string line; std::getline(config, line);) {
    if (line == "[update]") break;  // the store pages' section ends here
    size_t at = line.find("http://127.0.0.1:8180");
    if (at == std::string::npos) continue;
    std::string target = line.substr(at + std::strlen("http://127.0.0.1:8180"));
    ++addresses;
    Response response = Get(port, target);
    EXPECT_EQ(response.status, 200) << target;
    if (target.rfind("/login.jsp", 0) == 0) continue;
    EXPECT_EQ(response.headers["content-type"], "text/html; charset=utf-8") << target;
    EXPECT_NE(response.body.find("<html lang=\"zh-CN\">"), std::string::npos) << target;
    EXPECT_EQ(response.body.find("{{"), std::string::npos) << target;
    EXPECT_EQ(ValidUtf8(response.body), response.body) << target;
  }
  EXPECT_EQ(addresses, 17);
  EXPECT_EQ(Get(port, "/static/store.js").headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(port, "/static/store.css").status, 200);
}

// The pages for the client's error page: they fail as often as asked, then work.
TEST_F(StoreTest, StatusPagesFailAsOftenAsAskedThenWork) {
  Start();
  EXPECT_EQ(Get(port, "/missing.html").status, 404);
  EXPECT_EQ(Get(port, "/status.html?code=404&key=a").status, 404);
  EXPECT_EQ(Get(port, "/status.html?code=404&key=a").status, 200) << "once by default";
  Response busy = Get(port, "/status.html?code=503&times=2&key=b");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("服务暂时不可用"), std::string::npos);
  EXPECT_EQ(Get(port, "/status.html?code=503&times=2&key=b").status, 503);
  Response back = Get(port, "/status.html?code=503&times=2&key=b");
  EXPECT_EQ(back.status, 200);
  EXPECT_NE(back.body.find("页面已恢复"), std::string::npos);
  EXPECT_EQ(back.body.find("{{"), std::string::npos);
  for (const char* bad : {"/status.html?code=500&key=c", "/status.html?times=0&key=c", "/status.html?times=101",
                          "/status.html?times=x1"}) {
    EXPECT_EQ(Get(port, bad).status, 400) << bad;
  }
}

TEST_F(StoreTest, CategoryButtonsCarryAddBook) {
  Start();
  Catalogue catalogue = ParseCatalogue(testsupport::ReadFile(data / "catalogue.txt"));
  for (const Category& category : Categories()) {
    Response response = Get(port, std::string("/") + category.key + ".html?color=blue");
    ASSERT_EQ(response.status, 200) << category.key;
    EXPECT_NE(response.body.find("theme-blue"), std::string::npos);
    std::set<std::string> listed;
    for (const std::string& command : Commands(response.body, "data-cmd")) {
      auto arguments = Arguments(command);
      ASSERT_EQ(arguments["type"], "addbook") << command;
      const Book* book = nullptr;
      for (const Book& b : catalogue.books) book = b.resid == arguments["id"] ? &b : book;
      ASSERT_NE(book, nullptr) << command;
      EXPECT_EQ(book->category, category.key);
      EXPECT_EQ(arguments["name"], book->title);
      EXPECT_EQ(arguments["author"], book->author);
      EXPECT_EQ(arguments["publisher"], book->publisher);
      EXPECT_EQ(arguments["url"], "http://127.0.0.1:" + std::to_string(port) + "/books/" + book->archive);
      EXPECT_TRUE(arguments["isborrow"] == "0" || arguments["isborrow"] == "1") << command;
      listed.insert(book->resid);
    }
    size_t expected = 0;
    for (const Book& b : catalogue.books) expected += b.category == category.key;
    EXPECT_EQ(listed.size(), expected) << category.key;
  }
  // A colour that is not a plain word never reaches the page.
  Response odd = Get(port, "/free.html?color=%22%3E%3Cscript%3E");
  EXPECT_EQ(odd.body.find("<script>"), std::string::npos);
  EXPECT_NE(odd.body.find("theme-default"), std::string::npos);
}

TEST_F(StoreTest, SearchEchoesTheWords) {
  Start();
  struct Case {
    const char* query;
    const char* echo;   // as it must appear in the page
    const char* resid;  // a book that must be listed, "" for none
  };
  static constexpr Case kCases[] = {
      {"%E7%BB%8F%E6%B5%8E", "经济", "1203"},
      {"%E4%B8%9C%E7%AF%B1", "东篱", "1204"},  // publisher
      {"%3Cb%3E%22x%22%26%7B%7Baccount%7D%7D", "&lt;b&gt;&quot;x&quot;&amp;{{account}}", ""},
      {"%FF%FEa",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a",
       ""},
      {"%zz", "%zz", ""},
  };
  for (const auto& [query, echo, resid] : kCases) {
    Response response = Get(port, std::string("/search.html?key=") + query);
    ASSERT_EQ(response.status, 200) << query;
    EXPECT_NE(response.body.find(std::string("<span class=\"words\">") + echo + "</span>"), std::string::npos) << query;
    EXPECT_NE(response.body.find(std::string("value=\"") + echo + "\""), std::string::npos) << query;
    EXPECT_EQ(ValidUtf8(response.body), response.body) << query;
    std::vector<std::string> commands = Commands(response.body, "data-cmd");
    if (*resid) {
      bool found = false;
      for (const auto& command : commands) found = found || Arguments(command)["id"] == resid;
      EXPECT_TRUE(found) << query;
    } else {
      EXPECT_TRUE(commands.empty()) << query;
    }
  }
  EXPECT_NE(Get(port, "/search.html").body.find("请输入"), std::string::npos);
}

TEST_F(StoreTest, AccountPagesFollowTheSession) {
  Start();
  auto report = [&](const std::string& target, const std::string& cookie = "") {
    Response response = Get(port, target, cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
    EXPECT_EQ(response.status, 200) << target;
    std::vector<std::string> reports = Commands(response.body, "data-report");
    std::map<std::string, std::string> arguments;
    if (!reports.empty()) arguments = Arguments(reports[0]);
    return std::make_pair(response, arguments);
  };

  // Signed out: the account pages report nothing and the shelves stay empty.
  for (const char* page : {"/userinfo.html", "/autologin.html&start=true&autologin=0", "/favorite.html"}) {
    EXPECT_TRUE(report(page).second.empty()) << page;
  }
  EXPECT_TRUE(Commands(report("/favorite.html").first.body, "data-cmd").empty());
  // A wrong password or no automatic login opens no session.
  EXPECT_TRUE(report("/autologin.html&start=true&autologin=1&uacc=demo&upwd=demo12").second.empty());
  EXPECT_TRUE(report("/index.html?from=client&redirect=true&autologin=0&uacc=demo&upwd=demo123").second.empty());

  // The automatic-login page signs in with the passed account (address without '?').
  auto [signedIn, arguments] = report("/autologin.html&start=true&autologin=1&uacc=demo&upwd=demo123");
  EXPECT_EQ(arguments["type"], "userinfo");
  EXPECT_EQ(arguments["login"], "2");
  EXPECT_EQ(arguments["acc"], "demo");
  EXPECT_EQ(arguments["pwd"], "demo123");
  std::string cookie = CookieOf(signedIn);
  ASSERT_FALSE(cookie.empty());

  EXPECT_EQ(report("/userinfo.html", cookie).second["login"], "2");
  EXPECT_NE(report("/userinfo.html", cookie).first.body.find("signed-in"), std::string::npos);
  // A later choice without automatic login is reported back as "1".
  EXPECT_EQ(report("/autologin.html?x=1&autologin=0&uacc=demo", cookie).second["login"], "1");
  std::set<std::string> favourites;
  for (const auto& command : Commands(report("/favorite.html", cookie).first.body, "data-cmd")) {
    favourites.insert(Arguments(command)["id"]);
  }
  EXPECT_EQ(favourites, (std::set<std::string>{"1201", "1203", "1205"}));
  EXPECT_FALSE(Commands(report("/buyhis.html", cookie).first.body, "data-cmd").empty());
  EXPECT_FALSE(Commands(report("/borrowhis.html", cookie).first.body, "data-cmd").empty());

  // Logging out reports the signed-out account and ends the session.
  auto [loggedOut, out] = report("/logout.html?color=2", cookie);
  EXPECT_EQ(out["login"], "0");
  EXPECT_EQ(out["acc"], "demo");
  EXPECT_EQ(loggedOut.headers["set-cookie"].find("lxstore=;"), 0u);
  EXPECT_TRUE(report("/userinfo.html", cookie).second.empty());
  EXPECT_EQ(report("/logout.html").second["login"], "0");
  // A forged or garbage cookie is no session.
  EXPECT_TRUE(report("/userinfo.html", "lxstore=0000").second.empty());
  EXPECT_TRUE(report("/userinfo.html", "lxstore=" + std::string(500, 'a') + "; x").second.empty());
}

TEST_F(StoreTest, MalformedRequestsDoNotHurt) {
  Start();
  static const char kBinary[] = "\x01\x02\xFF \x00 HTTP/1.1\r\n\r\n";
  const std::string requests[] = {
      "",
      "\r\n\r\n",
      "GARBAGE\r\n\r\n",
      std::string(kBinary, sizeof kBinary - 1),
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET /index.html HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n",
      "GET /index.html HTTP/1.1\r\n" +
          [] {
            std::string many;
            for (int i = 0; i < 200; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
            return many;
          }() +
          "\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
      "GET /books/1203.zip HTTP/1.1\r\nRange: " + std::string(10000, '-') + "\r\n\r\n",
      "GET /books/1203.zip HTTP/1.1\r\nRange: bytes=\x01\xFF-\r\n\r\n",
      "GET /search.html?key=%ZZ%%%&&&===&key&%00 HTTP/1.1\r\n\r\n",
      "GET /login.jsp?name=%00demo&pwd=%00 HTTP/1.1\r\n\r\n",
      "GET /common/sampledig.jsp?resid=%00&score=%00 HTTP/1.1\r\n\r\n",
      "GET /index.html HTTP/1.1\r\nCookie: " + std::string(8000, ';') + "\r\n\r\n",
      "GET /index.html HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc",
      "DELETE /books/1203.zip HTTP/1.1\r\n\r\n",
      "GET /index.html HTTP/1.1\r\nHost: x\r\n",  // headers never end
  };
  for (const std::string& request : requests) {
    Response response = test::Exchange(port, request);
    if (response.status != 0) {
      EXPECT_TRUE(response.status == 200 || response.status == 206 || response.status == 404 ||
                  (response.status >= 400 && response.status < 600))
          << testing::PrintToString(request.substr(0, 80));
    }
    EXPECT_EQ(Get(port, "/index.html").status, 200) << testing::PrintToString(request.substr(0, 80));
  }
  EXPECT_EQ(Get(port, "/books/1203.zip", "", "DELETE").status, 405);
  EXPECT_TRUE(fs::exists(data / "books/1203.zip"));
}

TEST_F(StoreTest, StartFailures) {
  StoreOptions options;
  options.port = 0;
  options.dataDir = (sandbox.path() / "nothing").string();
  std::string error;
  EXPECT_EQ(StoreServer(options).Start(error), -1);
  EXPECT_NE(error.find("catalogue.txt"), std::string::npos);

  Start();
  options.dataDir = data.string();
  options.port = port;  // taken by the first server
  StoreServer second(options);
  error.clear();
  EXPECT_EQ(second.Start(error), -1);
  EXPECT_NE(error.find(std::to_string(port)), std::string::npos);
  EXPECT_EQ(second.Port(), 0);

  options.port = 0;
  options.logPath = (sandbox.path() / "no/such/folder/log").string();
  error.clear();
  EXPECT_EQ(StoreServer(options).Start(error), -1);
  EXPECT_NE(error.find("log"), std::string::npos);
  // The first server still answers.
  EXPECT_EQ(Get(port, "/index.html").status, 200);
}

TEST_F(StoreTest, BrokenCatalogueLinesAreReported) {
  std::ofstream(data / "catalogue.txt", std::ios::app) << "77\tonly\tthree\n";
  Start();
  ASSERT_EQ(server->CatalogueProblems().size(), 1u);
  EXPECT_EQ(Get(port, "/index.html").status, 200);
}

}  // namespace
}  // namespace demostore

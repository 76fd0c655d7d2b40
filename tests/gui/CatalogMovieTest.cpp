// The main movie's 公共书库 page in the gtk backend: the requests it sends, a long
// feed kept as data and drawn a screenful at a time, history, search and the answers
// of an older request passed over.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "bridge/Bridge.h"
#include "gui/GuiSupport.h"
#include "gui/WebSupport.h"
#include "platform/Backend.h"
#include "support/Sandbox.h"

namespace {

using bridge::EscapePayload;
using bridge::EscapeXmlText;
using guitest::Utf16;
using guitest::Utf8;
using namespace std::chrono_literals;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// Tests compare requests as whole strings, so quoting and attribute order must match the movie's
// output exactly. Without arguments the arguments element stays, but empty.
std::string Request(const std::string& name) {
  return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments></arguments></invoke>";
}
// The argument document's attributes escaped as attributes, then the whole as the text
// of the string element (where quotes stay as they are), as the movie's bridge sends it.
std::string Request(const std::string& name, const Attrs& attrs) {
  // An ampersand in a value is escaped twice: "书 0 & 注" first holds &amp; inside the attribute,
  // then &amp;amp; once the whole document becomes text. Attributes keep the order of `attrs`,
  // which therefore has to be the order the movie writes them in.
  std::string pxp = "<pxp";
  for (const auto& [k, v] : attrs) pxp += " " + k + "=\"" + EscapeXmlText(v) + "\"";
  pxp += "/>";
  std::string text;
  // One pass over the characters, so the ampersand of a replacement just written is not escaped
  // again. Chinese text passes through byte by byte unharmed, since no byte of a multi-byte UTF-8
  // character equals one of the three ASCII characters tested.
  for (char c : pxp) text += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments><string>" + text +
         "</string></arguments></invoke>";
}

// One part of a feed as the host sends it: entries [from, to) of `count` books.
std::string FeedPart(int request, int part, int parts, int count, int from, int to) {
  // Every part repeats the feed's own attributes; only `part` and the entries differ. `count` is
  // the total over all parts, not the number of entries in this one.
  std::string out = "<catalog request=\"" + std::to_string(request) +
                    "\" status=\"0\" url=\"http://c.example/all\" "
                    "title=\"全部图书\" part=\"" +
                    std::to_string(part) + "\" parts=\"" + std::to_string(parts) + "\" count=\"" +
                    std::to_string(count) +
                    "\" next=\"http://c.example/all?page=2\" previous=\"\" start=\"\" "
                    "search=\"http://c.example/search?q={searchTerms}\">";
  // Sent with the first part alone, so a feed of fifty parts still yields the single active facet
  // the test counts.
  if (part == 1) out += "<facet group=\"语言\" title=\"中文\" url=\"http://c.example/zh\" active=\"1\"/>";
  // The range is half open: from 500 to 502 gives books 500 and 501. TXT is listed before EPUB on
  // purpose, so the order of the buttons shows the movie's sorting, and the Kindle link has an
  // empty `kind` to mark a format without a download button.
  for (int i = from; i < to; ++i) {
    const std::string n = std::to_string(i);
    out += "<entry title=\"书 " + n + " &amp; 注\" author=\"作者" + n +
           "\" summary=\"简介\" cover=\"\" thumb=\"\" nav=\"\">"
           "<link url=\"http://c.example/b" +
           n +
           ".txt\" type=\"text/plain\" format=\"text/plain\" kind=\"txt\" title=\"\"/>"
           "<link url=\"http://c.example/b" +
           n +
           ".epub\" type=\"application/epub+zip\" format=\"application/epub+zip\" "
           "kind=\"epub\" title=\"\"/>"
           "<link url=\"http://c.example/b" +
           n +
           ".mobi\" type=\"application/x-mobipocket-ebook\" "
           "format=\"application/x-mobipocket-ebook\" kind=\"\" title=\"Kindle\"/></entry>";
  }
  return out + "</catalog>";
}

// The movie's requests arrive through the flash call handler, so these window events are accepted
// and ignored.
struct Recorder final : platform::WindowDelegate {
  std::intptr_t OnMessage(platform::Message&) override { return 0; }
  void OnClose() override {}
  bool OnKey(platform::Key) override { return false; }
  void OnMouseMove(platform::Point) override {}
};

// Members are destroyed in reverse order, so the window goes before the delegate it was given and
// the backend that made it.
class CatalogMovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so `backend` and `view` are not
    // used while null.
    if (auto reason = guitest::NoDisplayReason(); !reason.empty()) GTEST_SKIP() << reason;
    backend = platform::CreateGtkBackend(nullptr, nullptr);
    if (!backend) GTEST_SKIP() << "the display cannot be opened";
    platform::WindowSpec spec;
    spec.role = "main";
    spec.title = u"测试";
    spec.content = platform::WindowContent::kMovie;
    window = backend->CreateHostWindow(spec, &delegate);
    // Set before LoadMovie, so that the requests the movie sends while starting are caught.
    window->Movie()->SetFlashCallHandler([this](const std::u16string& request) { requests.push_back(Utf8(request)); });
    window->Move({0, 0, 975, 696});
    window->Show();
    window->Movie()->LoadMovie(Utf16((testsupport::SourceDir() / "res/movies/main.html").string()));
    // The movie asks for three things on its own at startup. Waiting for all of them before the
    // clear below keeps a late one from being taken for the answer to a test's click.
    ASSERT_TRUE(WaitFor([&] { return requests.size() >= 3; }));
    view = guitest::ViewOf("main");
    ASSERT_NE(view, nullptr);
    requests.clear();
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return guitest::WaitFor(*backend, done, limit);
  }
  std::string Eval(const std::string& script) { return guitest::Eval(*backend, view, script); }
  // The selector is placed between single quotes, so it must not contain any. The result is text:
  // compare with "48", not 48.
  std::string Count(const std::string& selector) {
    return Eval("document.querySelectorAll('" + selector + "').length");
  }
  // The newest request the movie sent, waiting for one to come.
  std::string Next() {
    if (!WaitFor([&] { return !requests.empty(); })) return "<no request>";
    // Anything older in the queue is dropped too, so each call to Next starts the following step
    // with an empty queue.
    std::string last = requests.back();
    requests.clear();
    return last;
  }
  // The payload is XML carried as a string argument, hence escaped once more as a whole, on top of
  // the escaping inside its attributes.
  void Host(const std::string& callback, const std::string& payload) {
    window->Movie()->CallFunction(guitest::Call(callback, {EscapePayload(payload)}));
  }

  std::unique_ptr<platform::Backend> backend;
  Recorder delegate;
  std::unique_ptr<platform::Window> window;
  WebKitWebView* view = nullptr;
  std::vector<std::string> requests;
};

TEST_F(CatalogMovieTest, ALongFeedIsDrawnAScreenfulAtATimeAndItsButtonsSendTheirRequests) {
  Eval("document.querySelector('[data-page=catalog]').click()");
  EXPECT_EQ(Next(), Request("catalogList"));
  Host("catalogListResult",
       "<catalogs status=\"0\"><catalog name=\"甲书库\" url=\"http://c.example/\" user=\"\" auth=\"0\"/>"
       "<catalog name=\"家\" url=\"http://nas/opds\" user=\"reader\" auth=\"1\"/></catalogs>");
  ASSERT_TRUE(WaitFor([&] { return Count("#catalog-rows .catalog-row") == "2"; }));
  // querySelector takes the first match, so this opens 甲书库, the first catalog listed.
  Eval("document.querySelector('#catalog-rows .catalog-row').click()");
  EXPECT_EQ(Next(), Request("catalogOpen", {{"url", "http://c.example/"}}));

  // Ten thousand books in fifty parts: all kept, 48 cards drawn.
  for (int part = 1; part <= 50; ++part)
    Host("catalogResult", FeedPart(1, part, 50, 10000, (part - 1) * 200, part * 200));
  // Part 1 holds books 0 to 199 and part 50 books 9800 to 9999. The total is waited for first,
  // then the number of cards.
  ASSERT_TRUE(WaitFor([&] { return Eval("document.getElementById('catalog-count').textContent") == "共 10000 条"; }));
  ASSERT_TRUE(WaitFor([&] { return Count("#catalog-cards .catalog-card") == "48"; }));
  EXPECT_EQ(Eval("document.querySelector('.catalog-card .book-name').textContent"), "书 0 & 注");
  EXPECT_EQ(Count(".facet.active"), "1");
  EXPECT_EQ(Eval("document.getElementById('catalog-next').disabled"), "false");
  // EPUB first, a format that cannot be imported only named.
  EXPECT_EQ(Eval("Array.from(document.querySelector('.catalog-formats').children).map(function (n) { return "
                 "n.textContent; }).join('|')"),
            "下载 EPUB|下载 TXT|Kindle");
  // Reaching the bottom draws the next 48 cards, 96 in all.
  Eval(
      "var c = document.querySelector('.content'); c.scrollTop = c.scrollHeight; "
      "c.dispatchEvent(new Event('scroll'))");
  ASSERT_TRUE(WaitFor([&] { return Count("#catalog-cards .catalog-card") == "96"; }));

  // The first button is book 0's EPUB. Empty cover and thumb addresses are still sent as empty
  // attributes.
  Eval("document.querySelector('.catalog-formats button').click()");
  EXPECT_EQ(Next(), Request("catalogGet", {{"url", "http://c.example/b0.epub"},
                                           {"type", "application/epub+zip"},
                                           {"title", "书 0 & 注"},
                                           {"author", "作者0"},
                                           {"cover", ""},
                                           {"thumb", ""}}));

  Eval("document.getElementById('catalog-next').click()");
  EXPECT_EQ(Next(), Request("catalogOpen", {{"url", "http://c.example/all?page=2"}}));
  // The first request's parts come late: passed over for the newer one.
  Host("catalogResult", FeedPart(1, 1, 1, 1, 0, 1));
  // Book 500 tells this feed from request 1's, which starts at book 0; the two cards replace the
  // 96 drawn before.
  Host("catalogResult", FeedPart(2, 1, 1, 2, 500, 502));
  ASSERT_TRUE(WaitFor([&] { return Count("#catalog-cards .catalog-card") == "2"; }));
  Host("catalogResult", FeedPart(1, 1, 1, 1, 0, 1));
  EXPECT_EQ(Eval("document.querySelector('.catalog-card .book-name').textContent"), "书 500 & 注");

  // The address template goes out unfilled, with the words beside it in `search`.
  Eval(
      "document.getElementById('catalog-key').value = '红 楼'; "
      "document.getElementById('catalog-search').dispatchEvent(new Event('submit', {cancelable: true}))");
  EXPECT_EQ(Next(), Request("catalogOpen", {{"url", "http://c.example/search?q={searchTerms}"}, {"search", "红 楼"}}));
  // Back twice: the second page's address again, then the first.
  Eval("document.getElementById('catalog-back').click()");
  // The history now holds the catalog's address, page 2 and the search. None of the requests from
  // the search on has been answered, so moving through it does not depend on an answer.
  EXPECT_EQ(Next(), Request("catalogOpen", {{"url", "http://c.example/all?page=2"}}));
  Eval("document.getElementById('catalog-back').click()");
  // This is the address that was asked for, not the feed's own `url`, which ends in /all.
  EXPECT_EQ(Next(), Request("catalogOpen", {{"url", "http://c.example/"}}));
  Eval("document.getElementById('catalog-forward').click()");
  EXPECT_EQ(Next(), Request("catalogOpen", {{"url", "http://c.example/all?page=2"}}));
  // Requests carry no number, only answers do. 5 is above the 2 of the feed last drawn, so this
  // failure is shown rather than passed over.
  Host("catalogResult",
       "<catalog request=\"5\" status=\"-1\" url=\"http://c.example/all?page=2\" error=\"书目格式错误\"/>");
  ASSERT_TRUE(WaitFor(
      [&] { return Eval("document.getElementById('catalog-status').textContent") == "无法打开此书目：书目格式错误"; }));
}

}  // namespace

namespace {

TEST_F(CatalogMovieTest, AddingAndRemovingACatalogSendTheirRequests) {
  Eval("document.querySelector('[data-page=catalog]').click()");
  EXPECT_EQ(Next(), Request("catalogList"));
  Host("catalogListResult",
       "<catalogs status=\"0\"><catalog name=\"甲书库\" url=\"http://c.example/\" user=\"\" auth=\"0\"/></catalogs>");
  ASSERT_TRUE(WaitFor([&] { return Count("#catalog-rows .catalog-row") == "1"; }));
  // The fields are looked up after the click that opens the dialog, in the order name, address,
  // user, password. The quote in the password exercises the attribute escaping.
  auto fill = [&](const std::string& url) {
    Eval(
        "document.getElementById('btn-catalog-add').click(); var f = document.querySelectorAll('#dialog-fields input');"
        "f[0].value = '家'; f[1].value = '" +
        url +
        "'; f[2].value = 'reader'; f[3].value = 'p\"w';"
        "document.getElementById('dialog-ok').click()");
  };
  fill("ftp://nas/opds");
  ASSERT_TRUE(WaitFor([&] { return !Eval("document.getElementById('dialog-error').textContent").empty(); }));
  EXPECT_TRUE(requests.empty()) << "another scheme is refused in the dialog";
  // Closes the refused dialog, so the second fill starts from a newly opened one.
  Eval("document.getElementById('dialog-cancel').click()");
  fill("http://nas/opds");
  EXPECT_EQ(Next(), Request("catalogAdd",
                            {{"name", "家"}, {"url", "http://nas/opds"}, {"user", "reader"}, {"password", "p\"w"}}));
  // The row's button only asks; the request goes out once the dialog is confirmed, and names the
  // catalog by its address.
  Eval(
      "document.querySelector('#catalog-rows .catalog-row .button').click(); "
      "document.getElementById('dialog-ok').click()");
  EXPECT_EQ(Next(), Request("catalogRemove", {{"url", "http://c.example/"}}));
}

}  // namespace

// The main movie in the gtk backend: what it asks for at start, how it shows the
// library, downloads and account the host sends, which requests its buttons send, and
// that payloads it cannot use leave the pages as they were.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
using guitest::Call;
using guitest::Utf16;
using guitest::Utf8;

using namespace std::chrono_literals;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// A request as the movie sends it; an argument document's attributes are escaped as
// attributes first, then the whole as the text of the string element.
std::string Request(const std::string& name) {
  // The arguments element stays empty here. The overload below with an empty attribute list would
  // still write a string holding a pxp element, so the two are not interchangeable.
  return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments></arguments></invoke>";
}
// Requests are compared as whole strings, so the attributes must be listed in the order the movie
// writes them. The password p"1 becomes p&quot;1 as an attribute, then p&amp;quot;1 as element
// text.
std::string Request(const std::string& name, const Attrs& attrs) {
  // Goes through the input once, character by character, so the "&" of an entity just added is not
  // escaped again. Quotes are left alone in text mode, which keeps the quotes around the attribute
  // values literal.
  auto escape = [](const std::string& v, bool attribute) {
    std::string out;
    for (char c : v) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else if (attribute && c == '"')
        out += "&quot;";
      else if (attribute && c == '\'')
        out += "&apos;";
      else
        out += c;
    }
    return out;
  };
  std::string pxp = "<pxp";
  for (const auto& [k, v] : attrs) pxp += " " + k + "=\"" + escape(v, true) + "\"";
  return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments><string>" + escape(pxp + "/>", false) +
         "</string></arguments></invoke>";
}

// A value as the host writes it into an attribute.
std::string Value(const std::string& v) {
  // One layer of escaping only; the layer for the call itself is added by EscapePayload where a
  // test sends the payload. A stored "R&amp;D" becomes "R&amp;amp;D" here.
  std::string out;
  for (char c : v) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\'')
      out += "&apos;";
    else
      out += c;
  }
  return out;
}

// One book item as the host writes it.
std::string Book(const std::string& id, const std::string& name, const std::string& author, const std::string& pages,
                 const std::string& locked, const std::string& cat) {
  // Only the name goes through Value, so the other arguments must be free of markup characters.
  // The path follows from the id: 1000 gives /书/1000/1000.lxb. The reading time is fixed and not
  // empty, so the book counts as opened and its page figure decides the progress text.
  return "<book id =\"" + id + "\" path=\"/书/" + id + "/" + id + ".lxb\" name=\"" + Value(name) + "\" auth=\"" +
         author + "\" pub=\"测试出版社\" time=\"20240315093000\" downLoadtime=\"20240301120000\" totalpages=\"" +
         pages + "\" islocked=\"" + locked + "\" catid=\"" + cat +
         "\" isborrow=\"0\" type=\"lxb\" size=\"2048\" resid=\"" + id + "\" />";
}

// Ends in a literal "&amp;" on purpose: decoding the title once too often would show "R&D" there,
// and the comparison would fail.
const std::string kTrickyTitle = "R&D \"手册\" <第2版> & R&amp;D";
// Must stay below kTrickyTitle, because globals of one source file are initialised in the order
// they are defined. The category counts are the host's own figures: category 6 says 2 although
// both books carry catid 0.
const std::string kLibrary =
    "<bookResult><cat id=\"6\" name=\"计算机\" num=\"2\" /><cat id=\"7\" name=\"小说 &amp; 散文\" num=\"0\" />" +
    Book("1000", "深入理解计算机系统", "布莱恩特", "12_300", "0", "0") +
    Book("1001", kTrickyTitle, "佚名", "0_80", "1", "0") + "</bookResult>";

// The window needs a delegate, but these tests take nothing from it. What the movie sends is
// collected by the flash call handler that SetUp installs.
struct Recorder final : platform::WindowDelegate {
  std::intptr_t OnMessage(platform::Message&) override { return 0; }
  void OnClose() override {}
  bool OnKey(platform::Key) override { return false; }
  void OnMouseMove(platform::Point) override {}
};

class MainMovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = guitest::NoDisplayReason(); !reason.empty()) GTEST_SKIP() << reason;
    backend = platform::CreateGtkBackend(nullptr, nullptr);
    if (!backend) GTEST_SKIP() << "the display cannot be opened";
    Open();
  }

  // A new main window with the movie just started; an earlier one goes first.
  void Open() {
    window.reset();
    requests.clear();
    seen = 0;
    platform::WindowSpec spec;
    spec.role = "main";
    spec.title = u"测试";
    spec.content = platform::WindowContent::kMovie;
    window = backend->CreateHostWindow(spec, &delegate);
    window->Movie()->SetFlashCallHandler([this](const std::u16string& request) { requests.push_back(request); });
    window->Move({0, 0, 975, 696});
    window->Show();
    window->Movie()->LoadMovie(Utf16((testsupport::SourceDir() / "res/movies/main.html").string()));
    // What the movie asks for once it is there.
    ASSERT_EQ(NextRequest(), Request("getIniData"));
    ASSERT_EQ(NextRequest(), Request("tologin"));
    ASSERT_EQ(NextRequest(), Request("toBook", {{"id", "0"}}));
    view = ViewOf("main");
    ASSERT_NE(view, nullptr);
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return guitest::WaitFor(*backend, done, limit);
  }
  static WebKitWebView* ViewOf(const std::string& role) { return guitest::ViewOf(role); }
  std::string Eval(const std::string& script) { return guitest::Eval(*backend, view, script); }
  GdkPixbuf* Snapshot(const std::filesystem::path& png) { return guitest::Snapshot(*backend, view, png); }

  // Takes the oldest request not yet taken, waiting for one if need be. With seen at 3 it waits
  // for a fourth entry, returns requests[3] and leaves seen at 4. On a timeout seen stays put and
  // the marker comes back, which differs from every string Request builds, so a comparison fails
  // with a readable message.
  std::string NextRequest(std::chrono::milliseconds limit = 20s) {
    std::size_t want = seen + 1;
    if (!WaitFor([&] { return requests.size() >= want; }, limit)) return "<no request>";
    return Utf8(requests[seen++]);
  }

  // Requests so far not taken by NextRequest are dropped.
  void Forget() { seen = requests.size(); }

  // The arguments go on as given. A test wraps a payload in EscapePayload itself where the host
  // would escape it, and leaves it out for answers that come as plain XML.
  void Host(const std::string& callback, const std::vector<std::string>& args) {
    window->Movie()->CallFunction(Call(callback, args));
  }

  // The texts of the elements matching a selector, joined by "|".
  std::string Texts(const std::string& selector) {
    // The selector lands inside a single-quoted script string, so it must use double quotes only.
    // No match gives an empty string, and so does a single element without text; where that
    // matters, count the elements instead.
    return Eval("Array.from(document.querySelectorAll('" + selector +
                "')).map(function (n) { return n.textContent; }).join('|')");
  }

  // Members are destroyed in reverse order, so the window goes before the delegate it was given
  // and before the backend that created it. Keep this order.
  std::unique_ptr<platform::Backend> backend;
  Recorder delegate;
  std::unique_ptr<platform::Window> window;
  WebKitWebView* view = nullptr;
  // Grows only, in the order of arrival; taking a request moves seen and removes nothing.
  std::vector<std::u16string> requests;
  // Index of the first request not yet taken. It does not pass requests.size(), and the two are
  // equal when nothing is waiting.
  std::size_t seen = 0;
};

// The progress line from the stored page and the page total ("page_total").
TEST_F(MainMovieTest, ProgressFiguresNeverPassTheTotal) {
  // The percentage is rounded, 1 of 6 being 16.7 and shown as 17, and a page beyond the total is
  // cut back to it, so 6_5 reads 5/5. With a total of 0 there is nothing to divide by, and only
  // the page is named.
  const struct {
    const char* totalpages;
    const char* time;
    const char* expected;
  } cases[] = {
      {"1_25", "", "未读 · 共 25 页"},                // never opened (a download starts at page 1)
      {"0_80", "20240315101010", "未读 · 共 80 页"},  // opened, page 0
      {"1_6", "20240315101010", "已读 17% · 1/6 页"},
      {"6_6", "20240315101010", "已读 100% · 6/6 页"},  // last page
      {"6_5", "20240315101010", "已读 100% · 5/5 页"},  // beyond the total
      {"7_0", "20240315101010", "已读至第 7 页"},       // total unknown
      {"0_0", "", "未读"},
  };
  // Calls the page's own function directly, so no list has to be sent or drawn first.
  for (const auto& c : cases) {
    EXPECT_EQ(
        Eval(std::string("Main.lists.progressText({totalpages: '") + c.totalpages + "', time: '" + c.time + "'}).text"),
        c.expected)
        << c.totalpages << " " << c.time;
  }
}

TEST_F(MainMovieTest, ShowsTheLibraryAsTheHostSendsIt) {
  Host("bookResult", {EscapePayload(kLibrary)});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#book-list .book').length") == "2"; }));

  EXPECT_EQ(Texts("#cat-list .cat-name"), "未分类|计算机|小说 & 散文");
  EXPECT_EQ(Texts("#cat-list .cat-num"), "2|0");
  // Quotes, "<" and "&" in a value (and a text that looks like an entity) are shown
  // as they were stored.
  EXPECT_EQ(Texts("#book-list .book-name"), "深入理解计算机系统|" + kTrickyTitle);
  EXPECT_EQ(Texts("#book-list .badge.lock"), "已加锁");
  EXPECT_EQ(Texts("#book-list .book-progress .muted"), "已读 4% · 12/300 页|未读 · 共 80 页");
  EXPECT_EQ(Texts("#book-list .book-meta"),
            "布莱恩特 · 测试出版社 · 最近阅读 2024-03-15|佚名 · 测试出版社 · 最近阅读 2024-03-15");
  EXPECT_EQ(Texts("#shelf-count"), "共 2 本");
  // On the stage's width they fit beside the card's buttons, none cut off.
  EXPECT_EQ(Eval("Array.from(document.querySelectorAll('#book-list .book-meta, #book-list .book-progress'))"
                 ".filter(function (e) { return e.scrollWidth > e.clientWidth; }).map(function (e) {"
                 " return e.textContent; }).join('|')"),
            "");
  // A title cut off by its length can still be read whole.
  EXPECT_EQ(Eval("document.querySelector('.book[data-id=\"1001\"] .book-name').title"), kTrickyTitle);

  GdkPixbuf* picture = Snapshot(guitest::ArtifactsDir() / "main-library.png");
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 975);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 696);
  EXPECT_GT(guitest::CountPixelsNear(picture, 0x2f6fde, 8), 975L * 30);  // the title bar
  g_object_unref(picture);

  // A list without category items is a category's own; the left column stays.
  Eval("document.querySelector('.cat[data-cat=\"6\"]').click()");
  EXPECT_EQ(NextRequest(), Request("toBook", {{"id", "6"}}));
  // A book without author or publisher (an imported text file) says so once.
  auto unknown = [](std::string book, const std::string& author) {
    book.replace(book.find("auth=\"" + author + "\""), 7 + author.size(), "auth=\"未知\"");
    book.replace(book.find("pub=\"测试出版社\""), std::string("pub=\"测试出版社\"").size(), "pub=\"未知\"");
    return book;
  };
  Host("bookResult", {EscapePayload("<bookResult>" + Book("1002", "经济学原理", "曼昆", "300_300", "0", "6") +
                                    unknown(Book("1005", "导入的书", "某", "1_3", "0", "6"), "某") + "</bookResult>")});
  ASSERT_TRUE(WaitFor([&] { return Texts("#book-list .book-name") == "经济学原理|导入的书"; }));
  EXPECT_EQ(Texts("#book-list .book-meta"), "曼昆 · 测试出版社 · 最近阅读 2024-03-15|作者不详 · 最近阅读 2024-03-15");
  EXPECT_EQ(Texts("#shelf-title"), "计算机");
  EXPECT_EQ(Texts("#cat-list .cat-name"), "未分类|计算机|小说 & 散文");
  // Category 0's list sent by the host on its own (a download landed) refreshes the
  // counts, and the category shown is asked for again.
  Host("bookResult", {EscapePayload(kLibrary)});
  EXPECT_EQ(NextRequest(), Request("toBook", {{"id", "6"}}));
  // A large list has only the cards in sight; scrolling brings the others in, the
  // scroll range being that of the whole list.
  std::string many = "<bookResult>";
  for (int i = 0; i < 1000; ++i)
    many += Book(std::to_string(2000 + i), "第" + std::to_string(i) + "本", "某", "1_9", "0", "6");
  Host("bookResult", {EscapePayload(many + "</bookResult>")});
  ASSERT_TRUE(WaitFor([&] { return Texts("#shelf-count") == "共 1000 本"; }));
  EXPECT_LT(std::stoi(Eval("document.querySelectorAll('#book-list .book').length")), 60);
  EXPECT_EQ(Texts("#book-list .book:first-child .book-name"), "第0本");
  const int pitch = std::stoi(
      Eval("(function () { var r = document.querySelectorAll('#book-list .book');"
           " return String(Math.round(r[1].getBoundingClientRect().top - r[0].getBoundingClientRect().top)); })()"));
  EXPECT_GE(std::stoi(Eval("String(document.getElementById('book-list').scrollHeight)")), 1000 * pitch);
  Eval(
      "var l = document.getElementById('book-list'); l.scrollTop = l.scrollHeight; l.dispatchEvent(new "
      "Event('scroll'))");
  EXPECT_LT(std::stoi(Eval("document.querySelectorAll('#book-list .book').length")), 60);
  EXPECT_EQ(Texts("#book-list .book:last-child .book-name"), "第999本");
  // A card in the middle, where the scroll position puts it.
  Eval("var l = document.getElementById('book-list'); l.scrollTop = 500 * " + std::to_string(pitch) +
       "; l.dispatchEvent(new Event('scroll'))");
  EXPECT_NE(Texts("#book-list .book-name").find("第500本"), std::string::npos);
  // An empty list after that belongs to the category asked for.
  Host("bookResult", {EscapePayload("<bookResult></bookResult>")});
  ASSERT_TRUE(WaitFor([&] { return Texts("#shelf-count") == "共 0 本"; }));
  EXPECT_EQ(Texts("#shelf-title"), "计算机");
}

// A long list comes by fetch and is decoded as it streams in. Its first screenful is
// drawn from the first part (Lexora.onPreview) and is the one the whole list shows; a
// first part that comes to nothing gives the list before back.
TEST_F(MainMovieTest, ALongListShowsItsTopFromItsFirstPartAndArrivesWhole) {
  Host("bookResult", {EscapePayload(kLibrary)});
  ASSERT_TRUE(WaitFor([&] { return Texts("#shelf-count") == "共 2 本"; }));
  const std::string before = Texts("#book-list .book-name");
  // Mostly characters of two to four bytes, so that the pieces of the stream end
  // inside some.
  std::string run;
  for (int k = 0; k < 30; ++k) run += "é📚中";
  auto name = [&](int i) { return "书" + std::to_string(i) + (i % 3 ? run : "") + (i % 7 == 0 ? kTrickyTitle : ""); };
  const int n = 3000;
  std::string all = "<bookResult><cat id=\"6\" name=\"计算机\" num=\"0\" />", category6 = "<bookResult>";
  for (int i = 0; i < n; ++i) {
    all += Book(std::to_string(5000 + i), name(i), "某", "1_9", "0", "0");
    if (i < 300) category6 += Book(std::to_string(9000 + i), name(i), "某", "1_9", "0", "6");
  }
  all += "</bookResult>";
  // First parts as the bridge hands them over: escaped once more, cut inside an item.
  auto head = [](const std::string& list) {
    const std::string escaped = EscapePayload(list);
    return escaped.substr(0, escaped.find("&lt;book ", 40000) + 50);
  };
  auto preview = [&](const std::string& text) {
    std::string literal;
    for (char c : text) literal += c == '\\' || c == '\'' ? std::string("\\") + c : std::string(1, c);
    Eval("Lexora.onPreview.bookResult(" + (text.empty() ? std::string("null") : "'" + literal + "'") + ")");
  };

  preview(head(category6));  // not the view shown
  EXPECT_EQ(Texts("#book-list .book-name"), before);
  EXPECT_EQ(Texts("#shelf-count"), "共 2 本");

  preview(head(all));
  const std::string top = Texts("#book-list .book-name");
  std::string expected;
  const int shown = std::stoi(Eval("document.querySelectorAll('#book-list .book').length"));
  ASSERT_GE(shown, 8);
  for (int i = 0; i < shown; ++i) expected += (i ? "|" : "") + name(i);
  EXPECT_EQ(top, expected);
  EXPECT_EQ(Texts("#shelf-count"), "");  // not known yet

  preview("");
  EXPECT_EQ(Texts("#book-list .book-name"), before);
  EXPECT_EQ(Texts("#shelf-count"), "共 2 本");

  Host("bookResult", {EscapePayload(all)});
  ASSERT_TRUE(WaitFor([&] { return Texts("#shelf-count") == "共 3000 本"; }));
  EXPECT_EQ(Texts("#book-list .book-name"), top);
  // The list stays the bytes that came, not a string of twice their size.
  EXPECT_EQ(Eval("String(Main.library.state.books.text instanceof Lexora.Utf8Text)"), "true");
  // Every title came through the stream intact.
  EXPECT_EQ(Eval("(function () { var b = Main.library.state.books, bad = 0; for (var i = 0; i < b.length; i++) {"
                 " var want = '书' + i + (i % 3 ? 'é📚中'.repeat(30) : '') + (i % 7 === 0 ? 'R&D \"手册\" <第2版> & "
                 "R&amp;D' : '');"
                 " if (b.get(i).name !== want) bad++; } return b.length + ' ' + bad; })()"),
            "3000 0");
}

// A list the host keeps comes as its count and first books: the shelf is as long as
// the whole list, a card not here yet is a placeholder, and the part it is in is asked
// for (once) when it comes into sight. A part of another list changes nothing.
TEST_F(MainMovieTest, AListTheHostKeepsComesAPartAtATime) {
  auto books = [](int from, int count) {
    std::string out;
    for (int i = from; i < from + count; ++i)
      out += Book(std::to_string(2000 + i), "第" + std::to_string(i) + "本", "某", "1_9", "0", "0");
    return out;
  };
  Forget();
  Host("bookResult", {EscapePayload("<bookResult total=\"1000\" list=\"4\"><cat id=\"6\" name=\"计算机\" num=\"0\" />" +
                                    books(0, 100) + "</bookResult>")});
  ASSERT_TRUE(WaitFor([&] { return Texts("#shelf-count") == "共 1000 本"; }));
  EXPECT_EQ(Texts("#book-list .book:first-child .book-name"), "第0本");
  EXPECT_EQ(Texts("#cat-list .cat-name"), "未分类|计算机");
  const int pitch = std::stoi(
      Eval("(function () { var r = document.querySelectorAll('#book-list .book');"
           " return String(Math.round(r[1].getBoundingClientRect().top - r[0].getBoundingClientRect().top)); })()"));
  EXPECT_GE(std::stoi(Eval("String(document.getElementById('book-list').scrollHeight)")), 1000 * pitch);

  auto scrollTo = [&](int card) {
    Eval("var l = document.getElementById('book-list'); l.scrollTop = " + std::to_string(card * pitch) +
         "; l.dispatchEvent(new Event('scroll'))");
  };
  scrollTo(500);
  // The cards from a few before the 500th on lie in the parts from 400 and from 500.
  EXPECT_EQ(NextRequest(), Request("getBookRange", {{"list", "4"}, {"from", "400"}, {"count", "200"}}));
  EXPECT_GT(std::stoi(Eval("document.querySelectorAll('#book-list .book.loading').length")), 5);
  EXPECT_EQ(Texts("#book-list .book:not(.loading) .book-name"), "");
  scrollTo(501);  // still in sight and asked for: not asked again
  Host("bookRange", {EscapePayload("<bookRange list=\"3\" from=\"400\">" + books(0, 200) + "</bookRange>")});
  Host("bookRange", {EscapePayload("<bookRange list=\"4\" from=\"400\">" + books(400, 200) + "</bookRange>")});
  ASSERT_TRUE(WaitFor([&] { return Texts("#book-list .book-name").find("第500本") != std::string::npos; }));
  EXPECT_EQ(Eval("document.querySelectorAll('#book-list .book.loading').length"), "0");
  EXPECT_EQ(Texts("#book-list .book-name").find("第0本"), std::string::npos);
  // The last cards: one part asked for.
  scrollTo(1000);
  EXPECT_EQ(NextRequest(), Request("getBookRange", {{"list", "4"}, {"from", "900"}, {"count", "100"}}));
  // An empty answer (the host no longer keeps the list) leaves the placeholders, and
  // the part is asked for again when next in sight.
  Host("bookRange", {EscapePayload("<bookRange list=\"4\" from=\"900\"></bookRange>")});
  scrollTo(500);
  scrollTo(1000);
  EXPECT_EQ(NextRequest(), Request("getBookRange", {{"list", "4"}, {"from", "900"}, {"count", "100"}}));
  // A card that came is a card like any other: its buttons act on its book.
  scrollTo(500);
  Eval("document.querySelector('#book-list .book[data-id=\"2500\"] .button.primary').click()");
  EXPECT_EQ(NextRequest(), Request("toRead", {{"id", "2500"}, {"path", "/书/2500/2500.lxb"}}));
}

// A long call is kept as its UTF-8 bytes; searching them for the list's marks has to
// give what searching the text would.
TEST_F(MainMovieTest, ACallKeptAsBytesIsSearchedAsItsText) {
  const std::string mismatches = Eval(R"((function () {
    var bad = [];
    var encoder = new TextEncoder();
    var marks = ['&lt;book ', '/&gt;', '&quot;', '"', 'k', 'zz'];
    ['&lt;book id=&quot;1&quot; /&gt; &lt;book id=&quot;2&quot;/&gt;', '/&gt;', 'k', ''].forEach(function (s) {
      var u = new Lexora.Utf8Text(encoder.encode(s));
      marks.forEach(function (m) {
        [undefined, -3, 0, 1, 5, s.length - 1, s.length, s.length + 5].forEach(function (f) {
          ['indexOf', 'lastIndexOf', 'startsWith'].forEach(function (op) {
            if (u[op](m, f) !== s[op](m, f)) bad.push(op + JSON.stringify([s, m, f]));
          });
        });
      });
    });
    // With characters of several bytes, positions differ; the text before a hit must not.
    var s = '中&lt;book 文/&gt;é&lt;book 📚 /&gt;k';
    var u = new Lexora.Utf8Text(encoder.encode(s));
    marks.forEach(function (m) {
      ['indexOf', 'lastIndexOf'].forEach(function (op) {
        var p = u[op](m), q = s[op](m);
        if ((p < 0) !== (q < 0) || (p >= 0 && u.slice(0, p) !== s.slice(0, q))) bad.push(op + ' ' + m);
      });
    });
    if (u.sub(3).toString() !== s.slice(1) || Lexora.subText(s, 1) !== s.slice(1)) bad.push('sub');
    return bad.join('|');
  })())");
  EXPECT_EQ(mismatches, "");
}

TEST_F(MainMovieTest, ButtonsSendTheirRequests) {
  Host("bookResult", {EscapePayload(kLibrary)});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#book-list .book').length") == "2"; }));
  Host("InitResult",
       {EscapePayload("<init type=\"response\"><set savePath=\"/b/\" autostart=\"false\" colorid=\"0\" "
                      "skinid=\"0\" setcolor=\"\" saveUser=\"true\" savePwd=\"false\" autoLogin=\"false\" "
                      "showflip=\"false\" updatetype=\"1\" menu=\"书库首页\" defaultcover=\"/r\" /></init>")});
  ASSERT_EQ(NextRequest(),
            "<invoke name=\"debug\" returntype=\"xml\"><arguments><string>main: settings shown</string>"
            "</arguments></invoke>");

  const std::string book0 = "document.querySelector('.book[data-id=\"1000\"] .actions')";
  const std::string book1 = "document.querySelector('.book[data-id=\"1001\"] .actions')";
  auto fill = [](const std::string& name, const std::string& value) {
    return "document.querySelector('#dialog-fields input[name=" + name + "]').value = '" + value + "';";
  };
  const std::string ok = "document.getElementById('dialog-ok').click();";
  const std::string tricky = kTrickyTitle;
  struct Action {
    std::string script;
    std::vector<std::string> requests;
  };
  const Action actions[] = {
      // The account panel opened while a store page lies over the movie brings the
      // movie's page back first: the panel would be hidden under the store page.
      {"document.querySelector('[data-store=\"计算机类\"]').click(); document.getElementById('btn-user').click()",
       {Request("toWebStone", {{"str", "计算机类"}}), Request("tomenuinfo", {{"name", "计算机类"}}),
        Request("toBook", {{"id", "0"}})}},
      {book0 + ".children[0].click()", {Request("toRead", {{"id", "1000"}, {"path", "/书/1000/1000.lxb"}})}},
      {book0 + ".children[4].click()",
       {Request("dragTo", {{"id", "1000"}, {"dragToid", "recycle"}, {"path", "/书/1000/1000.lxb"}})}},
      // Sharing: the client's code and the book in the command's `cmd` child.
      {book0 + ".children[3].click(); document.querySelectorAll('#menu .menu-item')[1].click()",
       {"<invoke name=\"paste\" returntype=\"xml\"><arguments><string>&lt;pxp&gt;&lt;cmd type=\"SKYPE\" "
        "title=\"深入理解计算机系统\" id=\"1000\" borrowid=\"\"/&gt;&lt;/pxp&gt;</string></arguments></invoke>"}},
      {book0 + ".children[1].click(); document.querySelectorAll('#menu .menu-item')[1].click()",
       {Request("dragTo", {{"id", "1000"}, {"dragToid", "7"}, {"path", "/书/1000/1000.lxb"}})}},
      // Dropped on a category, and on the recycle bin.
      {"var r = document.querySelector('.book[data-id=\"1000\"]'); r.dispatchEvent(new DragEvent('dragstart', "
       "{bubbles: true}));"
       "document.querySelector('.cat[data-cat=\"6\"]').dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: "
       "true}))",
       {Request("dragTo", {{"id", "1000"}, {"dragToid", "6"}, {"path", "/书/1000/1000.lxb"}})}},
      {"var r = document.querySelector('.book[data-id=\"1001\"]'); r.dispatchEvent(new DragEvent('dragstart', "
       "{bubbles: true}));"
       "document.querySelector('[data-drop=recycle]').dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: "
       "true}))",
       {Request("dragTo", {{"id", "1001"}, {"dragToid", "recycle"}, {"path", "/书/1001/1001.lxb"}})}},
      // Locking asks for the password twice and reloads the list to show the badge.
      {book0 + ".children[2].click();" + fill("password", "p\"1") + fill("again", "p\"1") + ok,
       {Request("setlockOn", {{"id", "1000"}, {"password", "p\"1"}}), Request("toBook", {{"id", "0"}})}},
      {book1 + ".children[2].click();" + fill("password", "pw") + ok,
       {Request("unlock", {{"id", "1001"}, {"password", "pw"}})}},
      {"document.getElementById('dialog-cancel').click(); document.querySelectorAll('.pick')[1].click();"
       "document.getElementById('btn-export').click()",
       {Request("toExport", {{"xml", "<result><item id=\"1001\" name=\"" +
                                         [&] {
                                           std::string out;
                                           for (char c : tricky)
                                             out += c == '&'   ? "&amp;"
                                                    : c == '"' ? "&quot;"
                                                    : c == '<' ? "&lt;"
                                                    : c == '>' ? "&gt;"
                                                               : std::string(1, c);
                                           return out;
                                         }() +
                                         "\"/></result>"}})}},
      {"document.getElementById('btn-import').click()", {Request("toImport")}},
      {"document.getElementById('btn-import-folder').click()", {Request("importfolder")}},
      {"document.getElementById('btn-add-cat').click();" + fill("name", " 历史 ") + ok,
       {Request("SetCat", {{"type", "0"}, {"name", "历史"}})}},
      {"document.querySelector('.cat[data-cat=\"7\"] .cat-more').click(); document.querySelectorAll('#menu "
       ".menu-item')[0].click();" +
           fill("name", "文学") + ok,
       {Request("SetCat", {{"type", "2"}, {"id", "7"}, {"name", "文学"}})}},
      {"document.querySelector('.cat[data-cat=\"7\"] .cat-more').click(); document.querySelectorAll('#menu "
       ".menu-item')[1].click();" +
           ok,
       {Request("SetCat", {{"type", "1"}, {"id", "7"}})}},
      {"document.getElementById('local-key').value = '计算'; document.getElementById('local-search').requestSubmit()",
       {Request("Search", {{"key", "计算"}, {"type", "0"}})}},
      // Back from a store page to a search, the shelf asks for its books: the search's
      // answer would leave the store page over it.
      {"document.querySelector('[data-store=\"经济管理\"]').click(); "
       "document.querySelector('[data-page=library]').click()",
       {Request("toWebStone", {{"str", "经济管理"}}), Request("tomenuinfo", {{"name", "经济管理"}}),
        Request("toBook", {{"id", "0"}})}},
      {"document.querySelector('[data-page=recycle]').click()", {Request("toRecycle")}},
      {"document.querySelector('[data-page=usb]').click()", {Request("tousb")}},
      {"document.querySelector('[data-store=\"经济管理\"]').click()",
       {Request("toWebStone", {{"str", "经济管理"}}), Request("tomenuinfo", {{"name", "经济管理"}})}},
      {"document.querySelector('[data-command=toFavorite]').click()", {Request("toFavorite")}},
      {"document.querySelector('[data-command=toBuyHistory]').click()", {Request("toBuyHistory")}},
      {"document.querySelector('[data-command=toborrow]').click()", {Request("toborrow")}},
      {"document.querySelector('[data-help=\"2\"]').click()", {Request("toHelp", {{"id", "2"}})}},
      {"document.getElementById('store-key').value = '中 a'; document.getElementById('store-search').requestSubmit()",
       {Request("Search", {{"key", "中 a"}, {"type", "1"}})}},
      // The panel's switches: remembering the password remembers the name too; the
      // initial state came from InitResult.
      {"document.getElementById('save-password').click()",
       {Request("safeSet", {{"saveUsername", "true"}, {"savePassword", "true"}, {"autoLogin", "false"}})}},
      {"document.getElementById('save-user').click()",
       {Request("safeSet", {{"saveUsername", "false"}, {"savePassword", "false"}, {"autoLogin", "false"}})}},
      {"document.getElementById('login-name').value = '读者'; document.getElementById('login-password').value = 'a&b';"
       "document.getElementById('login-form').requestSubmit()",
       {Request("login", {{"username", "读者"}, {"password", "a&b"}})}},
      {"document.getElementById('btn-register').click()", {Request("reg")}},
      {"document.getElementById('btn-lost-password').click()", {Request("lostpsw")}},
  };
  for (const auto& [script, want] : actions) {
    Forget();
    std::string result = Eval(script);
    EXPECT_EQ(result.rfind("<error", 0), std::string::npos) << script << ": " << result;
    for (const auto& request : want) EXPECT_EQ(NextRequest(), request) << script;
  }
}

// A book made from the reader's own file (its id above every store id) has one more
// menu on its card, whose item asks the host to choose the text's set again; a store
// book has none.
TEST_F(MainMovieTest, OwnBooksOfferToChooseTheirTextsSetAgain) {
  Host("bookResult", {EscapePayload("<bookResult>" + Book("1000", "店里的书", "某人", "0_10", "0", "0") +
                                    Book("2000004321", "自己的书", "未知", "0_10", "0", "0") + "</bookResult>")});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#book-list .book').length") == "2"; }));
  EXPECT_EQ(Eval("String(document.querySelectorAll('.book[data-id=\"1000\"] .book-more').length)"), "0");
  Forget();
  Eval(
      "document.querySelector('.book[data-id=\"2000004321\"] .book-more').click();"
      "document.querySelectorAll('#menu .menu-item')[0].click(); ''");
  EXPECT_EQ(Texts("#menu .menu-item"), "重新选择编码…");
  EXPECT_EQ(NextRequest(), Request("chooseEncoding", {{"id", "2000004321"}}));
}

TEST_F(MainMovieTest, ImportProgressShowsInTheStripAndCancels) {
  auto strip = [&] { return Eval("String(document.getElementById('transfer').hidden)"); };
  EXPECT_EQ(strip(), "true");
  Host("importResult", {EscapePayload("<import state=\"find\" count=\"0\" total=\"0\" title=\"\"/>")});
  ASSERT_TRUE(WaitFor([&] { return strip() == "false"; }));
  Host("importResult", {EscapePayload("<import state=\"book\" count=\"3\" total=\"200\" title=\"书 &amp; 名\"/>")});
  ASSERT_TRUE(WaitFor([&] { return Texts("#transfer-text") == "正在导入 3/200 · 书 & 名"; }));
  // A long file's conversion: the file in hand and how far it has got.
  Host("importResult",
       {EscapePayload("<import state=\"convert\" count=\"3\" total=\"200\" title=\"大书.txt\" percent=\"37\"/>")});
  ASSERT_TRUE(WaitFor([&] { return Texts("#transfer-text") == "正在导入 4/200 · 大书.txt · 转换 37%"; }));
  EXPECT_EQ(Eval("String(document.getElementById('btn-import').disabled)"), "true");
  Eval("document.getElementById('btn-transfer-cancel').click()");
  EXPECT_EQ(NextRequest(), Request("cancelImport"));
  Host("importResult", {EscapePayload("<import state=\"cancelled\" count=\"4\" total=\"200\" title=\"\"/>")});
  ASSERT_TRUE(WaitFor([&] { return strip() == "true"; }));
  EXPECT_EQ(Eval("String(document.getElementById('btn-import').disabled)"), "false");
  Host("exportResult", {EscapePayload("<export state=\"start\" count=\"0\" total=\"2\" title=\"\"/>")});
  ASSERT_TRUE(WaitFor([&] { return strip() == "false"; }));
  Eval("document.getElementById('btn-transfer-cancel').click()");
  EXPECT_EQ(NextRequest(), Request("cancelExport"));
}

TEST_F(MainMovieTest, LockedBooksAskForThePasswordFirst) {
  Host("bookResult", {EscapePayload(kLibrary)});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#book-list .book').length") == "2"; }));
  // Button 0 is the one that sends toRead for an open book. Book 1001 has islocked set to 1, so
  // the click brings up the password question.
  Eval("document.querySelector('.book[data-id=\"1001\"] .actions').children[0].click()");
  EXPECT_EQ(Eval("String(document.getElementById('dialog').hidden)"), "false");
  // An empty password is not sent.
  Eval("document.getElementById('dialog-ok').click()");
  EXPECT_EQ(Texts("#dialog-error"), "请输入密码");
  Eval("document.querySelector('#dialog-fields input').value = 'bad'; document.getElementById('dialog-ok').click()");
  // Also shows that the empty password sent nothing: such a request would be first in the queue
  // and be returned here.
  EXPECT_EQ(NextRequest(), Request("verify", {{"id", "1001"}, {"password", "bad"}}));
  // "1" means refused and "0" accepted, the reverse of what a truth value suggests. After a
  // refusal the question stays open for another try.
  Host("verifyComplete", {"1"});
  ASSERT_TRUE(WaitFor([&] { return Texts("#dialog-error") == "密码错误，请重新输入"; }));
  Eval("document.querySelector('#dialog-fields input').value = 'good'; document.getElementById('dialog-ok').click()");
  EXPECT_EQ(NextRequest(), Request("verify", {{"id", "1001"}, {"password", "good"}}));
  Host("verifyComplete", {"0"});
  // The book is asked for only now; a toRead sent after the refusal would have turned up in place
  // of the second verify.
  EXPECT_EQ(NextRequest(), Request("toRead", {{"id", "1001"}, {"path", "/书/1001/1001.lxb"}}));
  EXPECT_EQ(Eval("String(document.getElementById('dialog').hidden)"), "true");
  // A late answer with no question open opens nothing.
  Host("verifyComplete", {"0"});
  // The late answer leaves no trace to wait for, so a second message with a visible effect follows
  // it. Once the button shows, the queue is checked.
  Host("hasReader", {"true"});
  ASSERT_TRUE(WaitFor([&] { return Eval("String(document.getElementById('btn-to-reader').hidden)") == "false"; }));
  // Every request that has arrived was already taken, so the late answer caused no second toRead.
  EXPECT_EQ(requests.size(), seen);
  Eval("document.getElementById('btn-to-reader').click()");
  EXPECT_EQ(NextRequest(), Request("toReader"));
  Host("hasReader", {"false"});
  EXPECT_TRUE(WaitFor([&] { return Eval("String(document.getElementById('btn-to-reader').hidden)") == "true"; }));
}

TEST_F(MainMovieTest, RecycleBinDownloadsAndAccount) {
  Eval("document.querySelector('[data-page=recycle]').click()");
  EXPECT_EQ(NextRequest(), Request("toRecycle"));
  Host("recycleResult", {EscapePayload("<recycle>" + Book("1003", "旧书", "某人", "0_0", "0", "6") + "</recycle>")});
  ASSERT_TRUE(WaitFor([&] { return Texts("#recycle-list .book-name") == "旧书"; }));
  Eval("document.querySelector('#recycle-list .actions').children[0].click()");
  EXPECT_EQ(NextRequest(), Request("dragTo", {{"id", "1003"}, {"dragToid", "book"}, {"path", "/书/1003/1003.lxb"}}));
  Eval(
      "document.querySelector('#recycle-list .actions').children[1].click(); "
      "document.getElementById('dialog-ok').click()");
  EXPECT_EQ(NextRequest(), Request("deleteBook", {{"id", "1003"}, {"path", "/书/1003/1003.lxb"}}));
  // Deleting a document book answers with the library list: the bin asks again.
  Host("bookResult", {EscapePayload(kLibrary)});
  EXPECT_EQ(NextRequest(), Request("toRecycle"));

  Eval("document.querySelector('[data-page=downloads]').click()");
  EXPECT_EQ(NextRequest(), Request("toDownLoad"));
  const std::string downloads =
      "<download type=\"response\">"
      "<book id=\"10\" name=\"下载中的书\" totalBytes=\"2097152\" speed=\"51200\" downbytes =\"1048576\" "
      "dir=\"/b/10.zip\" "
      "auth=\"甲\" pub=\"乙\" stats=\"1\"  />"
      "<book id=\"9\" name=\"暂停的书\" totalBytes=\"100\" speed=\"0\" downbytes =\"10\" dir=\"/b/9.zip\" auth=\"\" "
      "pub=\"\" "
      "stats=\"2\"  />"
      "<book id=\"8\" name=\"失败的书\" totalBytes=\"0\" speed=\"0\" downbytes =\"0\" dir=\"/b/8.zip\" auth=\"\" "
      "pub=\"\" "
      "stats=\"4\"  /></download>";
  Host("downloadResult", {EscapePayload(downloads)});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('.download').length") == "3"; }));
  EXPECT_EQ(Texts(".download .status-text"), "下载中|已暂停|下载失败");
  g_object_unref(Snapshot(guitest::ArtifactsDir() / "main-downloads.png"));
  EXPECT_EQ(Texts(".download .download-figures .muted"), "1.0 MB / 2.0 MB (50%)|50.0 KB/s|10 B / 100 B (10%)|");
  // While a task runs the page keeps asking for the list, without moving the store windows.
  EXPECT_EQ(NextRequest(), Request("setDownLoad", {{"id", ""}, {"status", ""}}));
  struct Case {
    std::string script;
    std::string request;
  };
  const Case cases[] = {
      {"document.querySelector('.download[data-id=\"10\"] .actions').children[0].click()",
       Request("setDownLoad", {{"id", "10"}, {"status", "2"}})},
      {"document.querySelector('.download[data-id=\"9\"] .actions').children[0].click()",
       Request("setDownLoad", {{"id", "9"}, {"status", "1"}})},
      {"document.querySelector('.download[data-id=\"8\"] .actions').children[0].click(); "
       "document.getElementById('dialog-ok').click()",
       Request("setDownLoad", {{"id", "8"}, {"status", "3"}})},
  };
  for (const auto& [script, request] : cases) {
    Forget();
    Eval(script);
    EXPECT_EQ(NextRequest(), request) << script;
  }
  // A row's note says what a running task does in place of 下载中 (and hides its speed),
  // and why a paused or failed one stopped; rows without one read as before.
  auto noted = [](const std::string& id, const std::string& stats, const std::string& note) {
    return "<book id=\"" + id + "\" name=\"书" + id +
           "\" totalBytes=\"0\" speed=\"2048\" downbytes =\"0\" dir=\"/b/x.zip\" auth=\"\" pub=\"\" stats=\"" + stats +
           "\"" + (note.empty() ? "" : " note=\"" + note + "\"") + "  />";
  };
  Host("downloadResult",
       {EscapePayload("<download type=\"response\">" + noted("11", "1", "连接中…") +
                      noted("12", "1", "无法连接服务器，3 秒后重试") + noted("13", "2", "无法连接服务器") +
                      noted("14", "4", "服务器错误 (HTTP 403) &amp; 其他") + noted("15", "1", "") + "</download>")});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('.download').length") == "5"; }));
  EXPECT_EQ(Texts(".download .status-text"),
            "连接中…|无法连接服务器，3 秒后重试|已暂停：无法连接服务器|下载失败：服务器错误 (HTTP 403) & 其他|下载中");
  EXPECT_EQ(Texts(".download .download-figures .muted"), "|||||2.0 KB/s");
  g_object_unref(Snapshot(guitest::ArtifactsDir() / "main-downloads-notes.png"));

  // Nothing left running: the asking stops.
  Host("downloadResult", {EscapePayload("<download type=\"response\"></download>")});
  ASSERT_TRUE(WaitFor([&] { return Eval("String(document.getElementById('download-empty').hidden)") == "false"; }));
  Forget();
  EXPECT_EQ(NextRequest(1500ms), "<no request>");

  Host("tipResult", {EscapePayload("<tipResult type=\"0\" status=\"0\"/>")});
  EXPECT_TRUE(WaitFor([&] { return Texts(".toast") == "图书下载完成，已放入书库"; }));
  // Under a store page a notice would go unseen: it waits for the movie's page.
  Eval(
      "document.querySelector('[data-store=\"书库首页\"]').click(); document.getElementById('toasts').textContent = "
      "''");
  Host("tipResult", {EscapePayload("<tipResult type=\"0\" status=\"0\"/>")});
  WaitFor([] { return false; }, 300ms);
  EXPECT_EQ(Texts(".toast"), "");
  Eval("document.querySelector('[data-page=downloads]').click()");
  EXPECT_EQ(Texts(".toast"), "图书下载完成，已放入书库");

  // The login answer comes unescaped.
  Host("loginResult", {"<LoginResult type=\"response\"><Login Status=\"2\" Username =\"读者\"/></LoginResult>"});
  ASSERT_TRUE(WaitFor([&] { return Texts("#login-error") == "登录失败，请检查用户名和密码"; }));
  g_object_unref(Snapshot(guitest::ArtifactsDir() / "main-login.png"));
  Host("loginResult", {"<LoginResult type=\"response\"><Login Status=\"1\" Username =\"读者\"/></LoginResult>"});
  ASSERT_TRUE(WaitFor([&] { return Texts("#user-label") == "读者"; }));
  EXPECT_EQ(Eval("String(document.getElementById('account-in').hidden)"), "false");
  for (const auto& [button, request] : std::vector<std::pair<std::string, std::string>>{
           {"btn-user-info", Request("touserinfo")}, {"btn-logout", Request("toquit")}}) {
    Forget();
    Eval("document.getElementById('" + button + "').click()");
    EXPECT_EQ(NextRequest(), request);
  }
  Host("loginResult", {"<LoginResult type=\"response\"><Login Status=\"0\" Username =\"读者\"/></LoginResult>"});
  ASSERT_TRUE(WaitFor([&] { return Texts("#user-label") == "登录"; }));
  EXPECT_EQ(Eval("document.getElementById('login-name').value"), "读者");
  Host("readytoquit", {});
  EXPECT_TRUE(WaitFor([&] { return Eval("String(Main.quitting)") == "true"; }));
}

// The settings page's 阅读同步 card: each state the host sends, and the setting and
// 立即同步 going out.
TEST_F(MainMovieTest, SyncCardShowsWhatTheHostSendsAndSendsTheSetting) {
  Eval("Main.showPage('settings', true); ''");
  EXPECT_EQ(Texts("#sync-status"), "未开启");
  auto state = [&](const std::string& attrs) {
    Host("syncResult", {EscapePayload("<sync url=\"http://127.0.0.1:8091/\" user=\"reader\" " + attrs + "/>")});
  };
  const struct {
    const char* attrs;
    const char* status;
    const char* nowDisabled;
  } states[] = {
      {"state=\"idle\" password=\"saved\"", "已设置，尚未同步", "false"},
      {"state=\"running\" password=\"saved\" done=\"25\" total=\"100\"", "正在同步… 25 / 100 本", "true"},
      {"state=\"done\" password=\"saved\" books=\"3\" last=\"2027-01-03 07:44\"",
       "上次同步：2027-01-03 07:44，成功（3 本书）", "false"},
      {"state=\"failed\" password=\"saved\" last=\"2027-01-03 07:50\" error=\"同步服务器拒绝了用户名或密码\"",
       "上次同步：2027-01-03 07:50，失败：同步服务器拒绝了用户名或密码", "false"},
      {"state=\"off\" password=\"\"", "未开启", "true"},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.attrs);
    state(c.attrs);
    ASSERT_TRUE(WaitFor([&] { return Texts("#sync-status") == c.status; })) << Texts("#sync-status");
    EXPECT_EQ(Eval("String(document.getElementById('btn-sync-now').disabled)"), c.nowDisabled);
  }
  EXPECT_EQ(Eval("document.getElementById('sync-url').value"), "http://127.0.0.1:8091/");
  EXPECT_EQ(Eval("String(document.getElementById('sync-warning').hidden)"), "true");
  state("state=\"done\" password=\"saved\" warning=\"此地址未加密\"");
  ASSERT_TRUE(WaitFor([&] { return Eval("String(document.getElementById('sync-warning').hidden)") == "false"; }));
  EXPECT_EQ(Eval("document.getElementById('sync-password').placeholder"), "已保存（不改请留空）");

  Forget();
  Eval(
      "document.getElementById('sync-user').value = ' r&d '; document.getElementById('sync-password').value = "
      "'p\"w<'; document.getElementById('btn-sync-save').click(); ''");
  EXPECT_EQ(NextRequest(),
            Request("syncSet", {{"url", "http://127.0.0.1:8091/"}, {"user", "r&d"}, {"password", "p\"w<"}}));
  EXPECT_EQ(Eval("document.getElementById('sync-password').value"), "");  // never kept in the page
  Eval("document.getElementById('btn-sync-now').click(); ''");
  EXPECT_EQ(NextRequest(), Request("syncNow"));
}

// Payloads the movie cannot use leave what is shown alone, and never stop the movie.
TEST_F(MainMovieTest, UnusablePayloadsChangeNothing) {
  Host("bookResult", {EscapePayload(kLibrary)});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#book-list .book').length") == "2"; }));
  // A complete, valid item. Wrapped in the wrong root elements below, it would show up if the
  // movie looked for items without checking the root first.
  const std::string whole = Book("1004", "完整", "甲", "1_2", "0", "0");
  struct Case {
    const char* callback;
    std::string payload;  // before escaping
  };
  // Wrong roots, unfinished XML, unknown codes, and answers to questions nobody asked. Each goes
  // to a callback that works with a proper payload, so what is tested is the content and not the
  // name of the call.
  const Case cases[] = {
      {"bookResult", ""},
      {"bookResult", "not a list"},
      {"bookResult", "<bookResultX>" + whole + "</bookResultX>"},
      {"bookResult", "<catInfo><cat id=\"9\" name=\"x\" /></catInfo>"},
      {"recycleResult", "<bookResult>" + whole + "</bookResult>"},
      {"searchResult", "<localsearch>" + whole + "</localsearch>"},  // no search is shown
      {"downloadResult", "<downloads>"},
      {"loginResult", "<LoginResult><Nobody/></LoginResult>"},
      {"tipResult", "<tipResult type=\"9\" status=\"9\"/>"},
      {"usbResult", "<Embed><Device"},
      {"verifyComplete", "0"},
      {"unlockComplete", "0"},
  };
  // Sent in a row without waiting, as there is no visible change to wait for. The cut list sent
  // afterwards does change the page and serves as the point to wait for.
  for (const auto& [callback, payload] : cases) Host(callback, {EscapePayload(payload)});
  // A list cut short keeps the items before the cut; the categories stay.
  const std::string cut = "<bookResult>" + whole + "<book id =\"1005\" path=\"/x\" name=\"断";
  // The cut falls inside the name of book 1005, so only book 1004 is complete, and it takes the
  // place of the two books shown before.
  Host("bookResult", {EscapePayload(cut)});
  ASSERT_TRUE(WaitFor([&] { return Texts("#book-list .book-name") == "完整"; }));
  // The cut list carries no category items, and the column is down to the row the movie adds
  // itself.
  EXPECT_EQ(Texts("#cat-list .cat-name"), "未分类");
  // From here on, one check for each kind of payload above: no tip shown, nobody logged in, no
  // download or recycled book listed, no question opened.
  EXPECT_EQ(Texts(".toast"), "");
  EXPECT_EQ(Texts("#user-label"), "登录");
  EXPECT_EQ(Eval("document.querySelectorAll('.download, #recycle-list .book').length"), "0");
  EXPECT_EQ(Eval("String(document.getElementById('dialog').hidden)"), "true");

  // The item reader on its own: every truncation of an item, an item missing an
  // attribute (skipped, without taking the next one along), odd page counts.
  EXPECT_EQ(
      Eval("(function () {"
           "  var names = ['id', 'name', 'auth'];"
           "  var text = '<book id =\"1\" name=\"a\" auth=\"b\" />';"
           "  var whole = [];"
           "  for (var i = 0; i <= text.length; i++)"
           "    if (Main.lists.items(text.slice(0, i), 'book', names).items.length) whole.push(i);"
           "  var missing = Main.lists.items('<book id=\"1\" auth=\"b\" /><book id=\"2\" name=\"n\" auth=\"c\" />',"
           "                                 'book', names).items;"
           "  var p = ['x_', '5_0', '9_3', '-4_10', '12_300'].map(function (t) { return "
           "Main.lists.progress(t).percent; });"
           "  return [whole.join(','), JSON.stringify(missing), p.join(',')].join(' ');"
           "})()"),
      std::to_string(std::string("<book id =\"1\" name=\"a\" auth=\"b\" />").size()) +
          " [{\"id\":\"2\",\"name\":\"n\",\"auth\":\"c\"}] 0,0,100,0,4");
}

}  // namespace

// Stands outside the unnamed namespace but can still use the fixture and helpers, since those
// names are visible throughout this source file.
TEST_F(MainMovieTest, DevicesPageListsDrivesAndOpensOrImportsTheirBooks) {
  // The list as the drive poll sends it: XML inside the call, values escaped.
  const std::string pdfPath = "/media/u/STICK//R&amp;D &quot;1&quot;.pdf";
  // Three kinds of book: a PDF without author or publisher, a complete entry, and one with "..."
  // for both and no name at all. The double slash after the drive's path is part of the data and
  // must come back unchanged.
  const std::string list =
      "<Embed> <Device Path=\"/media/u/STICK/\" Name=\"Kingston DataTraveler\" size = \"7640\" fill = \"512\">"
      "<book type=\"pdf\" name=\"R&amp;D &quot;1&quot;.pdf\" path=\"" +
      pdfPath +
      "\" size=\"12\" createtime=\"2026/12/01\"/>\n"
      "<book type=\"lxb\" path=\"/media/u/STICK//d/1002.lxb\" size=\"300\" createtime=\"2026/11/30\" "
      "auth=\"曹雪芹\"  pub=\"人民文学\"  name=\"红楼梦\"/>\n"
      "<book type=\"lxb\" path=\"/media/u/STICK//odd/1003.lxb\" size=\"1\" createtime=\"2026/11/29\" "
      "auth=\"...\"  pub=\"...\"/>\n</Device></Embed>";
  // Sent without EscapePayload, unlike the library lists; the values inside carry their single
  // layer of escaping already.
  Host("usbResult", {list});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#usb-list .device-book').length") == "3"; }));
  EXPECT_EQ(Texts("#usb-list .device-head strong"), "Kingston DataTraveler (/media/u/STICK/)");
  EXPECT_EQ(Texts("#usb-list .device-head .muted"), "容量 7640 MB · 可用 512 MB");
  // The entry without a name is shown by the last part of its path, 1003.lxb.
  EXPECT_EQ(Texts("#usb-list .device-book-name"), "R&D \"1\".pdf|红楼梦|1003.lxb");
  // The size is already in KB and is not divided again. An author of "..." is left out like a
  // missing one, and the publisher is not shown for any of them.
  EXPECT_EQ(Texts("#usb-list .device-book-info .muted"),
            "12 KB · 2026/12/01|曹雪芹 · 300 KB · 2026/11/30|1 KB · 2026/11/29");
  EXPECT_EQ(Eval("String(document.getElementById('usb-empty').hidden)"), "true");
  // The list was filled while another page was on show; the page is opened only for the picture.
  // The click also sends a request, which Forget drops below.
  Eval("document.querySelector('[data-page=usb]').click()");
  GdkPixbuf* picture = Snapshot(guitest::ArtifactsDir() / "main-devices.png");
  ASSERT_NE(picture, nullptr);
  g_object_unref(picture);

  Forget();
  Eval("document.querySelectorAll('#usb-list .device-open')[0].click()");
  // The book is not in the library, so its id is "0" and the path alone identifies it. The path
  // has been decoded from the list, and Request escapes it again.
  EXPECT_EQ(NextRequest(), Request("toRead", {{"id", "0"}, {"path", "/media/u/STICK//R&D \"1\".pdf"}}));
  // The second import button belongs to the second book, so the buttons are matched to the entries
  // by position.
  Eval("document.querySelectorAll('#usb-list .device-import')[1].click()");
  EXPECT_EQ(NextRequest(), Request("usbImport", {{"path", "/media/u/STICK//d/1002.lxb"}}));

  // The root holds only a space, as when no drive is plugged in: the old entries must go and the
  // note about an empty list must come back.
  Host("usbResult", {"<Embed> </Embed>"});
  ASSERT_TRUE(WaitFor([&] { return Eval("String(document.getElementById('usb-empty').hidden)") == "false"; }));
  EXPECT_EQ(Texts("#usb-list .device"), "");
}

// The first clicks a reader makes once the window is up reach the movie: the share menu
// opens on the first click on 分享, also right after a click into an empty part.
TEST_F(MainMovieTest, FirstClicksAfterStartReachTheMovie) {
  const struct {
    const char* what;
    bool emptyFirst;
  } cases[] = {{"分享 first", false}, {"an empty part, then 分享", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    if (HasFatalFailure()) return;
    Host("bookResult", {EscapePayload(kLibrary)});
    ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#book-list .book').length") == "2"; }));
    const std::string at = Eval(
        "var r = document.querySelector('.book[data-id=\"1000\"] .actions').children[3].getBoundingClientRect();"
        "Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2)");
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(at.c_str(), "%d,%d", &x, &y), 2) << at;
    if (c.emptyFirst) {
      guitest::Click(*backend, "main", 700, 600);
      auto until = std::chrono::steady_clock::now() + 500ms;
      WaitFor([&] { return std::chrono::steady_clock::now() > until; });
      EXPECT_EQ(Eval("String(document.getElementById('menu').hidden)"), "true");
    }
    guitest::Click(*backend, "main", x, y);
    EXPECT_TRUE(WaitFor([&] { return Eval("String(document.getElementById('menu').hidden)") == "false"; }, 2s));
    EXPECT_EQ(Texts("#menu .menu-item"), "分享到 QQ|分享到 Skype|分享到 MSN|分享到 Yahoo");
    // A click beside the menu closes it again.
    guitest::Click(*backend, "main", 700, 600);
    EXPECT_TRUE(WaitFor([&] { return Eval("String(document.getElementById('menu').hidden)") == "true"; }, 2s));
  }
}

// Every text of the main movie reads on every colour the settings offer, in both skins:
// each page, with the menu, the dialog, the notices, the account panel and the title
// bar's pill out. On the dark skin every control is drawn dark too (check boxes,
// switches, fields, the title bar's search box, buttons, menus, dialogs, notices and
// scroll bars), but for what takes the accent colour.
TEST_F(MainMovieTest, EveryTextReadsOnEveryThemeColour) {
  Host("bookResult", {EscapePayload("<bookResult><cat id=\"6\" name=\"计算机\" num=\"1\" />" +
                                    Book("1000", "深入理解计算机系统", "布莱恩特", "12_300", "0", "0") +
                                    Book("1001", "春江", "佚名", "0_80", "1", "0") + "</bookResult>")});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#book-list .book').length") == "2"; }));
  Host("recycleResult", {EscapePayload("<recycle>" + Book("1003", "旧书", "某人", "0_0", "0", "6") + "</recycle>")});
  Host("downloadResult",
       {EscapePayload("<download type=\"response\"><book id=\"10\" name=\"下载中\" totalBytes=\"200\" speed=\"5\" "
                      "downbytes =\"100\" dir=\"/b/10.zip\" auth=\"甲\" pub=\"乙\" stats=\"1\"  /><book id=\"9\" "
                      "name=\"失败\" totalBytes=\"0\" speed=\"0\" downbytes =\"0\" dir=\"/b/9.zip\" auth=\"\" pub=\"\" "
                      "stats=\"4\"  /></download>")});
  Host("usbResult", {"<Embed> <Device Path=\"/media/u/S/\" Name=\"U 盘\" size = \"7640\" fill = \"512\"><book "
                     "type=\"lxb\" path=\"/media/u/S//d/1002.lxb\" size=\"300\" createtime=\"2026/11/30\" "
                     "auth=\"曹雪芹\"  pub=\"人民文学\"  name=\"红楼梦\"/></Device></Embed>"});
  Host("hasReader", {"true"});
  // Enough books for the shelf to scroll.
  std::string shelf = "<bookResult><cat id=\"6\" name=\"计算机\" num=\"1\" />" +
                      Book("1000", "深入理解计算机系统", "布莱恩特", "12_300", "0", "0") +
                      Book("1001", "春江", "佚名", "0_80", "1", "0");
  for (int i = 0; i < 20; ++i)
    shelf += Book(std::to_string(2000 + i), "书 " + std::to_string(i), "某", "1_9", "0", "0");
  Host("bookResult", {EscapePayload(shelf + "</bookResult>")});
  Host("importResult", {EscapePayload("<import state=\"book\" count=\"3\" total=\"20\" title=\"书\"/>")});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('.download').length") == "2"; }));

  // What is opened over the library page before it is walked; the account panel is
  // walked once signed out (with an error) and once signed in.
  const std::string overLibrary =
      "Main.showPage('library', true); document.getElementById('toasts').textContent = '';"
      "document.querySelector('.cat[data-cat=\"6\"]').classList.add('active');"
      "document.querySelector('.book[data-id=\"1000\"] .actions').children[3].click();"
      "document.querySelector('.book[data-id=\"1001\"] .pick').checked = true;"
      "Main.toast('已导入'); Main.toast('图书下载完成', 'ok'); ''";
  const struct {
    const char* what;
    std::string script;
  } views[] = {
      {"library", overLibrary},
      {"dialog",
       "Main.dialog({title: '彻底删除', text: '确定删除吗？', danger: true,"
       "fields: [{name: 'password', label: '密码', type: 'password'}]}).error('出错了'); ''"},
      {"signed out",
       "document.getElementById('dialog-cancel').click(); document.getElementById('btn-user').click();"
       "document.getElementById('login-error').textContent = '登录失败'; ''"},
      {"signed in",
       "Lexora.on.loginResult('<LoginResult type=\"response\"><Login Status=\"1\" Username =\"读者\"/>"
       "</LoginResult>'); ''"},
      {"recycle", "document.getElementById('account-panel').hidden = true; Main.showPage('recycle', true); ''"},
      {"downloads", "Main.showPage('downloads', true); ''"},
      {"usb", "Main.showPage('usb', true); ''"},
      {"settings", "Main.showPage('settings', true); ''"},
  };
  const std::string worstScript = guitest::WorstContrastScript("");
  const std::string controlsScript = guitest::ControlBoxesScript();
  const int colours = std::stoi(Eval("String(Lexora.theme.PALETTE.length)"));
  ASSERT_EQ(colours, 6);
  for (int skin = 0; skin < 2; ++skin) {
    for (int colour = 0; colour < colours; ++colour) {
      // As the reader picks them in the settings.
      Eval("document.querySelectorAll('.swatch')[" + std::to_string(colour) + "].click();" +
           "document.querySelectorAll('.segment')[" + std::to_string(skin) + "].click(); ''");
      const std::string accent = Eval("Lexora.theme.PALETTE[" + std::to_string(colour) + "]");
      ASSERT_EQ(Eval("getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"), accent);
      for (const auto& [what, script] : views) {
        SCOPED_TRACE(accent + (skin ? " dark " : " light ") + what);
        std::string result = Eval(script);
        ASSERT_EQ(result.rfind("<error", 0), std::string::npos) << result;
        const std::string worst = Eval(worstScript);
        EXPECT_GE(std::stod(worst), 4.5) << worst;
        if (colour == 3 && std::string(what) == "library")
          g_object_unref(Snapshot(guitest::ArtifactsDir() / (std::string("main-theme-") + (skin ? "dark-" : "light-") +
                                                             accent.substr(1) + ".png")));
        if (skin == 1) {
          // Pictured once the engine has drawn what the script set (a second frame).
          guitest::CallAsync(*backend, view,
                             "return new Promise(function (done) { requestAnimationFrame(function () {"
                             " requestAnimationFrame(function () { done(''); }); }); });");
          const std::string boxes = Eval(controlsScript);
          const std::string png = "main-dark-" + std::string(what) + ".png";
          GdkPixbuf* picture = Snapshot(guitest::ArtifactsDir() / png);
          ASSERT_NE(picture, nullptr);
          EXPECT_EQ(guitest::LightControls(picture, boxes, 0.2), "") << "see " << png << "; checked: " << boxes;
          g_object_unref(picture);
        }
      }
    }
  }
}

// One word for an author the library does not know ("未知" stored, or nothing), on the
// library's and the download page's cards alike; a publisher it does not know is left
// out.
TEST_F(MainMovieTest, UnknownAuthorReadsTheSameEverywhere) {
  const struct {
    const char *auth, *pub, *expected;
  } cases[] = {
      {"曹雪芹", "人民文学", "曹雪芹 · 人民文学"}, {"未知", "未知", "作者不详"}, {"", "", "作者不详"},
      {"未知", "人民文学", "作者不详 · 人民文学"}, {"曹雪芹", "未知", "曹雪芹"},
  };
  std::string books = "<bookResult>", downloads = "<download type=\"response\">", expected;
  int id = 3000;
  for (const auto& c : cases) {
    std::string book = Book(std::to_string(++id), "书", c.auth, "0_0", "0", "0");
    book.replace(book.find("pub=\"测试出版社\""), std::string("pub=\"测试出版社\"").size(),
                 std::string("pub=\"") + c.pub + "\"");
    books += book;
    downloads += "<book id=\"" + std::to_string(id) +
                 "\" name=\"书\" totalBytes=\"0\" speed=\"0\" downbytes =\"0\" "
                 "dir=\"/b/1.zip\" auth=\"" +
                 c.auth + "\" pub=\"" + c.pub + "\" stats=\"1\" />";
    expected += (expected.empty() ? "" : "|") + std::string(c.expected);
  }
  Host("bookResult", {EscapePayload(books + "</bookResult>")});
  Host("downloadResult", {EscapePayload(downloads + "</download>")});
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('.download').length") == "5"; }));
  ASSERT_TRUE(WaitFor([&] { return Eval("document.querySelectorAll('#book-list .book').length") == "5"; }));
  EXPECT_EQ(Eval("Array.from(document.querySelectorAll('#book-list .book-meta')).map(function (n) {"
                 " return n.textContent.replace(/ · 最近阅读.*/, ''); }).join('|')"),
            expected);
  EXPECT_EQ(Texts(".download .book-meta"), expected);
}

// A store page has a search box of its own: the title bar's is not shown over one (its
// place stays, so nothing beside it moves), and comes back with the movie's pages.
TEST_F(MainMovieTest, TitleBarSearchStepsAsideForAStorePage) {
  const struct {
    const char* click;
    const char* visibility;
  } cases[] = {
      {"[data-store=\"书库首页\"]", "hidden"}, {"[data-page=library]", "visible"},
      {"[data-command=toFavorite]", "hidden"}, {"[data-page=settings]", "visible"},
      {"[data-help=\"1\"]", "hidden"},         {"[data-page=downloads]", "visible"},
  };
  EXPECT_EQ(Eval("getComputedStyle(document.getElementById('store-search')).visibility"), "visible");
  for (const auto& c : cases) {
    Eval(std::string("document.querySelector('") + c.click + "').click(); ''");
    EXPECT_EQ(Eval("getComputedStyle(document.getElementById('store-search')).visibility"), c.visibility) << c.click;
  }
}

// The side bar marks what is showing: a page of the movie, or the store or help page the
// host lays over it.
TEST_F(MainMovieTest, SideBarMarksWhatIsShowing) {
  const struct {
    const char* click;
    const char* marked;
  } cases[] = {
      {"[data-store=\"经济管理\"]", "经济管理"}, {"[data-help=\"2\"]", "常见问题"}, {"[data-page=settings]", "设置"},
      {"[data-command=toborrow]", "借阅记录"},   {"[data-help=\"1\"]", "帮助"},     {"[data-page=library]", "书库"},
  };
  EXPECT_EQ(Texts("#nav .active"), "书库");
  for (const auto& c : cases) {
    Eval(std::string("document.querySelector('") + c.click + "').click(); ''");
    EXPECT_EQ(Texts("#nav .active"), c.marked) << c.click;
  }
}

// A book whose folder holds a cover picture shows it on its card (a converted EPUB's
// cover, a store book's); one without keeps the drawn cover.
TEST_F(MainMovieTest, CardsShowTheCoverPictureBesideTheBook) {
  testsupport::TempDir folder;
  const std::string dir = folder.str() + "/封面 #1";
  std::filesystem::create_directories(dir);
  GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 30, 40);
  gdk_pixbuf_fill(red, 0xd02020ff);
  ASSERT_TRUE(gdk_pixbuf_save(red, (dir + "/cover.jpg").c_str(), "png", nullptr, nullptr));
  g_object_unref(red);
  std::string pictured = Book("3001", "有封面", "某", "1_9", "0", "0");
  pictured.replace(pictured.find("/书/3001/3001.lxb"), std::string("/书/3001/3001.lxb").size(),
                   Value(dir + "/3001.lxb"));
  Host("bookResult",
       {EscapePayload("<bookResult>" + pictured + Book("3002", "无封面", "某", "1_9", "0", "0") + "</bookResult>")});
  ASSERT_TRUE(
      WaitFor([&] { return Eval("String(document.querySelectorAll('#book-list .cover.pictured').length)") == "1"; }));
  EXPECT_EQ(Eval("document.querySelector('.book[data-id=\"3001\"] .cover').className"), "cover pictured");
  EXPECT_EQ(Eval("String(document.querySelectorAll('.book[data-id=\"3002\"] .cover img').length)"), "0")
      << "a missing picture leaves the drawn cover";
  EXPECT_EQ(Eval("String(document.querySelector('.book[data-id=\"3001\"] .cover img').naturalWidth)"), "30");

  // A PDF stays where it lies: the catalog download folder holds its cover beside it; a
  // PDF in a folder of the user's is never looked beside, whatever lies there.
  auto pdf = [&](const std::string& id, const std::string& path) {
    std::string book = Book(id, "文档" + id, "某", "1_9", "0", "0");
    book.replace(book.find("/书/" + id + "/" + id + ".lxb"), ("/书/" + id + "/" + id + ".lxb").size(), Value(path));
    book.replace(book.find("type=\"lxb\""), 10, "type=\"pdf\"");
    return book;
  };
  for (const std::string sub : {"/catalog", "/我的文档"}) {
    std::filesystem::create_directories(folder.str() + sub);
    std::filesystem::copy_file(dir + "/cover.jpg", folder.str() + sub + "/书 #2.pdf.cover.jpg");
  }
  Host("bookResult", {EscapePayload("<bookResult>" + pdf("3003", folder.str() + "/catalog/书 #2.pdf") +
                                    pdf("3004", folder.str() + "/我的文档/书 #2.pdf") + "</bookResult>")});
  ASSERT_TRUE(WaitFor([&] {
    return Eval("String(document.querySelectorAll('.book[data-id=\"3003\"] .cover.pictured').length)") == "1";
  }));
  EXPECT_EQ(Eval("String(document.querySelectorAll('.book[data-id=\"3004\"] .cover img').length)"), "0");
}

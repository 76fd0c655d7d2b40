// The reader movie in real WebKit, opened by the program's own main window with a
// running page service: search highlights against the glyphs the page draws, the
// spreads and their turning, the theme colours, and the page service when another
// program holds its usual port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "app/AppServices.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "bookfile/lxb/LxbWriter.h"
#include "bookfile/lxb/Reflow.h"
#include "convert/OwnFile.h"
#include "convert/Pages.h"
#include "convert/Reflow.h"
#include "convert/Typeset.h"
#include "gui/GuiSupport.h"
#include "gui/WebSupport.h"
#include "library/LibraryDb.h"
#include "mainwnd/WndMain.h"
#include "platform/Backend.h"
#include "reader/pageserver/PageServer.h"
#include "support/Library.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Box {
  double l = 0, t = 0, r = 0, b = 0;
};

// "l,t,r,b;l,t,r,b" as boxes.
std::vector<Box> Boxes(const std::string& text) {
  std::vector<Box> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ';')) {
    Box b;
    if (std::sscanf(item.c_str(), "%lf,%lf,%lf,%lf", &b.l, &b.t, &b.r, &b.b) == 4) out.push_back(b);
  }
  std::sort(out.begin(), out.end(), [](const Box& x, const Box& y) { return x.t != y.t ? x.t < y.t : x.l < y.l; });
  return out;
}

std::string Show(const std::vector<Box>& boxes) {
  std::string out;
  for (const auto& b : boxes) {
    char s[96];
    std::snprintf(s, sizeof s, "[%.1f,%.1f %.1f,%.1f] ", b.l, b.t, b.r, b.b);
    out += s;
  }
  return out;
}

// Non-overlapping occurrences, byte for byte, as the host counts them.
int Occurrences(const std::string& text, const std::string& words) {
  int n = 0;
  for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + words.size())) ++n;
  return n;
}

class ReaderMovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = guitest::NoDisplayReason(); !reason.empty()) GTEST_SKIP() << reason;
    backend = platform::CreateGtkBackend(nullptr, nullptr);
    if (!backend) GTEST_SKIP() << "the display cannot be opened";

    programDir = sandbox.str() + "/app/";
    fs::create_directories(programDir + "books");
    fs::create_directory_symlink(testsupport::SourceDir() / "res", programDir + "res");
    urls = *app::LoadServerUrls((testsupport::SourceDir() / "conf/server.cfg").string());
    resources = *app::LoadResourceIndex((testsupport::SourceDir() / "conf/main.resc").string(), programDir);
    settings.bookpath = programDir + "books/";
    settings.shownexttips = false;
    testsupport::MakeLibraryFile(programDir + "Lexora.db");
    ASSERT_EQ(library.Open(programDir + "Lexora.db"), 0);

    // Another program holds the usual port (or someone already does): the page service
    // has to find another one.
    holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(reader::PageServer::kDefaultPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(holder, 4);
    reader::PageServer::Options options;
    options.documentRoot = programDir + "books";
    pages = std::make_unique<reader::PageServer>(options);
    ASSERT_EQ(pages->Start(), reader::PageServer::kStarted) << pages->StartError();

    app::AppServices& s = services;
    s.backend = backend.get();
    s.settings = &settings;
    s.urls = &urls;
    s.resources = &resources;
    s.log = &log;
    s.library = &library;
    s.pageServer = pages.get();
    s.programDir = programDir;
    s.settingsPath = programDir + "main.cfg";
    s.secretKeyFile = programDir + "secret.key";
  }

  void TearDown() override {
    main.reset();
    backend.reset();
    pages.reset();
    if (holder >= 0) ::close(holder);
  }

  // Writes the book, adds it to the library, starts the main window and opens the
  // book from the main movie; waits until the spread's pages are drawn.
  void OpenBook(const lxb::PagedBookSpec& spec) {
    bookPath = programDir + "books/" + spec.resid + ".lxb";
    testsupport::WriteFile(bookPath, lxb::BuildPagedBook(spec));
    library::BookRecord r;
    r.path = bookPath;
    r.name = spec.title;
    r.author = spec.author.empty() ? "未知" : spec.author;  // what the library stores for an unknown one
    r.totalpages = static_cast<std::uint32_t>(lxb::PageTotal(spec));
    ASSERT_EQ(library.AddBook(r), 0);
    bookId = r.id;
    main = std::make_unique<mainwnd::CWndMain>(services);
    main->Open();
    ASSERT_TRUE(WaitFor([&] { return Eval("main", "String(typeof Lexora)") == "object"; }));
    OpenAgain();
  }

  // Opens the book from the main movie (once more, after the reader has closed).
  void OpenAgain() {
    Eval("main",
         "Lexora.request('toRead', Lexora.pxp({id: '" + std::to_string(bookId) + "', path: '" + bookPath + "'}))");
    ASSERT_TRUE(WaitFor([&] {
      return Eval("reader", "String(!!window.__reader && !!window.__reader.firstPageAt)") == "true";
    })) << "no page drawn";
    ASSERT_TRUE(WaitFor([&] { return Drawn(); })) << Visible();
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return guitest::WaitFor(*backend, done, limit);
  }
  std::string Eval(const std::string& role, const std::string& script) {
    WebKitWebView* v = guitest::ViewOf(role);
    return v ? guitest::Eval(*backend, v, script) : "<no view>";
  }
  // The pages on the stage and the page box: "2,3|2".
  std::string Visible() {
    return Eval("reader",
                "Array.from(document.querySelectorAll('#pages .page')).map(function (p) { return p.dataset.page; })"
                ".join(',') + '|' + document.getElementById('pageInput').value");
  }
  bool Drawn() {
    return Eval("reader",
                "String(Array.from(document.querySelectorAll('#pages .page')).every(function (p) {"
                " return p.dataset.loaded === '1'; }))") == "true";
  }
  void Search(const std::string& words) {
    Eval("reader", "document.getElementById('btnSearch').click(); document.getElementById('searchWords').value = '" +
                       words + "'; document.querySelector('#searchForm button').click(); ''");
  }
  void GoTo(int page) {
    Eval("reader", "var i = document.getElementById('pageInput'); i.value = '" + std::to_string(page) +
                       "'; i.dispatchEvent(new Event('change')); ''");
  }

  testsupport::TempDir sandbox;
  std::unique_ptr<platform::Backend> backend;
  std::unique_ptr<reader::PageServer> pages;
  int holder = -1;
  app::AppServices services;
  std::string programDir;
  app::ServerUrls urls;
  app::ResourceIndex resources;
  app::Settings settings;
  app::RunLog log;
  library::LibraryDb library;
  std::unique_ptr<mainwnd::CWndMain> main;
  std::string bookPath;
  std::uint32_t bookId = 0;
};

// The boxes of the highlights on `page` (in page pixels) and the rectangles of the
// glyphs of each occurrence, measured in a same-origin copy of the page's frame and
// joined per run: "boxes|glyphs".
const char* kMeasure = R"JS(
(function (page, words) {
  var slot = document.querySelector('#pages .page[data-page="' + page + '"]');
  var boxes = Array.from(slot.querySelectorAll('.hl')).map(function (b) {
    return [b.offsetLeft, b.offsetTop, b.offsetLeft + b.offsetWidth, b.offsetTop + b.offsetHeight].join(',');
  }).join(';');
  var twin = document.getElementById('twin');
  if (!twin || twin.dataset.page !== String(page)) {
    if (twin) twin.remove();
    twin = document.createElement('iframe');
    twin.id = 'twin';
    twin.dataset.page = String(page);
    twin.style.cssText = 'position:fixed;left:-5000px;top:0;width:600px;height:2000px;border:0';
    twin.srcdoc = slot.querySelector('iframe').srcdoc;
    document.body.appendChild(twin);
    return 'wait';
  }
  var doc = twin.contentDocument;
  if (!doc || doc.readyState !== 'complete' || !doc.querySelector('.lxb-run')) return 'wait';
  var cells = Array.from(doc.querySelectorAll('.lxb-run i'));
  var chars = cells.map(function (c) { return c.textContent; });
  var target = Array.from(words);
  var glyphs = [];
  for (var i = 0; i + target.length <= chars.length; ) {
    var match = target.every(function (ch, k) { return chars[i + k] === ch; });
    if (!match) { i++; continue; }
    var group = null;
    for (var k = 0; k < target.length; k++) {
      var cell = cells[i + k];
      var range = doc.createRange();
      range.selectNodeContents(cell.firstChild);
      var r = range.getBoundingClientRect();
      if (!group || group.run !== cell.parentNode) {
        group = { run: cell.parentNode, l: r.left, t: r.top, r: r.right, b: r.bottom };
        glyphs.push(group);
      } else {
        group.l = Math.min(group.l, r.left); group.r = Math.max(group.r, r.right);
        group.t = Math.min(group.t, r.top); group.b = Math.max(group.b, r.bottom);
      }
    }
    i += target.length;
  }
  return boxes + '|' + glyphs.map(function (g) { return [g.l, g.t, g.r, g.b].join(','); }).join(';');
})
)JS";

TEST_F(ReaderMovieTest, HighlightsCoverTheGlyphsOfTheMatchedCharacters) {
  lxb::PagedBookSpec spec;
  spec.resid = "701";
  spec.title = "春江花月夜";
  spec.pagesPerBlock = 4;
  // Reader page 2: HTML with a heading, a line break, a full-width space, Latin and
  // Chinese; "江面" runs over the end of a full line (24 characters, then 江面).
  spec.pages.push_back(lxb::PageFromHtml(
      "<h2>第一章 江面</h2><p>春江潮水连海平，海上明月共潮生。river 江面<br>　　滟滟随波千万里，何处春江无月明！</p>"
      "<p>水水水水水水水水水水水水水水水水水水水水水水水水江面如镜 moon over the river.</p>"));
  // Reader page 3: plain text, the same words in other places.
  spec.pages.push_back(lxb::PageFromText("Moonlight on the river, 江面 under the moon.\n\n江流宛转绕芳甸，river 江面"));
  // Reader page 4: a page of one of the demo store's books.
  spec.pages.push_back(lxb::PageFromHtml(
      testsupport::ReadFile(testsupport::SourceDir() / "tools/demo-store/data/sources/1201/001.html")));
  OpenBook(spec);
  Eval("reader", "document.getElementById('btnView').click(); ''");  // one page at a time
  ASSERT_TRUE(WaitFor([&] { return Visible() == "1|1"; })) << Visible();

  std::vector<std::string> pageTexts;
  for (const auto& page : spec.pages) {
    std::string text;
    for (const auto& run : lxb::LayoutPage(page).runs) text += run.text;
    pageTexts.push_back(text);
  }
  const struct {
    const char* words;
    int page;
  } cases[] = {
      {"江面", 2},    // in the heading, in a line, and over the end of a line
      {"river", 2},   // Latin in half-width cells
      {"r 江", 2},    // Latin, a blank and Chinese: three runs
      {"　滟", 2},    // a full-width space
      {"第一章", 2},  // heading, drawn larger
      {"moon", 3},    // plain text page
      {"river 江面", 3}, {"C++ 程序", 4}, {"main 是", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.words) + " on page " + std::to_string(c.page));
    int expected = 0;
    for (const auto& text : pageTexts) expected += Occurrences(text, c.words);
    Search(c.words);
    ASSERT_TRUE(WaitFor([&] {
      return Eval("reader", "document.getElementById('searchState').textContent") ==
             "共找到 " + std::to_string(expected) + " 处";
    })) << Eval("reader", "document.getElementById('searchState').textContent");
    GoTo(c.page);
    ASSERT_TRUE(WaitFor([&] { return Visible() == std::to_string(c.page) + "|" + std::to_string(c.page) && Drawn(); }));
    const std::string measure = std::string(kMeasure) + "(" + std::to_string(c.page) + ", '" + c.words + "')";
    std::string result;
    ASSERT_TRUE(WaitFor([&] {
      result = Eval("reader", measure);
      return result != "wait" && result.find('|') != 0;
    })) << result;
    const auto bar = result.find('|');
    const auto boxes = Boxes(result.substr(0, bar));
    const auto glyphs = Boxes(result.substr(bar + 1));
    ASSERT_EQ(boxes.size(), glyphs.size()) << "boxes " << Show(boxes) << "glyphs " << Show(glyphs);
    ASSERT_FALSE(boxes.empty());
    for (size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      const Box& g = glyphs[i];
      EXPECT_NEAR(b.l, g.l, 1.0) << Show({b}) << "over " << Show({g});
      EXPECT_NEAR(b.r, g.r, 1.0) << Show({b}) << "over " << Show({g});
      // The box is the characters' em square: inside the glyphs' line box, most of it.
      EXPECT_GE(b.t, g.t - 1) << Show({b}) << "over " << Show({g});
      EXPECT_LE(b.b, g.b + 1) << Show({b}) << "over " << Show({g});
      EXPECT_GE(b.b - b.t, 0.6 * (g.b - g.t)) << Show({b}) << "over " << Show({g});
    }
  }

  // At another zoom the boxes keep their place on the drawn page.
  Eval("reader", "for (var i = 0; i < 4; i++) document.getElementById('btnZoomIn').click(); ''");
  const std::string onScreen = Eval("reader", R"JS(
    (function () {
      var slot = document.querySelector('#pages .page');
      var frame = slot.querySelector('iframe').getBoundingClientRect();
      var s = frame.width / 600;
      var worst = 0;
      slot.querySelectorAll('.hl').forEach(function (b) {
        var r = b.getBoundingClientRect();
        worst = Math.max(worst, Math.abs(r.left - (frame.left + b.offsetLeft * s)), Math.abs(r.width - b.offsetWidth * s));
      });
      return (s > 1.05 ? 'zoomed' : 'fitted') + ',' + worst.toFixed(2);
    })())JS");
  ASSERT_EQ(onScreen.substr(0, 7), "zoomed,") << onScreen;
  EXPECT_LT(std::stod(onScreen.substr(7)), 0.6) << onScreen;
  GdkPixbuf* shot =
      guitest::Snapshot(*backend, guitest::ViewOf("reader"), guitest::ArtifactsDir() / "reader-highlights.png");
  if (shot) g_object_unref(shot);
}

TEST_F(ReaderMovieTest, SpreadsPairFromTheCoverAndTurnBySpread) {
  lxb::PagedBookSpec spec;
  spec.resid = "702";
  spec.title = "七页";
  spec.pagesPerBlock = 2;
  for (int i = 1; i <= 6; ++i) spec.pages.push_back(lxb::PageFromText("第" + std::to_string(i) + "页"));
  OpenBook(spec);
  // The author the library does not know reads as on the library's card.
  EXPECT_EQ(Eval("reader", "document.getElementById('bookAuthor').textContent"), "　作者不详");
  auto press = [&](guint key) { guitest::PressKey(*backend, "reader", key); };
  auto expect = [&](const std::string& visible) {
    EXPECT_TRUE(WaitFor([&] { return Visible() == visible && Drawn(); }, 5s)) << Visible() << " for " << visible;
  };
  expect("1|1");
  const struct {
    guint key;
    const char* visible;
  } steps[] = {
      {GDK_KEY_Right, "2,3|2"}, {GDK_KEY_Page_Down, "4,5|4"}, {GDK_KEY_space, "6,7|6"},
      {GDK_KEY_Right, "6,7|6"}, {GDK_KEY_Left, "4,5|4"},      {GDK_KEY_Page_Up, "2,3|2"},
      {GDK_KEY_Left, "1|1"},    {GDK_KEY_End, "6,7|6"},       {GDK_KEY_Home, "1|1"},
  };
  for (const auto& s : steps) {
    press(s.key);
    expect(s.visible);
  }
  // Fit page: the spread (the cover as large as a page of it) meets the stage's edges
  // in one direction and fits in the other.
  EXPECT_EQ(Eval("reader", R"JS(
    (function () {
      var stage = document.getElementById('stage');
      var page = document.querySelector('#pages .page').getBoundingClientRect();
      var w = stage.clientWidth - 32, h = stage.clientHeight - 32;
      var spreadWidth = 2 * page.width + 2;
      var touches = Math.abs(page.height - h) < 2 || Math.abs(spreadWidth - w) < 2;
      return String(touches && page.height <= h + 1 && spreadWidth <= w + 1);
    })())JS"),
            "true");
  // Drawing over the page again (the pen on and off, a zoom) keeps the page's frame.
  Eval("reader",
       "document.querySelector('#pages iframe').dataset.mark = 'same'; "
       "document.getElementById('btnPen').click(); document.getElementById('btnPen').click(); "
       "document.getElementById('btnZoomIn').click(); document.getElementById('btnFitPage').click(); ''");
  EXPECT_EQ(Eval("reader", "document.querySelector('#pages iframe').dataset.mark || 'rebuilt'"), "same");
  // One-page view turns by page; going back to two pages keeps the spread of the page.
  Eval("reader", "document.getElementById('btnView').click(); ''");
  expect("1|1");
  press(GDK_KEY_Right);
  expect("2|2");
  press(GDK_KEY_Right);
  expect("3|3");
  Eval("reader", "document.getElementById('btnView').click(); ''");
  expect("2,3|2");
  // Fit width fills the stage's width with the spread.
  Eval("reader", "document.getElementById('btnFitWidth').click(); ''");
  EXPECT_TRUE(WaitFor([&] {
    return Eval("reader",
                "String(Math.abs(document.getElementById('pages').getBoundingClientRect().width -"
                " (document.getElementById('stage').clientWidth - 32)) < 3)") == "true";
  }));
  EXPECT_EQ(Eval("reader", "document.getElementById('zoomText').textContent"), "适合宽度");

  // The zoom keys step from there and Ctrl+0 fits the page again; Ctrl+F goes to the
  // search box; F11 fills the screen and leaves it again.
  auto ctrl = [&](const char* key) {
    Eval("reader", std::string("document.dispatchEvent(new KeyboardEvent('keydown', {key: '") + key +
                       "', ctrlKey: true, bubbles: true})); document.getElementById('zoomText').textContent");
  };
  ctrl("=");
  EXPECT_NE(Eval("reader", "document.getElementById('zoomText').textContent").find('%'), std::string::npos);
  ctrl("0");
  EXPECT_EQ(Eval("reader", "document.getElementById('zoomText').textContent"), "适合页面");
  ctrl("-");
  EXPECT_EQ(Eval("reader", "document.getElementById('zoomText').textContent"), "90%");
  ctrl("f");
  EXPECT_EQ(Eval("reader", "document.activeElement.id"), "searchWords");
  Eval("reader", "document.activeElement.blur(); ''");
  press(GDK_KEY_F11);
  EXPECT_TRUE(WaitFor([&] { return Eval("reader", "String(!!document.fullscreenElement)") == "true"; }, 5s));
  press(GDK_KEY_F11);
  EXPECT_TRUE(WaitFor([&] { return Eval("reader", "String(!!document.fullscreenElement)") == "false"; }, 5s));
}

// A book whose blocks are of uneven size (the writer's are not, other books' may be):
// the movie finds a page's block from the blocks it has seen and asks for none twice.
TEST_F(ReaderMovieTest, BlocksOfUnevenSizeAreFoundByTheirPages) {
  lxb::PagedBookSpec spec;
  spec.resid = "705";
  spec.title = "不均";
  for (int i = 1; i <= 11; ++i) spec.pages.push_back(lxb::PageFromText("第" + std::to_string(i + 1) + "页"));
  // Reader pages 1-12 in blocks [1,3], [4,10], [11,12].
  const std::pair<int, int> ranges[] = {{1, 3}, {4, 7}, {11, 2}};
  std::string payload, index = "<body page=\"11\">";
  for (const auto& [start, count] : ranges) {
    const std::string block = lxb::BuildBlockHtml(spec, start, count);
    index += "<block startpage=\"" + std::to_string(start) + "\" pages=\"" + std::to_string(count) + "\" datalen=\"" +
             std::to_string(block.size()) + "\" offset=\"" + std::to_string(lxb::PayloadOffset(2) + payload.size()) +
             "\"/>";
    payload += block;
  }
  index += "</body>";
  const std::string bytes = lxb::BuildContainer(
      {{lxb::kContentTextEntry, lxb::BuildContentText(spec.pages)}, {lxb::kPageIndexEntry, index}}, payload);
  const std::string path = programDir + "books/uneven.lxb";
  testsupport::WriteFile(path, bytes);
  library::BookRecord r;
  r.path = path;
  r.name = spec.title;
  ASSERT_EQ(library.AddBook(r), 0);
  library.SetCurPage(r.id, 11);
  main = std::make_unique<mainwnd::CWndMain>(services);
  main->Open();
  ASSERT_TRUE(WaitFor([&] { return Eval("main", "String(typeof Lexora)") == "object"; }));
  Eval("main", "Lexora.request('toRead', Lexora.pxp({id: '" + std::to_string(r.id) + "', path: '" + path + "'}))");
  EXPECT_TRUE(WaitFor([&] { return Visible() == "10,11|10" && Drawn(); })) << Visible();
  for (int page : {5, 12, 2}) {
    GoTo(page);
    const int left = page == 2 ? 2 : page % 2 ? page - 1 : page;
    const std::string want = std::to_string(left) + "," + std::to_string(left + 1) + "|" + std::to_string(left);
    EXPECT_TRUE(WaitFor([&] { return (Visible() == want || Visible() == "12|12") && Drawn(); }, 5s))
        << Visible() << " for page " << page;
  }
  // Blocks 0 (the first guess), 3 (guessed from block 0's size; the book has none),
  // 2 and 1, each once.
  EXPECT_EQ(Eval("reader", "String(window.__reader.requests)"), "4");
}

TEST_F(ReaderMovieTest, ThemeColoursReachTheReaderAndEveryTextStaysReadable) {
  // The settings keep the colour without '#'.
  settings.colorid = 4;
  settings.setcolor = "d9434e";
  lxb::PagedBookSpec spec;
  spec.resid = "703";
  spec.title = "颜色";
  spec.pages.push_back(lxb::PageFromText("江面"));
  OpenBook(spec);
  EXPECT_EQ(Eval("reader", "getComputedStyle(document.getElementById('bar')).backgroundColor"), "rgb(217, 67, 78)");

  // Every text that shows, with the dialogs, the side panel and a pressed button out.
  const char* kOpen = R"JS(
    document.getElementById('tips').hidden = false;
    document.getElementById('noteDialog').hidden = false;
    document.getElementById('btnSearch').click();
    document.getElementById('btnPen').click(); '')JS";
  const std::string worstScript = guitest::WorstContrastScript("#pages");
  const std::string palette = Eval("reader", "Lexora.theme.PALETTE.join(',')");
  std::stringstream in(palette);
  std::string colour;
  int n = 0;
  while (std::getline(in, colour, ',')) {
    SCOPED_TRACE(colour);
    // The form the settings hold, as bookInfo brings it.
    Eval("reader", "Lexora.theme.apply(Lexora.theme.colour('" + colour.substr(1) + "', 0)); ''");
    EXPECT_EQ(Eval("reader", "getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"), colour);
    Eval("reader", kOpen);
    const std::string worst = Eval("reader", worstScript);
    EXPECT_GE(std::stod(worst), 4.5) << worst;
    Eval("reader", "document.getElementById('noteDialog').hidden = true; ''");
    GdkPixbuf* shot = guitest::Snapshot(*backend, guitest::ViewOf("reader"),
                                        guitest::ArtifactsDir() / ("reader-theme-" + colour.substr(1) + ".png"));
    ++n;
    if (shot) g_object_unref(shot);
  }
  EXPECT_EQ(n, 6);
}

TEST_F(ReaderMovieTest, PagesShowWhenTheUsualPortIsTaken) {
  EXPECT_NE(pages->Port(), reader::PageServer::kDefaultPort);
  lxb::PagedBookSpec spec;
  spec.resid = "704";
  spec.title = "端口";
  spec.pages.push_back(lxb::PageFromText("江面"));
  OpenBook(spec);
  const std::string url = Eval("reader", "window.__reader.lastUrl");
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(pages->Port()) + "/bs?key=", 0), 0u) << url;
  EXPECT_EQ(Eval("reader", "String(document.querySelectorAll('#pages iframe').length)"), "1");
  EXPECT_TRUE(Eval("reader", "document.getElementById('notice').hidden ? 'hidden' : 'shown'") == "hidden");
}

// The 翻页提示 tip is a dialog: while it shows no key or click turns a page under it;
// Enter (知道了) and Esc dismiss it and it shows again at the next opening, 不再提示
// (Tab, then Enter) ends it for good.
TEST_F(ReaderMovieTest, TheTurningTipHoldsKeysAndClicksUntilDismissed) {
  settings.shownexttips = true;
  lxb::PagedBookSpec spec;
  spec.resid = "706";
  spec.title = "提示";
  spec.pagesPerBlock = 2;
  for (int i = 1; i <= 6; ++i) spec.pages.push_back(lxb::PageFromText("第" + std::to_string(i) + "页"));
  OpenBook(spec);
  auto tipShown = [&] { return Eval("reader", "String(!document.getElementById('tips').hidden)") == "true"; };
  auto closeReader = [&] {
    Eval("reader", "document.getElementById('btnClose').click(); ''");
    ASSERT_TRUE(WaitFor([&] { return guitest::ViewOf("reader") == nullptr; }));
  };
  auto press = [&](guint key) { guitest::PressKey(*backend, "reader", key); };
  auto centreOf = [&](const std::string& id) {
    int x = 0, y = 0;
    std::sscanf(Eval("reader", "var r = document.getElementById('" + id +
                                   "').getBoundingClientRect(); Math.round(r.left + r.width / 2) + ',' + "
                                   "Math.round(r.top + r.height / 2)")
                    .c_str(),
                "%d,%d", &x, &y);
    return std::pair{x, y};
  };

  ASSERT_TRUE(tipShown());
  GdkPixbuf* shot = guitest::Snapshot(*backend, guitest::ViewOf("reader"), guitest::ArtifactsDir() / "reader-tip.png");
  if (shot) g_object_unref(shot);
  for (guint key : {GDK_KEY_Right, GDK_KEY_Page_Down, GDK_KEY_End, GDK_KEY_Down, GDK_KEY_f}) press(key);
  const auto next = centreOf("btnNext");
  guitest::Click(*backend, "reader", next.first, next.second);
  guitest::Click(*backend, "reader", 1000, 400);  // the stage's right edge
  WaitFor([] { return false; }, 300ms);
  EXPECT_EQ(Visible(), "1|1") << "nothing turned under the tip";
  EXPECT_TRUE(tipShown());

  press(GDK_KEY_Return);
  EXPECT_TRUE(WaitFor([&] { return !tipShown(); })) << "Enter is 知道了";
  EXPECT_TRUE(settings.shownexttips);
  press(GDK_KEY_Right);
  EXPECT_TRUE(WaitFor([&] { return Visible() == "2,3|2"; })) << "the keys are the pages' again: " << Visible();
  guitest::Click(*backend, "reader", 1000, 400);
  EXPECT_TRUE(WaitFor([&] { return Visible() == "4,5|4"; })) << "and so are the clicks: " << Visible();

  closeReader();
  OpenAgain();
  ASSERT_TRUE(tipShown()) << "知道了 keeps the tip for the next opening";
  press(GDK_KEY_Escape);
  EXPECT_TRUE(WaitFor([&] { return !tipShown(); })) << "Esc is 知道了 too";
  EXPECT_TRUE(settings.shownexttips);

  closeReader();
  OpenAgain();
  ASSERT_TRUE(tipShown());
  press(GDK_KEY_Tab);
  EXPECT_EQ(Eval("reader", "document.activeElement.id"), "tipsNever");
  press(GDK_KEY_Return);
  EXPECT_TRUE(WaitFor([&] { return !settings.shownexttips; })) << "不再提示";
  EXPECT_FALSE(tipShown());

  closeReader();
  OpenAgain();
  WaitFor([] { return false; }, 300ms);
  EXPECT_FALSE(tipShown());
}

// The contents kept with the book: 目录 (the tool and the T key) lists its entries
// indented by level, choosing one goes to its page, the title bar names the chapter of
// the page shown, and Esc closes the panel. A book without contents says so.
TEST_F(ReaderMovieTest, ContentsListTheChaptersAndGoToTheirPages) {
  lxb::PagedBookSpec spec;
  spec.resid = "708";
  spec.title = "目录书";
  spec.pagesPerBlock = 2;
  for (int i = 1; i <= 6; ++i) spec.pages.push_back(lxb::PageFromText("第" + std::to_string(i) + "页"));
  spec.toc = {{1, 2, "第一章"}, {2, 4, "第一节"}, {1, 6, "第二章"}};
  const std::string infoPath = programDir + "books/swfbook.xml";
  testsupport::WriteFile(infoPath, lxb::BuildBookInfoXml(lxb::BookInfoFor(spec, 0)));
  OpenBook(spec);
  auto press = [&](guint key) { guitest::PressKey(*backend, "reader", key); };
  auto js = [&](const std::string& script) { return Eval("reader", script); };
  const char* kEntries =
      "Array.from(document.querySelectorAll('#tocList li')).map(function (li) {"
      " return li.textContent + '@' + (li.style.getPropertyValue('--level') || '-') + (li.classList.contains('on') ? "
      "'*' : ''); }).join(',')";
  const char* kTitle = "document.getElementById('bookChapter').textContent + '|' + document.title";
  // The window manager's title, which the host sets from the page the movie reports.
  auto windowTitle = [&] {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(guitest::ViewOf("reader")));
    const char* title = GTK_IS_WINDOW(top) ? gtk_window_get_title(GTK_WINDOW(top)) : nullptr;
    return std::string(title ? title : "");
  };
  if (js("document.getElementById('btnView').textContent") == "单页")
    js("document.getElementById('btnView').click(); ''");
  ASSERT_TRUE(WaitFor([&] { return js("document.getElementById('btnView').textContent") == "双页"; }));
  ASSERT_TRUE(WaitFor([&] { return js(kEntries) == "第一章@0,第一节@1,第二章@0"; })) << js(kEntries);
  EXPECT_EQ(js(kTitle), "|目录书") << "the cover is in no chapter";
  EXPECT_EQ(windowTitle(), "目录书");

  press(GDK_KEY_t);
  ASSERT_TRUE(WaitFor([&] {
    return js("String(!document.getElementById('side').hidden && "
              "!document.getElementById('tab-toc').hidden)") == "true";
  }));
  js("document.querySelectorAll('#tocList li')[1].click(); ''");
  ASSERT_TRUE(WaitFor([&] { return Visible() == "4|4"; })) << Visible();
  EXPECT_EQ(js(kTitle), " · 第一节|目录书 · 第一节");
  EXPECT_TRUE(WaitFor([&] { return windowTitle() == "目录书 · 第一节"; })) << windowTitle();
  EXPECT_EQ(js(kEntries), "第一章@0,第一节@1*,第二章@0");
  GdkPixbuf* shot = guitest::Snapshot(*backend, guitest::ViewOf("reader"), guitest::ArtifactsDir() / "reader-toc.png");
  if (shot) g_object_unref(shot);

  // Enter on an entry goes there too; the arrows keep to the list.
  js("document.querySelectorAll('#tocList li')[0].focus(); ''");
  press(GDK_KEY_Down);
  press(GDK_KEY_Down);
  press(GDK_KEY_Return);
  ASSERT_TRUE(WaitFor([&] { return Visible() == "6|6"; })) << Visible();
  EXPECT_EQ(js(kTitle), " · 第二章|目录书 · 第二章");
  EXPECT_TRUE(WaitFor([&] { return windowTitle() == "目录书 · 第二章"; })) << windowTitle();
  GoTo(5);
  ASSERT_TRUE(WaitFor([&] { return Visible() == "5|5"; }));
  EXPECT_EQ(js(kTitle), " · 第一节|目录书 · 第一节") << "a page between entries is in the one before";

  press(GDK_KEY_Escape);
  EXPECT_TRUE(WaitFor([&] { return js("String(document.getElementById('side').hidden)") == "true"; }));

  std::filesystem::remove(infoPath);
  js("document.getElementById('btnClose').click(); ''");
  ASSERT_TRUE(WaitFor([&] { return guitest::ViewOf("reader") == nullptr; }));
  OpenAgain();
  js("document.getElementById('btnToc').click(); ''");
  EXPECT_TRUE(WaitFor([&] { return js(kEntries) == "本书没有目录@-"; })) << js(kEntries);
  EXPECT_EQ(js("document.getElementById('bookChapter').textContent"), "");
}

// The book's own words outside its pages (name, author, contents, chapter in the title,
// search hits) are drawn in a Latin font when they have no CJK character, so their
// quotes keep their Latin width; Chinese entries keep the full-width forms.
TEST_F(ReaderMovieTest, LatinWordsAroundThePagesKeepLatinPunctuation) {
  lxb::PagedBookSpec spec;
  spec.resid = "709";
  spec.title = "The Whale’s Tale";
  spec.author = "Herman Melville";
  for (int i = 1; i <= 4; ++i) spec.pages.push_back(lxb::PageFromText("Call me Ishmael’s page " + std::to_string(i)));
  spec.toc = {{1, 2, "Original Transcriber’s Notes:"}, {1, 4, "第一章 “引子”"}};
  const std::string infoPath = programDir + "books/swfbook.xml";
  testsupport::WriteFile(infoPath, lxb::BuildBookInfoXml(lxb::BookInfoFor(spec, 0)));
  OpenBook(spec);
  auto js = [&](const std::string& script) { return Eval("reader", script); };
  // The width of the first CH in the element's text, in ems of its font.
  const std::string width =
      "function width(el, ch) { var t = el.firstChild, i = t.data.indexOf(ch), r = document.createRange();"
      " r.setStart(t, i); r.setEnd(t, i + 1);"
      " return r.getBoundingClientRect().width / parseFloat(getComputedStyle(el).fontSize); }";
  ASSERT_TRUE(WaitFor([&] { return js("String(document.querySelectorAll('#tocList li').length)") == "2"; }));
  GoTo(2);
  ASSERT_TRUE(WaitFor(
      [&] { return js("document.getElementById('bookChapter').textContent").find("Notes") != std::string::npos; }));
  guitest::PressKey(*backend, "reader", GDK_KEY_t);
  ASSERT_TRUE(WaitFor([&] { return js("String(!document.getElementById('tab-toc').hidden)") == "true"; }));
  const struct {
    const char* element;
    const char* ch;
    bool narrow;
  } kCases[] = {
      {"document.querySelectorAll('#tocList li')[0]", "’", true},
      {"document.getElementById('bookName')", "’", true},
      {"document.querySelectorAll('#tocList li')[1]", "“", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.element);
    const double em = std::atof(js(width + "; String(width(" + c.element + ", '" + c.ch + "'))").c_str());
    if (c.narrow) {
      EXPECT_GT(em, 0.1) << "drawn";
      EXPECT_LT(em, 0.5);
    } else {
      EXPECT_GT(em, 0.8);
    }
  }
  EXPECT_EQ(js("document.getElementById('bookAuthor').textContent"), "　Herman Melville");
  std::filesystem::remove(infoPath);
}

// The toolbar fits its window: at the default size and narrower, every control lies
// inside the window, the title shortens with an ellipsis, and the tools that did not
// fit are in the 更多 menu, which passes a choice on.
TEST_F(ReaderMovieTest, ToolbarFitsTheWindowAndFoldsTheRestIntoItsMenu) {
  lxb::PagedBookSpec spec;
  spec.resid = "707";
  spec.title = "Moby-Dick; or, The Whale";
  spec.pagesPerBlock = 2;
  for (int i = 1; i <= 4; ++i) spec.pages.push_back(lxb::PageFromText("Call me Ishmael. " + std::to_string(i)));
  spec.author = "Herman Melville";
  OpenBook(spec);
  GtkWindow* window = guitest::WindowOf("reader");
  ASSERT_NE(window, nullptr);
  // "<controls outside the window>|<folded tools>|<menu entries>|<title cut>"
  const char* kCheck = R"JS(
(function () {
  var outside = [];
  var width = window.innerWidth;
  document.querySelectorAll('#bar button, #bar input, #bar #zoomText, #bar .title').forEach(function (c) {
    var r = c.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return;  // not shown
    var box = c.closest('.title') ? c.closest('.title').getBoundingClientRect() : r;
    if (r.left < -0.5 || r.right > width + 0.5 || r.left < box.left - 0.5 || r.right > box.right + 0.5) {
      outside.push((c.id || c.className) + '@' + Math.round(r.left) + '-' + Math.round(r.right));
    }
  });
  var folded = Array.from(document.querySelectorAll('#tools button.folded'))
    .filter(function (b) { return b.id !== 'btnMore' && !b.hidden; }).map(function (b) { return b.id; });
  var more = document.getElementById('btnMore');
  var entries = '';
  if (more.getBoundingClientRect().width > 0) {
    more.click();
    var menu = document.getElementById('moreMenu');
    var m = menu.getBoundingClientRect();
    if (m.left < 0 || m.right > width) outside.push('moreMenu');
    entries = Array.from(menu.querySelectorAll('button')).map(function (b) { return b.dataset.for; }).join(',');
    more.click();
  }
  var title = document.querySelector('#bar .title');
  return [outside.join(','), folded.join(','), entries, String(title.scrollWidth > title.clientWidth)].join('|');
})()
)JS";
  const struct {
    int width;
    bool folds;
  } sizes[] = {{1024, false}, {760, true}, {560, true}, {420, true}, {1024, false}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " pixels wide");
    gtk_window_resize(window, size.width, 768);
    ASSERT_TRUE(WaitFor([&] { return Eval("reader", "String(window.innerWidth)") == std::to_string(size.width); }));
    WaitFor([] { return false; }, 200ms);  // the bar's resize observer
    std::string result = Eval("reader", kCheck);
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      std::size_t bar = result.find('|', at);
      parts.push_back(result.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    ASSERT_EQ(parts.size(), 4u) << result;
    EXPECT_EQ(parts[0], "") << "cut off by the window";
    EXPECT_EQ(parts[1], parts[2]) << "the folded tools are the menu's entries";
    EXPECT_EQ(!parts[1].empty(), size.folds) << parts[1];
    EXPECT_EQ(parts[3], "true") << "the long title is shortened";
    GdkPixbuf* shot =
        guitest::Snapshot(*backend, guitest::ViewOf("reader"),
                          guitest::ArtifactsDir() / ("reader-bar-" + std::to_string(size.width) + ".png"));
    if (shot) g_object_unref(shot);
    if (size.width == 560) {
      // A choice in the menu works as the tool itself: 单页.
      ASSERT_NE(parts[1].find("btnView"), std::string::npos);
      Eval("reader", "document.getElementById('btnMore').click(); ''");
      shot = guitest::Snapshot(*backend, guitest::ViewOf("reader"), guitest::ArtifactsDir() / "reader-bar-menu.png");
      if (shot) g_object_unref(shot);
      Eval("reader", "document.querySelector('#moreMenu button[data-for=btnView]').click(); ''");
      EXPECT_TRUE(WaitFor([&] { return Eval("reader", "document.getElementById('btnView').textContent") == "双页"; }));
      EXPECT_EQ(Eval("reader", "String(document.getElementById('moreMenu').hidden)"), "true");
    }
  }
}

}  // namespace

namespace typeset {

struct Sample {
  const char* resid;
  const char* name;
  std::vector<std::string> paragraphs;
  bool vertical;
  const char* words;  // searched; the last one of the first paragraph's last line
};

lxb::PagedBookSpec SetBook(const Sample& s) {
  convert::PageBuilder builder;
  builder.SetVertical(s.vertical);
  builder.Heading(s.name);
  for (const auto& p : s.paragraphs) builder.Paragraph(p);
  lxb::PagedBookSpec spec;
  spec.resid = s.resid;
  spec.title = s.name;
  spec.pages = builder.Finish();
  spec.fontFamily = builder.BookLook().fontFamily;
  spec.vertical = builder.BookLook().vertical;
  spec.rightToLeft = builder.BookLook().rightToLeft;
  spec.indent = builder.BookLook().indent;
  return spec;
}

std::string Repeat(const std::string& s, int n, const std::string& sep) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + s;
  return out;
}

}  // namespace typeset

// Books set by the typesetter: the highlight of a hit lies on the glyphs the layout
// gave it (the paragraph's last line is not justified, so its glyphs stand where Pango
// measured them), right-to-left books turn their spreads right to left, and a page
// of each script is kept as a picture.
TEST_F(ReaderMovieTest, TypesetPagesHighlightTheLayoutsGlyphs) {
  const std::string english =
      "It is a way I have of driving off the spleen and regulating the circulation. Whenever I find myself growing "
      "grim about the mouth; whenever it is a damp, drizzly November in my soul, then I account it high time.";
  const std::string chinese = typeset::Repeat("子曰：学而时习之，不亦说乎？有朋自远方来，不亦乐乎！", 4, "");
  const std::string arabic =
      typeset::Repeat("كان يا ما كان في قديم الزمان، وسالف العصر والأوان، كان هناك ملك عظيم.", 3, " ");
  // Chinese with Latin words: spread by its letters, not only at the blanks around them.
  const std::string mixed = typeset::Repeat(
      "第一章介绍了 Debian 的打包工具 dpkg-buildpackage 以及 lintian 和 debhelper 等常用程序，"
      "维护者可以在任何 GNU/Linux 系统上使用 dpkg。",
      3, "");
  const typeset::Sample samples[] = {
      {"711", "Moby", std::vector<std::string>(12, english), false, "time."},
      {"712", "论语", std::vector<std::string>(16, chinese), false, "乐乎！"},
      {"713", "ألف ليلة", std::vector<std::string>(16, arabic), false, "عظيم."},
      {"714", "论语竖排", std::vector<std::string>(16, chinese), true, "！"},
      {"715", "打包指南", std::vector<std::string>(16, mixed), false, "dpkg。"},
  };
  const char* shots[] = {"reader-typeset-english.png", "reader-typeset-chinese.png", "reader-typeset-arabic.png",
                         "reader-typeset-vertical.png", "reader-typeset-mixed.png"};
  for (size_t n = 0; n < std::size(samples); ++n) {
    const auto& s = samples[n];
    SCOPED_TRACE(s.name);
    const lxb::PagedBookSpec spec = typeset::SetBook(s);
    ASSERT_TRUE(spec.pages[0].set);
    if (main) {
      main.reset();
    }
    OpenBook(spec);
    GoTo(2);
    ASSERT_TRUE(WaitFor([&] { return Visible().find("|2") != std::string::npos && Drawn(); })) << Visible();
    if (Visible().find(',') == std::string::npos) Eval("reader", "document.getElementById('btnView').click(); ''");
    ASSERT_TRUE(WaitFor([&] { return Visible().find(',') != std::string::npos && Drawn(); }))
        << Visible() << " pages " << spec.pages.size();
    // The first page of a spread is on the right in a right-to-left book.
    const std::string order = Visible().substr(0, Visible().find('|'));
    EXPECT_EQ(order, spec.rightToLeft ? "3,2" : "2,3");
    // The side arrows turn the way the spreads lie: ← goes on in a right-to-left book.
    auto key = [&](const char* name) {
      Eval("reader", std::string("document.dispatchEvent(new KeyboardEvent('keydown', {key: '") + name +
                         "', bubbles: true})); ''");
    };
    key(spec.rightToLeft ? "ArrowLeft" : "ArrowRight");
    EXPECT_TRUE(WaitFor([&] { return Visible().ends_with("|4"); })) << Visible();
    key(spec.rightToLeft ? "ArrowRight" : "ArrowLeft");
    ASSERT_TRUE(WaitFor([&] { return Visible().ends_with("|2") && Drawn(); })) << Visible();

    // The last line of the first paragraph ends with the words; where Pango put them.
    const auto& lines = spec.pages[0].set->lines;
    size_t at = 1;  // after the heading
    while (at < lines.size() && !lines[at].last) ++at;
    ASSERT_LT(at, lines.size());
    const lxb::SetLine& line = lines[at];
    ASSERT_TRUE(line.text.size() >= strlen(s.words) &&
                line.text.compare(line.text.size() - strlen(s.words), std::string::npos, s.words) == 0)
        << line.text;
    Search(s.words);
    ASSERT_TRUE(WaitFor([&] {
      return Eval("reader", "document.querySelectorAll('#pages .page[data-page=\"2\"] .hl').length > 0 ? 'y' : 'n'") ==
             "y";
    })) << Eval("reader", "document.getElementById('searchState').textContent");
    const auto boxes = Boxes(Eval("reader", R"JS(
      Array.from(document.querySelectorAll('#pages .page[data-page="2"] .hl')).map(function (b) {
        return [b.offsetLeft, b.offsetTop, b.offsetLeft + b.offsetWidth, b.offsetTop + b.offsetHeight].join(',');
      }).join(';'))JS"));
    // The box of the hit on that line.
    const Box* hit = nullptr;
    for (const auto& b : boxes) {
      const bool onLine = s.vertical ? (b.l >= line.x - 1 && b.r <= line.x + line.width + 1)
                                     : (b.t >= line.y - 1 && b.b <= line.y + line.height + 1);
      if (onLine) hit = &b;
    }
    if (s.vertical) {
      // Punctuation is drawn in its vertical forms (and still found: the hit above).
      EXPECT_EQ(Eval("reader", R"JS(
        (function () {
          var text = document.querySelector('#pages .page[data-page="2"] iframe').contentDocument.body.textContent;
          return [/[，。！？：]/.test(text), /[\uFE10\uFE15\uFE16\uFE13]/.test(text)].join(',');
        })())JS"),
                "false,true");
      // Down the column every CJK character takes one em.
      ASSERT_NE(hit, nullptr) << Show(boxes);
      auto characters = [](std::string_view text) {
        size_t n = 0;
        for (unsigned char c : text) n += (c & 0xC0) != 0x80;
        return n;
      };
      const size_t from = line.text.size() - strlen(s.words);
      const double top = line.y + static_cast<double>(characters(line.text.substr(0, from)) * line.size);
      EXPECT_NEAR(hit->t, top, 2.5) << Show({*hit});
      EXPECT_NEAR(hit->b, top + static_cast<double>(characters(s.words) * line.size), 2.5) << Show({*hit});
    }
    if (!s.vertical) {
      ASSERT_NE(hit, nullptr) << Show(boxes);
      convert::Typesetter ts(spec.fontFamily);
      const auto glyphs = ts.Glyphs(line.text, {line.size, line.bold});
      const size_t from = line.text.size() - strlen(s.words);
      double x0 = 1e9, x1 = -1e9, width = 0;
      for (const auto& g : glyphs) {
        width = std::max(width, g.x1);
        if (g.offset >= from) {
          x0 = std::min(x0, g.x0);
          x1 = std::max(x1, g.x1);
        }
      }
      // Left to right from the line's left edge; right to left from its right edge.
      const double left = line.rtl ? line.x + line.width - width : line.x;
      // The boxes are read back in whole pixels.
      EXPECT_NEAR(hit->l, left + x0, 2.5) << Show({*hit});
      EXPECT_NEAR(hit->r, left + x1, 2.5) << Show({*hit});
    }
    // Every line but a paragraph's last fills its line from edge to edge, in either
    // direction (and down the column).
    const std::string ragged = Eval("reader", R"JS(
      (function () {
        var doc = document.querySelector('#pages .page[data-page="2"] iframe').contentDocument;
        var out = [];
        doc.querySelectorAll('.lxb-set p:not(.e):not(.h):not(.k)').forEach(function (p, i) {
          var range = doc.createRange();
          range.selectNodeContents(p);
          var text = range.getBoundingClientRect(), box = p.getBoundingClientRect(), css = getComputedStyle(p);
          var vertical = css.writingMode.indexOf('vertical') === 0;
          var start = vertical ? box.top + parseFloat(css.paddingTop) : box.left + parseFloat(css.paddingLeft);
          var end = vertical ? box.bottom - parseFloat(css.paddingBottom) : box.right - parseFloat(css.paddingRight);
          var from = vertical ? text.top : text.left, to = vertical ? text.bottom : text.right;
          // The letter spacing after a line's last character is blank, past its edge.
          var trailing = parseFloat(css.letterSpacing) || 0;
          if (Math.abs(from - start) > 2 || to - end < -2 || to - end > trailing + 2)
            out.push(i + ':' + Math.round(from - start) + '/' + Math.round(to - end));
        });
        return out.join(' ');
      })())JS");
    EXPECT_EQ(ragged, "") << "lines short of their edges (line: start/end gap)";
    // No blank of a spread line takes the line's spare width alone (a blank is some 5
    // pixels wide, and a line's letter spacing a few more).
    const std::string gaps = Eval("reader", R"JS(
      (function () {
        var doc = document.querySelector('#pages .page[data-page="2"] iframe').contentDocument;
        var out = [];
        doc.querySelectorAll('.lxb-set p:not(.e):not(.h):not(.k)').forEach(function (p, i) {
          var walker = doc.createTreeWalker(p, NodeFilter.SHOW_TEXT);
          for (var node = walker.nextNode(); node; node = walker.nextNode())
            for (var at = node.data.indexOf(' '); at >= 0; at = node.data.indexOf(' ', at + 1)) {
              var range = doc.createRange();
              range.setStart(node, at);
              range.setEnd(node, at + 1);
              var width = range.getBoundingClientRect().width;
              if (width > 16 && /[\u4e00-\u9fff]/.test(p.textContent)) out.push(i + ':' + Math.round(width));
            }
        });
        return out.join(' ');
      })())JS");
    EXPECT_EQ(gaps, "") << "blanks wider than the line's letters are spread (line: width)";
    // A Latin word inside a spread Chinese line keeps its natural width (a spread word
    // would be its letter spacing wider for each letter): the line's slack goes between
    // its CJK characters.
    if (&s == &samples[4]) {
      const lxb::SetLine* spread = nullptr;
      std::string word;
      for (const auto& l : lines)
        for (const char* w : {"dpkg-buildpackage", "debhelper", "lintian", "Debian"})
          if (!l.last && l.spacing > 0 && l.text.find(w) != std::string::npos &&
              (!spread || l.spacing * static_cast<double>(strlen(w)) > spread->spacing * word.size())) {
            spread = &l;
            word = w;
          }
      ASSERT_NE(spread, nullptr) << "no spread line with a Latin word";
      convert::Typesetter ts(spec.fontFamily);
      const double natural = ts.Width(word, {spread->size, spread->bold});
      auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        return out + "'";
      };
      const std::string drawn = Eval("reader", R"JS(
        (function (line, word) {
          var doc = document.querySelector('#pages .page[data-page="2"] iframe').contentDocument;
          var p = Array.from(doc.querySelectorAll('.lxb-set p')).find(function (e) { return e.textContent === line; });
          if (!p) return 'no line';
          var walker = doc.createTreeWalker(p, NodeFilter.SHOW_TEXT);
          for (var node = walker.nextNode(); node; node = walker.nextNode()) {
            var at = node.data.indexOf(word);
            if (at < 0) continue;
            var range = doc.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + word.length);
            // The same word set apart, without letter spacing, in the line's font.
            var alone = doc.createElement('span');
            alone.style.letterSpacing = '0';
            alone.textContent = word;
            p.appendChild(alone);
            var natural = alone.getBoundingClientRect().width;
            p.removeChild(alone);
            return range.getBoundingClientRect().width + ',' + natural;
          }
          return 'no word';
        }))JS" + std::string("(") + quoted(spread->text) +
                                                   ", " + quoted(word) + ")");
      const auto comma = drawn.find(',');
      ASSERT_NE(comma, std::string::npos) << drawn;
      const double width = std::atof(drawn.c_str()), alone = std::atof(drawn.c_str() + comma + 1);
      EXPECT_NEAR(width, alone, 1.0) << word << " drawn " << width << " px, set apart " << alone << " px; line spacing "
                                     << spread->spacing;
      // And as wide as the typesetter measured it (whole pixels apart at most).
      EXPECT_NEAR(width, natural, 2.5) << word << " drawn " << width << " px, measured " << natural << " px";
    }
    GdkPixbuf* shot = guitest::Snapshot(*backend, guitest::ViewOf("reader"), guitest::ArtifactsDir() / shots[n]);
    if (shot) g_object_unref(shot);
  }
}

// Arabic marks reach the page in the font the layout measured them in: a word with a
// shadda over its lam ("كلّ") draws more ink than the same word without it.
TEST_F(ReaderMovieTest, ArabicMarksAreDrawn) {
  const typeset::Sample s{"716", "كتاب", {"كلّ مؤلّفة كلّ", "كل مؤلفة كل"}, false, "كل"};
  const lxb::PagedBookSpec spec = typeset::SetBook(s);
  EXPECT_NE(spec.fontFamily.find("Noto Sans Arabic"), std::string::npos) << spec.fontFamily;
  OpenBook(spec);
  GoTo(2);
  ASSERT_TRUE(WaitFor([&] { return Visible().find("2") != std::string::npos && Drawn(); })) << Visible();
  // The two paragraphs' boxes in the view's pixels.
  const auto boxes = Boxes(Eval("reader", R"JS(
    (function () {
      var frame = document.querySelector('#pages .page[data-page="2"] iframe');
      var outer = frame.getBoundingClientRect(), scale = outer.width / frame.offsetWidth;
      return Array.from(frame.contentDocument.querySelectorAll('.lxb-set p:not(.h)')).map(function (p) {
        var range = frame.contentDocument.createRange();
        range.selectNodeContents(p);
        var r = range.getBoundingClientRect();
        return [outer.left + r.left * scale, outer.top + (r.top - 8) * scale, outer.left + r.right * scale,
                outer.top + (r.bottom + 4) * scale].map(Math.round).join(',');
      }).join(';');
    })())JS"));
  ASSERT_EQ(boxes.size(), 2u) << Show(boxes);
  GdkPixbuf* shot =
      guitest::Snapshot(*backend, guitest::ViewOf("reader"), guitest::ArtifactsDir() / "reader-arabic-marks.png");
  ASSERT_NE(shot, nullptr);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  auto ink = [&](const Box& b) {
    int dark = 0;
    for (int y = std::max(0, int(b.t)); y < std::min(gdk_pixbuf_get_height(shot), int(b.b)); ++y)
      for (int x = std::max(0, int(b.l)); x < std::min(gdk_pixbuf_get_width(shot), int(b.r)); ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        dark += p[0] + p[1] + p[2] < 3 * 128;
      }
    return dark;
  };
  const int with = ink(boxes[0]), without = ink(boxes[1]);
  g_object_unref(shot);
  // Three shaddas, a few dark pixels each on a page fitted to the window; a dropped
  // mark leaves the two lines' ink equal.
  EXPECT_GT(with, without + 8) << "with the marks " << with << ", without " << without;
}

// A link on a typeset page leads to its target's page; 返回 and Alt+← come back to the
// page it was followed from.
TEST_F(ReaderMovieTest, LinksJumpToTheirTargetAndBack) {
  convert::PageBuilder builder;
  builder.Heading("Links");
  builder.Paragraph("See " + builder.LinkStart("note") + "the note" + convert::PageBuilder::LinkEnd() + " at the end.");
  for (int i = 0; i < 80; ++i)
    builder.Paragraph("Filler paragraph " + std::to_string(i) + " between the link and its target, long enough.");
  builder.Anchor("note");
  builder.Paragraph("The note itself.");
  lxb::PagedBookSpec spec;
  spec.resid = "716";
  spec.title = "Links";
  spec.pages = builder.Finish();
  spec.fontFamily = builder.BookLook().fontFamily;
  spec.indent = builder.BookLook().indent;
  ASSERT_GT(spec.pages.size(), 4u);
  ASSERT_FALSE(spec.pages[0].set->lines[1].links.empty());
  const int target = spec.pages[0].set->lines[1].links[0].page + 2;
  ASSERT_GT(target, 4);
  OpenBook(spec);
  GoTo(2);
  ASSERT_TRUE(WaitFor([&] { return Visible().ends_with("|2") && Drawn(); })) << Visible();
  if (Visible().find(',') != std::string::npos) Eval("reader", "document.getElementById('btnView').click(); ''");
  ASSERT_TRUE(WaitFor([&] { return Visible() == "2|2" && Drawn(); })) << Visible();
  // A click where the link is drawn: the overlay finds it under the pointer.
  const char* click = R"JS(
    (function () {
      var slot = document.querySelector('#pages .page[data-page="2"]');
      var a = slot.querySelector('iframe').contentDocument.querySelector('a[data-go]');
      if (!a) return 'no link';
      var box = a.getBoundingClientRect(), sheet = slot.querySelector('.overlay').getBoundingClientRect();
      var s = sheet.width / 600;
      slot.querySelector('.overlay').dispatchEvent(new MouseEvent('click', {bubbles: true,
        clientX: sheet.left + (box.left + box.width / 2) * s, clientY: sheet.top + (box.top + box.height / 2) * s}));
      return a.getAttribute('data-go');
    })())JS";
  EXPECT_EQ(Eval("reader", click), std::to_string(target));
  EXPECT_TRUE(WaitFor([&] { return Visible() == std::to_string(target) + "|" + std::to_string(target); })) << Visible();
  EXPECT_EQ(Eval("reader", "String(document.getElementById('btnBack').hidden)"), "false");
  Eval("reader",
       "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowLeft', altKey: true, bubbles: true})); ''");
  EXPECT_TRUE(WaitFor([&] { return Visible() == "2|2" && Drawn(); })) << Visible();
  EXPECT_EQ(Eval("reader", "String(document.getElementById('btnBack').hidden)"), "true");
  // Once more, and back with the button.
  EXPECT_EQ(Eval("reader", click), std::to_string(target));
  EXPECT_TRUE(WaitFor([&] { return Visible().starts_with(std::to_string(target) + "|"); })) << Visible();
  Eval("reader", "document.getElementById('btnBack').click(); ''");
  EXPECT_TRUE(WaitFor([&] { return Visible() == "2|2"; })) << Visible();
  // A click on the page away from the link does not jump.
  Eval("reader", R"JS(
    (function () {
      var o = document.querySelector('#pages .page[data-page="2"] .overlay'), r = o.getBoundingClientRect();
      o.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: r.left + r.width / 2, clientY: r.bottom - 20}));
    })(); '')JS");
  EXPECT_EQ(Visible(), "2|2");
}

namespace {

// A reader's own book as the importer makes it: converted into its folder in the
// library's book folder, with its row.
std::string ConvertInto(const std::string& programDir, const std::string& resid, const std::string& text,
                        library::LibraryDb& library, std::uint32_t& id) {
  const std::string source = programDir + resid + ".txt";
  testsupport::WriteFile(source, text);
  const std::string folder = programDir + "books/" + resid;
  EXPECT_EQ(convert::ConvertOwnFile(source, folder, resid), "");
  library::BookRecord r;
  r.path = folder + "/" + resid + ".lxb";
  r.name = resid;
  r.author = "未知";
  EXPECT_EQ(library.AddBook(r), 0);
  id = r.id;
  return r.path;
}

}  // namespace

// A converted book's text size from the toolbar: A− and A+ lay the book out again, the
// reader stays on the words it was on, and the same page is kept as a picture at 16,
// 20 and 32 pixels for a Chinese and an English book. A store book shows no such tools.
TEST_F(ReaderMovieTest, TextSizeLaysAConvertedBookOutAgainOnTheSameWords) {
  services.reflowBook = [](const lxb::ReflowRequest& r, const std::function<bool(double)>& going) {
    return convert::ReflowBook(r, going);
  };
  std::string english, chinese;
  for (int i = 1; i <= 300; ++i) {
    english += "Sentence " + std::to_string(i) + " tells how the river ran past the mill and the miller counted. ";
    if (i % 5 == 0) english += "\n";
    chinese += "第" + std::to_string(i) + "句：江水流过磨坊，磨坊主人数着他的口袋，又抬头看了看天色。";
    if (i % 4 == 0) chinese += "\n";
  }
  struct Book {
    const char* resid;
    const std::string* text;
    const char* shot;
  };
  const Book books[] = {{"731", &chinese, "reader-textsize-chinese"}, {"732", &english, "reader-textsize-english"}};
  for (const auto& b : books) {
    SCOPED_TRACE(b.resid);
    main.reset();
    bookPath = ConvertInto(programDir, b.resid, *b.text, library, bookId);
    main = std::make_unique<mainwnd::CWndMain>(services);
    main->Open();
    ASSERT_TRUE(WaitFor([&] { return Eval("main", "String(typeof Lexora)") == "object"; }));
    OpenAgain();
    EXPECT_EQ(Eval("reader", "String(document.getElementById('btnTextBigger').hidden)"), "false");
    EXPECT_EQ(Eval("reader", "String(window.__reader.textSize)"), "20");
    GoTo(6);
    ASSERT_TRUE(WaitFor([&] { return Visible().ends_with("|6") && Drawn(); })) << Visible();
    if (Visible().find(',') != std::string::npos) Eval("reader", "document.getElementById('btnView').click(); ''");
    ASSERT_TRUE(WaitFor([&] { return Visible() == "6|6" && Drawn(); })) << Visible();
    auto pageText = [&] {
      return Eval("reader",
                  "(function () { var f = document.querySelector('#pages .page iframe');"
                  " return f && f.contentDocument ? f.contentDocument.body.textContent : ''; })()");
    };
    const std::string first = pageText().substr(0, 12);  // a few words (four CJK characters)
    ASSERT_FALSE(first.empty());
    auto shoot = [&](int size) {
      GdkPixbuf* shot =
          guitest::Snapshot(*backend, guitest::ViewOf("reader"),
                            guitest::ArtifactsDir() / (std::string(b.shot) + "-" + std::to_string(size) + ".png"));
      if (shot) g_object_unref(shot);
    };
    shoot(20);
    // To the size step by step with the toolbar, each step laid out before the next.
    for (int target : {16, 32, 20}) {
      while (Eval("reader", "String(window.__reader.textSize)") != std::to_string(target)) {
        const int now = std::stoi(Eval("reader", "String(window.__reader.textSize)"));
        const std::string before = Eval("reader", "String(window.__reader.layouts || 0)");
        Eval("reader", std::string("document.getElementById('") + (target > now ? "btnTextBigger" : "btnTextSmaller") +
                           "').click(); ''");
        ASSERT_TRUE(WaitFor([&] { return Eval("reader", "String(window.__reader.layouts || 0)") != before; }));
      }
      ASSERT_TRUE(WaitFor([&] { return Drawn() && !pageText().empty(); })) << Visible();
      EXPECT_NE(pageText().find(first), std::string::npos)
          << "at " << target << " the page still shows " << first << ": " << pageText().substr(0, 200);
      if (target != 20) shoot(target);
      EXPECT_EQ(settings.textSize, target);
    }
    EXPECT_EQ(Visible(), "6|6") << "back at 20, the first layout's page";
  }
  // Ctrl+0 goes back to the default; a store book keeps its zoom tools only.
  main.reset();
  lxb::PagedBookSpec store;
  store.resid = "733";
  store.title = "店";
  for (int i = 0; i < 4; ++i) store.pages.push_back(lxb::PageFromText("一页"));
  OpenBook(store);
  EXPECT_EQ(Eval("reader", "String(document.getElementById('btnTextBigger').hidden)"), "true");
  EXPECT_EQ(Eval("reader", "String(window.__reader.textSize)"), "0");
}

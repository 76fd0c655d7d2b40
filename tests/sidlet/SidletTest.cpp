// The companion's logic against fakes of the window system: settings and profiles,
// matching and placing the label, books handed over, the panel's page and layout,
// panel links and pasting with the clipboard put back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "SidletFakes.h"
#include "sidlet/ProfileSet.h"
#include "sidlet/SharePage.h"
#include "sidlet/SidletWnd.h"
#include "support/Sandbox.h"

namespace {

using namespace sidlet;
using sidlettest::FakeDesktop;
using sidlettest::FakeSurface;

std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

const std::u16string kTemplate =
    u"\uFEFF<html><body><table><tr><!--P2PFILE_BEGIN--><td id=\"b%d\"><a id=\"a%d\" name=\"%d\" href=\"%s\">"
    u"<img src=\"%s\"/>%s</a></td><!--P2PFILE_END-->ignored";

TEST(SidletProfiles, LinesFillTheirFields) {
  struct Case {
    const char* line;
    const char* cls;
    const char* child;
    const char* descendant;
    int ansi;
    int offsets[4];
    int anchor;
  };
  const Case cases[] = {
      {"ChatWnd$ $ $x$1$90,5,10,25$1", "ChatWnd", "", "", 1, {90, 5, 10, 25}, 1},
      // A run of separators is one: the fields move up (extra "0", ansiPaste "1,2,3,4").
      {"  A$$$B$C$0$1,2,3,4$2  ", "A", "B", "C", 1, {2, 0, 0, 0}, 0},
      {"A$B$C$D$0$1,2$3", "A", "B", "C", 0, {1, 2, 0, 0}, 3},
      {"A$ $ $ $ $ $ ", "A", "", "", 0, {0, 0, 0, 0}, 0},
      {"A$ $ $ $yes$-5,x,7,99999999999$70000$extra field", "A", "", "", 1, {-5, 0, 7, 2147483647}, 32767},
      {"OnlyClass", "OnlyClass", "", "", 0, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WindowProfile p;
    ParseProfileLine(c.line, p);
    EXPECT_EQ(p.windowClass, c.cls);
    EXPECT_EQ(p.childClass, c.child);
    EXPECT_EQ(p.descendantClass, c.descendant);
    EXPECT_EQ(p.ansiPaste, c.ansi);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.offsets[i], c.offsets[i]) << i;
    EXPECT_EQ(p.anchor, c.anchor);
  }
}

TEST(SidletProfiles, SettingsFileWithBrokenHugeAndUnknownLines) {
  std::string huge(200000, 'Q');
  std::string ini =
      "\xEF\xBB\xBF; comment\n[Default]\nLABEL = \"书城\"\nnot a key line\n=nokey\nunknown=1\n"
      "[kiss]\nnum=4\n1=ChatWnd$ $ $x$1$90,5,10,25$1\r\n2=" +
      huge + "$Child\n[broken\n3=\n4=Never$ $ $ $0$1,1,1,1$0\n[other]\n1=Foreign\n";
  ProfileSet set = BuildProfileSet(IniText(ini), "/x/conf/sidlet.ini", "http://store/");
  EXPECT_EQ(set.label, "书城");
  EXPECT_EQ(set.url, "http://store/");
  EXPECT_EQ(set.num, 4);
  // Key 3 is empty: the list stops there, its empty profile kept.
  ASSERT_EQ(set.profiles.size(), 3u);
  EXPECT_EQ(set.profiles[0].number, 1);
  EXPECT_EQ(set.profiles[0].windowClass, "ChatWnd");
  // A huge line keeps its first 1024 characters: the class its first 128.
  EXPECT_EQ(set.profiles[1].windowClass, std::string(kMaxClassChars, 'Q'));
  EXPECT_EQ(set.profiles[1].childClass, "");
  EXPECT_TRUE(set.profiles[2].windowClass.empty());

  ProfileSet none = BuildProfileSet(IniText(""), "", "http://store/");
  EXPECT_EQ(none.label, "Quillora");
  EXPECT_TRUE(none.profiles.empty());
  EXPECT_EQ(BuildProfileSet(IniText("[kiss]\nnum=99999999999999999999\n1=A\n"), "", "").num, 0xFFFF);
}

TEST(SidletProfiles, MatchingByClassChildAndDescendant) {
  FakeDesktop d;
  d.windows[10] = {"chatwnd", {}, {11, 12}};
  d.windows[11] = {"Edit", {}, {13}};
  d.windows[12] = {"Toolbar", {}, {}};
  d.windows[13] = {"Deep", {}, {}};
  WindowTree tree{[&](WindowId w) { return d.ClassName(w); }, [&](WindowId w) { return d.Children(w); }};
  auto profile = [](const char* line) {
    WindowProfile p;
    ParseProfileLine(line, p);
    return p;
  };
  struct Case {
    const char* line;
    bool matches;
  };
  const Case cases[] = {
      {"ChatWnd$ $ $x$1$90,5,10,25$1", true}, {"CHATWND$toolbar", true},
      {"ChatWnd$Toolbar$deep", true},         {"ChatWnd$Missing", false},
      {"ChatWnd$Edit$Nowhere", false},        {"Other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(MatchProfiles({profile(c.line)}, 10, tree), c.matches ? 0 : -1);
  }
  // The first match wins; an empty profile never matches a window without a class.
  d.windows[20] = {"", {}, {}};
  EXPECT_EQ(MatchProfiles({WindowProfile{}, profile("chatwnd$Missing"), profile("chatwnd")}, 10, tree), 2);
  EXPECT_EQ(MatchProfiles({WindowProfile{}}, 20, tree), -1);
}

TEST(SidletProfiles, AnchorsPlaceTheLabel) {
  const Rect chat{100, 200, 500, 600};
  struct Case {
    int anchor;
    Rect expected;
  };
  const Case cases[] = {{0, {190, 205, 110, 225}},
                        {1, {410, 205, 490, 225}},
                        {2, {410, 595, 490, 575}},
                        {3, {190, 595, 110, 575}},
                        {4, {}},
                        {-1, {}}};
  for (const auto& c : cases) {
    WindowProfile p;
    ParseProfileLine("C$ $ $ $0$90,5,10,25$" + std::to_string(c.anchor), p);
    EXPECT_EQ(AnchorRect(p, chat), c.expected) << c.anchor;
  }
  // Offsets at the ends of the int range saturate instead of overflowing.
  WindowProfile huge;
  ParseProfileLine("C$ $ $ $0$-99999999999,99999999999,-99999999999,0$1", huge);
  const int max = std::numeric_limits<int>::max(), min = std::numeric_limits<int>::min();
  EXPECT_EQ(AnchorRect(huge, Rect{100, 200, 500, 600}), (Rect{max, max, max, 200}));
  huge.anchor = 0;
  EXPECT_EQ(AnchorRect(huge, Rect{100, 200, 500, 600}), (Rect{min + 100, max, min + 100, 200}));
}

TEST(SidletTexts, ShareGroupsAndPublishTexts) {
  auto item = ParseShareText("bad;<T><file:///c/1/cover.jpg><http://store/detail.do?id=1>");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title, "T");
  EXPECT_EQ(item->cover, "file:///c/1/cover.jpg");
  EXPECT_EQ(item->link, "http://store/detail.do?id=1");
  EXPECT_EQ(ParseShareText(";;<A><c><l>;<B><c2><l2>")->title, "A");
  // A ';' inside a title stays with it.
  EXPECT_EQ(ParseShareText("<春;秋><c><l>")->title, "春;秋");
  for (const char* bad : {"", ";", "<T><c>", "<T>x<c><l>", "<><c><l>", "<T><><l>", "<T><c><>", "<T><c><l"})
    EXPECT_FALSE(ParseShareText(bad)) << bad;

  auto p = ParsePublishText("<T>http://x/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "T");
  EXPECT_EQ(p->link, "http://x/");
  for (const char* bad : {"", "T>x", "<T>", "<>x", "<T"}) EXPECT_FALSE(ParsePublishText(bad)) << bad;
}

TEST(SidletTexts, PanelLinksAndTheirFollowing) {
  EXPECT_EQ(PanelLink("T", "http://store/detail.do?id=5"), "qz:T//store/detail.do?id=5");
  EXPECT_EQ(PanelLink("T", "HTTP://store/"), "qz:T");
  EXPECT_EQ(PanelLink("a/b 100%", "http://s/"), "qz:a%2Fb%20100%25//s/");

  std::tm t{};
  t.tm_mday = 18;
  t.tm_hour = 7;
  t.tm_min = 5;
  EXPECT_EQ(LinkToken("qz#lx#ab#", t), "qz18lx7ab5");
  EXPECT_EQ(LinkToken("qz", t), "qz1875");

  auto f = FollowPanelLink("qz:T//store/detail.do?id=5", "tok");
  EXPECT_EQ(f.action, LinkAction::kPublish);
  EXPECT_EQ(f.title, "T");
  EXPECT_EQ(f.storeLink, "http://store/detail.do?id=5&u=tok");
  // The view hands over the title percent-encoded.
  EXPECT_EQ(FollowPanelLink("qz:%E4%B9%A6%2F1//s/", "t").title, "书/1");
  EXPECT_EQ(FollowPanelLink("QZ:T", "t").action, LinkAction::kCancel);
  EXPECT_EQ(FollowPanelLink("qz://s/", "t").action, LinkAction::kCancel);
  EXPECT_EQ(FollowPanelLink("http://qz:T//s", "t").action, LinkAction::kNavigate);
  EXPECT_EQ(ExpandLang("http://host/%LANG%/include/inc_top_cpn.jsp?l=%LANG%", "en"),
            "http://host/en/include/inc_top_cpn.jsp?l=en");
}

TEST(SidletTexts, PageFromTemplate) {
  std::vector<SharedItem> items = {
      {"A \"q\" & <b>", "file:///c/1/cover.jpg", "http://store/detail.do?id=1&borrowid=2", 0},
      {"hidden", "file:///c/2/cover.jpg", "http://store/detail.do?id=2", 1},
      {"春江 𝄞", "file:///c/3/cover.jpg", "http://store/detail.do?id=3", 0},
      {"", "file:///c/4/cover.jpg", "http://store/detail.do?id=4", 0},
  };
  auto page = GeneratePage(Utf16Le(kTemplate), items);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(page->find("<td id=\"b0\"><a id=\"a0\" name=\"0\" href=\"qz:A%20&quot;q&quot;%20&amp;%20&lt;b&gt;//"
                       "store/detail.do?id=1&amp;borrowid=2\"><img src=\"file:///c/1/cover.jpg\"/>"
                       "A &quot;q&quot; &amp; &lt;b&gt;</a></td>"),
            std::string::npos)
      << *page;
  // The hidden item keeps its index: the next one is 2.
  EXPECT_EQ(page->find("hidden"), std::string::npos);
  EXPECT_NE(page->find("<td id=\"b2\"><a id=\"a2\" name=\"2\" href=\"qz:春江%20𝄞//store/detail.do?id=3\">"),
            std::string::npos);
  EXPECT_EQ(page->find("b3"), std::string::npos);
  EXPECT_EQ(page->find("ignored"), std::string::npos);
  EXPECT_EQ(page->substr(page->size() - 30), "</tr>\r</table>\r</body>\r</html>");

  const std::u16string unusable[] = {
      u"",
      u"<html><!--P2PFILE_END-->",
      u"<html><!--P2PFILE_BEGIN-->%d",
      u"<html><!--P2PFILE_BEGIN--><!--P2PFILE_END-->",
      u"<!--P2PFILE_BEGIN-->%s%d%d%s%s%s<!--P2PFILE_END-->",
      u"<!--P2PFILE_BEGIN-->%d%d%d%s%s%s%s<!--P2PFILE_END-->",
      u"<!--P2PFILE_BEGIN-->%n<!--P2PFILE_END-->",
      u"<!--P2PFILE_BEGIN-->%08x<!--P2PFILE_END-->",
  };
  for (const auto& t : unusable) EXPECT_FALSE(GeneratePage(Utf16Le(t), items)) << Utf16Le(t);
  EXPECT_EQ(*GeneratePage(Utf16Le(u"<p><!--P2PFILE_BEGIN-->[%%%i]<!--P2PFILE_END-->"), {items[0]}),
            "<p>[%0]</tr>\r</table>\r</body>\r</html>");
}

TEST(SidletTexts, LayoutAndPlacement) {
  for (size_t n : {1, 4, 5, 7, 8, 100}) {
    PanelLayout l = LayoutPanel(n, 296, 124);
    int list = n <= 4 ? 72 : 124;
    EXPECT_EQ(l.list, (Rect{0, 0, 296, list})) << n;
    EXPECT_EQ(l.store, (Rect{0, list + 6, 296, list + 130})) << n;
    EXPECT_EQ(l.panelHeight, list + 130) << n;
  }
  PanelLayout empty = LayoutPanel(0, 296, 124);
  EXPECT_TRUE(empty.list.IsEmpty());
  EXPECT_EQ(empty.store, (Rect{0, 0, 296, 124}));

  Size screen{1000, 800}, panel{300, 200};
  EXPECT_EQ(PlacePanel({100, 100, 180, 120}, panel, screen).x, 100);
  EXPECT_EQ(PlacePanel({100, 100, 180, 120}, panel, screen).y, 120);
  EXPECT_EQ(PlacePanel({800, 700, 900, 720}, panel, screen).x, 600);
  EXPECT_EQ(PlacePanel({800, 700, 900, 720}, panel, screen).y, 500);
}

class SidletWndTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox / "res");
    testsupport::WriteFile(sandbox / "res" / "sidlet.tmpl", Utf16Le(kTemplate));
    WindowProfile chat;
    chat.number = 1;
    ParseProfileLine("ChatWnd$ $ $x$0$90,5,10,25$1", chat);
    profiles.profiles.push_back(chat);
    profiles.token = "qz#x#y#";
    desktop.windows[10] = {"chatwnd", {100, 200, 500, 600}, {}};
  }
  CSidletWnd& Wnd() {
    if (!wnd) {
      SidletEnvironment env;
      env.programFolder = sandbox.str() + "/";
      env.langCode = [] { return std::string("en"); };
      env.storeAddress = [] { return std::string("http://host/%LANG%/include/inc_top_cpn.jsp"); };
      env.localTime = [] {
        std::tm t{};
        t.tm_mday = 1;
        t.tm_hour = 2;
        t.tm_min = 3;
        return t;
      };
      wnd = std::make_unique<CSidletWnd>(profiles, desktop, surface, env);
    }
    return *wnd;
  }
  std::string Page() { return testsupport::ReadFile(sandbox / "res" / "Local.html"); }

  ProfileSet profiles;
  FakeDesktop desktop;
  FakeSurface surface;
  std::unique_ptr<CSidletWnd> wnd;
};

TEST_F(SidletWndTest, AddResTakesTheFirstGroupOnce) {
  const char* text = "bad;<T><file:///c/1/cover.jpg><http://store/detail.do?id=1>";
  EXPECT_EQ(Wnd().AddRes(text, 0), 1);
  EXPECT_EQ(Wnd().Label(), "T");
  EXPECT_EQ(Wnd().Link(), "http://store/detail.do?id=1");
  EXPECT_EQ(Wnd().Content().items.size(), 1u);
  // The panel was made and its store view sent to the address in the language.
  EXPECT_EQ(surface.storeNavigations, std::vector<std::string>{"http://host/en/include/inc_top_cpn.jsp"});
  EXPECT_EQ(Wnd().AddRes("<t><file:///c/1/cover.jpg><HTTP://STORE/detail.do?id=1>", 0), 1);
  EXPECT_EQ(Wnd().Content().items.size(), 1u);
  EXPECT_EQ(Wnd().AddRes("<A><c><http://s/a>;<B><c><http://s/b>", 0), 1);
  ASSERT_EQ(Wnd().Content().items.size(), 2u);
  EXPECT_EQ(Wnd().Content().items[1].title, "A");
  EXPECT_EQ(Wnd().AddRes("nothing here", 0), 0);
  EXPECT_EQ(Wnd().Label(), "A");
}

TEST_F(SidletWndTest, PanelLayoutFollowsTheItems) {
  Wnd().EnsurePanel();
  EXPECT_TRUE(surface.listRect.IsEmpty());  // no item yet: the store view has the whole panel
  EXPECT_EQ(surface.storeRect, (Rect{0, 0, 296, 124}));
  for (int i = 1; i <= 9; ++i) {
    std::string n = std::to_string(i);
    Wnd().AddRes("<T" + n + "><file:///c/" + n + "/cover.jpg><http://store/detail.do?id=" + n + ">", i == 2);
    int list = i <= 4 ? 72 : 124;
    EXPECT_EQ(surface.listRect.Height(), list) << i;
    EXPECT_EQ(surface.storeRect, (Rect{0, list + 6, 296, list + 130})) << i;
    EXPECT_EQ(surface.panelSize.height, list + 130) << i;
  }
  EXPECT_TRUE(surface.listShown);
  EXPECT_EQ(surface.listNavigations.back(), "file://" + sandbox.str() + "/res/Local.html");
  std::string page = Page();
  EXPECT_NE(page.find("href=\"qz:T1//store/detail.do?id=1\""), std::string::npos);
  EXPECT_EQ(page.find("T2"), std::string::npos);
  EXPECT_NE(page.find("name=\"8\""), std::string::npos);
}

TEST_F(SidletWndTest, BrokenTemplateWritesNoPageAndKeepsTheLayout) {
  testsupport::WriteFile(sandbox / "res" / "sidlet.tmpl", Utf16Le(u"<html><!--P2PFILE_BEGIN-->%p<!--P2PFILE_END-->"));
  EXPECT_EQ(Wnd().AddRes("<T><c><http://s/1>", 0), 1);
  EXPECT_FALSE(std::filesystem::exists(sandbox / "res" / "Local.html"));
  EXPECT_EQ(surface.panelSize.height, 124);
  EXPECT_EQ(surface.storeNavigations.size(), 1u);
}

TEST_F(SidletWndTest, PasteThroughTheClipboardAndPutTheOldTextBack) {
  Wnd().AddRes("<春江 𝄞 \"&\"><file:///c/1/cover.jpg><http://store/detail.do?id=1&borrowid=7>", 0);
  EXPECT_EQ(Wnd().Paste(), 1);
  ASSERT_EQ(desktop.pasted.size(), 1u);
  EXPECT_EQ(desktop.pasted[0], "春江 𝄞 \"&\"\r\nhttp://store/detail.do?id=1&borrowid=7\n");
  // A second paste before the old text is back keeps the text from before both.
  EXPECT_EQ(Wnd().Paste(), 1);
  surface.RunTimers();
  EXPECT_EQ(desktop.clipboard, "earlier");

  // Nothing to read or nothing to write: no keys, still 1.
  desktop.clipboard.reset();
  EXPECT_EQ(Wnd().Paste(), 1);
  desktop.clipboard = "x";
  desktop.clipboardWritable = false;
  EXPECT_EQ(Wnd().Paste(), 1);
  EXPECT_EQ(desktop.pasted.size(), 2u);
}

TEST_F(SidletWndTest, NarrowPasteIsCutOnACharacter) {
  profiles.profiles[0].ansiPaste = 1;
  desktop.foreground = 10;
  Wnd().OnFollowTimer();
  std::string title;
  for (int i = 0; i < 200; ++i) title += "书";  // 600 bytes
  Wnd().AddRes("<" + title + "><c><http://s/1>", 0);
  Wnd().Paste();
  ASSERT_EQ(desktop.pasted.size(), 1u);
  EXPECT_EQ(desktop.pasted[0].size(), 510u);
  EXPECT_EQ(desktop.pasted[0], title.substr(0, 510));
}

TEST_F(SidletWndTest, FollowedPanelLinkPastesWithTheToken) {
  Wnd().AddRes("<X><c><http://s/0>", 0);
  Wnd().OnLeftButtonUp(5, 10, 80, 20);  // the icon: the panel opens
  EXPECT_TRUE(surface.panelVisible);
  EXPECT_TRUE(Wnd().OnNavigate("http://store/other.html"));
  EXPECT_FALSE(Wnd().OnNavigate("QZ:T"));
  EXPECT_TRUE(desktop.pasted.empty());
  EXPECT_TRUE(surface.panelVisible);
  EXPECT_FALSE(Wnd().OnNavigate("qz:T//store/detail.do?id=5"));
  EXPECT_FALSE(surface.panelVisible);
  EXPECT_FALSE(Wnd().PanelShown());
  ASSERT_EQ(desktop.pasted.size(), 1u);
  EXPECT_EQ(desktop.pasted[0], "T\r\nhttp://store/detail.do?id=5&u=qz1x2y3\n");
}

TEST_F(SidletWndTest, LabelFollowsTheChatWindowAndLetsGoWhenItVanishes) {
  Wnd().OnFollowTimer();  // nothing in front: nothing moves
  EXPECT_TRUE(surface.moves.empty());
  desktop.foreground = 10;
  Wnd().OnFollowTimer();
  ASSERT_EQ(surface.moves.size(), 1u);
  EXPECT_EQ(surface.moves.back(), (Rect{410, 205, 490, 225}));
  desktop.windows[10].rect = {0, 0, 300, 300};
  Wnd().OnFollowTimer();
  EXPECT_EQ(surface.moves.back(), (Rect{210, 5, 290, 25}));
  // The label itself or the desktop in front change nothing.
  for (WindowId w : {WindowId{500}, WindowId{1}}) {
    desktop.foreground = w;
    Wnd().OnFollowTimer();
    EXPECT_EQ(surface.moves.size(), 2u);
  }
  // The chat window goes away while it is in front.
  desktop.foreground = 10;
  desktop.windows.erase(10);
  Wnd().OnFollowTimer();
  EXPECT_EQ(surface.moves.back(), (Rect{-100, -100, -100, -100}));
  EXPECT_EQ(profiles.matchIndex, -1);
  // Closed while in front, with nothing in front afterwards.
  desktop.windows[10] = {"chatwnd", {100, 200, 500, 600}, {}};
  Wnd().OnFollowTimer();
  EXPECT_EQ(surface.moves.back(), (Rect{410, 205, 490, 225}));
  desktop.windows.erase(10);
  desktop.foreground = 0;
  Wnd().OnFollowTimer();
  EXPECT_EQ(surface.moves.back(), (Rect{-100, -100, -100, -100}));
  desktop.windows[11] = {"Other", {0, 0, 10, 10}, {}};
  desktop.foreground = 11;
  Wnd().OnFollowTimer();
  EXPECT_EQ(surface.moves.back(), (Rect{-100, -100, -100, -100}));
}

TEST_F(SidletWndTest, IconFlipsThePanelAndTheHookHidesIt) {
  Wnd().OnMouseMove(5, 10, 80, 20);
  EXPECT_TRUE(Wnd().IconHover());
  Wnd().OnHoverTimer(false);
  EXPECT_FALSE(Wnd().IconHover());
  Wnd().OnLeftButtonUp(5, 10, 80, 20);
  EXPECT_TRUE(surface.panelVisible);
  Wnd().OnHideMessage();
  EXPECT_FALSE(surface.panelVisible);
  Wnd().OnLeftButtonUp(5, 10, 80, 20);
  EXPECT_TRUE(surface.panelVisible);
  Wnd().OnLeftButtonUp(5, 10, 80, 20);
  EXPECT_FALSE(surface.panelVisible);
  // Another window in front closes it; the next click opens it again.
  desktop.foreground = 10;
  Wnd().OnFollowTimer();
  Wnd().OnLeftButtonUp(5, 10, 80, 20);
  Wnd().OnFollowTimer();
  EXPECT_TRUE(surface.panelVisible);
  desktop.windows[12] = {"Other", {0, 0, 10, 10}, {}};
  desktop.foreground = 12;
  Wnd().OnFollowTimer();
  EXPECT_FALSE(surface.panelVisible);
  EXPECT_FALSE(Wnd().PanelShown());
  // Without a panel that can be made, the icon does nothing and AddRes still takes a group.
  FakeSurface broken;
  broken.canMakePanel = false;
  CSidletWnd other(profiles, desktop, broken, {});
  other.OnLeftButtonUp(5, 10, 80, 20);
  EXPECT_FALSE(broken.panelVisible);
  EXPECT_EQ(other.AddRes("<T><c><http://s/>", 0), 1);
  EXPECT_EQ(other.Label(), "Quillora");
}

}  // namespace

namespace {

// The library as the program loads it, in a process without a display.
TEST(SidletLibrary, ExportsTheEightNamesAndStaysOffWithoutADisplay) {
  if (std::string(SIDLET_LIBRARY).empty()) GTEST_SKIP() << "Sidlet.so is not built without GTK";
  FILE* nm = popen("nm -D --defined-only " SIDLET_LIBRARY, "r");
  ASSERT_TRUE(nm);
  std::vector<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::string text = line;
    size_t last = text.find_last_of(' ');
    std::string name = text.substr(last + 1);
    name.erase(name.find_last_not_of("\r\n") + 1);
    // The sanitizer build adds its runtime's names; they are not ours.
    if (name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0) continue;
    names.push_back(name);
  }
  pclose(nm);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"AddRes", "CloseSidlet", "CreateSidlet", "Logout", "PublishRes",
                                             "RemoveRes", "ShowSidlet", "UnHook"}));

  void* lib = dlopen(SIDLET_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto create = reinterpret_cast<std::int32_t (*)()>(dlsym(lib, "CreateSidlet"));
  auto addRes = reinterpret_cast<std::int32_t (*)(const char16_t*, std::int32_t)>(dlsym(lib, "AddRes"));
  auto publish = reinterpret_cast<std::int32_t (*)(const char16_t*)>(dlsym(lib, "PublishRes"));
  auto unhook = reinterpret_cast<std::int32_t (*)()>(dlsym(lib, "UnHook"));
  auto close = reinterpret_cast<std::int32_t (*)()>(dlsym(lib, "CloseSidlet"));
  EXPECT_EQ(addRes(u"<T><c><http://s/>", 0), 0);  // before CreateSidlet
  EXPECT_EQ(publish(u"<T>http://s/"), 0);
  EXPECT_EQ(create(), 0);  // no display: the companion stays off
  EXPECT_EQ(addRes(u"<T><c><http://s/>", 0), 0);
  EXPECT_EQ(unhook(), 0);
  close();
  // Not unloaded: this process does not link the toolkit, whose libraries came in
  // with Sidlet.so and keep threads of their own.
}

}  // namespace

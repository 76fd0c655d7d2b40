// Hostile and oversized resource files: nothing crashes, leaks or hangs, and a bad
// file never keeps the other one from loading.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "lang/LangDB.h"
#include "tests/lang/LangTest.h"

using langtest::LangTest;
using langtest::Skin;

namespace {

const std::string kGoodLanguageFile = Skin("<app><string><ok text=\"好\"/></string></app>");

// A menu without submenus has depth 0, so N popmenus nested in one another give N.
int MenuDepth(const lang::Menu& menu) {
  int deepest = 0;
  for (const auto& e : menu.entries) {
    if (e.submenu) deepest = std::max(deepest, 1 + MenuDepth(*e.submenu));
  }
  return deepest;
}

// The popmenus sit inside each other: the first loop opens them all, each with one item, and the
// second closes them. The "after" item follows the outermost popmenu, so its presence tells
// whether the loader went on past the nesting. IDM_X is declared first because every item refers
// to it.
std::string NestedPopmenus(int levels) {
  std::string s = "<app><commandid><IDM_X>5</IDM_X></commandid><menu><deep><item id=\"IDM_X\" text=\"top\"/>";
  for (int i = 0; i < levels; ++i) s += "<popmenu text=\"p\"><item id=\"IDM_X\" text=\"i\"/>";
  for (int i = 0; i < levels; ++i) s += "</popmenu>";
  s += "<item id=\"IDM_X\" text=\"after\"/></deep></menu></app>";
  return Skin(s);
}

// Touches everything the loader produced.
size_t Walk(CLangDB& db) {
  // The caller ignores the sum. What matters is that every string, rectangle and menu entry is
  // read once, so a dangling or half-built object would show up here.
  size_t n = 0;
  for (const auto& name : db.GetSetNames()) {
    CLangProRC* rc = db.get(name);
    n += rc->Strings().size() + rc->CommandIDs().size() + rc->GetOEM().Values().size();
    for (const auto& d : rc->GetDialogNames()) {
      CLangRCDlg* dlg = rc->GetDialog(d);
      for (const auto& c : dlg->GetItemNames()) {
        lang::Rect r;
        n += static_cast<size_t>(dlg->GetDlgItemRect(c, r)) + dlg->GetDlgItemTextW(c).size();
      }
    }
    for (const auto& m : rc->GetMenuNames()) {
      lang::Menu copy;
      rc->GetMenu(m)->GetMenu(&copy);
      n += copy.entries.size();
    }
  }
  return n;
}

}  // namespace

TEST_F(LangTest, NestedMenusBuildUpToTheirDepthLimit) {
  Common(NestedPopmenus(60));
  // No Lang.ini is written in these tests, yet the file under cn is expected to be read.
  LangFile("cn", kGoodLanguageFile);
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  const lang::Menu* deep = app->GetMenu(u"deep")->GetMenu();
  EXPECT_EQ(MenuDepth(*deep), 60);
  EXPECT_EQ(deep->entries.back().text, u"after");

  // Past the limit the failing submenu is dropped and its menu stops there.
  Common(NestedPopmenus(150));
  // Set() releases the singleton and loads again, so the earlier app and deep pointers are dead
  // and both have to be fetched anew.
  app = Set(u"app");
  ASSERT_NE(app, nullptr);
  deep = app->GetMenu(u"deep")->GetMenu();
  // "top" stood before the failing popmenu and stays. "after" stood behind it and is gone, so the
  // rest of that menu was not read.
  ASSERT_EQ(deep->entries.size(), 1u);
  EXPECT_EQ(deep->entries[0].text, u"top");
  EXPECT_EQ(app->GetString(u"ok"), u"好");
}

TEST_F(LangTest, DeeplyNestedDocumentsAreRefusedWithoutCrashing) {
  for (int levels : {300, 100000}) {
    SCOPED_TRACE(levels);
    // The "bad" string comes before the nesting and is well formed. That it reads back empty below
    // shows the document is refused as a whole, not loaded up to the point where it gets too deep.
    std::string s = "<skin><app><string><bad text=\"x\"/></string>";
    // The quoted "/>" makes each tag look self-closed to a scan that ignores quotes. Such a scan
    // would count no nesting here at all.
    for (int i = 0; i < levels; ++i) s += "<a x=\"/>\">";
    for (int i = 0; i < levels; ++i) s += "</a>";
    s += "</app></skin>";
    Common(s);
    LangFile("cn", kGoodLanguageFile);
    CLangProRC* app = Set(u"app");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->GetString(u"bad"), u"");
    EXPECT_EQ(app->GetString(u"ok"), u"好");
  }
}

TEST_F(LangTest, TruncatedUtf8AtTheEndIsReadSafely) {
  // The parser steps over a whole multi-byte sequence at once; cut off by the end of
  // the file it would read past the buffer.
  for (const char* tail : {"\xF0", "\xE4\xB8", "\xF4\x8F\xBF", "\xFF", "\xC0"}) {
    SCOPED_TRACE(tail);
    Common(std::string("<skin><app><string><x text=\"1\"/></string><t a=\"b\">x") + tail);
    // Here the tail stands right before the closing quote. With F0, which announces four bytes, a
    // reader trusting the lead byte would swallow the quote and "/>" as well. The expected value
    // is a single U+FFFD for each tail, with the markup behind it intact.
    LangFile("cn", Skin(std::string("<app><string><v text=\"") + tail + "\"/></string></app>"));
    CLangProRC* app = Set(u"app");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->GetString(u"v"), u"\uFFFD");
  }
}

TEST_F(LangTest, TenMegabyteFileLoads) {
  std::string s = "<app><string>";
  // An entry takes 53 bytes plus the digits of its number, so ten megabytes hold roughly 180,000
  // strings.
  const std::string filler(40, 'x');
  int count = 0;
  while (s.size() < 10 * 1024 * 1024) s += "<s" + std::to_string(count++) + " text=\"" + filler + "\"/>\n";
  s += "</string></app>";
  Common(Skin(s));
  LangFile("cn", kGoodLanguageFile);
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  // The extra one is "ok" from the language file, which ends up in the same set as the common
  // strings.
  EXPECT_EQ(app->Strings().size(), static_cast<size_t>(count) + 1);
  // The last generated name shows that loading reached the end of the file.
  EXPECT_EQ(app->GetString(u"s" + langtest::Widen(std::to_string(count - 1))), langtest::Widen(filler));
  EXPECT_EQ(app->GetString(u"ok"), u"好");
}

TEST_F(LangTest, RandomMutationsOfAValidFileNeverBreakTheLoader) {
  const std::string base = Skin(
      "<app>"
      "<system><oem><name text=\"n\"/><logo text=\"l.bmp\"/></oem></system>"
      "<commandid><IDM_OPEN>32771</IDM_OPEN><IDM_SAVE id=\"32772\"/></commandid>"
      "<string><title text=\"标题\"/><msg><ok text=\"OK\"/><no>No</no></msg></string>"
      "<dialog><dlg text=\"cap\"><ok text=\"好\" rect=\"0,0,20,0\" type=\"CEdit\" maxlen=\"5\"/>"
      "<label>text &amp; more</label></dlg></dialog>"
      "<menu><main><item id=\"IDM_OPEN\" text=\"Open\" shortcut=\"Ctrl+O\"/><separator/>"
      "<popmenu text=\"More\"><item id=\"IDM_SAVE\" text=\"Save\"/><!-- c --><![CDATA[x]]></popmenu></main></menu>"
      "</app>");
  LangFile("cn", kGoodLanguageFile);
  // A fixed seed repeats the same series of documents in each run of a build, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  // Markup characters plus the single bytes of a three-byte character and FF. Inserted one at a
  // time, those bytes also make invalid UTF-8.
  const std::string specials = "<>/\"'=&;![]-?x \n\xE4\xB8\xAD\xFF";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int runs = 0;
  for (; runs < 3000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::string doc = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase or a resize to 0 can leave nothing, and the modulo by doc.size() below would then
    // divide by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const size_t at = rng() % doc.size();
      switch (rng() % 5) {
        case 0:
          doc[at] = static_cast<char>(rng() & 0xFF);
          break;
        case 1:
          doc.erase(at, 1 + rng() % 16);
          break;
        case 2:
          doc.insert(at, 1, specials[rng() % specials.size()]);
          break;
        case 3:
          // Copying a piece of the document into itself yields duplicate names, repeated tags and
          // unbalanced nesting.
          doc.insert(at, doc.substr(rng() % doc.size(), 1 + rng() % 64));
          break;
        default:
          doc.resize(at);
          break;
      }
    }
    Common(doc);
    // The singleton reads the files when it is created, so it must be dropped after each rewrite
    // of the common file.
    CLangDB::Release();
    CLangDB& db = CLangDB::Instance();
    Walk(db);
    CLangProRC* app = db.get(u"app");
    ASSERT_NE(app, nullptr) << doc;
    // Whatever became of the common file, even if a mutation gives it an "ok" of its own, the
    // language file's value has to come out.
    ASSERT_EQ(app->GetString(u"ok"), u"好") << doc;
  }
  // The deadline may end the loop early on a slow machine. This keeps a run that tried almost
  // nothing from passing.
  EXPECT_GT(runs, 200);
}

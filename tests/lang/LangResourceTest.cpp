// The resource format, the merge rules and the entries' own contracts.
#include <gtest/gtest.h>

#include "lang/LangDB.h"
#include "tests/lang/LangTest.h"

using langtest::LangTest;
using langtest::Skin;

TEST_F(LangTest, FirstDefinitionWinsExceptForBrandingValues) {
  // The common file is read before the language file, so its entries are the first definitions.
  // Branding goes the other way: the later value replaces the earlier one.
  Common(
      Skin("<app>"
           "<system><oem><name text=\"common\"/><logo text=\"c.bmp\"/><empty text=\"\"/></oem></system>"
           "<commandid><IDM_A>100</IDM_A></commandid>"
           "<string><s text=\"common\"/><blank text=\"\"/></string>"
           "<dialog><dlg text=\"common caption\"><ok text=\"common ok\"/></dlg>"
           "        <mixed text=\"m\"><ok text=\"common\"/></mixed></dialog>"
           "<menu><m><item id=\"IDM_A\" text=\"common\"/></m></menu>"
           "</app>"));
  LangFile("cn", Skin("<app>"
                      "<system><oem><name text=\"language\"/><empty text=\"\"/></oem></system>"
                      "<commandid><IDM_A>200</IDM_A><IDM_B>201</IDM_B></commandid>"
                      "<string><s text=\"language\"/><blank text=\"filled\"/><t text=\"only here\"/></string>"
                      "<dialog><dlg text=\"language caption\"><ok text=\"language ok\"/><extra text=\"x\"/></dlg>"
                      "        <other text=\"o\"><ok text=\"o\"/></other></dialog>"
                      "<menu><m><item id=\"IDM_B\" text=\"language\"/></m><n><item id=\"IDM_B\" text=\"n\"/></n></menu>"
                      "</app>"));
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->GetOEM().Get(u"name"), u"language");
  // Replacement works key by key: the language file says nothing about logo, so the common value
  // stays. No file sets fontbig, so the built-in value shows.
  EXPECT_EQ(app->GetOEM().Get(u"logo"), u"c.bmp");
  EXPECT_EQ(app->GetOEM().Get(u"empty"), u"");
  EXPECT_EQ(app->GetOEM().Get(u"fontbig"), u"宋体");
  EXPECT_EQ(app->GetCommandID(u"IDM_A"), 100u);
  EXPECT_EQ(app->GetCommandID(u"IDM_B"), 201u);
  EXPECT_EQ(app->GetString(u"s"), u"common");
  EXPECT_EQ(app->GetString(u"blank"), u"filled");  // an empty text does not hold the key
  EXPECT_EQ(app->GetString(u"t"), u"only here");

  CLangRCDlg* dlg = app->GetDialog(u"dlg");
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->GetCaption(), u"common caption");
  EXPECT_EQ(dlg->GetDlgItemTextW(u"ok"), u"common ok");
  EXPECT_EQ(dlg->GetDlgItemMap(u"extra"), nullptr) << "a later dialog is discarded whole";
  EXPECT_NE(app->GetDialog(u"other"), nullptr);

  // Menus are kept or dropped whole like dialogs: the item IDM_B of the second m is not appended.
  lang::Menu* m = app->GetMenu(u"m")->GetMenu();
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0].text, u"common");
  EXPECT_EQ(app->GetMenu(u"n")->GetMenu()->entries.size(), 1u);
}

TEST_F(LangTest, ControlsOfOneDialogKeepTheirFirstDefinition) {
  Common(
      Skin("<app><dialog><dlg>"
           "<ok text=\"first\" rect=\"1,2,3,4\"/><ok text=\"second\"/>"
           "<label>Content wins</label>"
           "<caption text=\"attr\">content</caption>"
           "<bare/>"
           "</dlg><empty/><notext text=\"t\"></notext></dialog></app>"));
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  CLangRCDlg* dlg = app->GetDialog(u"dlg");
  ASSERT_NE(dlg, nullptr);
  // The child called caption is an ordinary control. The dialog's caption comes only from its own
  // text attribute, which is absent here.
  EXPECT_EQ(dlg->GetCaption(), u"");
  EXPECT_EQ(dlg->GetDlgItemTextW(u"ok"), u"first");
  EXPECT_EQ(dlg->GetDlgItemMap(u"ok")->at(u"rect"), u"1,2,3,4");
  EXPECT_EQ(dlg->GetDlgItemMap(u"label"), nullptr) << "a control without attributes is skipped";
  // Where both are given, the element's content beats the text attribute.
  EXPECT_EQ(dlg->GetDlgItemTextW(u"caption"), u"content");
  EXPECT_EQ(dlg->GetDlgItemMap(u"bare"), nullptr);
  EXPECT_EQ(app->GetDialog(u"empty"), nullptr) << "a dialog without child nodes is skipped";
  EXPECT_EQ(app->GetDialog(u"notext"), nullptr);
}

TEST_F(LangTest, StringsAndGroups) {
  Common(
      Skin("<app><String>"
           "<msg><ok text=\"OK\"/><no>No</no><both text=\"attr\">content</both><none/></msg>"
           "<plain text=\"  two  blanks  \"/>"
           "<esc text=\"a &amp; b &lt;c&gt; &#x4E2D;\"/>"
           "</String><strings><ignored text=\"x\"/></strings></app>"));
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  // The section is spelled String and is found all the same, while the names inside it are matched
  // exactly. A group adds its name and a slash, so ok inside msg becomes msg/ok.
  EXPECT_EQ(app->GetString(u"msg/ok"), u"OK");
  EXPECT_EQ(app->GetString(u"msg/no"), u"No");
  EXPECT_EQ(app->GetString(u"msg/both"), u"content");
  // An element with neither content nor a text attribute reads as empty, just like a missing key,
  // so GetString cannot tell the two apart. The same goes for a group such as msg.
  EXPECT_EQ(app->GetString(u"msg/none"), u"");
  EXPECT_EQ(app->GetString(u"msg"), u"");
  EXPECT_EQ(app->GetString(u"plain"), u"  two  blanks  ");
  EXPECT_EQ(app->GetString(u"esc"), u"a & b <c> 中");
  EXPECT_EQ(app->GetString(u"ignored"), u"");
  EXPECT_EQ(app->GetString(u"MSG/OK"), u"") << "keys keep their case";
}

TEST_F(LangTest, CommandIdsAndMenus) {
  Common(
      Skin("<app><COMMANDID>"
           "<IDM_OPEN>32771</IDM_OPEN><IDM_SAVE id=\"32772\"/><IDM_BOTH id=\"5\">7</IDM_BOTH>"
           "<IDM_ZERO>0</IDM_ZERO><IDM_NEG>-3</IDM_NEG><IDM_HUGE>99999999999</IDM_HUGE><IDM_JUNK>abc</IDM_JUNK>"
           "<IDM_MAX> 4294967295 </IDM_MAX>"
           "</COMMANDID>"
           "<menu><main>"
           "<item id=\"IDM_OPEN\" text=\"Open\" shortcut=\"Ctrl+O\"/>"
           "<item id=\"IDM_UNDEFINED\" text=\"Gone\"/>"
           "<separator/>"
           "<popmenu text=\"More\"><item id=\"IDM_SAVE\" text=\"Save\"/>"
           "  <popmenu text=\"Deeper\"><item id=\"IDM_BOTH\" text=\"Both\" shortcut=\"\"/></popmenu></popmenu>"
           "<Item id=\"IDM_OPEN\" text=\"wrong case\"/><other/>"
           "</main></menu></app>"));
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  // The number comes from the content or, without content, from the id attribute; with both, as in
  // IDM_BOTH, the content 7 beats the 5.
  EXPECT_EQ(app->GetCommandID(u"IDM_OPEN"), 32771u);
  EXPECT_EQ(app->GetCommandID(u"IDM_SAVE"), 32772u);
  EXPECT_EQ(app->GetCommandID(u"IDM_BOTH"), 7u);
  // 0 stands for no identifier. A negative number, one beyond 32 bits, a word and an undefined
  // name all give it, so an identifier of 0 cannot be told from a missing one.
  for (auto name : {u"IDM_ZERO", u"IDM_NEG", u"IDM_HUGE", u"IDM_JUNK", u"IDM_UNDEFINED"}) {
    EXPECT_EQ(app->GetCommandID(name), 0u);
  }
  EXPECT_EQ(app->GetCommandID(u"IDM_MAX"), 4294967295u);

  const lang::Menu* menu = app->GetMenu(u"main")->GetMenu();
  // Of the six children three remain: the item with the undefined identifier, the one spelled Item
  // and the unknown element are dropped without leaving a gap.
  ASSERT_EQ(menu->entries.size(), 3u);
  EXPECT_EQ(menu->entries[0].id, 32771u);
  // Text and shortcut are joined by a tab. An empty shortcut, as in Both further down, adds no
  // tab.
  EXPECT_EQ(menu->entries[0].text, u"Open\tCtrl+O");
  EXPECT_TRUE(menu->entries[1].separator);
  const auto& more = menu->entries[2];
  EXPECT_EQ(more.text, u"More");
  ASSERT_TRUE(more.submenu);
  ASSERT_EQ(more.submenu->entries.size(), 2u);
  EXPECT_EQ(more.submenu->entries[0].text, u"Save");
  const auto& deeper = more.submenu->entries[1];
  ASSERT_TRUE(deeper.submenu);
  ASSERT_EQ(deeper.submenu->entries.size(), 1u);
  EXPECT_EQ(deeper.submenu->entries[0].id, 7u);
  EXPECT_EQ(deeper.submenu->entries[0].text, u"Both");
}

TEST_F(LangTest, MenuItemsSeeCommandIdsOfEarlierSectionsAndFiles) {
  Common(
      Skin("<app><menu><early><item id=\"IDM_LATE\" text=\"x\"/></early></menu>"
           "<commandid><IDM_LATE>9</IDM_LATE></commandid>"
           "<menu><late><item id=\"IDM_LATE\" text=\"y\"/><item id=\"IDM_LANG\" text=\"z\"/></late></menu></app>"));
  LangFile("cn", Skin("<app><commandid><IDM_LANG>10</IDM_LANG></commandid>"
                      "<menu><langmenu><item id=\"IDM_LATE\" text=\"w\"/></langmenu></menu></app>"));
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  // Items are resolved while the menu is being read. IDM_LATE has no number yet at that point, so
  // the item is dropped for good; the menu itself still exists, empty.
  EXPECT_TRUE(app->GetMenu(u"early")->GetMenu()->entries.empty());
  // IDM_LATE is known by now, but IDM_LANG comes only with the language file, so one of the two
  // items remains.
  EXPECT_EQ(app->GetMenu(u"late")->GetMenu()->entries.size(), 1u);
  EXPECT_EQ(app->GetMenu(u"langmenu")->GetMenu()->entries.size(), 1u);
}

TEST_F(LangTest, SetsOfTheSameNameMergeAndOthersStayApart) {
  Common(Skin("<a><string><x text=\"1\"/></string></a><b><string><x text=\"2\"/></string></b>"));
  LangFile("cn", Skin("<a><string><y text=\"3\"/></string></a><A><string><x text=\"4\"/></string></A>"));
  CLangDB::Release();
  CLangDB& db = CLangDB::Instance();
  // Names come sorted by character code, capitals first, and each once, although a is defined in
  // both files. A and a are different sets.
  EXPECT_EQ(db.GetSetNames(), (std::vector<std::u16string>{u"A", u"a", u"b"}));
  EXPECT_EQ(db.get(u"a")->GetString(u"x"), u"1");
  EXPECT_EQ(db.get(u"a")->GetString(u"y"), u"3");
  EXPECT_EQ(db.get(u"b")->GetString(u"x"), u"2");
  EXPECT_EQ(db.get(u"A")->GetString(u"x"), u"4");
}

TEST(LangEntries, SetRulesForTextsIdsAndBranding) {
  CLangProRC rc(u"set");
  // The last argument says whether an existing value may be replaced. The result is 1 when the
  // value was stored and 0 when it was refused.
  EXPECT_EQ(rc.SetString(u"k", u"", 0), 1);
  EXPECT_EQ(rc.SetString(u"k", u"new", 0), 1) << "an empty text may be replaced";
  EXPECT_EQ(rc.SetString(u"k", u"newer", 0), 0);
  EXPECT_EQ(rc.GetString(u"k"), u"new");
  EXPECT_EQ(rc.SetString(u"k", u"newer", 1), 1);
  EXPECT_EQ(rc.GetString(u"k"), u"newer");

  // For identifiers 0 plays the part of the empty text: it does not hold the name, so 5 replaces
  // it without the flag, while 6 needs the flag to replace 5.
  EXPECT_EQ(rc.SetCommandID(u"c", 0, 0), 1);
  EXPECT_EQ(rc.SetCommandID(u"c", 5, 0), 1);
  EXPECT_EQ(rc.SetCommandID(u"c", 6, 0), 0);
  EXPECT_EQ(rc.SetCommandID(u"c", 6, 1), 1);
  EXPECT_EQ(rc.GetCommandID(u"c"), 6u);

  EXPECT_EQ(rc.SetOEM(u"name", u"other", 0), 0) << "the default counts as a value";
  EXPECT_EQ(rc.SetOEM(u"fresh", u"v", 0), 1);
  EXPECT_EQ(rc.SetOEM(u"name", u"other", 1), 1);
  EXPECT_EQ(rc.GetOEM().Get(u"name"), u"other");

  CLangRCOEM oem;
  const std::pair<const char16_t*, const char16_t*> defaults[] = {
      {u"name", u"Orvanta"},
      {u"description", u"Orvanta Zentavi"},
      {u"companyname", u"Orvanta 公司"},
      {u"searchfrdhead", u"srchhead.bmp"},
      {u"logo", u"logo.bmp"},
      {u"fontsmall", u"宋体"},
      {u"fontmedium", u"宋体"},
      {u"fontbig", u"宋体"},
  };
  for (const auto& [key, value] : defaults) EXPECT_EQ(oem.Get(key), value);
  EXPECT_FALSE(oem.Get(u"website").empty());
  EXPECT_FALSE(oem.Get(u"copyright").empty());
  EXPECT_EQ(oem.Get(u"NAME"), u"");
}

TEST(LangEntries, GetDlgItemRect) {
  CLangRCDlg dlg(u"d");
  struct Case {
    const char16_t* control;
    const char16_t* rect;  // nullptr: no rect setting
    int result;
    lang::Rect expected;
  };
  // Missing numbers count as 0 and too large ones are cut to the largest int: 1,2,3 gives {1, 2,
  // 3, 0}. The x of junk leaves all four at 0. In these cases the result is 1 only where some
  // number is not 0, so zero, a rectangle in proper form, gives 0 just like none.
  const Case cases[] = {
      {u"zero", u"0,0,0,0", 0, {}},
      {u"none", nullptr, 0, {}},
      {u"full", u"1,-2,3,40", 1, {1, -2, 3, 40}},
      {u"blanks", u" 1, 2, 3, 4", 1, {1, 2, 3, 4}},
      {u"three", u"1,2,3", 1, {1, 2, 3, 0}},
      {u"junk", u"x,1,2,3", 0, {}},
      {u"huge", u"99999999999,0,0,0", 1, {2147483647, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // dlg takes over each map whose SetDlgItemMap call returns 1, so nothing is deleted here.
    auto* map = new lang::StringMap{{u"text", u"t"}};
    if (c.rect) (*map)[u"rect"] = c.rect;
    ASSERT_EQ(dlg.SetDlgItemMap(c.control, map, 0), 1);
  }
  for (const auto& c : cases) {
    // The nines show that the rectangle is cleared even when the result is 0; a caller cannot use
    // it to carry a default through the call.
    lang::Rect r{9, 9, 9, 9};
    EXPECT_EQ(dlg.GetDlgItemRect(c.control, r), c.result) << std::string(c.control, c.control + 4);
    EXPECT_EQ(r, c.expected);
  }
  lang::Rect r{9, 9, 9, 9};
  EXPECT_EQ(dlg.GetDlgItemRect(u"unknown", r), 0);
  EXPECT_EQ(r, lang::Rect{});
}

TEST(LangEntries, OwnershipFollowsTheResult) {
  // Run under LeakSanitizer: every object below is freed exactly once.
  CLangProRC rc(u"set");
  auto* first = new CLangRCDlg(u"d");
  // A result of 1 hands the object to rc; with 0 it still belongs to the caller, who has to delete
  // it.
  ASSERT_EQ(rc.SetDialog(u"d", first, 0), 1);
  auto* refused = new CLangRCDlg(u"d");
  ASSERT_EQ(rc.SetDialog(u"d", refused, 0), 0);
  delete refused;  // still the caller's
  EXPECT_EQ(rc.GetDialog(u"d"), first);
  // Replacing normally destroys the old object. Here old and new are the same pointer, and
  // destroying it would leave rc with a dangling one.
  ASSERT_EQ(rc.SetDialog(u"d", first, 1), 1) << "storing the stored object again keeps it";
  EXPECT_EQ(rc.GetDialog(u"d")->GetName(), u"d");
  // From here on first points to freed memory. The key d need not match the object's own name.
  ASSERT_EQ(rc.SetDialog(u"d", new CLangRCDlg(u"replacement"), 1), 1);  // the old one is destroyed
  EXPECT_EQ(rc.GetDialog(u"d")->GetName(), u"replacement");
  EXPECT_EQ(rc.SetDialog(u"null", nullptr, 1), 0);

  auto* menu = new CLangRCMenu(u"m");
  ASSERT_EQ(rc.SetMenu(u"m", menu, 0), 1);
  auto* menu2 = new CLangRCMenu(u"m");
  ASSERT_EQ(rc.SetMenu(u"m", menu2, 0), 0);
  delete menu2;
  ASSERT_EQ(rc.SetMenu(u"m", menu, 1), 1);
  ASSERT_EQ(rc.SetMenu(u"m", new CLangRCMenu(u"m2"), 1), 1);

  CLangRCDlg dlg(u"d");
  auto* map = new lang::StringMap{{u"text", u"a"}};
  ASSERT_EQ(dlg.SetDlgItemMap(u"c", map, 0), 1);
  auto* map2 = new lang::StringMap{{u"text", u"b"}};
  // map2 is refused but not freed, so the same pointer can be offered again below. That call
  // stores it and destroys map.
  ASSERT_EQ(dlg.SetDlgItemMap(u"c", map2, 0), 0);
  EXPECT_EQ(dlg.GetDlgItemTextW(u"c"), u"a");
  ASSERT_EQ(dlg.SetDlgItemMap(u"c", map2, 1), 1);
  EXPECT_EQ(dlg.GetDlgItemTextW(u"c"), u"b");
  ASSERT_EQ(dlg.SetDlgItemMap(u"c", map2, 1), 1);
  EXPECT_EQ(dlg.SetDlgItemMap(u"n", nullptr, 1), 0);
}

TEST_F(LangTest, SetsHandedToTheSingletonFollowTheResult) {
  CLangDB& db = CLangDB::Instance();
  auto* mine = new CLangProRC(u"mine");
  ASSERT_EQ(db.set(u"mine", mine, 0), 1);
  auto* refused = new CLangProRC(u"mine");
  ASSERT_EQ(db.set(u"mine", refused, 0), 0);
  delete refused;
  // The same rules as for dialogs and menus: mine stored again stays alive, and the next call with
  // the flag destroys it.
  ASSERT_EQ(db.set(u"mine", mine, 1), 1);
  EXPECT_EQ(db.get(u"mine"), mine);
  ASSERT_EQ(db.set(u"mine", new CLangProRC(u"other"), 1), 1);
  EXPECT_EQ(db.get(u"mine")->GetName(), u"other");
  EXPECT_EQ(db.set(u"null", nullptr, 1), 0);
  // The singleton frees what it holds on Release (fixture TearDown).
}

TEST(LangEntries, MenuCopiesShareOneMenu) {
  auto* original = new CLangRCMenu(u"m");
  lang::Menu* shared = original->GetMenu();
  shared->AppendString(1, u"one");
  CLangRCMenu copy(*original);
  CLangRCMenu assigned(u"other");
  // Assignment takes over the name as well and gives up the menu that assigned had of its own.
  assigned = copy;
  EXPECT_EQ(assigned.GetName(), u"m");
  delete original;
  // The menu outlives the entry it was made with.
  EXPECT_EQ(copy.GetMenu(), shared);
  EXPECT_EQ(assigned.GetMenu(), shared);
  // The copies keep the menu alive, so the pointer from the deleted entry stays valid and what is
  // added through it shows in each copy.
  shared->AppendString(2, u"two");
  EXPECT_EQ(copy.GetMenu()->entries.size(), 2u);
}

TEST(LangEntries, GetMenuWithATargetAppendsACopy) {
  CLangRCMenu entry(u"m");
  lang::Menu* own = entry.GetMenu();
  own->AppendString(1, u"one");
  own->AppendSeparator();
  auto sub = std::make_unique<lang::Menu>();
  sub->AppendString(2, u"two");
  sub->AppendString(0, u"zero id");
  own->AppendPopup(u"sub", std::move(sub));

  lang::Menu target;
  target.AppendString(9, u"kept");
  // With a target, GetMenu appends to it and returns it: one entry kept plus three copied makes
  // four.
  EXPECT_EQ(entry.GetMenu(&target), &target);
  ASSERT_EQ(target.entries.size(), 4u);
  EXPECT_EQ(target.entries[0].text, u"kept");
  EXPECT_EQ(target.entries[1].id, 1u);
  EXPECT_TRUE(target.entries[2].separator);
  ASSERT_TRUE(target.entries[3].submenu);
  EXPECT_NE(target.entries[3].submenu.get(), own->entries[2].submenu.get()) << "a deep copy";
  ASSERT_EQ(target.entries[3].submenu->entries.size(), 2u);
  EXPECT_TRUE(target.entries[3].submenu->entries[1].separator) << "identifier 0 copies as a separator";

  // The entry's own menu as target doubles it without reading what it appends.
  EXPECT_EQ(entry.GetMenu(own), own);
  // The three entries become six, not an endless loop: entries added on the way are not copied in
  // turn.
  EXPECT_EQ(own->entries.size(), 6u);
}

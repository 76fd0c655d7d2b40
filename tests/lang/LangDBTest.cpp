// The singleton: the current language, the settings file, which files load.
#include <gtest/gtest.h>

#include <filesystem>

#include "lang/LangDB.h"
#include "tests/lang/LangTest.h"

using langtest::LangTest;
using langtest::Skin;
using langtest::Widen;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace fs = std::filesystem;

TEST_F(LangTest, CurrentLanguageComesFromTheSettingsFile) {
  struct Case {
    const char* ini;  // nullptr: no file
    const char16_t* code;
    LANG_TYPE type;
  };
  // Case and surrounding blanks of the code do not matter: "EN" gives en and " tw " gives tw. An
  // unknown code, an empty one and a missing file all end at cn.
  const Case cases[] = {
      {"en", u"en", LANG_EN},    {"EN", u"en", LANG_EN}, {"xx", u"cn", LANG_CN},   {"", u"cn", LANG_CN},
      {nullptr, u"cn", LANG_CN}, {"ar", u"ar", LANG_AR}, {" tw ", u"tw", LANG_TW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "(no file)");
    // Creating the singleton writes the settings file, so the file of the previous case has to go;
    // otherwise the case without a file would read that one.
    fs::remove_all(sandbox / "Lang");
    if (c.ini) Ini(c.ini);
    CLangDB::Release();
    CLangDB& db = CLangDB::Instance();
    EXPECT_EQ(db.GetLangString(LANG_CURRENT), c.code);
    EXPECT_EQ(db.GetLangType(), c.type);
    EXPECT_EQ(db.IsLangCN(), c.type == LANG_CN ? 1 : 0);
    // The choice is written back, also when the file was missing.
    EXPECT_NE(IniText().find("lang=" + std::string(c.code, c.code + 2)), std::string::npos) << IniText();
  }
}

TEST_F(LangTest, CodeTable) {
  CLangDB& db = CLangDB::Instance();
  // The order is that of the numbers behind LANG_TYPE, 0 for en up to 13 for ar; a value inserted
  // in the middle shifts the codes after it.
  const char16_t* codes[] = {u"en", u"cn", u"tw", u"kr", u"jp", u"fr", u"de",
                             u"ru", u"it", u"pt", u"es", u"hi", u"hu", u"ar"};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(db.GetLangString(static_cast<LANG_TYPE>(i)), codes[i]) << i;
  // Numbers outside the table give cn rather than an error; 14 is the first one past its end.
  EXPECT_EQ(db.GetLangString(static_cast<LANG_TYPE>(99)), u"cn");
  EXPECT_EQ(db.GetLangString(static_cast<LANG_TYPE>(-2)), u"cn");
  EXPECT_EQ(db.GetLangString(static_cast<LANG_TYPE>(14)), u"cn");
}

TEST_F(LangTest, IsLangCnFollowsSetLang) {
  CLangDB& db = CLangDB::Instance();
  // The test starts at cn, so the first 0 is a real change. The closing 1 comes after 13 and shows
  // that the flag also turns on again.
  for (int lang : {0, 1, 2, 13, 1}) {
    db.SetLang(static_cast<LANG_TYPE>(lang));
    EXPECT_EQ(db.IsLangCN(), lang == 1 ? 1 : 0) << lang;
  }
}

TEST_F(LangTest, SetLangToTheCurrentLanguageWritesNothing) {
  Ini("en");
  CLangDB& db = CLangDB::Instance();
  // With the file gone, a write would show up as a new file.
  fs::remove(sandbox / "Lang" / "Lang.ini");
  EXPECT_EQ(db.SetLang(LANG_EN), 0);
  EXPECT_FALSE(fs::exists(sandbox / "Lang" / "Lang.ini"));

  // A result of 1 reports a change, 0 that the language was already set. The change also creates
  // the deleted file again.
  EXPECT_EQ(db.SetLang(LANG_JP), 1);
  EXPECT_EQ(IniText(), "[system]\nlang=jp\n");
}

TEST_F(LangTest, WritingTheLanguageKeepsTheRestOfTheSettingsFile) {
  // The lang key in [other] comes first and must be neither read nor changed. The right section
  // and key are spelled in another case, so both have to be matched without regard to case.
  WriteFile(sandbox / "Lang" / "Lang.ini",
            "; chosen by the installer\r\n[other]\r\nlang=xx\r\n[System]\r\nLANG=en\r\nfont=big\r\n");
  CLangDB& db = CLangDB::Instance();
  EXPECT_EQ(db.GetLangString(LANG_CURRENT), u"en");
  db.SetLang(LANG_CN);
  // Only the one line differs: its key comes out as lower-case lang, while the header [System],
  // the comment, font and the CRLF line ends stay.
  EXPECT_EQ(IniText(), "; chosen by the installer\r\n[other]\r\nlang=xx\r\n[System]\r\nlang=cn\r\nfont=big\r\n");
}

TEST_F(LangTest, ReleaseThenInstanceReadsTheFilesAgain) {
  Ini("en");
  LangFile("en", Skin("<app><string><title text=\"one\"/></string></app>"));
  EXPECT_EQ(CLangDB::Instance().get(u"app")->GetString(u"title"), u"one");

  Ini("cn");
  LangFile("cn", Skin("<app><string><title text=\"二\"/></string></app>"));
  EXPECT_EQ(CLangDB::Instance().get(u"app")->GetString(u"title"), u"one") << "still the old singleton";
  CLangDB::Release();
  CLangDB& fresh = CLangDB::Instance();
  EXPECT_EQ(fresh.GetLangString(LANG_CURRENT), u"cn");
  EXPECT_EQ(fresh.get(u"app")->GetString(u"title"), u"二");
}

TEST_F(LangTest, ChangingTheLanguageReloadsFromTheNewFolderAndKeepsEarlierEntries) {
  Ini("cn");
  LangFile("cn", Skin("<app><system><oem><name text=\"中\"/></oem></system><string><a text=\"甲\"/></string></app>"));
  LangFile("en", Skin("<app><system><oem><name text=\"En\"/></oem></system>"
                      "<string><a text=\"A\"/><b text=\"B\"/></string></app>"));
  CLangDB& db = CLangDB::Instance();
  // No extra.xml has been written yet at this point. The name is remembered all the same, and
  // SetLang looks for it again in the folder of the new language, which is where string c comes
  // from.
  db.load(u"extra.xml", 0, 0);
  testsupport::WriteFile(sandbox / "lang" / "en" / "extra.xml", Skin("<app><string><c text=\"C\"/></string></app>"));

  ASSERT_EQ(db.SetLang(LANG_EN), 1);
  // The set made from the cn files lives on and the en files are merged into it: a is kept, b and
  // c are added.
  CLangProRC* app = db.get(u"app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->GetString(u"a"), u"甲");  // defined first, kept
  EXPECT_EQ(app->GetString(u"b"), u"B");
  EXPECT_EQ(app->GetString(u"c"), u"C");
  EXPECT_EQ(app->GetOEM().Get(u"name"), u"En");  // branding values are replaced
}

TEST_F(LangTest, UnreadableFilesAreSkippedAndTheOtherStillLoads) {
  const std::string good = Skin("<app><string><ok text=\"好\"/></string></app>");
  struct Case {
    const char* name;
    bool write;
    std::string bytes;
  };
  const Case cases[] = {
      {"missing", false, ""},
      {"empty", true, ""},
      {"not xml", true, "this is \x01 not xml at all"},
      {"not well-formed", true, "<skin><app><string><x text=\"1\"/></app></skin>"},
      {"no skin", true, "<?xml version=\"1.0\"?><resources><app><string><bad text=\"x\"/></string></app></resources>"},
      {"Skin in other case", true, "<Skin><app><string><bad text=\"x\"/></string></app></Skin>"},
      {"unknown encoding", true, "<?xml version=\"1.0\" encoding=\"no-such-set\"?><skin/>"},
      {"a folder of that name", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sandbox / "lang");
    // One way round: the common file is bad, the language file good...
    if (c.write) Common(c.bytes);
    if (std::string(c.name) == "a folder of that name") fs::create_directories(sandbox / "lang" / "resource.xml");
    LangFile("cn", good);
    CLangProRC* app = Set(u"app");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->GetString(u"ok"), u"好");
    // Only the documents with a wrong root contain bad: a set counts only under a root spelled
    // exactly skin.
    EXPECT_EQ(app->GetString(u"bad"), u"");

    // ... and the other way round.
    fs::remove_all(sandbox / "lang");
    Common(good);
    if (c.write) LangFile("cn", c.bytes);
    app = Set(u"app");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->GetString(u"ok"), u"好");
  }
  fs::remove_all(sandbox / "lang");
  CLangDB::Release();
  CLangDB& db = CLangDB::Instance();
  // Without a single usable file there is no set at all: get gives null, not an empty set, so
  // callers have to check.
  EXPECT_EQ(db.get(u"app"), nullptr);
  EXPECT_EQ(db.GetSetNames().size(), 0u);
}

TEST_F(LangTest, DeclaredEncodingsAreHonoured) {
  // "中文" in GBK, in a file that says so.
  Common(
      "<?xml version=\"1.0\" encoding=\"GBK\"?><skin><app><string><gbk "
      "text=\"\xD6\xD0\xCE\xC4\"/></string></app></skin>");
  // UTF-16 little endian with a byte order mark.
  const std::u16string doc16 =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><skin><app><string><u16 text=\"中文\"/></string></app></skin>";
  std::string le = "\xFF\xFE";
  // Each code unit goes out low byte first, as the mark FF FE announces: 中, U+4E2D, becomes 2D 4E.
  for (char16_t c : doc16) {
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
  }
  LangFile("cn", le);
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->GetString(u"gbk"), u"中文");
  EXPECT_EQ(app->GetString(u"u16"), u"中文");

  // Bytes that are not valid in the declared set make the file unreadable.
  Common("<?xml version=\"1.0\" encoding=\"GBK\"?><skin><app><string><bad text=\"\xFF\xFF\"/></string></app></skin>");
  app = Set(u"app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->GetString(u"bad"), u"");
  EXPECT_EQ(app->GetString(u"u16"), u"中文");
}

TEST_F(LangTest, InvalidUtf8BecomesReplacementCharacters) {
  // C3 opens a two-byte sequence, but 28, the character (, cannot continue it. Only the C3 is
  // replaced and the bracket survives.
  Common(Skin("<app><string><t text=\"a\xC3\x28z\"/></string></app>"));
  CLangProRC* app = Set(u"app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->GetString(u"t"), u"a\uFFFD(z");
}

TEST_F(LangTest, EitherFolderSpellingIsUsed) {
  // Only "lang/" exists: the settings file is read from (and written to) it.
  WriteFile(sandbox / "lang" / "Lang.ini", "[system]\nlang=en\n");
  LangFile("en", Skin("<app><string><t text=\"en\"/></string></app>"));
  EXPECT_EQ(Set(u"app")->GetString(u"t"), u"en");
  CLangDB::Instance().SetLang(LANG_FR);
  EXPECT_EQ(ReadFile(sandbox / "lang" / "Lang.ini"), "[system]\nlang=fr\n");
  // No second folder may appear beside the one in use; this tells the two apart only on a
  // case-sensitive file system.
  EXPECT_FALSE(fs::exists(sandbox / "Lang"));

  // Only "Lang/" exists: resources are read from it too.
  fs::remove_all(sandbox / "lang");
  Ini("en");
  WriteFile(sandbox / "Lang" / "en" / "main.xml", Skin("<app><string><t text=\"upper\"/></string></app>"));
  EXPECT_EQ(Set(u"app")->GetString(u"t"), u"upper");

  // Both exist: each is used for its own files.
  LangFile("en", Skin("<app><string><t text=\"lower\"/></string></app>"));
  EXPECT_EQ(Set(u"app")->GetString(u"t"), u"lower");
  EXPECT_EQ(IniText(), "[system]\nlang=en\n");
}

TEST_F(LangTest, MissingSettingsFolderIsCreatedAsLang) {
  CLangDB::Instance();
  EXPECT_EQ(IniText(), "[system]\nlang=cn\n");
}

TEST_F(LangTest, SecondObjectIsNotRegisteredAndLoadsNothing) {
  Common(Skin("<app><string><t text=\"x\"/></string></app>"));
  CLangDB& first = CLangDB::Instance();
  {
    // One object is already registered, so this one stays blank: no sets, and a type still at
    // LANG_CURRENT, not resolved to a language.
    CLangDB second;
    EXPECT_EQ(second.get(u"app"), nullptr);
    EXPECT_EQ(second.GetLangType(), LANG_CURRENT);
    EXPECT_EQ(&CLangDB::Instance(), &first);
  }
  // Destroying the second object must not clear the registration or the sets of the first.
  EXPECT_EQ(&CLangDB::Instance(), &first);
  EXPECT_NE(first.get(u"app"), nullptr);
}

TEST_F(LangTest, ProgramFolder) {
  CLangDB& db = CLangDB::Instance();
  EXPECT_EQ(db.GetCurrentLangPath(), Widen(sandbox.str()));
  std::u16string out = u"unchanged";
  db.GetExePath(out);
  EXPECT_EQ(out, Widen(sandbox.str()));
}

TEST_F(LangTest, DefaultProgramFolderIsTheExecutablesFolder) {
  CLangDB::Instance();  // registered, in the sandbox
  // An empty folder switches back to the default. Doing this before the singleton exists would
  // make it write its settings beside the test program.
  CLangDB::SetProgramFolder(u"");
  CLangDB other;  // not registered: reads and writes nothing
  std::u16string out;
  other.GetExePath(out);
  EXPECT_EQ(out, Widen(fs::read_symlink("/proc/self/exe").parent_path().string()));
}

// The reading-state file: what is written reads back as the same records, whatever the
// texts hold, and a damaged or foreign file is refused with a reason.
#include <gtest/gtest.h>

#include <string>

#include "sync/SyncFile.h"
#include "sync/WebDav.h"

namespace readingsync {
namespace {

BookFile Sample() {
  BookFile f;
  f.book = "r42";
  f.title = "书名 \"A&B\"";
  Record mark;
  mark.id = "m1";
  mark.kind = Kind::kMark;
  mark.time = 1000;
  mark.page = 5;
  mark.anchor = "1234";
  mark.layout = "20,1,1";
  Record note;
  note.id = "n1";
  note.kind = Kind::kNote;
  note.time = 2000;
  note.page = 7;
  note.x = -3;
  note.y = 40;
  note.text = "第一行\n\tsecond <line> & \"quoted\" 'single' \r end 😀";
  Record line;
  line.id = "l1";
  line.kind = Kind::kLine;
  line.time = 3000;
  line.page = 9;
  line.lx = "10.50";
  line.ly = "20";
  line.lwidth = "33.3";
  line.lstyle = "solid";
  line.lcolor = "#e0463c";
  line.anchor = "1300,12";
  line.layout = "28,0,2";
  Record position;
  position.id = "position";
  position.kind = Kind::kPosition;
  position.time = 4000;
  position.page = 12;
  Record category;
  category.id = "category";
  category.kind = Kind::kCategory;
  category.time = 5000;
  category.text = "小说";
  Record bin;
  bin.id = "bin";
  bin.kind = Kind::kBin;
  bin.time = 6000;
  bin.value = 1;
  Record gone;
  gone.id = "g1";
  gone.kind = Kind::kNote;
  gone.time = 7000;
  gone.gone = true;
  f.records = {mark, note, line, position, category, bin, gone};
  return f;
}

TEST(SyncFile, WrittenFileReadsBackAsTheSameRecords) {
  BookFile f = Sample();
  f.records[1].at = "7:3";
  const std::string text = WriteBookFile(f, true);
  BookFile back;
  std::string error;
  ASSERT_TRUE(ReadBookFile(text, "r42", back, error)) << error;
  EXPECT_EQ(back.title, f.title);
  ASSERT_EQ(back.records.size(), f.records.size());
  for (const auto& r : f.records) {
    auto it = std::find_if(back.records.begin(), back.records.end(), [&](const Record& b) { return b.id == r.id; });
    ASSERT_NE(it, back.records.end()) << r.id;
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(it->SameState(r));
    EXPECT_EQ(it->time, r.time);
    EXPECT_EQ(it->at, r.at);
    EXPECT_EQ(it->anchor, r.anchor);
    EXPECT_EQ(it->layout, r.layout);
  }
  // The server's copy never carries the local rows.
  EXPECT_EQ(WriteBookFile(f, false).find(" at="), std::string::npos);
}

TEST(SyncFile, RepeatedIdKeepsTheLaterChange) {
  const std::string text =
      "<readingstate version=\"1\" book=\"r1\"><note id=\"a\" time=\"5\" page=\"1\" text=\"new\"/>"
      "<note id=\"a\" time=\"2\" page=\"1\" text=\"old\"/></readingstate>";
  BookFile f;
  std::string error;
  ASSERT_TRUE(ReadBookFile(text, "r1", f, error)) << error;
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].text, "new");
}

TEST(SyncFile, DamagedOrForeignFilesAreRefused) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not xml", "garbage <<<"},
      {"other root", "<html><body/></html>"},
      {"no version", "<readingstate book=\"r1\"/>"},
      {"newer version", "<readingstate version=\"2\" book=\"r1\"/>"},
      {"other book", "<readingstate version=\"1\" book=\"r2\"/>"},
      {"bad id", "<readingstate version=\"1\" book=\"r1\"><mark id=\"a b\" time=\"1\" page=\"1\"/></readingstate>"},
      {"no time", "<readingstate version=\"1\" book=\"r1\"><mark id=\"a\" page=\"1\"/></readingstate>"},
      {"bad page", "<readingstate version=\"1\" book=\"r1\"><mark id=\"a\" time=\"1\" page=\"x1\"/></readingstate>"},
      {"negative time",
       "<readingstate version=\"1\" book=\"r1\"><mark id=\"a\" time=\"-1\" page=\"1\"/></readingstate>"},
      {"bin value", "<readingstate version=\"1\" book=\"r1\"><bin id=\"bin\" time=\"1\" value=\"7\"/></readingstate>"},
      {"position id",
       "<readingstate version=\"1\" book=\"r1\"><position id=\"p\" time=\"1\" page=\"1\"/></readingstate>"},
      {"gone kind", "<readingstate version=\"1\" book=\"r1\"><gone id=\"a\" time=\"1\"/></readingstate>"},
      {"anchor not a number",
       "<readingstate version=\"1\" book=\"r1\"><mark id=\"a\" time=\"1\" page=\"1\" anchor=\"12a\"/></readingstate>"},
      {"negative anchor",
       "<readingstate version=\"1\" book=\"r1\"><mark id=\"a\" time=\"1\" page=\"1\" anchor=\"-5\"/></readingstate>"},
      {"anchor without its length",
       "<readingstate version=\"1\" book=\"r1\"><line id=\"a\" time=\"1\" page=\"1\" anchor=\"5,\"/></readingstate>"},
      {"short layout",
       "<readingstate version=\"1\" book=\"r1\"><mark id=\"a\" time=\"1\" page=\"1\" anchor=\"5\" "
       "layout=\"20,1\"/></readingstate>"},
      {"too large", std::string(kMaxFileBytes + 1, ' ')},
      {"deep", std::string(200, '<')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    BookFile f;
    std::string error;
    EXPECT_FALSE(ReadBookFile(text, "r1", f, error));
    EXPECT_FALSE(error.empty());
  }
}

// Files written before anchors had a layout, and one spelling of each anchor and layout.
TEST(SyncFile, AnchorsAndLayoutsReadInOneForm) {
  const std::string text =
      "<readingstate version=\"1\" book=\"r1\">"
      "<mark id=\"a\" time=\"1\" page=\"4\" anchor=\"\"/>"
      "<mark id=\"b\" time=\"1\" page=\"5\"/>"
      "<mark id=\"c\" time=\"1\" page=\"6\" anchor=\"0077\" layout=\"020,1,1\"/>"
      "<line id=\"d\" time=\"1\" page=\"7\" anchor=\"9,0\"/></readingstate>";
  BookFile f;
  std::string error;
  ASSERT_TRUE(ReadBookFile(text, "r1", f, error)) << error;
  ASSERT_EQ(f.records.size(), 4u);
  EXPECT_EQ(f.records[0].anchor + "|" + f.records[0].layout, "|");
  EXPECT_EQ(f.records[1].anchor + "|" + f.records[1].layout, "|");
  EXPECT_EQ(f.records[2].anchor + "|" + f.records[2].layout, "77|20,1,1");
  EXPECT_EQ(f.records[3].anchor + "|" + f.records[3].layout, "9|");
  // Written without a layout where there is none, so an older reader sees what it wrote.
  EXPECT_EQ(WriteBookFile(f, false).find("layout=\"\""), std::string::npos);
}

// Where two layouts meet, the anchors say whether a mark stayed on its words.
TEST(SyncFile, SameContentAcrossLayoutsComparesAnchors) {
  Record at20;
  at20.kind = Kind::kNote;
  at20.page = 50;
  at20.x = 30;
  at20.text = "t";
  at20.anchor = "900";
  at20.layout = "20,1,1";
  Record at28 = at20;
  at28.page = 31;
  at28.x = 12;
  at28.layout = "28,1,1";
  EXPECT_TRUE(at20.SameContent(at28));
  Record otherWords = at28;
  otherWords.anchor = "950";
  EXPECT_FALSE(at20.SameContent(otherWords));
  Record otherText = at28;
  otherText.text = "u";
  EXPECT_FALSE(at20.SameContent(otherText));
  // Of one layout the page and place count, and without a layout the anchor says nothing.
  Record moved = at20;
  moved.x = 31;
  EXPECT_FALSE(at20.SameContent(moved));
  Record noLayout = at28;
  noLayout.layout.clear();
  EXPECT_FALSE(at20.SameContent(noLayout));
}

TEST(SyncFile, FileNamesOfBooks) {
  EXPECT_EQ(BookKey(123, "0123456789abcdef"), "r123");
  EXPECT_EQ(BookKey(0, "0123456789abcdef"), "f0123456789abcdef");
  EXPECT_EQ(BookKey(0, ""), "");
  EXPECT_EQ(KeyOfFileName("r123.xml"), "r123");
  EXPECT_EQ(KeyOfFileName("f0123456789abcdef.xml"), "f0123456789abcdef");
  for (const char* other : {"r12a.xml", "x1.xml", "r1.txt", ".xml", "f0A.xml", "../r1.xml"}) {
    EXPECT_EQ(KeyOfFileName(other), "") << other;
  }
}

TEST(SyncAddress, HttpsOrPlainHttpOnTheLocalNetworkOnly) {
  const struct {
    const char* url;
    bool ok;
    bool warns;
  } cases[] = {
      {"https://dav.example.com/remote.php/dav/files/me/", true, false},
      {"http://127.0.0.1:8080/dav", true, true},
      {"http://192.168.1.20/webdav", true, true},
      {"http://[::1]:81/", true, true},
      {"http://nas.local/share", true, true},
      {"http://dav.example.com/", false, false},
      {"http://8.8.8.8/", false, false},
      {"https://user:secret@dav.example.com/", false, false},
      {"ftp://dav.example.com/", false, false},
      {"dav.example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string warning;
    EXPECT_EQ(CheckSyncAddress(c.url, &warning).empty(), c.ok);
    EXPECT_EQ(!warning.empty(), c.warns);
  }
}

TEST(SyncListing, MembersOfTheFolderWithTheirTags) {
  const std::string body =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
      "<d:response><d:href>/dav/quillora-sync/</d:href><d:propstat><d:prop><d:getetag>\"f\"</d:getetag>"
      "</d:prop></d:propstat></d:response>"
      "<d:response><d:href>/dav/quillora-sync/r12.xml</d:href><d:propstat><d:prop><d:getetag>\"a1\"</d:getetag>"
      "</d:prop></d:propstat></d:response>"
      "<d:response><d:href>http://h/dav/quillora-sync/f0123456789abcdef%2Exml</d:href><d:propstat><d:prop>"
      "<d:getetag>W/\"b2\"</d:getetag></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/dav/quillora-sync/r13.xml</d:href><d:propstat><d:prop><d:getetag>\"x&#13;&#10;"
      "Evil: 1\"</d:getetag></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/dav/quillora-sync/notes.txt</d:href></d:response>"
      "</d:multistatus>";
  std::map<std::string, std::string> files;
  std::string error;
  ASSERT_TRUE(ParseMultistatus(body, files, error)) << error;
  // A tag that could break the If-Match header line is dropped (the file is then read).
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"r12.xml", "\"a1\""}, {"f0123456789abcdef.xml", "W/\"b2\""}, {"r13.xml", ""}}));
  EXPECT_FALSE(ParseMultistatus("<html/>", files, error));
}

}  // namespace
}  // namespace readingsync

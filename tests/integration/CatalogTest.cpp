// The open catalogs end to end: the program against the demo store's catalog (both
// forms) and against a hostile one, driven over the automation channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <tinyxml.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "Automation.h"
#include "archive/ZipWriter.h"
#include "download/TestServer.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::DistCopy;

// Runs the built program as a child process and judges it from the outside. Commands go in as JSON
// lines, answers come back as call events whose XML payload is unpacked here, and once the program
// has quit the tests read its library file and book folders. The fixture starts the demo store on
// a free port, points a private copy of the installation at it and then starts the program. Tests
// that need odd feeds, pictures or slow transfers serve them from a server of their own. A
// download is answered twice, first when it is accepted and later when the book is imported, and
// tests wait for both.
void ReplaceInFile(const std::string& file, const std::string& from, const std::string& to) {
  std::string text = testsupport::ReadFile(file);
  // The search starts again from the front after each replacement, so `to` must not contain
  // `from`, or the loop would not end.
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  testsupport::WriteFile(file, text);
}

// The one string argument of a call event, as the movie reads it.
std::string PayloadOf(const std::string& line) {
  const auto key = line.find("\"call\":\"");
  std::string call;
  // The key is 8 characters long, so i starts on the first character of the text. The first bare
  // quote ends it; escaped quotes are consumed inside the loop.
  for (std::size_t i = key + 8; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\') {
      call += line[i];
      continue;
    }
    const char c = line[++i];
    if (c == 'u') {
      const unsigned code = static_cast<unsigned>(std::stoul(line.substr(i + 1, 4), nullptr, 16));
      // Leaves i on the last hex digit, and the loop's own step moves past it.
      i += 4;
      if (code < 0x80) call += static_cast<char>(code);
    } else {
      // An escaped quote or backslash stands for itself.
      call += c == 'n' ? '\n' : c;
    }
  }
  // The first opening and the last closing tag bound the argument; 8 is the length of "<string>".
  const auto open = call.find("<string>");
  const auto close = call.rfind("</string>");
  if (open == std::string::npos || close == std::string::npos) return {};
  TiXmlDocument doc;
  // Parsing the piece inside an element of its own undoes one layer of XML escaping, so "&lt;pxp"
  // becomes "<pxp" and the result can be parsed as XML in its turn.
  doc.Parse(("<s>" + call.substr(open + 8, close - open - 8) + "</s>").c_str(), nullptr, TIXML_ENCODING_UTF8);
  const TiXmlElement* root = doc.RootElement();
  // GetText gives null for an element without text, which is turned into an empty string.
  return root && root->GetText() ? root->GetText() : "";
}

// One catalogResult as the movie sees it. status stays text: "0" is success and "-1" a refusal
// with its reason in error, while an empty status means that no readable answer came.
struct Feed {
  std::string status, error, title, next, previous, search;
  int count = 0, part = 0, parts = 0;
  std::vector<std::string> facets;
  struct Entry {
    std::string title, author, nav;
    std::vector<std::pair<std::string, std::string>> links;  // url, kind
  };
  std::vector<Entry> entries;
};

Feed ParseCatalog(const std::string& payload) {
  Feed feed;
  TiXmlDocument doc;
  doc.Parse(payload.c_str(), nullptr, TIXML_ENCODING_UTF8);
  const TiXmlElement* root = doc.RootElement();
  // An unreadable payload gives an empty Feed, whose status equals neither "0" nor "-1", so a test
  // expecting either one fails.
  if (!root) return feed;
  // Attribute gives null for a missing name, from which a std::string must not be built. Missing
  // texts therefore become empty and missing numbers 0.
  auto attr = [](const TiXmlElement* e, const char* name) {
    return std::string(e->Attribute(name) ? e->Attribute(name) : "");
  };
  feed.status = attr(root, "status");
  feed.error = attr(root, "error");
  feed.title = attr(root, "title");
  feed.next = attr(root, "next");
  feed.previous = attr(root, "previous");
  feed.search = attr(root, "search");
  feed.count = std::atoi(attr(root, "count").c_str());
  feed.part = std::atoi(attr(root, "part").c_str());
  feed.parts = std::atoi(attr(root, "parts").c_str());
  for (auto* f = root->FirstChildElement("facet"); f; f = f->NextSiblingElement("facet"))
    feed.facets.push_back(attr(f, "title"));
  for (auto* e = root->FirstChildElement("entry"); e; e = e->NextSiblingElement("entry")) {
    Feed::Entry entry{attr(e, "title"), attr(e, "author"), attr(e, "nav"), {}};
    for (auto* l = e->FirstChildElement("link"); l; l = l->NextSiblingElement("link"))
      entry.links.emplace_back(attr(l, "url"), attr(l, "kind"));
    feed.entries.push_back(std::move(entry));
  }
  return feed;
}

std::string Pxp(const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::string out = "<pxp";
  for (const auto& [name, value] : attrs) {
    std::string escaped;
    // Escapes what would end or break a double-quoted attribute; '>' may stand there as it is.
    // Invoke later escapes the whole element again as XML text, and FlashCall once more as JSON,
    // so none of that belongs here.
    for (char c : value) escaped += c == '&' ? "&amp;" : c == '"' ? "&quot;" : c == '<' ? "&lt;" : std::string(1, c);
    out += " " + name + "=\"" + escaped + "\"";
  }
  return out + "/>";
}

// A real EPUB, with a stored filler entry making it as large as a download needs to be
// to be cut short, and a JPEG cover picture of its own when `cover` is given.
std::string MakeEpub(const std::string& path, const std::string& title, std::size_t filler,
                     const std::string& cover = {}) {
  archive::ZipWriter zip;
  archive::EntryOptions stored;
  // Level 0 stores entries uncompressed. EPUB asks this of the mimetype entry, which also has to
  // come first, and it lets the filler add its full size to the file.
  stored.level = 0;
  // The checks are EXPECT throughout because the fatal ASSERT forms work only in functions
  // returning void.
  EXPECT_TRUE(zip.Open(path));
  EXPECT_TRUE(zip.AddEntry("mimetype", "application/epub+zip", stored));
  EXPECT_TRUE(
      zip.AddEntry("META-INF/container.xml",
                   "<?xml version=\"1.0\"?><container version=\"1.0\" "
                   "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
                   "full-path=\"content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"));
  EXPECT_TRUE(zip.AddEntry("content.opf",
                           "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
                           "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                           "<dc:identifier id=\"id\">x</dc:identifier><dc:title>" +
                               title +
                               "</dc:title><dc:language>en</dc:language></metadata><manifest><item id=\"c\" "
                               "href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/>" +
                               (cover.empty() ? std::string()
                                              : "<item id=\"p\" href=\"own.jpg\" media-type=\"image/jpeg\" "
                                                "properties=\"cover-image\"/>") +
                               "</manifest><spine><itemref idref=\"c\"/></spine></package>"));
  // Goes with the "cover-image" item in the manifest above; the two must appear together or not at
  // all.
  if (!cover.empty()) {
    EXPECT_TRUE(zip.AddEntry("own.jpg", cover, stored));
  }
  EXPECT_TRUE(zip.AddEntry("c.xhtml",
                           "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>c</title>"
                           "</head><body><p>A story told slowly, one word after another.</p></body></html>"));
  EXPECT_TRUE(zip.AddEntry("filler.bin", downloadtest::PatternBytes(filler, 7), stored));
  EXPECT_TRUE(zip.Close());
  // Returns the archive's bytes, to be served and later compared with what was downloaded.
  return testsupport::ReadFile(path);
}

std::string AtomFeed(const std::string& entries) {
  // Entries go in as they stand, so the caller supplies finished XML.
  return "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>敌意书库</title>" + entries +
         "</feed>";
}

std::string AtomBook(const std::string& title, const std::string& href, const std::string& type,
                     const std::string& image = {}, const std::string& thumbnail = {}) {
  // An empty address leaves its link out altogether, so a case can offer a picture, a thumbnail,
  // both or neither. Nothing is escaped, so titles and addresses must be free of markup. Addresses
  // may be relative, as "/book.txt" is, and are then resolved by the program.
  std::string pictures;
  if (!image.empty()) pictures += "<link rel=\"http://opds-spec.org/image\" href=\"" + image + "\"/>";
  if (!thumbnail.empty()) pictures += "<link rel=\"http://opds-spec.org/image/thumbnail\" href=\"" + thumbnail + "\"/>";
  return "<entry><title>" + title + "</title><author><name>某人</name></author>" + pictures +
         "<link rel=\"http://opds-spec.org/acquisition\" href=\"" + href + "\" type=\"" + type + "\"/></entry>";
}

std::string DemoCover(const char* name) {
  return testsupport::ReadFile(testsupport::SourceDir() / "tools/demo-store/data/opds/covers" / name);
}

class CatalogAutomation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = testsupport::BuildDir() / "bin" / "demo-store";
    // Skipping here leaves store and app null; TearDown still runs and has to cope with that.
    if (!fs::exists(bin)) GTEST_SKIP() << "demo-store is not built";
    // Port 0 lets the system choose a free port, which is known only once the store has printed
    // its first line.
    store =
        std::make_unique<Child>(bin.string(), std::vector<std::string>{"--port", "0", "--data", dist.dir() + "store"},
                                std::map<std::string, std::string>{});
    auto banner = store->ReadLine();
    std::smatch m;
    ASSERT_TRUE(banner && std::regex_search(*banner, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << banner.value_or("");
    port = m[1];
    origin = "http://127.0.0.1:" + port;
    // Done before Start, so that the program meets the new port from its first read of these
    // files.
    for (const char* file : {"conf/server.cfg", "conf/activex.cfg", "conf/catalogs.txt"})
      ReplaceInFile(dist.dir() + file, "127.0.0.1:8180", "127.0.0.1:" + port);
    Start();
  }
  void TearDown() override {
    // Null after a skip or an early failure in SetUp, and after Quit, which has already waited for
    // the exit.
    if (app) {
      app->CloseInput();
      EXPECT_EQ(app->Wait(), 0);
    }
  }
  void Start() {
    app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, dist.env());
    // Commands are written only after this event. A test may call Start again on the same
    // installation, which then still holds what the earlier run left on disk.
    ASSERT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
  }
  std::optional<std::string> NextCall(const std::string& callback,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // IsCall is used with its default window, so calls into other movies do not count. Running out
    // of time gives nullopt.
    auto line = app->WaitFor([&](const std::string& l) { return automation::IsCall(l, callback); }, timeout);
    if (!line) return std::nullopt;
    return PayloadOf(*line);
  }
  // The whole feed the program answers catalogOpen with (every part).
  Feed Open(const std::vector<std::pair<std::string, std::string>>& args) {
    // The arguments travel as attributes of one pxp element, and the answer may come in several
    // catalogResult calls, which are joined here.
    app->WriteLine(automation::FlashCall("catalogOpen", Pxp(args)));
    Feed whole;
    for (;;) {
      auto payload = NextCall("catalogResult", std::chrono::seconds(60));
      // On a timeout the parts received so far are returned; if there were none, the status is
      // empty.
      if (!payload) return whole;
      Feed part = ParseCatalog(*payload);
      // The first part brings the title, paging, search and facets and so replaces the whole Feed;
      // later ones add only their entries.
      if (part.part <= 1) {
        whole = part;
      } else {
        whole.entries.insert(whole.entries.end(), part.entries.begin(), part.entries.end());
      }
      // A refusal ends the wait at once, as does the last part. For a feed in three parts the loop
      // returns when part 3 of 3 has been added.
      if (part.status != "0" || part.part >= part.parts) return whole;
    }
  }
  std::string Get(const std::string& url, const std::string& type) {
    // Waits only for the answer to the request, not for the book: the import is reported later
    // through catalogImported. No answer in time gives an empty string, in which no status will be
    // found.
    app->WriteLine(automation::FlashCall("catalogGet", Pxp({{"url", url}, {"type", type}})));
    return NextCall("catalogGetResult").value_or("");
  }
  void Quit() {
    app->CloseInput();
    EXPECT_EQ(app->Wait(), 0);
    // Keeps TearDown from closing and waiting a second time. Tests call Quit before they look at
    // the library file.
    app.reset();
  }
  std::string Db(const std::string& sql) { return automation::Scalar(dist.dir() + "Lexora.db", sql); }

  // Declared before the children, so it is destroyed after them: the installation folder outlasts
  // the processes that work in it.
  DistCopy dist;
  std::unique_ptr<Child> store;
  std::unique_ptr<Child> app;
  std::string port;
  std::string origin;
};

TEST_F(CatalogAutomation, BrowsesPagesAndSearchesTheDemoCatalogInBothForms) {
  app->WriteLine(automation::FlashCall("catalogList"));
  const std::string list = NextCall("catalogListResult").value_or("");
  EXPECT_NE(list.find("name=\"示例书库\" url=\"" + origin + "/opds/\""), std::string::npos) << list;
  EXPECT_NE(list.find("Project Gutenberg"), std::string::npos) << list;

  // Navigation: the root's entries lead to feeds; the search comes from the OpenSearch description.
  Feed root = Open({{"url", origin + "/opds/"}});
  ASSERT_EQ(root.status, "0") << root.error;
  ASSERT_GE(root.entries.size(), 3u);
  EXPECT_EQ(root.entries[0].title, "全部图书");
  EXPECT_EQ(root.entries[0].nav, origin + "/opds/all");
  // The template is passed on unfilled; the search below sends it back together with the words,
  // and the program puts them in.
  EXPECT_EQ(root.search, origin + "/opds/search?q={searchTerms}");

  // Acquisition, two a page, with absolute links, facets and paging.
  Feed first = Open({{"url", root.entries[0].nav}});
  ASSERT_EQ(first.entries.size(), 2u);
  EXPECT_EQ(first.entries[0].title, "唐诗五首");
  EXPECT_EQ(first.entries[0].author, "李白 等");
  ASSERT_EQ(first.entries[0].links.size(), 2u);
  EXPECT_EQ(first.entries[0].links[0], std::make_pair(origin + "/opds/books/tang.epub", std::string("epub")));
  // The facets belong to the feed and not to an entry, so they are gathered beside the two books
  // of the page.
  EXPECT_EQ(first.facets, (std::vector<std::string>{"全部", "中文", "English"}));
  EXPECT_EQ(first.next, origin + "/opds/all?page=2");
  EXPECT_EQ(first.previous, "");
  Feed second = Open({{"url", first.next}});
  // Paging works both ways: the address taken from `next` leads to a page whose `previous` names
  // page 1 explicitly.
  EXPECT_EQ(second.previous, origin + "/opds/all?page=1");
  ASSERT_EQ(second.entries.size(), 2u);
  EXPECT_EQ(second.entries[0].title, "道德经（前三章）");

  Feed found = Open({{"url", root.search}, {"search", "论语"}});
  ASSERT_EQ(found.entries.size(), 1u);
  EXPECT_EQ(found.entries[0].title, "论语·学而");

  // The JSON form of the same catalog, with its templated search.
  Feed json = Open({{"url", origin + "/opds2/all"}});
  ASSERT_EQ(json.status, "0") << json.error;
  ASSERT_EQ(json.entries.size(), 2u);
  EXPECT_EQ(json.entries[1].title, "论语·学而");
  EXPECT_EQ(json.next, origin + "/opds2/all?page=2");
  // The JSON form uses another template syntax, {?query}, which expands to a whole query part such
  // as "?query=aesop"; the caller treats both forms alike.
  EXPECT_EQ(json.search, origin + "/opds2/search{?query}");
  Feed jsonFound = Open({{"url", json.search}, {"search", "aesop"}});
  ASSERT_EQ(jsonFound.entries.size(), 1u);
  EXPECT_EQ(jsonFound.entries[0].title, "Aesop's Fables (a selection)");
  EXPECT_EQ(jsonFound.entries[0].author, "Aesop");

  // A feed of ten thousand entries comes in parts, every entry there.
  Feed big = Open({{"url", origin + "/opds/big?n=10000"}});
  // count is the total the program announces, while the size checked below is what Open has joined
  // from the parts; a lost or repeated part would make them differ.
  EXPECT_EQ(big.count, 10000);
  EXPECT_GT(big.parts, 10);
  EXPECT_EQ(big.entries.size(), 10000u);
}

TEST_F(CatalogAutomation, DownloadsConvertAndImportWithTheCatalogsTitle) {
  Feed first = Open({{"url", origin + "/opds/all"}});
  ASSERT_EQ(first.entries.size(), 2u);
  const std::string got = Get(first.entries[0].links[0].first, "application/epub+zip");
  EXPECT_NE(got.find("status=\"0\""), std::string::npos) << got;
  EXPECT_NE(got.find("title=\"唐诗五首\""), std::string::npos) << got;
  // The answer to catalogGet arrives before the book has been imported, hence a separate wait with
  // a longer limit.
  auto imported = NextCall("catalogImported", std::chrono::seconds(60));
  ASSERT_TRUE(imported);
  EXPECT_NE(imported->find("status=\"0\""), std::string::npos) << *imported;
  EXPECT_TRUE(app->WaitForText(R"("window":"prompt")")) << "the notice says so";

  Feed second = Open({{"url", first.next}});
  ASSERT_EQ(second.entries.size(), 2u);
  // This book is offered only as plain text, so its import takes the conversion path.
  ASSERT_EQ(second.entries[0].links.size(), 1u);
  EXPECT_EQ(second.entries[0].links[0].second, "txt");
  (void)Get(second.entries[0].links[0].first, "text/plain");
  imported = NextCall("catalogImported", std::chrono::seconds(60));
  ASSERT_TRUE(imported);
  EXPECT_NE(imported->find("status=\"0\""), std::string::npos) << *imported;
  Quit();
  // Name and author are those of the catalog entry, also for the text file, which has no metadata
  // fields to take them from.
  EXPECT_EQ(Db("select author from book where name = '唐诗五首';"), "李白 等");
  EXPECT_EQ(Db("select author from book where name = '道德经（前三章）';"), "老子");
  EXPECT_TRUE(fs::exists(dist.dir() + "books/catalog/唐诗五首.epub"));
  // The catalog's JPEG cover is where the card looks for it; a book the catalog draws
  // only in SVG keeps the drawn card.
  const fs::path tang = Db("select path from book where name = '唐诗五首';");
  // The bytes must equal the catalog's picture, so it is stored unchanged in the folder of the
  // imported book.
  EXPECT_EQ(testsupport::ReadFile(tang.parent_path() / "cover.jpg"), DemoCover("tang.jpg"));
  const fs::path dao = Db("select path from book where name = '道德经（前三章）';");
  EXPECT_FALSE(fs::exists(dao.parent_path() / "cover.jpg"));
  EXPECT_FALSE(fs::exists(dist.dir() + "catalog-covers/") && !fs::is_empty(dist.dir() + "catalog-covers/"))
      << "no cover is left waiting";
}

TEST_F(CatalogAutomation, CoversComeWithTheBookAndHostileOnesLeaveTheDrawnCover) {
  downloadtest::TestServer server;
  testsupport::TempDir scratch;
  const std::string png = DemoCover("sonnets.png");
  const std::string jpeg = DemoCover("tang.jpg");
  server.Serve("/good.png", png);
  server.Serve("/thumb.jpg", jpeg);
  server.Serve("/drawn.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"420\"/>");
  server.Serve("/page.jpg", "<!DOCTYPE html><html><body>封面不存在</body></html>");
  // Starts with the first 64 bytes of a real PNG and goes on with 5 MiB of zeros, so a look at the
  // beginning alone would take it for a picture.
  server.Serve("/huge.png", png.substr(0, 64) + std::string(5u << 20, '\0'));
  // The last field sends the request on to another address, here a local file, which the cover
  // download must not follow.
  server.Serve("/to-file", downloadtest::Served{"", 0, -1, 0, false, "file:///etc/passwd"});
  server.Serve("/missing-then-thumb", downloadtest::Served{"", 0, -1, 404});
  server.Serve("/book.pdf", "%PDF-1.4 a catalog's document\n");
  // Carries the JPEG as its own cover while the feed offers a PNG for it; the table expects the
  // book's own to win.
  server.Serve("/own.epub", MakeEpub((scratch / "own.epub").string(), "Own Cover", 0, jpeg));
  // Each row pairs what the catalog offers with what the card must show. An unusable image falls
  // back to the thumbnail if there is one, as in the SVG and missing rows; without a thumbnail the
  // drawn cover stays. In the last row a PDF takes the catalog's picture.
  const struct {
    const char* title;
    const char* book;
    const char* type;
    const char* image;
    const char* thumbnail;
    std::string cover;  // what the card shows; empty: the drawn cover
  } cases[] = {
      {"好封面", "/book.txt", "text/plain", "/good.png", "", png},
      {"只有缩略图", "/book.txt", "text/plain", "", "/thumb.jpg", jpeg},
      {"SVG 封面", "/book.txt", "text/plain", "/drawn.svg", "/thumb.jpg", jpeg},
      {"缺失封面", "/book.txt", "text/plain", "/missing-then-thumb", "/thumb.jpg", jpeg},
      {"网页封面", "/book.txt", "text/plain", "/page.jpg", "", ""},
      {"过大封面", "/book.txt", "text/plain", "/huge.png", "", ""},
      {"转向封面", "/book.txt", "text/plain", "/to-file", "", ""},
      {"本地封面", "/book.txt", "text/plain", "file:///etc/passwd", "", ""},
      {"自带封面", "/own.epub", "application/epub+zip", "/good.png", "", jpeg},
      {"PDF 封面", "/book.pdf", "application/pdf", "/good.png", "", png},
  };
  std::string entries;
  for (const auto& c : cases) {
    // Each its own text: the same file twice would be one book asking to be replaced.
    const std::string book =
        std::string(c.book) == "/book.txt" ? "/book" + std::to_string(&c - cases) + ".txt" : c.book;
    // Only the plain texts are renamed and need serving here: row 0 becomes /book0.txt, while
    // /own.epub and /book.pdf are already on the server.
    if (book != c.book) server.Serve(book, std::string("《") + c.title + "》的正文，一段就够了。");
    entries += AtomBook(c.title, book, c.type, c.image, c.thumbnail);
  }
  server.Serve("/feed.xml", AtomFeed(entries));
  Feed feed = Open({{"url", server.Url("/feed.xml")}});
  // Even the entry whose picture is a file: address stays in the feed, since a bad cover does not
  // cost the book its place.
  ASSERT_EQ(feed.entries.size(), std::size(cases));
  // One book at a time: waiting for each import before the next request ties every catalogImported
  // to its entry.
  for (const auto& entry : feed.entries) {
    SCOPED_TRACE(entry.title);
    (void)Get(entry.links[0].first, entry.links[0].second == "pdf"    ? "application/pdf"
                                    : entry.links[0].second == "epub" ? "application/epub+zip"
                                                                      : "text/plain");
    auto imported = NextCall("catalogImported", std::chrono::seconds(60));
    ASSERT_TRUE(imported);
    EXPECT_NE(imported->find("status=\"0\""), std::string::npos) << "a cover never fails the import: " << *imported;
  }
  Quit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const fs::path path = Db(std::string("select path from book where name = '") + c.title + "';");
    ASSERT_FALSE(path.empty()) << "imported";
    // Where the library's card looks: the book's folder, or beside a PDF in the catalog folder.
    const fs::path shown =
        path.extension() == ".pdf" ? fs::path(path.string() + ".cover.jpg") : path.parent_path() / "cover.jpg";
    // For the refused pictures no file may exist at all, not even an empty or partial one, as its
    // presence would replace the drawn cover.
    if (c.cover.empty()) {
      EXPECT_FALSE(fs::exists(shown));
    } else {
      // Compared byte for byte. The name is cover.jpg even where the picture is a PNG, as in the
      // first row.
      EXPECT_EQ(testsupport::ReadFile(shown), c.cover);
    }
  }
  // A PDF stays in the shared catalog folder instead of getting one of its own, which is why its
  // cover carries the book's file name.
  EXPECT_EQ(fs::path(Db("select path from book where name = 'PDF 封面';")).parent_path(),
            fs::path(dist.dir() + "books/catalog"));
  EXPECT_TRUE(!fs::exists(dist.dir() + "catalog-covers/") || fs::is_empty(dist.dir() + "catalog-covers/"));
}

TEST_F(CatalogAutomation, HostileCatalogsAreRefusedWithAReason) {
  downloadtest::TestServer hostile;
  // The expected refusal names the document type declaration itself, so the answer must come
  // without any entity being expanded.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; ++c) bomb += std::string("<!ENTITY ") + c + " \"" + std::string(10, '&') + "\">";
  bomb += "]><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>&j;</title></feed>";
  hostile.Serve("/bomb.xml", bomb);
  hostile.Serve("/xxe.xml",
                "<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>&x;</title></feed>");
  hostile.Serve("/broken.xml", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>半截");
  hostile.Serve("/broken.json", "{\"metadata\": {\"title\": \"半截\"}, \"publications\": [");
  // 100000 arrays, one inside the other: the parser has to stop at a depth limit, as following
  // them all by recursion could exhaust the stack.
  hostile.Serve("/deep.json", std::string(100000, '[') + std::string(100000, ']'));
  // Well-formed apart from its 33 MiB of blanks, so size is the one reason left to refuse it.
  hostile.Serve("/huge.xml", AtomFeed(std::string(33u << 20, ' ')));
  hostile.Serve("/to-file", downloadtest::Served{"", 0, -1, 0, false, "file:///etc/passwd"});
  hostile.Serve("/loop", downloadtest::Served{"", 0, -1, 0, false, hostile.Url("/loop")});
  // The first two books have only links of other schemes. The third is relative and becomes an
  // http address on this server.
  hostile.Serve("/schemes.xml", AtomFeed(AtomBook("本地文件", "file:///etc/passwd", "application/epub+zip") +
                                         AtomBook("脚本", "javascript:alert(1)", "application/epub+zip") +
                                         AtomBook("正常", "/page.html", "application/epub+zip")));
  hostile.Serve("/page.html", "<!DOCTYPE html><html><body>请先登录</body></html>");

  // The second text is a piece to be found in the error shown to the reader. /missing.xml is never
  // served, so it gives the 404.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/bomb.xml", "文档类型声明"}, {"/xxe.xml", "文档类型声明"}, {"/broken.xml", "格式错误"},
      {"/broken.json", "格式错误"},  {"/deep.json", "嵌套过深"},   {"/huge.xml", "过大"},
      {"/to-file", "不支持的协议"},  {"/missing.xml", "HTTP 404"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    Feed feed = Open({{"url", hostile.Url(path)}});
    EXPECT_EQ(feed.status, "-1");
    EXPECT_NE(feed.error.find(error), std::string::npos) << feed.error;
  }
  // A local address typed in directly is turned down with a message of its own, unlike one reached
  // through a redirect.
  Feed local = Open({{"url", "file:///etc/passwd"}});
  EXPECT_EQ(local.status, "-1");
  EXPECT_NE(local.error.find("只支持 http 和 https"), std::string::npos) << local.error;

  // Links to other schemes are dropped, and with them the books that had only those.
  Feed schemes = Open({{"url", hostile.Url("/schemes.xml")}});
  ASSERT_EQ(schemes.entries.size(), 1u);
  EXPECT_EQ(schemes.entries[0].title, "正常");
  // The same rule holds for a download request: an address that never came from a feed is checked
  // again, and the refusal is already in the first answer.
  const std::string refused = Get("file:///etc/passwd", "application/epub+zip");
  EXPECT_NE(refused.find("status=\"-1\""), std::string::npos) << refused;

  // A page in place of the book is no book: it is deleted and said so.
  (void)Get(schemes.entries[0].links[0].first, "application/epub+zip");
  auto box = app->WaitForText(R"("kind":"message")", std::chrono::seconds(30));
  ASSERT_TRUE(box);
  EXPECT_NE(box->find("不是图书"), std::string::npos) << *box;
  // The box waits for an answer, so it is given before the wait for catalogImported.
  app->WriteLine(R"({"cmd":"answer","value":true})");
  auto imported = NextCall("catalogImported");
  ASSERT_TRUE(imported);
  EXPECT_NE(imported->find("status=\"-1\""), std::string::npos);
  Quit();
  // Scalar returns text, hence "0" in quotes; count() gives a row even when no book matches.
  EXPECT_EQ(Db("select count() from book where name = '正常';"), "0");
  EXPECT_FALSE(fs::exists(dist.dir() + "books/catalog/正常.epub"));
}

TEST_F(CatalogAutomation, KilledDuringACatalogDownloadResumesAfterARestart) {
  downloadtest::TestServer server;
  testsupport::TempDir scratch;
  const std::string epub = MakeEpub((scratch / "slow.epub").string(), "Slow Book", 4u << 20);
  // Sent at 1 MiB a second, the 4 MiB leave time to stop the program in the middle.
  server.Serve("/slow.epub", downloadtest::Served{epub, 1u << 20});  // about four seconds in all
  server.Serve("/feed.xml", AtomFeed(AtomBook("慢慢读", "/slow.epub", "application/epub+zip", "/cover.png")));
  server.Serve("/cover.png", DemoCover("sonnets.png"));
  Feed feed = Open({{"url", server.Url("/feed.xml")}});
  ASSERT_EQ(feed.entries.size(), 1u);
  (void)Get(feed.entries[0].links[0].first, "application/epub+zip");
  // Killed once a good part has arrived.
  const std::string temp = dist.dir() + "books/";
  bool partial = false;
  // 400 rounds of 10 ms allow at least four seconds, about the length of the transfer. The loop
  // ends early once more than 1 MiB is on disk, which leaves plenty still to fetch.
  for (int i = 0; i < 400 && !partial; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& file : fs::directory_iterator(temp))
      if (file.path().string().ends_with(".epub.temp") && fs::file_size(file.path()) > (1u << 20)) partial = true;
  }
  ASSERT_TRUE(partial) << "the download was under way";
  // SIGKILL gives the program no chance to save anything, so whatever the next run needs must
  // already be on disk.
  kill(app->pid(), SIGKILL);
  (void)app->Wait();
  // The exit status of a killed process is not 0, so the child is dropped here and never reaches
  // the check in TearDown.
  app.reset();

  // No catalogGet is sent after this start: the program has to find the unfinished download and
  // take it up by itself.
  Start();
  auto imported = NextCall("catalogImported", std::chrono::seconds(60));
  ASSERT_TRUE(imported);
  EXPECT_NE(imported->find("status=\"0\""), std::string::npos) << *imported;
  // A range such as "bytes=1048576-" counts as resumed. "bytes=0-" asks for the whole file again
  // and does not, nor does a request without a range.
  bool resumed = false;
  for (const auto& request : server.Requests())
    if (request.path == "/slow.epub" && request.range.rfind("bytes=", 0) == 0 && request.range != "bytes=0-")
      resumed = true;
  EXPECT_TRUE(resumed) << "the second run asked for the rest only";
  Quit();
  // The interrupted attempt must not leave a second row behind.
  EXPECT_EQ(Db("select count() from book where name = '慢慢读';"), "1");
  // Equality with the served file shows that the old part and the rest were joined without a gap
  // or an overlap.
  EXPECT_EQ(testsupport::ReadFile(dist.dir() + "books/catalog/慢慢读.epub"), epub);
  // The cover fetched before the kill waited on disk for the book.
  const fs::path path = Db("select path from book where name = '慢慢读';");
  EXPECT_EQ(testsupport::ReadFile(path.parent_path() / "cover.jpg"), DemoCover("sonnets.png"));
}

}  // namespace

namespace {

TEST_F(CatalogAutomation, APrivateCatalogGetsItsCredentialsAndNoOtherServerDoes) {
  downloadtest::TestServer home;
  downloadtest::TestServer elsewhere;
  const std::string basic = "Basic cmVhZGVyOnMzY3JldCBwYXNz";  // reader:s3cret pass
  // Each book's cover lies on its own server: the catalog's credentials go to the home one only.
  downloadtest::Served feed{
      AtomFeed(AtomBook("家里的书", "/book.txt", "text/plain", "/cover.png") +
               AtomBook("别处的书", elsewhere.Url("/free.txt"), "text/plain", elsewhere.Url("/cover.jpg")))};
  // Set on the feed, the book and the cover alike, so each of the three requests to the home
  // server has to carry the credentials.
  feed.authorization = basic;
  home.Serve("/opds/feed.xml", feed);
  downloadtest::Served book{"家里的书，只给有密码的人看。"};
  book.authorization = basic;
  // The book lies outside /opds/, the address the catalog is added under, yet on the same server;
  // its download has to be authorized all the same.
  home.Serve("/book.txt", book);
  downloadtest::Served homeCover{DemoCover("sonnets.png")};
  homeCover.authorization = basic;
  home.Serve("/cover.png", homeCover);
  elsewhere.Serve("/free.txt", "别处的书，谁都能看。");
  elsewhere.Serve("/cover.jpg", DemoCover("tang.jpg"));

  // Asked before the catalog is added, so no credentials are known yet and the message must ask
  // for them.
  Feed refused = Open({{"url", home.Url("/opds/feed.xml")}});
  EXPECT_EQ(refused.status, "-1");
  EXPECT_NE(refused.error.find("用户名和密码"), std::string::npos) << refused.error;

  app->WriteLine(automation::FlashCall(
      "catalogAdd",
      Pxp({{"name", "家"}, {"url", home.Url("/opds/")}, {"user", "reader"}, {"password", "s3cret pass"}})));
  // Adding a catalog is answered with the complete list, in which the new entry shows the user
  // name and auth="1" as the sign of a stored password.
  const std::string list = NextCall("catalogListResult").value_or("");
  EXPECT_NE(list.find("name=\"家\" url=\"" + home.Url("/opds/") + "\" user=\"reader\" auth=\"1\""), std::string::npos)
      << list;
  // The same address as in the refused attempt; only the catalog added in between makes the
  // difference.
  Feed opened = Open({{"url", home.Url("/opds/feed.xml")}});
  ASSERT_EQ(opened.status, "0") << opened.error;
  ASSERT_EQ(opened.entries.size(), 2u);
  for (const auto& entry : opened.entries) {
    (void)Get(entry.links[0].first, "text/plain");
    auto imported = NextCall("catalogImported", std::chrono::seconds(60));
    ASSERT_TRUE(imported);
    EXPECT_NE(imported->find("status=\"0\""), std::string::npos) << *imported;
  }
  Quit();
  EXPECT_EQ(Db("select count() from book where name in ('家里的书', '别处的书');"), "2");
  for (const char* name : {"家里的书", "别处的书"}) {
    const fs::path path = Db(std::string("select path from book where name = '") + name + "';");
    // The home cover needs the credentials and the other does not, so both files together show
    // that each server was asked in the right way.
    EXPECT_TRUE(fs::exists(path.parent_path() / "cover.jpg")) << name;
  }
  // Covers the book and the picture fetched there: both must have arrived without an Authorization
  // header.
  for (const auto& request : elsewhere.Requests()) EXPECT_EQ(request.authorization, "") << request.path;
  // The password is kept protected only, and never written to the run log.
  EXPECT_EQ(testsupport::ReadFile(dist.dir() + "catalogs.txt").find("s3cret"), std::string::npos);
  // Read after Quit, when the program has ended and adds nothing more to its logs.
  for (const auto& file : fs::directory_iterator(dist.dir() + "log"))
    EXPECT_EQ(testsupport::ReadFile(file.path()).find("s3cret"), std::string::npos) << file.path();
}

}  // namespace

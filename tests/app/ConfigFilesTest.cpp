// The installation's read-only files: store addresses and the movie index.
#include <gtest/gtest.h>

#include "app/ResourceIndex.h"
#include "app/ServerUrls.h"
#include "support/Sandbox.h"

namespace {

using testsupport::ReadFile;
using testsupport::SourceDir;
using testsupport::WriteFile;

// Writes the byte order mark, then each unit low byte first: U+63D0 becomes D0 63.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

TEST(ServerUrls, LoadsTheShippedFile) {
  auto urls = app::LoadServerUrls((SourceDir() / "conf" / "server.cfg").string());
  ASSERT_TRUE(urls.has_value());
  // The value contains '=' itself, so the line has to be split at the first one only.
  EXPECT_EQ(urls->login, u"http://127.0.0.1:8180/login.jsp?from=client");
  EXPECT_EQ(urls->search, u"http://127.0.0.1:8180/search.html?key=");
  for (const auto& [key, field] : app::ServerUrls::kKeys) {
    // Compares addresses, not text: Find must return the very member that kKeys pairs with the
    // key, even if two values were equal.
    EXPECT_EQ(urls->Find(key), &(*urls.*field)) << key;
    EXPECT_FALSE((*urls.*field).empty()) << key;
  }
  // The member has an underscore because `register` is a C++ keyword; the key in the file has
  // none.
  EXPECT_EQ(urls->Find("register"), &urls->register_);
  EXPECT_EQ(urls->Find("nothing"), nullptr);
}

// A suite name apart from ServerUrls, since GoogleTest does not let TEST and TEST_F share one.
class ServerUrlsFiles : public testsupport::SandboxTest {};

TEST_F(ServerUrlsFiles, EveryKeyIsRequired) {
  const std::string shipped = ReadFile(SourceDir() / "conf" / "server.cfg");
  const auto path = sandbox / "server.cfg";
  for (const auto& entry : app::ServerUrls::kKeys) {
    const char* key = entry.name;
    SCOPED_TRACE(key);
    // Drop the key's line, then give it an empty value.
    std::string text;
    std::string emptied;
    size_t pos = 0;
    while (pos < shipped.size()) {
      size_t end = shipped.find('\n', pos);
      // A last line without a newline ends at the file's size; `pos` then passes it and the loop
      // stops.
      if (end == std::string::npos) end = shipped.size();
      std::string line = shipped.substr(pos, end - pos);
      pos = end + 1;
      // The " =" keeps a key from matching a longer one that starts the same. It also relies on
      // the shipped file writing one space before the sign.
      const bool match = line.rfind(std::string(key) + " =", 0) == 0;
      if (!match) text += line + "\n";
      // The value left is just a comment, which has to count as empty.
      emptied += match ? std::string(key) + " =  # none\n" : line + "\n";
    }
    WriteFile(path, text);
    EXPECT_FALSE(app::LoadServerUrls(path.string()).has_value());
    WriteFile(path, emptied);
    EXPECT_FALSE(app::LoadServerUrls(path.string()).has_value());
  }
  // The complete shipped text follows, so only the unclosed section header can cause the failure.
  WriteFile(path, "[url\n" + shipped);
  EXPECT_FALSE(app::LoadServerUrls(path.string()).has_value());
  EXPECT_FALSE(app::LoadServerUrls((sandbox / "missing.cfg").string()).has_value());
}

TEST(ResourceIndex, LoadsTheShippedFile) {
  auto index = app::LoadResourceIndex((SourceDir() / "conf" / "main.resc").string(), "/opt/q/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->appswf, u"/opt/q/res/movies/main.html");
  EXPECT_EQ(index->errorpage, u"/opt/q/res/error.html");
  EXPECT_EQ(index->logopath, u"/opt/q/res/logo.png");
  EXPECT_EQ(index->logourl, u"http://127.0.0.1:8180/index.html");  // unchanged
  EXPECT_EQ(index->logotips, u"Quillora 书库");
  EXPECT_EQ(index->weblib, (platform::Rect{151, 45, 823, 650}));
}

class ResourceIndexFiles : public testsupport::SandboxTest {
 protected:
  // A complete index that the tests below damage one entry at a time. It mixes backslashes, "./"
  // and "../" paths, a negative x and a number with letters after it.
  std::u16string Complete() const {
    return u"[res]\r\nappswf = ..\\Movies\\main.html\r\npreloadbook = p.html\r\nbookswf = b.html\r\n"
           u"shiduswf = s.html\r\nsearchswf = se.html\r\nwebbanner = w.html\r\npromptswf = pr.html\r\n"
           u"errorpage = e.html\r\n[bookswf]\r\ninfopath = ./info\r\nlogopath = logo\r\nlogourl = ../u\r\n"
           u"logotips = 提示\r\n[mybook]\r\nx = 1\r\ny = 2\r\nwidth = 3\r\nheight = 4\r\n[weblib]\r\nx = -5\r\n"
           u"y = 0\r\nwidth = 7\r\nheight = 8\r\n[help]\r\nx = 9\r\ny = 10\r\nwidth = 11\r\nheight = 12abc\r\n";
  }
  std::optional<app::ResourceIndex> Load(const std::u16string& text, std::string* message) {
    // Stored as UTF-16 with its mark. The program folder "/P/app/" has a parent, so that ".." has
    // somewhere to lead.
    WriteFile(sandbox / "main.resc", Utf16Le(text));
    return app::LoadResourceIndex((sandbox / "main.resc").string(), "/P/app/", message);
  }
};

TEST_F(ResourceIndexFiles, MakesPathsAbsoluteAndReadsRectangles) {
  std::string message;
  auto index = Load(Complete(), &message);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(message, "");
  // "..\Movies\main.html" seen from /P/app/: the backslashes turn into slashes and ".." removes
  // "app".
  EXPECT_EQ(index->appswf, u"/P/Movies/main.html");
  EXPECT_EQ(index->infopath, u"/P/app/info");
  EXPECT_EQ(index->logopath, u"/P/app/logo");
  // An address, not a path, so it stays as written even though it looks relative.
  EXPECT_EQ(index->logourl, u"../u");
  EXPECT_EQ(index->mybook, (platform::Rect{1, 2, 3, 4}));
  EXPECT_EQ(index->weblib, (platform::Rect{-5, 0, 7, 8}));
  // The height was written "12abc"; the leading digits count and the rest is ignored.
  EXPECT_EQ(index->help, (platform::Rect{9, 10, 11, 12}));
}

TEST_F(ResourceIndexFiles, MissingOrEmptyEntriesFailWithoutMessage) {
  // Without its header line, the weblib rectangle's entries fall under [mybook], leaving weblib
  // with none.
  const char16_t* removals[] = {u"appswf = ..\\Movies\\main.html\r\n", u"logotips = 提示\r\n", u"height = 12abc\r\n",
                                u"[weblib]\r\n"};
  for (const char16_t* removal : removals) {
    SCOPED_TRACE(std::u16string(removal).size());
    std::u16string text = Complete();
    // Each removal must match Complete() exactly; if it is not found, erase throws out_of_range.
    text.erase(text.find(removal), std::u16string(removal).size());
    std::string message;
    EXPECT_FALSE(Load(text, &message).has_value());
    // An incomplete index fails silently; the message is kept for a file that cannot be read or
    // parsed, as the next test shows.
    EXPECT_EQ(message, "");
  }
  std::u16string empty = Complete();
  const std::u16string key = u"errorpage = e.html";
  empty.replace(empty.find(key), key.size(), u"errorpage = ");
  // Passing no message pointer must work too.
  EXPECT_FALSE(Load(empty, nullptr).has_value());
}

TEST_F(ResourceIndexFiles, UnreadableFileGivesTheMessage) {
  std::string message;
  EXPECT_FALSE(app::LoadResourceIndex((sandbox / "missing.resc").string(), "/P/", &message).has_value());
  EXPECT_EQ(message, "读取main.resc失败!");
  // Cleared between the calls, so that each failure has to set the message itself.
  message.clear();
  EXPECT_FALSE(Load(u"[res\r\nappswf = x\r\n", &message).has_value());
  EXPECT_EQ(message, "读取main.resc失败!");
  // A directory cannot be read either.
  message.clear();
  // On Linux a folder can be opened for reading and fails only at the read, so checking the open
  // alone would miss this.
  EXPECT_FALSE(app::LoadResourceIndex(sandbox.str(), "/P/", &message).has_value());
  EXPECT_EQ(message, "读取main.resc失败!");
}

}  // namespace

// A store that sends what is not the book asked for, over the automation channel: the
// book already owned, the sample book and their rows come through untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "Automation.h"
#include "archive/ZipWriter.h"
#include "bookfile/BookFile.h"
#include "bookfile/lxb/LxbWriter.h"
#include "download/TestServer.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using testsupport::Child;
using testsupport::DistCopy;

// ZipWriter works on a path, so the archive is made in a temporary folder and read back as bytes.
// Close has to come before ReadFile, because a zip's directory is written last. Entries go in the
// order given, which lets a test mix folders of several books in one archive.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  testsupport::TempDir dir;
  const std::string path = (dir / "a.zip").string();
  archive::ZipWriter zip;
  EXPECT_TRUE(zip.Open(path));
  for (const auto& [name, bytes] : entries) EXPECT_TRUE(zip.AddEntry(name, bytes));
  EXPECT_TRUE(zip.Close());
  return testsupport::ReadFile(path);
}

// The book file and swfbook.xml of a small paged book.
std::pair<std::string, std::string> PagedBook(const std::string& id, const std::string& title) {
  lxb::PagedBookSpec spec;
  spec.resid = id;
  spec.title = title;
  spec.author = "作者";
  spec.publisher = "出版社";
  spec.pages.push_back(lxb::PageFromText("第一页"));
  const std::string bytes = lxb::BuildPagedBook(spec);
  // The description carries the size of the finished book, so the book bytes have to be built
  // first.
  return {bytes, lxb::BuildBookInfoXml(lxb::BookInfoFor(spec, bytes.size()))};
}

class HostileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<Child>(dist.exe(), std::vector<std::string>{"--headless"}, dist.env());
    ASSERT_TRUE(app->WaitForText(R"({"ev":"ready"})"));
  }
  // Puts the archive on the local server and tells the program to fetch it. The result value 0
  // only says that the command was taken: the broken archive below gets it too, and its failure
  // arrives later as a dialog. Callers therefore wait for a book list or a dialog afterwards.
  void AddBook(const std::string& id, const std::string& body) {
    server.Serve("/" + id + ".zip", body);
    const std::string command = "<cmd type=\"addbook\"><arguments id=\"" + id +
                                "\" name=\"书\" author=\"作者\" publisher=\"出版社\" url=\"" +
                                server.Url("/" + id + ".zip") + "\" isborrow=\"0\"/></cmd>";
    // The command is XML inside a JSON string, so its quotes need JSON escaping on top.
    app->WriteLine(R"({"cmd":"copydata","tag":2,"data":")" + automation::JsonEscape(command) + "\"}");
    auto result = app->WaitForText(R"("ev":"result")");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, R"({"ev":"result","value":0})");
  }
  // Both texts must stand in the same line. The title is searched as plain UTF-8, so it should
  // hold no character that the channel escapes.
  bool WaitForBookList(const std::string& title) {
    return app
        ->WaitFor(
            [&](const std::string& l) {
              return l.find("bookResult") != std::string::npos && l.find(title) != std::string::npos;
            },
            std::chrono::seconds(30))
        .has_value();
  }

  // Members are destroyed in reverse order: the program goes first, then the server it downloads
  // from, then the folder it runs in.
  DistCopy dist;
  downloadtest::TestServer server;
  std::unique_ptr<Child> app;
};

TEST_F(HostileStore, WhatIsNotTheBookAskedForChangesNoOtherBook) {
  const std::string sample = testsupport::ReadFile(dist.dir() + "books/90001/90001.lxb");
  const std::string sampleInfo = testsupport::ReadFile(dist.dir() + "books/90001/swfbook.xml");
  const auto [owned, ownedInfo] = PagedBook("1203", "自有的书");
  AddBook("1203", ZipOf({{"1203/1203.lxb", owned}, {"1203/swfbook.xml", ownedInfo}}));
  ASSERT_TRUE(WaitForBookList("自有的书"));

  // Eleven bytes of text for the owned book, and a folder for the sample book.
  const auto [other, otherInfo] = PagedBook("90001", "冒名");
  // The description is the genuine one, so only the book file is wrong here. The 90001 entries
  // form a well-built book, so nothing but their folder sets them apart from what was asked for.
  AddBook("1203", ZipOf({{"1203/1203.lxb", "hello world"},
                         {"1203/swfbook.xml", ownedInfo},
                         {"90001/90001.lxb", other},
                         {"90001/swfbook.xml", otherInfo}}));
  auto box = app->WaitForText(R"("ev":"dialog","kind":"message")", std::chrono::seconds(30));
  ASSERT_TRUE(box);
  EXPECT_NE(box->find("1203.zip 失败，请重新下载 : -10000"), std::string::npos) << *box;
  app->WriteLine(R"({"cmd":"answer","value":true})");

  // A document book whose wrapper claims to be the sample book.
  bookfile::DocumentMetadata meta;
  meta.title = "文档书";
  // The wrapper says 90001 while the command asks for 1205; the last query expects the row under
  // 1205.
  meta.resourceId = 90001;
  AddBook("1205", ZipOf({{"1205/1205.lxb", bookfile::EncodeDocumentBook(meta, "%PDF-1.4 tiny")}}));
  ASSERT_TRUE(WaitForBookList("文档书"));

  // Files and database are compared only after the program has ended, when it can change nothing
  // more.
  app->CloseInput();
  EXPECT_EQ(app->Wait(), 0);
  app.reset();
  EXPECT_TRUE(testsupport::ReadFile(dist.dir() + "books/1203/1203.lxb") == owned);
  EXPECT_TRUE(testsupport::ReadFile(dist.dir() + "books/90001/90001.lxb") == sample);
  EXPECT_EQ(testsupport::ReadFile(dist.dir() + "books/90001/swfbook.xml"), sampleInfo);
  // The inner query sorts first, so the rows are joined by ascending resid.
  EXPECT_EQ(automation::Scalar(dist.dir() + "Lexora.db",
                               "select group_concat(resid || '=' || name, ',') from "
                               "(select resid, name from book order by resid);"),
            "1203=自有的书,1205=文档书,90001=春江札记");
}

}  // namespace

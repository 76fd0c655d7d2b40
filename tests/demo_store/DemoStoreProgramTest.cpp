// The demo-store program itself: options, start-up line, signals, and the data
// folder the build assembles.
#include <gtest/gtest.h>
#include <signal.h>
#include <unzip.h>

#include <filesystem>
#include <regex>

#include "demo_store/HttpProbe.h"
#include "support/Child.h"
#include "support/Sandbox.h"
#include "tools/demo-store/StoreParts.h"

namespace demostore {
namespace {

namespace fs = std::filesystem;

std::string Program() { return (testsupport::BuildDir() / "bin/demo-store").string(); }

TEST(DemoStoreProgram, HelpAndBadOptions) {
  {
    testsupport::Child child(Program(), {"--help"}, {});
    auto line = child.ReadLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("Usage: demo-store"), std::string::npos);
    EXPECT_EQ(child.Wait(), 0);
  }
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},           {"--port", "x"},   {"--port", "70000"},
      {"--port", "-1"},     {"--rate", "1e3"}, {"--account", "nocolon"},
      {"--account", ":pw"}, {"--data"},        {"--unknown"},
  };
  for (const auto& args : bad) {
    testsupport::Child child(Program(), args, {});
    EXPECT_EQ(child.Wait(), 2) << testing::PrintToString(args);
  }
  testsupport::Child missing(Program(), {"--port", "0", "--data", "/nonexistent/store"}, {});
  EXPECT_EQ(missing.Wait(), 1);
}

TEST(DemoStoreProgram, ServesTheBuiltDataUntilTerminated) {
  testsupport::TempDir sandbox;
  const std::string log = (sandbox.path() / "requests.log").string();
  testsupport::Child child(Program(),
                           {"--port", "0", "--data", (testsupport::BuildDir() / "store").string(), "--log", log,
                            "--account", "reader:s3cret:x", "--rate", "0"},
                           {});
  auto line = child.ReadLine();
  ASSERT_TRUE(line);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*line, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))) << *line;
  int port = std::stoi(match[1]);

  // The password is everything after the first colon.
  EXPECT_EQ(test::Get(port, "/login.jsp?from=client&name=reader&pwd=s3cret%3Ax").body.substr(0, 7), "error=0");
  EXPECT_EQ(test::Get(port, "/login.jsp?from=client&name=demo&pwd=demo123").body, "error=3");
  EXPECT_EQ(test::Get(port, "/index.html?from=client").status, 200);

  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(testsupport::ReadFile(log).find("GET /index.html?from=client - 200\n"), std::string::npos);
}

// With lxbpack in the build, every book that has page sources is packed as the
// client expects an archive: <resid>/<resid>.lxb and <resid>/swfbook.xml.
TEST(DemoStoreProgram, BuiltArchivesHoldTheBooks) {
  if (!fs::exists(testsupport::BuildDir() / "bin/lxbpack")) GTEST_SKIP() << "lxbpack is not built yet";
  const fs::path sources = testsupport::SourceDir() / "tools/demo-store/data/sources";
  Catalogue catalogue =
      ParseCatalogue(testsupport::ReadFile(testsupport::SourceDir() / "tools/demo-store/data/catalogue.txt"));
  for (const Book& book : catalogue.books) {
    const fs::path archive = testsupport::BuildDir() / "store/books" / book.archive;
    if (!fs::is_directory(sources / book.resid)) {
      EXPECT_FALSE(fs::exists(archive)) << book.resid;
      continue;
    }
    unzFile zip = unzOpen64(archive.c_str());
    ASSERT_NE(zip, nullptr) << archive;
    for (const std::string& entry : {book.resid + "/" + book.resid + ".lxb", book.resid + "/swfbook.xml"}) {
      EXPECT_EQ(unzLocateFile(zip, entry.c_str(), 1), UNZ_OK) << archive << ": " << entry;
    }
    unzClose(zip);
  }
}

}  // namespace
}  // namespace demostore

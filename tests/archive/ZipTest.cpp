// The zip writer checked through the unpacker: what is written reads back byte for
// byte, names the unpacker would refuse are never written, and an unfinished archive
// leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "archive/Unpack.h"
#include "archive/ZipWriter.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using archive::UnpackResult;
using archive::UnpackToFolder;
using archive::ZipWriter;
using testsupport::ReadFile;
using testsupport::WriteFile;

class ZipTest : public testsupport::SandboxTest {};

// Produces the same bytes for a given size on each call. The multiplication wraps in 32 bits, and
// the top byte is taken because the low bits of such a generator repeat after short cycles.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

TEST_F(ZipTest, WrittenEntriesUnpackByteForByte) {
  const std::string big = Pattern(3u << 20);  // spans several write pieces, incompressible
  const std::string source = (sandbox / "source.log").string();
  // The length of 14 is given explicitly; without it the string would end at the zero byte after
  // "line".
  WriteFile(source, std::string("line\0with nul\n", 14));
  const std::pair<std::string, std::string> entries[] = {
      {"a.txt", "hello"}, {"deep/sub/b.bin", big}, {"empty", ""}, {"报告/说明.xml", "<r/>"}};

  const std::string zip = (sandbox / "out.zip").string();
  ZipWriter writer;
  ASSERT_TRUE(writer.Open(zip));
  for (const auto& [name, bytes] : entries) EXPECT_TRUE(writer.AddEntry(name, bytes)) << name;
  EXPECT_TRUE(writer.AddFile("logs/run.log", source));
  EXPECT_FALSE(fs::exists(zip)) << "nothing in place before Close";
  ASSERT_TRUE(writer.Close());
  // The archive grows under the name with ".part" added and gets its final name in Close, so a
  // reader never meets a half-written file under that name.
  EXPECT_FALSE(fs::exists(zip + ".part"));

  const fs::path out = sandbox / "unpacked";
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(UnpackToFolder(zip, out.string()), UnpackResult::kDone);
  for (const auto& [name, bytes] : entries) EXPECT_EQ(ReadFile(out / name), bytes) << name;
  EXPECT_EQ(ReadFile(out / "logs/run.log"), ReadFile(source));
  // Zip times have a two-second grain and the entries were stamped just now.
  struct stat st {};
  ASSERT_EQ(stat((out / "a.txt").c_str(), &st), 0);
  // Five seconds leave room for the coarse time in the archive and for the time spent writing and
  // unpacking.
  EXPECT_LE(std::abs(static_cast<long>(st.st_mtime - before)), 5L);
}

TEST_F(ZipTest, NamesThatWouldLeaveTheFolderAreRefused) {
  const std::string zip = (sandbox / "names.zip").string();
  ZipWriter writer;
  EXPECT_FALSE(writer.AddEntry("a", "x")) << "nothing open";
  ASSERT_TRUE(writer.Open(zip));
  ASSERT_TRUE(writer.AddEntry("first", "1"));
  // The list covers steps upwards, absolute paths, a drive prefix, backslashes used as separators,
  // a folder without a file name and an empty name. A refusal does not spoil the archive: "last"
  // is still added below and Close succeeds.
  for (const char* name : {"../up", "a/../../up", "/abs", "C:drive", "a\\..\\..\\up", "folder/", ""}) {
    EXPECT_FALSE(writer.AddEntry(name, "x")) << name;
  }
  EXPECT_FALSE(writer.AddFile("missing", (sandbox / "no-such-file").string()));
  ASSERT_TRUE(writer.AddEntry("last", "2"));
  ASSERT_TRUE(writer.Close());

  const fs::path out = sandbox / "in" / "box";
  ASSERT_EQ(UnpackToFolder(zip, out.string()), UnpackResult::kDone);
  std::vector<std::string> names;
  // The walk starts one level above the target folder, so a file that had climbed out of "box" by
  // one step would show up as an extra name.
  for (const auto& e : fs::recursive_directory_iterator(sandbox / "in")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"box", "first", "last"}));
}

TEST_F(ZipTest, UnfinishedArchivesLeaveNothing) {
  const std::string zip = (sandbox / "abandoned.zip").string();
  {
    ZipWriter writer;
    ASSERT_TRUE(writer.Open(zip));
    ASSERT_TRUE(writer.AddEntry("a", "x"));
  }
  // The writer went out of scope without Close. An empty sandbox means that the ".part" file was
  // removed as well, not just that the final name is absent.
  EXPECT_TRUE(fs::is_empty(sandbox.path()));

  ZipWriter writer;
  EXPECT_FALSE(writer.Open((sandbox / "no-folder" / "x.zip").string()));
  // After a failed Open there is nothing to finish, so Close reports failure rather than an empty
  // success.
  EXPECT_FALSE(writer.Close());

  WriteFile(sandbox / "plain.zip", "not an archive");
  EXPECT_EQ(UnpackToFolder((sandbox / "plain.zip").string(), (sandbox / "dest").string()), UnpackResult::kCannotOpen);
  // The archive is opened before the target folder is made, so a file that is no archive leaves no
  // empty folder behind.
  EXPECT_FALSE(fs::exists(sandbox / "dest"));
}

}  // namespace

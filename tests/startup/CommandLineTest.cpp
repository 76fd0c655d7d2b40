/*
 * Pins down what the command line parser makes of switches, book files and relative paths. Each
 * table row is parsed on its own and compared with the expected debug flag and book path, where an
 * empty book means nothing is opened at start. A second table adds a start folder, and a last case
 * covers the automation switch.
 */
#include <gtest/gtest.h>

#include "startup/MainApp.h"

namespace {

TEST(CommandLine, SwitchesAndBookFiles) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    std::string book;
  };
  // A word starting with debug counts with or without its prefix, xdebug does not, and the last of
  // two books wins.
  const Case cases[] = {
      {{"-debug"}, true, ""},
      {{"/debug"}, true, ""},
      {{"debugX"}, true, ""},
      {{"xdebug"}, false, ""},
      {{"restart"}, false, ""},
      {{"/home/u/书/a.lxb"}, false, "/home/u/书/a.lxb"},
      {{"-rel/b.LXB.lxb"}, false, "rel/b.LXB.lxb"},
      {{"a.lxb", "debug", "b.lxb"}, true, "b.lxb"},
      {{"book.pdf"}, false, ""},
  };
  for (const auto& c : cases) {
    auto cmd = startup::ParseCommandLine(c.args);
    EXPECT_EQ(cmd.debugLog, c.debug) << c.args[0];
    EXPECT_EQ(cmd.openAtStart, !c.book.empty()) << c.args[0];
    EXPECT_EQ(cmd.startFile, c.book) << c.args[0];
    EXPECT_FALSE(cmd.headless);
  }
  // A relative book path is taken from the folder the program was started in.
  const Case fromFolder[] = {
      {{"90001.lxb"}, false, "/home/u/书/90001.lxb"},
      {{"-sub/b.lxb"}, false, "/home/u/书/sub/b.lxb"},
      {{"../a.lxb"}, false, "/home/u/书/../a.lxb"},
      {{"/abs/c.lxb"}, false, "/abs/c.lxb"},
  };
  // Both spellings of the folder must give the same path, without a doubled slash.
  for (const char* startDir : {"/home/u/书", "/home/u/书/"}) {
    for (const auto& c : fromFolder) {
      auto cmd = startup::ParseCommandLine(c.args, startDir);
      EXPECT_EQ(cmd.startFile, c.book) << c.args[0] << " from " << startDir;
    }
  }
  auto headless = startup::ParseCommandLine({"--automation", "/tmp/s.sock", "x.lxb"});
  EXPECT_TRUE(headless.headless);
  EXPECT_EQ(headless.automation, "/tmp/s.sock");
  EXPECT_EQ(headless.startFile, "x.lxb");
}

}  // namespace

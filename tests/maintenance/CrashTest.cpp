// Crash dumps from a deliberately crashing child, and the report at the next start
// mailed to a local smtp-sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "bridge/Bridge.h"
#include "maintenance/CrashHandler.h"
#include "maintenance/CrashReport.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BuildDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

int RunCrashChild(const std::string& folder, const char* mode) {
  const std::string exe = (BuildDir() / "tests/maintenance/crash-child").string();
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), folder.c_str(), mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

class CrashTest : public testsupport::SandboxTest {
 protected:
  std::string folder() const { return sandbox.str() + "/errors"; }
};

TEST_F(CrashTest, EachCrashLeavesTheNextDumpNamingTheCrashingFunction) {
  EXPECT_EQ(RunCrashChild(folder(), "segv"), SIGSEGV);
  EXPECT_EQ(RunCrashChild(folder(), "segv"), SIGSEGV);
  ASSERT_TRUE(fs::exists(folder() + "/error0.dmp"));
  ASSERT_TRUE(fs::exists(folder() + "/error1.dmp"));
  const std::string dump = ReadFile(folder() + "/error1.dmp");
  for (const char* part : {"version: 2.02.test\n", "signal: 11 (SIGSEGV)\n", "fault address: 0x", "user: reader01\n",
                           "DeliberateCrashForTest", "last line before the crash", "memory map:\n"})
    EXPECT_NE(dump.find(part), std::string::npos) << part << "\n" << dump.substr(0, 2000);
  EXPECT_EQ(ReadFile(folder() + "/pending"), "error0.dmp\nerror1.dmp\n");
}

TEST_F(CrashTest, TwoThreadsCrashingTogetherLeaveOneDump) {
  EXPECT_EQ(RunCrashChild(folder(), "two-threads"), SIGSEGV);
  EXPECT_TRUE(fs::exists(folder() + "/error0.dmp"));
  EXPECT_FALSE(fs::exists(folder() + "/error1.dmp"));
}

TEST_F(CrashTest, NextDumpTakesTheSmallestFreeNumber) {
  struct Case {
    std::vector<const char*> present;
    const char* next;
  };
  const Case cases[] = {
      {{}, "error0.dmp"}, {{"error0.dmp", "error1.dmp"}, "error2.dmp"}, {{"error1.dmp"}, "error0.dmp"}};
  for (const auto& [present, next] : cases) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    for (const char* name : present) WriteFile(folder() + "/" + name, "");
    EXPECT_EQ(maintenance::NextDumpPath(folder()), folder() + "/" + next);
  }
}

TEST(CrashMail, SubjectCarriesTheKernelVersion) {
  const std::pair<const char*, const char*> cases[] = {{"6.1.0-18-amd64", "error winver:6.1.0"},
                                                       {"5.1.2600", "error winver:5.1.2600"},
                                                       {"4.19", "error winver:4.19.0"},
                                                       {"", "error winver:0.0.0"}};
  for (const auto& [release, subject] : cases) EXPECT_EQ(maintenance::CrashMailSubject(release), subject) << release;
}

class CrashReportTest : public CrashTest {
 protected:
  void SetUp() override {
    fs::create_directories(mails());
    sink = std::make_unique<testsupport::Child>((BuildDir() / "bin/smtp-sink").string(),
                                                std::vector<std::string>{"--port", "0", "--out", mails()},
                                                std::map<std::string, std::string>{});
    auto line = sink->ReadLine();
    ASSERT_TRUE(line);
    settings.smtp = "smtp://" + line->substr(line->rfind(' ') + 1);
    settings.mailbox = "bugs@example.test";
  }
  std::string mails() const { return sandbox.str() + "/mails"; }
  // A dump as the handler leaves it, without a signed-in user.
  void MakeDump(const std::string& name) {
    fs::create_directories(folder());
    WriteFile(folder() + "/" + name,
              "Lexora crash dump\nversion: 2.02.1007.151430\nsignal: 11 (SIGSEGV)\nbacktrace:\n");
    std::ofstream(folder() + "/pending", std::ios::app) << name << "\n";
  }
  std::vector<std::u16string> Start(bool answer) {
    std::vector<std::u16string> questions;
    maintenance::CrashReporter reporter;
    reporter.Start(folder(), settings, "2.02", [&](const std::u16string& text) {
      questions.push_back(text);
      return answer;
    });
    reporter.Stop();
    return questions;
  }

  std::unique_ptr<testsupport::Child> sink;
  maintenance::CrashMailSettings settings;
};

TEST_F(CrashReportTest, YesMailsTheZippedDumpAndDeletesIt) {
  MakeDump("error0.dmp");
  auto questions = Start(true);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find(u"错误报告文件名:\n" + bridge::U16(folder()) + u"/error0.dmp\n\n您要发送该错误报告吗？"),
            std::u16string::npos);
  ASSERT_TRUE(fs::exists(mails() + "/mail0.eml"));
  const std::string mail = ReadFile(mails() + "/mail0.eml");
  for (const char* part : {"MAIL FROM:<bugs@example.test>", "RCPT TO:<bugs@example.test>",
                           "From: \"bug:LexoraUnKonownUser\" <bugs@example.test>",
                           "To: \"LEXORA_bug\" <bugs@example.test>", "Subject: error winver:",
                           "text/plain; charset=gb2312", "sender: LexoraUnKonownUser\r\n Content: 2.02.1007.151430",
                           "filename=\"error0.dmp.zip\"", "Content-Transfer-Encoding: base64"})
    EXPECT_NE(mail.find(part), std::string::npos) << part << "\n" << mail;
  EXPECT_FALSE(fs::exists(folder() + "/error0.dmp"));
  EXPECT_FALSE(fs::exists(folder() + "/error0.dmp.zip"));
}

TEST_F(CrashReportTest, TwoPendingDumpsAskOnceAndNoKeepsThem) {
  MakeDump("error0.dmp");
  MakeDump("error1.dmp");
  auto questions = Start(false);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find(u"/error1.dmp"), std::u16string::npos);
  EXPECT_TRUE(fs::exists(folder() + "/error0.dmp"));
  EXPECT_TRUE(fs::exists(folder() + "/error1.dmp"));
  EXPECT_FALSE(fs::exists(mails() + "/mail0.eml"));
  // Asked once: the next start has nothing pending.
  EXPECT_TRUE(Start(true).empty());
}

}  // namespace

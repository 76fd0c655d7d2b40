// The updater against the demo store: signed updates staged and moved, tampered and
// older ones refused, and a move killed at every step leaving old or new files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "support/Child.h"
#include "support/Sandbox.h"
#include "tools/demo-store/StoreServer.h"
#include "tools/refrex/Update.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Checks an update's whole path against a real local store, with a fresh installation and key pair
// for each test. Publish signs an update into the store's folder, Fetch downloads and stages it
// under the installation's Refrex.file folder, and MoveStagedFiles then puts the staged files in
// place, so the calls have to come in that order. IsOld and IsNew judge the result by file
// contents. The later tests kill the move part way, in a forked child or a real updater process,
// and check that recovery leaves no mixture of old and new files.
class RefrexTest : public testsupport::SandboxTest {
 protected:
  // Builds an installation at version 2.02.0 and starts the store on it with port 0, so the system
  // picks a free port that Fetch later reads back through Port().
  void SetUp() override {
    root = sandbox.str() + "/install/";
    store = sandbox.str() + "/store";
    fs::create_directories(root + "conf");
    fs::create_directories(root + "res");
    WriteFile(root + "conf/version", "2.02.0\n");
    WriteFile(root + "res/error.html", "old page\n");
    WriteFile(root + "res/keep.txt", "untouched\n");
    fs::create_directories(store + "/update");
    fs::copy_file(testsupport::BuildDir() / "store/catalogue.txt", store + "/catalogue.txt");
    std::tie(privateKey, publicKey) = refrex::GenerateKeyPair();
    ASSERT_FALSE(privateKey.empty());
    demostore::StoreOptions options;
    options.port = 0;
    options.dataDir = store;
    server = std::make_unique<demostore::StoreServer>(options);
    std::string error;
    ASSERT_EQ(server->Start(error), 0) << error;
  }
  // The update replaces two installed files and adds one, so a move has to handle both kinds.
  // Calling it again overwrites the earlier archive and manifest. A failed assertion here leaves
  // just this function; the calling test goes on.
  void Publish(const std::string& version, const std::string& page = "new page\n") {
    ASSERT_TRUE(refrex::MakeUpdate(
        privateKey, version, {{"conf/version", version + "\n"}, {"res/error.html", page}, {"res/added.txt", "added\n"}},
        store + "/update", "update.zip"));
  }
  refrex::Outcome Fetch(std::string* message = nullptr) {
    refrex::FetchOptions options;
    options.root = root;
    options.manifestUrl = "http://127.0.0.1:" + std::to_string(server->Port()) + "/update/manifest";
    options.publicKeyPem = publicKey;
    return refrex::FetchAndStage(options, message);
  }
  bool NothingStaged() const { return !fs::exists(root + "Refrex.file/files"); }
  // Not the opposite of IsNew: a half-moved installation satisfies neither. The added file has to
  // be absent, since a leftover one would mean the move was not fully undone.
  bool IsOld() const {
    return ReadFile(root + "conf/version") == "2.02.0\n" && ReadFile(root + "res/error.html") == "old page\n" &&
           !fs::exists(root + "res/added.txt");
  }
  bool IsNew() const {
    return ReadFile(root + "conf/version") == "2.02.1\n" && ReadFile(root + "res/error.html") == "new page\n" &&
           ReadFile(root + "res/added.txt") == "added\n";
  }

  // Paths are joined by plain concatenation, so root ends in a slash, while store does not and
  // needs one added.
  std::string root, store, privateKey, publicKey;
  std::unique_ptr<demostore::StoreServer> server;
};

TEST_F(RefrexTest, SignedUpdateIsStagedThenMovedAndThenUpToDate) {
  Publish("2.02.1");
  std::string message;
  ASSERT_EQ(Fetch(&message), refrex::Outcome::kStaged) << message;
  // Staging must leave the installed files alone; they change at the move.
  EXPECT_TRUE(IsOld());
  EXPECT_EQ(ReadFile(root + "Refrex.file/files/res/error.html"), "new page\n");
  EXPECT_EQ(Fetch(), refrex::Outcome::kAlreadyStaged);
  ASSERT_EQ(refrex::MoveStagedFiles(root, publicKey, &message), refrex::Outcome::kMoved) << message;
  EXPECT_TRUE(IsNew());
  EXPECT_EQ(ReadFile(root + "res/keep.txt"), "untouched\n");
  EXPECT_FALSE(fs::exists(root + "Refrex.file/files"));
  EXPECT_FALSE(fs::exists(root + "Refrex.file/backup"));
  EXPECT_EQ(Fetch(), refrex::Outcome::kUpToDate);
  EXPECT_EQ(refrex::MoveStagedFiles(root, publicKey, &message), refrex::Outcome::kNothingToMove);
}

TEST_F(RefrexTest, TamperedUnsignedAndOlderUpdatesAreRefusedWithNothingStaged) {
  struct Case {
    const char* name;
    // Runs after a good 2.02.1 has been published and damages what the store then serves.
    std::function<void()> spoil;
  };
  const std::string manifest = store + "/update/manifest";
  const Case cases[] = {
      {"one flipped byte",
       [&] {
         std::string text = ReadFile(manifest);
         // "version " is 8 characters long, so this hits the first character of the number.
         // Flipping the lowest bit turns '2' into '3', which still reads as a newer version, so
         // the refusal cannot come from the version comparison.
         text[text.find("version ") + 8] ^= 1;
         WriteFile(manifest, text);
       }},
      {"a file whose hash differs",
       [&] {
         // The archive is made again with other content; the signed manifest stays.
         std::string kept = ReadFile(manifest);
         Publish("2.02.1", "evil page\n");
         std::string text = ReadFile(manifest);
         WriteFile(manifest, kept);
         // Keep the archive line of the new archive, so only the file hash is wrong.
         auto line = [](const std::string& t) {
           // Takes the line without its newline, so the replacement below keeps the manifest's
           // line structure even if the two lines differ in length.
           size_t at = t.find("archive ");
           return t.substr(at, t.find('\n', at) - at);
         };
         std::string body = kept.substr(0, kept.find("signature "));
         body.replace(body.find(line(kept)), line(kept).size(), line(text));
         // Signed again with the right key, so that the signature and the archive line both hold
         // and the check of the single file is what has to refuse it.
         WriteFile(manifest, refrex::SignManifest(body, privateKey));
       }},
      {"no signature",
       [&] {
         std::string text = ReadFile(manifest);
         WriteFile(manifest, text.substr(0, text.find("signature ")));
       }},
      {"signed by another key",
       [&] {
         std::string text = ReadFile(manifest);
         // The pair's first half is the private key. The signature is well formed, but it does not
         // match the public key that Fetch passes.
         WriteFile(manifest,
                   refrex::SignManifest(text.substr(0, text.find("signature ")), refrex::GenerateKeyPair().first));
       }},
      {"an older version", [&] { Publish("2.01.9"); }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    // Each case starts without the updater's folder, so nothing left by the case before can affect
    // the result.
    fs::remove_all(root + "Refrex.file");
    Publish("2.02.1");
    spoil();
    std::string message;
    EXPECT_EQ(Fetch(&message), refrex::Outcome::kRefused) << message;
    EXPECT_TRUE(NothingStaged());
    EXPECT_FALSE(fs::exists(root + "Refrex.file/download"));
    EXPECT_TRUE(IsOld());
  }
}

// Files changed in the staging folder after the check are refused at move time.
TEST_F(RefrexTest, StagedFilesChangedLaterAreNotMoved) {
  Publish("2.02.1");
  ASSERT_EQ(Fetch(), refrex::Outcome::kStaged);
  // The signed manifest still describes "new page", so the move has to check the staged bytes
  // again instead of relying on the check made while fetching.
  WriteFile(root + "Refrex.file/files/res/error.html", "changed later\n");
  std::string message;
  EXPECT_EQ(refrex::MoveStagedFiles(root, publicKey, &message), refrex::Outcome::kRefused) << message;
  EXPECT_TRUE(IsOld());
  // The refused files are dropped as well, so a later move cannot pick them up.
  EXPECT_TRUE(NothingStaged());
}

// A kill -9 after any step of the move, then the recovery of the next start: the
// installation is old or new as a whole, and an old one moves to new later.
TEST_F(RefrexTest, MoveKilledAtEveryStepLeavesOldOrNew) {
  Publish("2.02.1");
  for (int killAt = 1; killAt <= 6; ++killAt) {
    SCOPED_TRACE("killed after step " + std::to_string(killAt));
    // Puts back the old state by hand, including removal of the added file, because the round
    // before ended with the new files in place.
    fs::remove_all(root + "Refrex.file");
    WriteFile(root + "conf/version", "2.02.0\n");
    WriteFile(root + "res/error.html", "old page\n");
    fs::remove(root + "res/added.txt");
    ASSERT_EQ(Fetch(), refrex::Outcome::kStaged);
    pid_t pid = fork();
    if (pid == 0) {
      refrex::MoveStagedFiles(root, publicKey, nullptr, [killAt](int step) {
        if (step == killAt) raise(SIGKILL);
      });
      // Leaves the child without running the test program's exit handlers or the fixture's
      // destructors, which belong to the parent.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(refrex::Recover(root));
    EXPECT_TRUE(IsOld() || IsNew()) << ReadFile(root + "conf/version") << ReadFile(root + "res/error.html");
    if (IsOld()) {
      // Old files are acceptable just when the child really was killed. If killAt lies beyond the
      // last step, the child exits normally and the installation has to be new.
      EXPECT_TRUE(WIFSIGNALED(status));
      std::string message;
      EXPECT_EQ(refrex::MoveStagedFiles(root, publicKey, &message), refrex::Outcome::kMoved) << message;
      EXPECT_TRUE(IsNew());
    }
  }
}

// The real updater killed (SIGKILL, from a preloaded shim) before each rename or link
// of a full move in turn, with hard links and where none can be made; then the
// installation's launcher starts it. The program is there and runs every time, and
// the installation is wholly old or wholly new; an old one moves to new later.
TEST_F(RefrexTest, MoveKilledBeforeEveryRenameStartsOldOrNewThroughTheLauncher) {
  const std::string updater = ReadFile(testsupport::BuildDir() / "bin/Refrex");
  using Files = std::map<std::string, std::string>;
  // The two programs are scripts that print one line each, so the first line of output tells which
  // one the launcher started.
  const Files oldFiles = {{"Lexora", "#!/bin/sh\necho old program\n"},
                          {"Refrex", updater},
                          {"conf/version", "2.02.0\n"},
                          {"res/error.html", "old page\n"},
                          {"res/keep.txt", "untouched\n"}};
  const Files newFiles = {{"Lexora", "#!/bin/sh\necho new program\n"},
                          {"Refrex", updater},
                          {"conf/version", "2.02.1\n"},
                          {"res/error.html", "new page\n"},
                          {"res/added.txt", "added\n"},
                          {"res/keep.txt", "untouched\n"}};
  for (const auto& [path, bytes] : oldFiles) WriteFile(root + path, bytes);
  for (const char* exe : {"Lexora", "Refrex"}) fs::permissions(root + exe, fs::perms::owner_all);
  fs::copy_file(testsupport::SourceDir() / "packaging/lexora", root + "lexora");
  fs::permissions(root + "lexora", fs::perms::owner_all);
  WriteFile(root + "conf/update.pub", publicKey);
  std::vector<std::pair<std::string, std::string>> update(newFiles.begin(), newFiles.end());
  // keep.txt is not part of the update but stays in newFiles, so the comparison also proves that
  // the move leaves it alone.
  std::erase_if(update, [](const auto& file) { return file.first == "res/keep.txt"; });
  ASSERT_TRUE(refrex::MakeUpdate(privateKey, "2.02.1", update, store + "/update", "update.zip"));
  std::string message;
  ASSERT_EQ(Fetch(&message), refrex::Outcome::kStaged) << message;
  const std::string staged = sandbox.str() + "/staged/";
  // A snapshot with the update already staged, so each kill can start from the same point without
  // another download.
  fs::copy(root, staged, fs::copy_options::recursive);
  auto restore = [&] {
    // The folder has to go first: the copy would fail on files that exist, and an added file or a
    // journal from the last run would survive.
    fs::remove_all(root);
    fs::copy(staged, root, fs::copy_options::recursive);
  };
  // "old", "new", or the first path that fits neither.
  auto state = [&]() -> std::string {
    // Comparing contents would not notice a program that lost its execute permission.
    if (::access((root + "Lexora").c_str(), X_OK) != 0) return "Lexora is missing or not executable";
    std::string first;
    for (const auto& [name, files] : {std::pair{"old", &oldFiles}, std::pair{"new", &newFiles}}) {
      std::string differs;
      for (const auto& [path, bytes] : newFiles) {  // every path of either
        const bool listed = files->count(path) > 0;
        // A path has to exist exactly when the set lists it, so res/added.txt counts against "old"
        // when present and against "new" when absent.
        if (listed != fs::exists(root + path) || (listed && ReadFile(root + path) != files->at(path))) {
          differs = path;
          break;
        }
      }
      if (differs.empty()) return name;
      // Keeps the mismatch against the old set. If just conf/version is new, "old" fails there and
      // "new" fails at Lexora, giving "mixed, from conf/version".
      if (first.empty()) first = differs;
    }
    return "mixed, from " + first;
  };
  auto run = [&](const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, std::string* firstLine = nullptr) {
    testsupport::Child child(exe, args, env);
    if (firstLine) *firstLine = child.ReadLine().value_or("");
    return child.Wait().value_or(-1);
  };
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The shim is loaded ahead of the AddressSanitizer runtime, which otherwise refuses to start
  // when it is not first. Appending keeps options already set.
  const std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  const std::string log = sandbox.str() + "/renames";

  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "hard links" : "copies where no link can be made");
    std::map<std::string, std::string> shim = {
        {"LD_PRELOAD", REFREX_KILL_SHIM}, {"LEXORA_SHIM_LOG", log}, {"ASAN_OPTIONS", asanOptions}};
    if (!links) shim["LEXORA_SHIM_NO_LINKS"] = "1";
    restore();
    // The shim appends to its log, so lines from the first round would inflate the step count of
    // the second.
    fs::remove(log);
    // A full run without a kill, whose log supplies the list of steps to kill at.
    ASSERT_EQ(run(root + "Refrex", {"-mvfiles"}, shim), 0);
    ASSERT_EQ(state(), "new");
    std::vector<std::string> steps;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) steps.push_back(line);
    // The journal, two steps for each of the four replaced files, the added one, the mark.
    ASSERT_GE(steps.size(), 11u);
    for (int killAt = 1; killAt <= static_cast<int>(steps.size()); ++killAt) {
      SCOPED_TRACE("killed before step " + steps[killAt - 1]);
      restore();
      shim["LEXORA_SHIM_KILL_AT"] = std::to_string(killAt);
      // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
      // This also proves that the step was reached.
      ASSERT_EQ(run(root + "Refrex", {"-mvfiles"}, shim), 128 + SIGKILL);
      std::string said;
      // Runs without the shim, so the recovery at start is not killed too.
      EXPECT_EQ(run(root + "lexora", {}, {}, &said), 0);
      const std::string now = state();
      ASSERT_TRUE(now == "old" || now == "new") << now;
      EXPECT_EQ(said, now + " program");
      EXPECT_FALSE(fs::exists(root + "Refrex.file/journal"));
      if (now == "old") {
        EXPECT_EQ(run(root + "Refrex", {"-mvfiles"}, {}), 0);
        EXPECT_EQ(state(), "new");
      }
    }
  }
}

// A run holding the updater's folder keeps a recovery from acting: it gives up
// unchanged, or waits and then puts the move right.
TEST_F(RefrexTest, RecoveryWaitsForTheRunThatHoldsTheFolder) {
  Publish("2.02.1");
  ASSERT_EQ(Fetch(), refrex::Outcome::kStaged);
  pid_t pid = fork();
  if (pid == 0) {
    refrex::MoveStagedFiles(root, publicKey, nullptr, [](int step) {
      if (step == 2) raise(SIGKILL);
    });
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const int held = ::open((root + "Refrex.file").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The killed child's lock went with it, so this succeeds. A flock lock belongs to the open file,
  // so it also blocks a separate open of the folder in this same process, letting the test play
  // the other run.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string cut = ReadFile(root + "conf/version") + ReadFile(root + "res/error.html");
  EXPECT_FALSE(refrex::Recover(root, std::chrono::milliseconds(100)));
  EXPECT_TRUE(fs::exists(root + "Refrex.file/journal"));
  EXPECT_EQ(ReadFile(root + "conf/version") + ReadFile(root + "res/error.html"), cut);

  bool recovered = false;
  std::thread waiting([&] { recovered = refrex::Recover(root, std::chrono::seconds(20)); });
  // Gives the thread time to reach the lock; the journal still being there shows that it has not
  // acted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(root + "Refrex.file/journal"));
  ::close(held);
  // Closing the descriptor released the lock. The join has to come before recovered is read, since
  // the thread writes it.
  waiting.join();
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(IsOld());
  EXPECT_FALSE(fs::exists(root + "Refrex.file/journal"));
}

TEST(RefrexVersions, CompareDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    // 1 when a is newer, -1 when b is, 0 when equal, and empty when either text is not a dotted
    // number.
    std::optional<int> order;
  };
  // Parts compare as numbers, so 2.10 is above 2.9, and 02 equals 2. Missing parts count as zero:
  // 2.2 equals 2.02.0, while 1 is below 1.0.1. Letters and empty parts give no order.
  const Case cases[] = {{"2.02.1", "2.02.0", 1},    {"2.2", "2.02.0", 0},       {"2.10", "2.9", 1},
                        {"1", "1.0.1", -1},         {"2.x", "1", std::nullopt}, {"", "1", std::nullopt},
                        {"1..2", "1", std::nullopt}};
  for (const auto& [a, b, order] : cases) EXPECT_EQ(refrex::CompareVersions(a, b), order) << a << " " << b;
}

}  // namespace

// Refrex, the updater beside the program.
//
//   Refrex            fetch the update on offer (store address: conf/server.cfg,
//   Refrex -prompt    [update] manifest), check it and stage it in Refrex.file/files
//   Refrex -mvfiles   move the staged files into place (after the program has ended);
//                     with -restart ARGS..., then start the program with ARGS
//   Refrex -recover   put right a move that was cut short, then end (the launcher
//                     runs it before the program when a move left its journal)
//   Refrex -check FILE  only look: the version on offer, when it is newer and signed,
//                     goes into FILE (which must exist), nothing is staged; for an
//                     installation only its package manager may change
//
// Updates are trusted only when their manifest is signed by the key in
// conf/update.pub. "-prompt" lets the updater ask; this one has no window, and the
// program asks the user itself, so it behaves as the quiet run. One line on standard
// error tells what happened; the exit code is 0 unless the run failed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/IniFile.h"
#include "platform/System.h"
#include "tools/refrex/Update.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The program starts -mvfiles on its way out: its files are only replaced once it has
// gone (at most half a minute).
void WaitForProgramToEnd(const std::string& root) {
  const pid_t parent = getppid();
  const std::string exe = ReadLink("/proc/" + std::to_string(parent) + "/exe");
  if (exe.rfind(root + "Lexora", 0) != 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (getppid() == parent && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int Report(refrex::Outcome outcome, const std::string& message) {
  // Every exit of the program starts a move; most have nothing to move.
  if (outcome == refrex::Outcome::kNothingToMove) return 0;
  std::fprintf(stderr, "Refrex: %s%s%s\n", refrex::OutcomeName(outcome), message.empty() ? "" : ": ", message.c_str());
  return outcome == refrex::Outcome::kFailed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A program that ends mid-transfer must not take the updater with it.
  signal(SIGPIPE, SIG_IGN);
  const std::string root = platform::ExecutableDirectory();
  std::string mode = argc > 1 ? argv[1] : "";
  const std::string publicKey = ReadText(root + "conf/update.pub");

  if (mode == "-recover") return refrex::Recover(root) ? 0 : 1;
  app::CIniFile config;
  refrex::FetchOptions options;
  options.root = root;
  options.publicKeyPem = publicKey;
  if (config.Load(root + "conf/server.cfg")) config.GetString("update", "manifest", options.manifestUrl);
  if (mode == "-check" && argc == 3) {
    std::string version;
    std::string message;
    auto outcome = refrex::CheckForUpdate(options, &version, &message);
    if (outcome == refrex::Outcome::kOffered) {
      // Into the caller's own file only: nothing is created or followed here.
      std::FILE* out = std::fopen(argv[2], "r+");
      bool written = out && std::fprintf(out, "%s\n", version.c_str()) > 0;
      if (out) written = std::fclose(out) == 0 && written;
      if (!written) return Report(refrex::Outcome::kFailed, std::string("cannot write ") + argv[2]);
    }
    return Report(outcome, message);
  }
  if (mode == "-mvfiles") {
    WaitForProgramToEnd(root);
    std::string message;
    auto outcome = refrex::MoveStagedFiles(root, publicKey, &message);
    // The program ended for the update: it comes back once its files are in place (the
    // new ones, or the old ones whole when the move could not be made).
    if (argc > 2 && std::string(argv[2]) == "-restart") {
      std::vector<std::string> args(argv + 3, argv + argc);
      const std::string launcher = root + "lexora";
      const std::string program = access(launcher.c_str(), X_OK) == 0 ? launcher : root + "Lexora";
      if (platform::StartProcess(program, args) != 0)
        std::fprintf(stderr, "Refrex: cannot start %s\n", program.c_str());
    }
    return Report(outcome, message);
  }
  if (!mode.empty() && mode != "-prompt") {
    std::fprintf(stderr, "Usage: Refrex [-prompt | -mvfiles [-restart ARGS...] | -recover | -check FILE]\n");
    return 2;
  }
  if (!refrex::Recover(root)) return Report(refrex::Outcome::kFailed, "an earlier move could not be put right");
  std::string message;
  auto outcome = refrex::FetchAndStage(options, &message);
  return Report(outcome, message);
}

// refrex-sign: the publisher's side of updates.
//
//   refrex-sign genkey PRIVATE.pem PUBLIC.pem      (keeps existing files)
//   refrex-sign make-update PRIVATE.pem VERSION OUTDIR ARCHIVE PATH=SOURCE...
//
// make-update writes OUTDIR/ARCHIVE (the files under their installation paths) and
// OUTDIR/manifest, signed with the private key.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/refrex/Update.h"

namespace {

bool ReadText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool WriteText(const std::string& path, const std::string& text, std::filesystem::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return false;
  std::error_code ec;
  std::filesystem::permissions(path, perms, ec);
  return true;
}

int Usage() {
  std::fputs(
      "Usage: refrex-sign genkey PRIVATE PUBLIC\n"
      "       refrex-sign make-update PRIVATE VERSION OUTDIR ARCHIVE PATH=SOURCE...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  namespace fs = std::filesystem;
  if (args.size() == 3 && args[0] == "genkey") {
    if (fs::exists(args[1]) && fs::exists(args[2])) return 0;
    auto [priv, pub] = refrex::GenerateKeyPair();
    if (priv.empty()) {
      std::fputs("refrex-sign: cannot make a key\n", stderr);
      return 1;
    }
    std::error_code ec;
    fs::create_directories(fs::path(args[1]).parent_path(), ec);
    fs::create_directories(fs::path(args[2]).parent_path(), ec);
    if (!WriteText(args[1], priv, fs::perms::owner_read | fs::perms::owner_write) ||
        !WriteText(args[2], pub,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read))
      return 1;
    return 0;
  }
  if (args.size() >= 5 && args[0] == "make-update") {
    std::string key;
    if (!ReadText(args[1], key)) {
      std::fprintf(stderr, "refrex-sign: cannot read %s\n", args[1].c_str());
      return 1;
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 5; i < args.size(); ++i) {
      size_t eq = args[i].find('=');
      std::string bytes;
      if (eq == std::string::npos || !ReadText(args[i].substr(eq + 1), bytes)) {
        std::fprintf(stderr, "refrex-sign: bad file %s\n", args[i].c_str());
        return 1;
      }
      files.emplace_back(args[i].substr(0, eq), bytes);
    }
    if (!refrex::MakeUpdate(key, args[2], files, args[3], args[4])) {
      std::fputs("refrex-sign: cannot write the update\n", stderr);
      return 1;
    }
    return 0;
  }
  return Usage();
}

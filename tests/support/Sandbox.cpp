/*
 * Gives tests a folder of their own and whole-file reading and writing. The folder lives as long
 * as its TempDir object, and the source and build locations come from macros set at compile time.
 */
#include "support/Sandbox.h"

#include <fstream>
#include <random>
#include <sstream>

namespace testsupport {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("lexora-test-" + std::to_string(rd()));
    std::error_code ec;
    // Returns false when the name already exists, so a folder is never shared; the loop then draws
    // another number.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path SourceDir() { return LEXORA_SOURCE_DIR; }
std::filesystem::path BuildDir() { return LEXORA_BUILD_DIR; }

}  // namespace testsupport

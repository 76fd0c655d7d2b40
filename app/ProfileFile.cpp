/*
 * Looks up one value in a profile-style text file, reading line by line from the start on each
 * call, tracking whether the current section is the wanted one and stopping at the first match.
 */
#include "app/ProfileFile.h"

#include <fstream>

#include "platform/AsciiCase.h"

namespace app {
namespace {

std::string TrimBlanks(std::string_view text) {
  const char* blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace

bool ReadProfileString(const std::string& path, std::string_view section, std::string_view key, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    const std::string text = TrimBlanks(line);
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      const auto close = text.find(']');
      // A header without ']' also leaves the current section, so the pairs below it are skipped.
      inSection = close != std::string::npos && platform::EqualsNoCase(TrimBlanks(text.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos || !platform::EqualsNoCase(TrimBlanks(text.substr(0, eq)), key)) continue;
    std::string value = TrimBlanks(text.substr(eq + 1));
    // The size check keeps a lone quote as text. Blanks inside the quotes stay, as trimming came
    // first.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.size() > kProfileValueMax) value.resize(kProfileValueMax);
    out = value;
    return true;
  }
  return false;
}

}  // namespace app

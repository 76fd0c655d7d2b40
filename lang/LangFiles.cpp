/*
 * Finds the folder of the running executable, picks between two spellings of a subfolder, and
 * reads or changes single keys in a section/key text file. ReadIniValue and WriteIniValue share
 * ReadLines, SectionName and IsKeyLine, so both stop at the same first matching line, and the line
 * replaced is the one a read would have returned. Nothing is cached between calls: each read or
 * write opens the file again. A write rebuilds the whole text from the lines in memory and swaps
 * it in with a rename.
 */
#include "lang/LangFiles.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/AsciiCase.h"

namespace lang::detail {

namespace fs = std::filesystem;

std::optional<std::string> ExecutableFolder() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink neither ends the text with a null nor reports truncation. A result that fills the
    // buffer may therefore be cut short, and only a smaller one is accepted.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) return std::nullopt;
      return path.substr(0, slash);
    }
    // The buffer doubles from 4096 bytes; the last attempt is made with 2097152 bytes before
    // giving up.
    if (buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

fs::path ResolveFolder(const fs::path& base, const char* preferred, const char* other) {
  std::error_code ec;
  if (fs::is_directory(base / preferred, ec)) return base / preferred;
  if (fs::is_directory(base / other, ec)) return base / other;
  return base / preferred;
}

namespace {

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// "[name]" gives the name; anything else nothing.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  // Text after the bracket is ignored, so "[ main ] x" gives "main" and "[]" gives an empty name.
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

bool IsKeyLine(std::string_view line, std::string_view key, std::string_view* value) {
  // Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c". The value is a view
  // into the caller's line and lives no longer than that line.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  if (!platform::EqualsNoCase(Trim(line.substr(0, eq)), key)) return false;
  if (value) *value = Trim(line.substr(eq + 1));
  return true;
}

bool ReadLines(const fs::path& file, std::vector<std::string>& lines, bool& crlf) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // A single CRLF anywhere marks the whole file, and WriteIniValue then ends every line that way.
  crlf = text.find("\r\n") != std::string::npos;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // A last line without a line break still counts, while a final break adds no empty line:
    // "a\nb" and "a\nb\n" both give two lines.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadIniValue(const fs::path& file, std::string_view section, std::string_view key) {
  std::vector<std::string> lines;
  bool crlf = false;
  if (!ReadLines(file, lines, crlf)) return std::nullopt;
  bool inSection = false;
  for (const auto& line : lines) {
    if (auto name = SectionName(line)) {
      inSection = platform::EqualsNoCase(*name, section);
      continue;
    }
    std::string_view value;
    if (inSection && IsKeyLine(line, key, &value)) {
      // A value in matching quotes is taken without them.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool WriteIniValue(const fs::path& file, std::string_view section, std::string_view key, std::string_view value) {
  std::vector<std::string> lines;
  bool crlf = false;
  ReadLines(file, lines, crlf);  // a missing file starts empty

  const std::string entry = std::string(key) + "=" + std::string(value);
  bool inSection = false;
  bool done = false;
  size_t sectionEnd = std::string::npos;  // index after the last line of the matching section
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (auto name = SectionName(lines[i])) {
      inSection = platform::EqualsNoCase(*name, section);
      if (inSection) sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (IsKeyLine(lines[i], key, nullptr)) {
      lines[i] = entry;
      done = true;
    } else if (!Trim(lines[i]).empty()) {
      // Blank lines do not move the insertion point, so a new key lands before the gap that
      // precedes the next section. With "[a]", "x=1", "", "[b]" the index ends at 2 and the key
      // goes in right after "x=1".
      sectionEnd = i + 1;
    }
  }
  if (!done) {
    if (sectionEnd != std::string::npos) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
    } else {
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(entry);
    }
  }

  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The temporary file sits in the same folder so that the rename stays within one file system and
  // replaces the old file in one step.
  const fs::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const char* eol = crlf ? "\r\n" : "\n";
    for (const auto& line : lines) out << line << eol;
    out.flush();
    // Checked before the rename, so a write that fails, on a full disk for instance, leaves the
    // previous settings in place.
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, file, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace lang::detail

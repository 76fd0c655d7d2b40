// Reading and writing the section/key text files; the format is described in IniFile.h.
#include "app/IniFile.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <type_traits>

#include "bridge/Bridge.h"
#include "platform/System.h"
#include "platform/Utf.h"

namespace app {
namespace {

// The set is fixed to these six ASCII characters, so trimming does not depend on the locale. It
// includes '\r', which lets files with CRLF line ends read the same.
template <class Char>
bool IsIniSpace(Char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <class View>
View Trim(View text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsIniSpace(text[begin])) ++begin;
  while (end > begin && IsIniSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool ReadBytes(const std::string& path, std::string& out) {
  // stdio rather than a stream: a folder or an unreadable file is a plain failure.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  out.clear();
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  // fread returns 0 both at the end and on an error, so ferror must tell a whole file from one cut
  // short.
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// Where a line longer than the limit is cut: never inside a character (a UTF-8 or
// double-byte sequence of the installation's set, or a surrogate pair).
size_t LineCut(std::string_view line) {
  if (line.size() <= kMaxIniLineUnits) return line.size();
  if (bridge::AnsiCharset() == "UTF-8") return platform::CutUtf8(line, kMaxIniLineUnits).size();
  // Any byte from 0x80 up starts a two-byte character here. A pair that would straddle the limit
  // is left out whole, so the cut may fall one byte short of it.
  size_t cut = 0;
  for (size_t step; cut < line.size(); cut += step) {
    step = static_cast<unsigned char>(line[cut]) < 0x80 ? 1 : 2;
    if (cut + step > kMaxIniLineUnits) break;
  }
  return cut;
}

size_t LineCut(std::u16string_view line) { return platform::CutUtf16(line, kMaxIniLineUnits).size(); }

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

template <class String, class View>
String PercentDecode(View value) {
  using Char = typename String::value_type;
  String out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A '%' counts only with two hex digits after it: "%5B" gives '[', while "%5" and "%zz" stay
    // as written.
    const int hi = i + 2 < value.size() && value[i] == Char('%') ? HexValue(value[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(value[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<Char>(hi * 16 + lo);
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// ']' and '%' alone need no encoding: without a '[' the reader sees no header, and without the
// "#%" marker it decodes nothing, so "50%" is written plainly and reads back the same.
bool NeedsEncoding(std::string_view value) {
  if (value.empty()) return false;
  if (IsIniSpace(value.front()) || IsIniSpace(value.back())) return true;
  return value.find_first_of("[#\n\r") != std::string_view::npos;
}

// '%' and every byte the reader would take for markup or trim; the rest as it is.
std::string PercentEncode(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool edge = i == 0 || i + 1 == value.size();
    // '%' must be encoded too, or a literal "%41" would come back as 'A'. Blanks matter only at
    // the edges, where Trim would remove them: " a#b" becomes "%20a%23b".
    if (c == '%' || c == '[' || c == ']' || c == '#' || c == '\n' || c == '\r' || (edge && IsIniSpace(c))) {
      out += '%';
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Adds to sections_ without clearing it, so a second text merges into the first and a repeated key
// takes the last value. A header without ']' ends the parse with false, and the pairs read before
// it stay.
template <class String>
bool BasicIniFile<String>::LoadText(View text) {
  using Char = typename String::value_type;
  String current;  // pairs before any header go to the section with the empty name
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(Char('\n'), pos);
    if (end == View::npos) end = text.size();
    View line = text.substr(pos, end - pos);
    line = line.substr(0, LineCut(line));
    pos = end + 1;

    if (line.empty() || line[0] == Char('#')) continue;
    // A '[' anywhere in the line makes it a header, even behind an '=', which is why values
    // holding one are written encoded.
    const size_t open = line.find(Char('['));
    if (open != View::npos) {
      const size_t close = line.find(Char(']'), open + 1);
      if (close == View::npos) return false;
      current = String(Trim(line.substr(open + 1, close - open - 1)));
      // Enters the section even when no key follows, so that SetString can find it later.
      sections_[current];
      continue;
    }
    const size_t eq = line.find(Char('='));
    if (eq == View::npos) continue;
    View key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    View value = line.substr(eq + 1);
    // The last '#' starts the comment: "a = b#c # note" gives "b#c". A comment of just '%' says
    // that the value is percent-encoded.
    const size_t hash = value.rfind(Char('#'));
    bool encoded = false;
    if (hash != View::npos) {
      const View comment = Trim(value.substr(hash + 1));
      encoded = comment.size() == 1 && comment[0] == Char('%');
      value = value.substr(0, hash);
    }
    // Trimming comes before decoding, so encoded blanks at the edges survive.
    value = Trim(value);
    sections_[current][String(key)] = encoded ? PercentDecode<String>(value) : String(value);
  }
  return true;
}

template <class String>
bool BasicIniFile<String>::Load(const std::string& path) {
  std::string bytes;
  if (!ReadBytes(path, bytes)) return false;
  if constexpr (std::is_same_v<String, std::string>) {
    return LoadText(bytes);
  } else {
    // UTF-16 little-endian code units; an odd last byte is not a unit and is dropped.
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      units +=
          static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    std::u16string_view view(units);
    // Trim does not count the byte order mark as a blank, so left in place it would become part of
    // a key on the first line.
    if (!view.empty() && view[0] == u'\xFEFF') view.remove_prefix(1);
    return LoadText(view);
  }
}

// Leaves `out` untouched when the section or key is missing, so a default set by the caller stays.
template <class String>
bool BasicIniFile<String>::GetString(View section, View key, String& out) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return false;
  auto k = s->second.find(key);
  if (k == s->second.end()) return false;
  out = k->second;
  return true;
}

template <class String>
bool BasicIniFile<String>::GetInt(View section, View key, int& out) const {
  String text;
  if (!GetString(section, key, text)) return false;
  long value;
  if constexpr (std::is_same_v<String, std::string>) {
    value = bridge::DecimalToLong(text);
  } else {
    // Digits, signs and blanks are ASCII; anything else ends the number anyway.
    std::string narrow;
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '\x7F';
    value = bridge::DecimalToLong(narrow);
  }
  // Where long is wider than int, a value such as 3000000000 becomes 2147483647 instead of
  // wrapping.
  out = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
  return true;
}

// A section that exists already keeps its keys.
template <class String>
void BasicIniFile<String>::AddSection(View section) {
  sections_.try_emplace(String(section));
}

// Does not create a section: one that was neither loaded nor added gives false and stores nothing.
template <class String>
bool BasicIniFile<String>::SetString(View section, View key, View value) {
  auto s = sections_.find(section);
  if (s == sections_.end()) return false;
  s->second.insert_or_assign(String(key), String(value));
  return true;
}

template <class String>
bool BasicIniFile<String>::SetInt(View section, View key, int value) {
  const std::string digits = std::to_string(value);
  return SetString(section, key, String(digits.begin(), digits.end()));
}

// The members are defined in this source file, so their code for both string types is generated
// here.
template class BasicIniFile<std::string>;
template class BasicIniFile<std::u16string>;

// Writes only what sections_ holds, so comments and lines the reader skipped are lost when a
// loaded file is saved again.
std::string CIniFile::ToText() const {
  std::string text;
  for (const auto& [name, keys] : sections_) {
    text += '[';
    text += name;
    text += "]\n";
    for (const auto& [key, value] : keys) {
      text += key;
      text += " = ";
      if (NeedsEncoding(value)) {
        text += PercentEncode(value);
        text += " #%";
      } else {
        text += value;
      }
      text += '\n';
    }
  }
  return text;
}

bool CIniFile::Save(const std::string& path) const { return platform::WriteFileAtomically(path, ToText()); }

}  // namespace app

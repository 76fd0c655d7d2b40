// The section/key text files of the installation (conf/main.cfg, conf/server.cfg,
// conf/main.resc, the download list).
//
// Format, one item per line:
//   # comment                 (first character '#')
//   [section]                 (any line holding '['; the name lies between the first
//                              '[' and the next ']', trimmed; no ']' ends the read
//                              with failure, what was read so far stays)
//   key = value # comment     (the value ends at the last '#' of the line; key and
//                              value are trimmed of space, tab, CR, LF, VT and FF)
// A value the format cannot hold as it stands (one with '[', '#', a line break, or
// blanks at either end) is written percent-encoded with the comment "%" ("key =
// a%5B1%5D #%"); the reader decodes the value of exactly such a line, so whatever is
// written reads back byte for byte. Lines are read up to kMaxIniLineUnits code units
// (room for the longest path, encoded), never cut inside a character; the rest of a
// longer line is ignored. Pairs
// before any header belong to the section with the empty name; a repeated key keeps
// the last value, a repeated section is merged. Sections and keys are kept sorted by
// plain code-unit comparison (lookups are case-sensitive) and written in that order as
// "[name]" and "key = value", without blank lines or comments.
//
// CIniFile holds byte strings; CIniFileW holds UTF-16 strings and reads UTF-16
// little-endian files (a leading byte-order mark is skipped). Neither is thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace app {

inline constexpr size_t kMaxIniLineUnits = 16 * 1024;

template <class String>
class BasicIniFile {
 public:
  using Keys = std::map<String, String, std::less<>>;
  using Sections = std::map<String, Keys, std::less<>>;
  using View = std::basic_string_view<typename String::value_type>;

  // False when the file cannot be opened or a section header lacks its ']'.
  [[nodiscard]] bool Load(const std::string& path);
  // The same rules on text already in memory (for CIniFileW: UTF-16 code units).
  [[nodiscard]] bool LoadText(View text);

  // True and the value when both the section and the key exist; otherwise false and
  // `out` is left as it was, so callers pre-set their default.
  bool GetString(View section, View key, String& out) const;
  // The value by the standard decimal conversion (see bridge::DecimalToLong), clamped
  // to the int range.
  bool GetInt(View section, View key, int& out) const;

  void AddSection(View section);
  // False when the section does not exist; otherwise adds or replaces the key.
  bool SetString(View section, View key, View value);
  bool SetInt(View section, View key, int value);

  const Sections& sections() const { return sections_; }
  void Clear() { sections_.clear(); }

 protected:
  Sections sections_;
};

class CIniFile : public BasicIniFile<std::string> {
 public:
  // Writes every section and key (sorted), replacing the file. The text goes to a
  // temporary file beside it first, so a failed write leaves the old file intact.
  // False when the file cannot be created or written.
  [[nodiscard]] bool Save(const std::string& path) const;
  std::string ToText() const;
};

class CIniFileW : public BasicIniFile<std::u16string> {};

extern template class BasicIniFile<std::string>;
extern template class BasicIniFile<std::u16string>;

}  // namespace app

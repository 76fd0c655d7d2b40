// The second section/key dialect of the installation, that of the system profile
// reader (conf/activex.cfg). It differs from IniFile: sections and keys match
// without regard to ASCII case, the first match wins, ';' starts a comment line,
// blanks and one pair of surrounding quotes leave the value, and a value is cut to
// kProfileValueMax bytes (the 512-byte buffer of its first readers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::size_t kProfileValueMax = 511;

// True and the value when the file holds the key in the section; otherwise false and
// `out` is left as it was.
bool ReadProfileString(const std::string& path, std::string_view section, std::string_view key, std::string& out);

}  // namespace app

// Internal file helpers of the language library: the program folder, the two folder
// spellings, and the small section/key settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lang::detail {

// The folder of the running executable (from /proc/self/exe), without a trailing '/'.
std::optional<std::string> ExecutableFolder();

// `base`/`preferred` when it is a folder, else `base`/`other` when that is one, else
// `base`/`preferred` (the spelling to create).
std::filesystem::path ResolveFolder(const std::filesystem::path& base, const char* preferred, const char* other);

// Settings file: "[section]" lines and "key=value" lines; section and key names are
// matched without regard to ASCII case, blanks around names and values are dropped.
std::optional<std::string> ReadIniValue(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key);
// Replaces or adds the key, keeping every other line; creates the file and its folder
// when missing. Written through a temporary file and a rename.
bool WriteIniValue(const std::filesystem::path& file, std::string_view section, std::string_view key,
                   std::string_view value);

}  // namespace lang::detail

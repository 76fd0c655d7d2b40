// Internal reader of resource files: bytes to UTF-8 by the declared encoding, a guard
// against nesting the parser cannot take, and the walk that files the entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class CLangDB;

namespace lang::detail {

// The parser recurses once per element level, so documents nested deeper than this
// are refused before parsing (no real resource file comes near it).
inline constexpr int kMaxNesting = 256;
// Submenus deeper than this fail to build (the rest of that menu is dropped).
inline constexpr int kMaxMenuDepth = 64;

// The document as UTF-8: a UTF-8 or UTF-16 byte order mark, UTF-16 without one, or
// the encoding its declaration names (converted with iconv). Nothing when the
// encoding is unknown or the bytes are not valid in it.
std::optional<std::string> DecodeDocument(std::string bytes);

// Deepest element nesting the parser would reach on `text`, following its reading
// rules; stops counting once `limit` is passed.
int NestingDepth(std::string_view text, int limit);

// Reads one resource file into the sets of `db`. A file that is missing, unreadable,
// not well-formed, nested too deeply or without a top `skin` element gives nothing.
void LoadResourceFile(CLangDB& db, const std::filesystem::path& path);
// The same for the bytes of a file.
void LoadResourceBytes(CLangDB& db, std::string bytes);

}  // namespace lang::detail

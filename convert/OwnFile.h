// A reader's own files turned into paged books on import: plain text (.txt) and EPUB
// (.epub), chosen by the file's extension in any letter case.
//
// Threads: any (the importer calls it on its worker); calls share nothing.
#pragma once

#include <string>

namespace convert {

// Upper bound of a plain-text file.
inline constexpr unsigned long long kMaxTextFileBytes = 64ull << 20;

// Writes <bookFolder>/<resid>.lxb and <bookFolder>/swfbook.xml from `sourcePath`,
// creating bookFolder and writing nothing outside it; the source is only read. Returns
// an empty text on success, else a message for the user (Chinese); a failed conversion
// leaves no bookFolder behind (one that was there before is left as it was).
std::string ConvertOwnFile(const std::string& sourcePath, const std::string& bookFolder, const std::string& resid);

}  // namespace convert

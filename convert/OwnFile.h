// A reader's own files turned into paged books on import: plain text (.txt) and EPUB
// (.epub), chosen by the file's extension in any letter case.
//
// Threads: any (the importer calls it on its worker); calls share nothing.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace convert {

// The cover picture beside a book (a converted EPUB's, a store book's), which the
// library's card shows.
inline constexpr const char* kCoverFile = "cover.jpg";
// Pages per block of a converted book: every block repeats the set pages' style sheet,
// so fewer, larger blocks keep the book small (a block of 20 text pages is ~50 KB).
inline constexpr int kConvertedPagesPerBlock = 20;

// Upper bound of a plain-text file.
inline constexpr unsigned long long kMaxTextFileBytes = 64ull << 20;

// Told now and then how much of a conversion is done (0 to 1); false stops it, and the
// conversion returns kStoppedText having written nothing.
using ConvertGoing = std::function<bool(double done)>;
inline constexpr const char* kStoppedText = "已停止转换";

// Writes <bookFolder>/<resid>.lxb and <bookFolder>/swfbook.xml from `sourcePath` (and
// <bookFolder>/cover.jpg for an EPUB with a cover picture),
// creating bookFolder and writing nothing outside it; the source is only read. Returns
// an empty text on success, else a message for the user (Chinese); a failed conversion
// leaves no bookFolder behind (one that was there before is left as it was). `note`,
// when given, takes what the user should know of a book that did convert (empty when
// nothing): the character set taken when it could not be told for sure.
std::string ConvertOwnFile(const std::string& sourcePath, const std::string& bookFolder, const std::string& resid,
                           std::string* note = nullptr, const ConvertGoing& going = {});

// The same, with a plain-text file read in `encoding` (a set of convert/Charset.h, e.g.
// one the note named), for a conversion again in the set the user picked.
std::string ConvertOwnFileInEncoding(const std::string& sourcePath, const std::string& bookFolder,
                                     const std::string& resid, const std::string& encoding, std::string* note = nullptr,
                                     const ConvertGoing& going = {});

// The sets a plain-text file reads cleanly in, each with the text's opening words read
// in it (convert::TextReadings), for the user to pick one; empty when the file cannot
// be read or is not text.
std::vector<std::pair<std::string, std::string>> TextFileReadings(const std::string& path);

}  // namespace convert

/*
 * Answers questions about book files from one constant table, scanned in row order with the first
 * match winning. A path is cut down to its extension, the extension gives a type, and KindOfFile
 * refines the type to a kind, reading the file only for LXB, whose two kinds share an extension.
 * Other lookups go from a type or kind back to its row. Rows handed out by reference or span live
 * as long as the program.
 */
#include "bookfile/Formats.h"

#include <array>

#include "bookfile/BookFile.h"
#include "platform/AsciiCase.h"

namespace bookfile {
namespace {

// Row order matters: a lookup by type takes the first row of that type, and ImportPattern needs
// rows with one extension to be neighbours.
constexpr std::array kFormats{
    BookFormat{BookKind::kPagedLxb, FileType::kLxb, "lxb", false, ImportRoute::kCopied, OpenRoute::kReader,
               DeleteRemoves::kBookFolder, "application/x-lexora-lxb"},
    BookFormat{BookKind::kDocumentLxb, FileType::kLxb, "lxb", false, ImportRoute::kCopied, OpenRoute::kDocumentViewer,
               DeleteRemoves::kBookFolder, "application/x-lexora-lxb"},
    BookFormat{BookKind::kPdf, FileType::kPdf, "pdf", false, ImportRoute::kReferenced, OpenRoute::kDocumentViewer,
               DeleteRemoves::kNothing, "application/pdf"},
    BookFormat{BookKind::kText, FileType::kText, "txt", true, ImportRoute::kConverted, OpenRoute::kAsConverted,
               DeleteRemoves::kAsConverted, "text/plain"},
    BookFormat{BookKind::kEpub, FileType::kEpub, "epub", true, ImportRoute::kConverted, OpenRoute::kAsConverted,
               DeleteRemoves::kAsConverted, "application/epub+zip"},
};

// Under kImport "TXT" matches the text row, but "PDF" matches nothing because its row has
// importAnyCase off.
bool Matches(const BookFormat& format, std::string_view extension, Match match) {
  if (extension == format.extension) return true;
  const bool anyCase = match == Match::kAnyCase || (match == Match::kImport && format.importAnyCase);
  return anyCase && platform::EqualsNoCase(extension, format.extension);
}

}  // namespace

std::span<const BookFormat> BookFormats() { return kFormats; }

const BookFormat& FormatOf(BookKind kind) {
  for (const BookFormat& format : kFormats)
    if (format.kind == kind) return format;
  return kFormats.front();  // every kind has its row
}

const BookFormat& FormatOf(FileType type) {
  for (const BookFormat& format : kFormats)
    if (format.type == type) return format;
  // Reached for kUnknown, which has no row, so callers must rule that type out first.
  return kFormats.front();
}

std::string_view Extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // "a.b.txt" gives "txt", ".txt" also gives "txt", and "name." gives an empty text.
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

FileType TypeOfFile(std::string_view path, Match match) {
  const std::string_view extension = Extension(path);
  if (extension.empty()) return FileType::kUnknown;
  for (const BookFormat& format : kFormats)
    if (Matches(format, extension, match)) return format.type;
  return FileType::kUnknown;
}

bool KindOfFile(std::string_view path, Match match, BookKind& kind) {
  switch (TypeOfFile(path, match)) {
    case FileType::kLxb:
      // The copy supplies the terminating NUL that a string_view need not have. Any version but
      // 1000 counts as a document, including the -1 of a file that cannot be opened.
      kind = BookVersion(std::string(path).c_str()) == kPagedVersion ? BookKind::kPagedLxb : BookKind::kDocumentLxb;
      return true;
    case FileType::kPdf:
      kind = BookKind::kPdf;
      return true;
    case FileType::kText:
      kind = BookKind::kText;
      return true;
    case FileType::kEpub:
      kind = BookKind::kEpub;
      return true;
    case FileType::kUnknown:
      break;
  }
  return false;
}

std::string_view ExtensionOf(FileType type) {
  for (const BookFormat& format : kFormats)
    if (format.type == type) return format.extension;
  return {};
}

FileType TypeNamed(std::string_view name, Match match) {
  for (const BookFormat& format : kFormats)
    if (match == Match::kAnyCase ? platform::EqualsNoCase(name, format.extension) : name == format.extension)
      return format.type;
  return FileType::kUnknown;
}

std::string LibraryType(std::string_view path) {
  const std::string_view extension = Extension(path);
  // "/Books/A.PDF" becomes "pdf"; "/Books/Readme" becomes "/books/readme", and a name ending in
  // '.' also keeps its whole path.
  std::string type(extension.empty() ? path : extension);
  for (char& c : type) c = platform::AsciiLower(c);
  return type;
}

// With the present table this gives "*.lxb;*.pdf;*.txt;*.epub".
std::string ImportPattern() {
  std::string pattern;
  std::string_view last;
  for (const BookFormat& format : kFormats) {
    if (format.extension == last) continue;  // the two LXB kinds share one
    last = format.extension;
    if (!pattern.empty()) pattern += ';';
    pattern += "*.";
    pattern += format.extension;
  }
  return pattern;
}

}  // namespace bookfile

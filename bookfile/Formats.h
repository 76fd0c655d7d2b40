// The kinds of book file the program knows, in one table: what each one's file is
// called, how the library takes it in, how it is opened, what deleting it removes and
// its MIME type. Every place that decides what a file is asks here.
//
// A new kind is one row below plus its converter (convert/) or its opener
// (reader/open/BookOpener.cpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace bookfile {

// What a file holds, by its name. An LXB file is one type for two kinds (the version in
// its header tells which); the library's `type` column holds these names.
enum class FileType { kUnknown, kLxb, kPdf, kText, kEpub };

enum class BookKind { kPagedLxb, kDocumentLxb, kPdf, kText, kEpub };

enum class ImportRoute {
  kCopied,      // its folder is copied into the book directory
  kReferenced,  // the row names the file where it lies
  kConverted,   // made into a paged book in the book directory
};

enum class OpenRoute {
  kReader,          // the reader window
  kDocumentViewer,  // the document viewer plug-in
  kAsConverted,     // never opened itself: its converted paged book is
};

// What deleting a book's row (彻底删除) removes besides the row and its notes.
enum class DeleteRemoves {
  kBookFolder,   // the book's folder, when it lies in the book directory
  kNothing,      // the file is the user's own and stays where it is
  kAsConverted,  // no row names such a file: its converted paged book's row does
};

struct BookFormat {
  BookKind kind;
  FileType type;
  std::string_view extension;  // lower case, without the '.'; also the library's type
  // Whether an import takes the extension in any letter case. The store's own kinds
  // are imported only under their lower-case names ("Book.PDF" is not taken), a
  // reader's own text and EPUB files under any.
  bool importAnyCase;
  ImportRoute import;
  OpenRoute open;
  DeleteRemoves removes;
  std::string_view mimeType;
};

// Every kind, in a fixed order.
std::span<const BookFormat> BookFormats();
const BookFormat& FormatOf(BookKind kind);
// The first kind of a type (the two LXB kinds import, and delete, alike). Not for kUnknown.
const BookFormat& FormatOf(FileType type);

// The text after the last '.' of the path's file name (the part after the last '/'),
// as it stands; empty when the name holds no '.'. "/media/a.b/readme" has none.
std::string_view Extension(std::string_view path);

// The type a file's extension names: `kExact` takes only the lower-case extension,
// `kAnyCase` every spelling, `kImport` each kind's own import rule.
enum class Match { kExact, kAnyCase, kImport };
FileType TypeOfFile(std::string_view path, Match match);

// The kind of an LXB file comes from its version header (read here); the other kinds
// from the type alone. kUnknown types have no kind: false.
bool KindOfFile(std::string_view path, Match match, BookKind& kind);

// The extension of a type, without the '.'; empty for kUnknown.
std::string_view ExtensionOf(FileType type);
// The type a type's name ("lxb", "pdf", ...: a library row's `type`, a notes file's
// `type`) stands for, compared as `match` says (kImport compares exactly).
FileType TypeNamed(std::string_view name, Match match);

// The library's type of a book path: its extension in lower case (ASCII letters); a
// file name without '.' gives the whole path in lower case.
std::string LibraryType(std::string_view path);

// The open-file dialog's pattern of the kinds that can be imported ("*.lxb;*.pdf;…").
std::string ImportPattern();

}  // namespace bookfile

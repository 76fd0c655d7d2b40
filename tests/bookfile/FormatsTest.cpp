// The table of book kinds: what a file name says it is under each letter-case rule.
#include <gtest/gtest.h>

#include "bookfile/Formats.h"

namespace {

using bookfile::FileType;
using bookfile::Match;

// The extension is what follows the last dot in the last part of the path, with its own letter
// case kept. "a.tar.epub" gives "epub"; the dot in "/media/a.b/readme" belongs to a folder, so
// that path gives "".
TEST(Formats, ExtensionIsTheFileNamesOwn) {
  const struct {
    const char* path;
    const char* extension;
  } cases[] = {
      {"/books/1001/1001.lxb", "lxb"},
      {"Book.PDF", "PDF"},
      {"/media/a.b/readme", ""},
      {"/x/.pdf", "pdf"},
      {"/x/name.", ""},
      {"a.tar.epub", "epub"},
      {"", ""},
      {"/dir.txt/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bookfile::Extension(c.path), c.extension) << c.path;
}

TEST(Formats, EachMatchRuleNamesTheType) {
  const struct {
    const char* path;
    // The import column is neither of the other two rules: "a.TXT" and "a.ePub" are taken in mixed
    // case, but "a.LXB" and "a.Pdf" are not.
    FileType exact, anyCase, import;
  } cases[] = {
      {"a.lxb", FileType::kLxb, FileType::kLxb, FileType::kLxb},
      {"a.LXB", FileType::kUnknown, FileType::kLxb, FileType::kUnknown},
      {"a.Pdf", FileType::kUnknown, FileType::kPdf, FileType::kUnknown},
      {"a.TXT", FileType::kUnknown, FileType::kText, FileType::kText},
      {"a.ePub", FileType::kUnknown, FileType::kEpub, FileType::kEpub},
      {"a.doc", FileType::kUnknown, FileType::kUnknown, FileType::kUnknown},
      {"/media/a.pdf/readme", FileType::kUnknown, FileType::kUnknown, FileType::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bookfile::TypeOfFile(c.path, Match::kExact), c.exact) << c.path;
    EXPECT_EQ(bookfile::TypeOfFile(c.path, Match::kAnyCase), c.anyCase) << c.path;
    EXPECT_EQ(bookfile::TypeOfFile(c.path, Match::kImport), c.import) << c.path;
  }
  EXPECT_EQ(bookfile::TypeNamed("PDF", Match::kAnyCase), FileType::kPdf);
  EXPECT_EQ(bookfile::TypeNamed("PDF", Match::kExact), FileType::kUnknown);
}

TEST(Formats, TheLibrarysTypeAndTheDialogsPattern) {
  // LibraryType lower-cases its result and, where a path has no dot, falls back to the whole path
  // instead of an empty string, so "/books/NoDot" becomes "/books/nodot".
  EXPECT_EQ(bookfile::LibraryType("C:\\Books\\Sample.PDF"), "pdf");
  EXPECT_EQ(bookfile::LibraryType("/books/NoDot"), "/books/nodot");
  EXPECT_EQ(bookfile::ImportPattern(), "*.lxb;*.pdf;*.txt;*.epub");
}

}  // namespace

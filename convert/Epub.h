// EPUB books (2 and 3, reflowable, without DRM) read into pages.
//
// The container: META-INF/container.xml names the package document (OPF); its
// metadata gives title, author, publisher and year, its manifest the parts, its spine
// their reading order; every dc:creator is kept, joined by "、" into the one author
// text. Chapter titles come from the EPUB 3 navigation document or the
// EPUB 2 NCX, else from the chapter's own first heading; the same entries, nested as
// given, make the book's contents. Each spine part is XHTML,
// read with the XML parser and, when it is not well-formed, with the forgiving HTML
// parser; its text becomes paragraphs and headings, its lists, quotes, preformatted
// text and tables keep their shape, its pictures go into the text flow (a part that is
// only a picture is a page of its own), and its links into the book lead to their
// target's page. The plain part of its style sheets (convert/Css.h) sets alignment,
// indent and margins. MathML and SVG text are read as text. A
// part read as HTML is first read into UTF-8 in the set its bytes carry (the set it
// declares, else the one told apart: convert/Charset.h). Named HTML entities (&nbsp;,
// &eacute;, ...) read as their characters in both parsers.
//
// Limits against hostile files: at most kMaxEntries entries, a part of at most
// kMaxPartBytes (both as claimed and as inflated), kMaxTotalBytes read in all, pictures
// above kMaxPictureBytes left out. Entry names that would leave the archive's root are
// never read. An encryption.xml that encrypts anything other than fonts means DRM.
//
// Threads: any; calls share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bookfile/lxb/LxbWriter.h"
#include "convert/Pages.h"

namespace convert {

inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::uint64_t kMaxPartBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxTotalBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxPictureBytes = 8ull << 20;

struct EpubBook {
  std::string title, author, publisher, year;
  std::vector<lxb::BookPage> pages;
  Look look;  // how the pages were set
  // The contents from the navigation document (else the NCX): each entry at the page
  // (the reader's number, the cover being page 1) where its target starts, the
  // fragment's element when the chapter has it, else the chapter's start.
  std::vector<lxb::TocItem> toc;
  std::vector<std::size_t> tocMarks;  // the page builder's mark of each contents entry
  std::string document;               // the page builder's (PageBuilder::Document)
  std::string note;                   // for the user, when the set of a part had to be guessed
  // The cover picture (the one the package names, else a first part that is only a
  // picture, which is then not a page of its own); empty when there is none.
  std::string coverType, coverBytes;
};

// Empty on success; otherwise why the file cannot be read, for the user (Chinese).
std::string ReadEpub(const std::string& path, EpubBook& book);

}  // namespace convert

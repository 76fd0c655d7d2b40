// Running text and pictures cut into the pages of a paged book, with the book writer's
// page geometry: a page holds as many lines as fit between its margins, a paragraph
// takes one line per kCharsPerLine characters, and a paragraph that does not fit is
// split at a line boundary and goes on on the next page. Chapter headings start a page
// of their own (unless the page is still empty) and are followed by a blank line; each picture is
// a page of its own, embedded as a data address (the reader shows pages without
// fetching anything).
//
// Threads: one builder per thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bookfile/lxb/LxbWriter.h"

namespace convert {

// Control characters out (tabs become blanks), ill-formed UTF-8 as U+FFFD.
std::string CleanText(std::string_view text);

// Media types a picture page accepts.
bool IsPictureType(std::string_view mediaType);

class PageBuilder {
 public:
  PageBuilder();

  void Heading(std::string_view text);
  // A heading inside a chapter: a blank line before and after, no new page.
  void Subheading(std::string_view text);
  void Paragraph(std::string_view text);
  // The next text starts on a fresh page.
  void NewPage();
  // False (and nothing added) for a type that is not a picture or an empty picture.
  bool Picture(std::string_view mediaType, std::string_view bytes);

  // The pages; the builder is empty afterwards.
  std::vector<lxb::BookPage> Finish();
  // Characters of text added so far.
  std::size_t TextCharacters() const { return characters_; }
  std::size_t Pictures() const { return pictures_; }

 private:
  void AddLine(std::string line, int rows);
  void FlushPage();

  int linesPerPage_;
  std::vector<lxb::BookPage> pages_;
  std::string page_;  // lines of the page in hand, '\n' separated
  int rows_ = 0;      // rows it uses
  bool pageHasLine_ = false;
  std::size_t characters_ = 0;
  std::size_t pictures_ = 0;
};

}  // namespace convert

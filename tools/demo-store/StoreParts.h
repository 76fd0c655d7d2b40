// The pieces of the demo store that need no server: the catalogue file, the query
// and Range parsers, escaping, the page templates and the store command texts.
// All functions are pure and safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Utf.h"

namespace demostore {

// One book of the catalogue.
//
// The catalogue file (`catalogue.txt` in the data folder) is UTF-8 text, one book a
// line, fields separated by tabs:
//
//   resid  title  author  publisher  size  archive  category  shelves
//
// resid: decimal digits (the store's book id); size: bytes shown on the page, 0 for
// "the archive's own size"; archive: a plain file name below `books/`; category: one
// of computer, economic, free, other; shelves: comma-separated, any of favorite,
// bought, borrowed (may be empty or left out). Blank lines and lines starting with
// '#' are ignored. A line that breaks any of these rules is skipped and reported.
struct Book {
  std::string resid;
  std::string title;
  std::string author;
  std::string publisher;
  long long size = 0;
  std::string archive;
  std::string category;
  std::vector<std::string> shelves;

  bool OnShelf(std::string_view shelf) const;
};

struct Catalogue {
  std::vector<Book> books;
  std::vector<std::string> problems;  // one text per skipped line, with its number
};

Catalogue ParseCatalogue(std::string_view text);

// The four store categories in page order, with their Chinese titles.
struct Category {
  const char* key;
  const char* title;
};
const std::vector<Category>& Categories();

// A single byte range of a `Range` header, resolved against the file size.
struct ByteRange {
  enum class Kind {
    Whole,          // no usable Range header: answer 200 with the whole file
    Partial,        // answer 206 with bytes first..last (inclusive)
    Unsatisfiable,  // answer 416 with "bytes */size"
  };
  Kind kind = Kind::Whole;
  long long first = 0;
  long long last = 0;
};

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n". A header that does not parse, names
// another unit or asks for several ranges is ignored (Whole), as HTTP allows; a range
// that starts at or past the end of the file, or a suffix of 0 bytes, is
// Unsatisfiable; a last position past the end is cut to the end.
ByteRange ParseRange(std::string_view header, long long size);

// Query strings: pairs split at '&' and the first '='; '+' is a space and %XX a byte.
// A '%' not followed by two hexadecimal digits stays as it is.
std::string FormDecode(std::string_view text);
using Query = std::vector<std::pair<std::string, std::string>>;
Query ParseQuery(std::string_view raw);
// The first value of `key`, if the key occurs.
std::optional<std::string> QueryValue(const Query& query, std::string_view key);

// A file name without folders that cannot be hidden or reach a parent:
// [A-Za-z0-9._-]+, not starting with '.'.
bool IsPlainFileName(std::string_view name);

// Replaces every invalid UTF-8 sequence with U+FFFD, so pages stay valid text.
std::string ValidUtf8(std::string_view text);
// & < > " ' for HTML text and attribute values (also serves XML attributes).
using platform::HtmlEscape;
// Percent-encodes every byte outside [A-Za-z0-9._~/-] as %XX; keeps the log one
// token per field.
std::string LogEscape(std::string_view text);

// Fills a page template. `{{name}}` and `{{name:argument}}` are handed to `fill`,
// whose result replaces them as it stands (it is not scanned again, so text from a
// request can never expand into a placeholder). An unclosed "{{" is copied.
using Filler = std::function<std::string(std::string_view name, std::string_view argument)>;
std::string RenderTemplate(std::string_view page, const Filler& fill);

// Store command texts handed to the client by the pages' buttons.
std::string AddBookCommand(const Book& book, std::string_view url, bool borrow);
std::string UserInfoCommand(int login, std::string_view account, std::string_view password, std::string_view nick);

}  // namespace demostore

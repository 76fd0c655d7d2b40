// The demo store's open catalog: a few public-domain books in Chinese and English,
// served in both forms of the catalog standard, so the client's catalog pages work
// without a network.
//
//   /opds/                     navigation feed (Atom): all books, by language, the big feed
//   /opds/all?page=N           acquisition feed, two books a page, next/previous, language facets
//   /opds/lang/zh|en           acquisition feed of one language
//   /opds/search?q=WORDS       acquisition feed of the books whose title, author or summary hold WORDS
//   /opds/opensearch.xml       the OpenSearch description of that search
//   /opds/big?n=N              N generated entries (at most 100000), for the client's large-feed checks
//   /opds2/ ...                the same feeds as JSON (/opds2/, /opds2/all, /opds2/lang/..,
//                              /opds2/search?query=WORDS, /opds2/big?n=N)
//   /opds/cover/<id>.svg       a drawn cover
//   /opds/cover/<id>.png|jpg   the picture cover of a book that has one (data/opds/covers/<id>.png or
//                              .jpg): the entry's image link then names it, its thumbnail stays the drawn one
//   /opds/books/<id>.epub|txt  the books (served with byte ranges by the store)
//
// Book data: data/opds/books.txt and data/opds/texts/ (see books.txt); the EPUBs are
// built from the texts at Load into <data>/opds-books/, beside the texts' copies.
//
// Threads: Load once before serving; Answer from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/demo-store/StoreParts.h"

namespace demostore {

struct OpdsBook {
  std::string id;
  std::string language;              // "zh" or "en"
  std::vector<std::string> formats;  // "epub", "txt"
  std::string title;
  std::string author;
  std::string summary;
  std::string text;              // UTF-8
  std::string pictureExtension;  // "png" or "jpg" for a book with a picture cover, else empty
  std::string picture;           // its bytes
};

struct OpdsAnswer {
  int status = 200;
  std::string type;
  std::string body;
};

class OpdsCatalog {
 public:
  // -1 with a reason when books.txt cannot be read or a book file cannot be written.
  int Load(const std::string& dataDir, std::string& errorOut);
  // The answer for a path under /opds/ or /opds2/ (except the books, which the store
  // serves as files from BookFolder()); nothing for other paths. `origin` is
  // "http://127.0.0.1:<port>".
  std::optional<OpdsAnswer> Answer(const std::string& path, const Query& query, const std::string& origin) const;
  std::string BookFolder() const { return "opds-books"; }
  const std::vector<OpdsBook>& Books() const { return books_; }

 private:
  std::vector<OpdsBook> books_;
};

// A minimal EPUB 3 of a text (chapters at lines starting "## "), written to `path`.
bool WriteEpub(const OpdsBook& book, const std::string& path);

}  // namespace demostore

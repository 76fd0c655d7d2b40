// What an open catalog's feed says, read from either form of the catalog standard:
// version 1 (an Atom document) and version 2 (a JSON document).
//
// Every address in a Feed is absolute (resolved against the address the feed came
// from) and uses http or https; links to any other scheme are dropped while parsing.
// Texts are UTF-8 without control characters; summaries are plain text (markup
// removed), cut at kMaxSummaryBytes.
//
// The parsers refuse, with a reason for the user: a document that is not well formed,
// one deeper than bridge::kMaxXmlNesting levels, an Atom document with a document type
// declaration (entities are never expanded, and no DTD or other outside resource is
// ever loaded), and more than kMaxFeedBytes or kMaxEntries. Any thread; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

inline constexpr std::size_t kMaxFeedBytes = 32u << 20;
inline constexpr std::size_t kMaxEntries = 50000;
inline constexpr std::size_t kMaxSummaryBytes = 1200;

// An acquisition link: where a book can be fetched, and what comes back.
struct Acquisition {
  std::string href;
  std::string type;    // the link's own MIME type
  std::string format;  // what the book finally is (the innermost indirect type, else `type`)
  std::string title;
};

struct Entry {
  std::string title;
  std::string author;  // every author, joined by "、"
  std::string summary;
  std::string cover;
  std::string thumbnail;
  std::string navigation;  // a navigation entry's feed; empty for a book
  std::vector<Acquisition> acquisitions;
};

struct Facet {
  std::string group;
  std::string title;
  std::string href;
  bool active = false;
};

struct Feed {
  std::string title;
  std::vector<Entry> entries;
  std::string next;
  std::string previous;
  std::string start;
  // The catalog's search: a template holding {searchTerms} (or a URI template's
  // {?query}), or the address of an OpenSearch description that gives one.
  std::string searchTemplate;
  std::string searchDescription;
  std::vector<Facet> facets;
};

// Either form, told apart by the first character that is not white space.
std::optional<Feed> ParseFeed(std::string_view bytes, const std::string& baseUrl, std::string* errorOut);
std::optional<Feed> ParseAtomFeed(std::string_view bytes, const std::string& baseUrl, std::string* errorOut);
std::optional<Feed> ParseJsonFeed(std::string_view bytes, const std::string& baseUrl, std::string* errorOut);
// The search template of an OpenSearch description (its Url for catalog feeds,
// preferring an Atom one), resolved against baseUrl.
std::optional<std::string> ParseOpenSearch(std::string_view bytes, const std::string& baseUrl, std::string* errorOut);

// `ref` resolved against `base`; empty when the result is not an http or https address
// or either does not parse.
std::string ResolveUrl(const std::string& base, std::string_view ref);
// The same for a search template: its {...} expressions come through untouched.
std::string ResolveTemplate(const std::string& base, std::string_view templ);
// True for an absolute http or https address.
bool IsWebAddress(std::string_view url);
// The search address of a template for the words: {searchTerms} and a URI template's
// {query}/{?query} get the words (percent-encoded); other optional parameters
// ({startPage?}, a {?a,b} list's other names) are left out.
std::string FillSearchTemplate(std::string_view templ, std::string_view words);

// The import kind of a MIME type we can put in the library ("epub", "pdf", "txt"), or
// empty; and the order formats are preferred in (lower first, -1 for none).
std::string KindOfType(std::string_view mime);
int FormatRank(std::string_view kind);

// Text of outside documents made safe for the movie: ill-formed UTF-8 and control
// characters become blanks, runs of white space one blank, the ends trimmed.
std::string CleanText(std::string_view text, std::size_t maxBytes = 4096);
// Markup taken out of an HTML fragment, character references decoded.
std::string StripMarkup(std::string_view html);

}  // namespace catalog

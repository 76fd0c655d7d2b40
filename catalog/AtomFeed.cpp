// Version 1 of the catalog standard: an Atom feed, read with libxml2 with the network,
// DTD loading and entity substitution all off. A document type declaration is refused
// before parsing: a feed needs none, and it is where entity expansion attacks live.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

#include "bridge/Xml.h"
#include "catalog/Feed.h"
#include "platform/AsciiCase.h"

namespace catalog {
namespace {

// Namespace names are compared as whole strings and serve only as identifiers. An element without
// a namespace, or with a different spelling of it, is not recognised.
constexpr const char* kAtomNs = "http://www.w3.org/2005/Atom";
constexpr const char* kOpdsNs = "http://opds-spec.org/2010/catalog";

// Frees the whole tree when the Doc goes out of scope. Node pointers and the views from Name()
// point into that tree, so the Doc must outlive them; the strings put into a Feed are copies.
struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

std::string_view Name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Goes by the namespace the prefix is bound to, so the prefix a catalog picks does not matter.
bool InNs(const xmlNode* node, const char* ns) {
  return node->ns && node->ns->href && std::string_view(reinterpret_cast<const char*>(node->ns->href)) == ns;
}

bool Is(const xmlNode* node, std::string_view name, const char* ns = kAtomNs) {
  // The type test has to come first: a CDATA node has a null name, from which Name() may not build
  // a view, and some other node kinds have no ns field.
  return node->type == XML_ELEMENT_NODE && Name(node) == name && InNs(node, ns);
}

std::string Attr(const xmlNode* node, const char* name, const char* ns = nullptr) {
  // libxml2 returns an allocated copy, released below with xmlFree. An absent attribute and an
  // empty one both come back as the empty string.
  xmlChar* value = ns ? xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(ns))
                      : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return {};
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

std::string Content(const xmlNode* node) {
  // Joins the text of all descendants, so child tags vanish while their words stay.
  xmlChar* value = xmlNodeGetContent(node);
  if (!value) return {};
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

// An Atom text construct: type "html" holds escaped markup, "xhtml" markup as elements
// (whose text content is what is read), "text" plain text.
std::string TextOf(const xmlNode* node, std::size_t max) {
  const std::string type = Attr(node, "type");
  std::string text = Content(node);
  // Content() has already decoded the references, so an escaped "&lt;b&gt;" is a real "<b>" by now
  // and StripMarkup can see it. It must therefore run after Content().
  if (type == "html") text = StripMarkup(text);
  return CleanText(text, max);
}

// The base of a node's links: xml:base on it or an ancestor, resolved outward.
std::string BaseOf(const xmlNode* node, const std::string& feedBase) {
  std::vector<std::string> bases;
  // Climbs from the node to the root element and ends there, as the document node above is not an
  // element. The values are gathered innermost first.
  for (const xmlNode* at = node; at && at->type == XML_ELEMENT_NODE; at = at->parent) {
    std::string base = Attr(at, "base", "http://www.w3.org/XML/1998/namespace");
    if (!base.empty()) bases.push_back(std::move(base));
  }
  std::string base = feedBase;
  // Reversed, so the outermost base is applied first and each inner one is resolved against the
  // result.
  for (auto it = bases.rbegin(); it != bases.rend(); ++it) {
    std::string next = ResolveUrl(base, *it);
    // A base that does not resolve is passed over and the one reached so far stays in force.
    if (!next.empty()) base = std::move(next);
  }
  return base;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Compares only the beginning, so a type with parameters, such as
// "application/atom+xml;profile=opds-catalog", counts too.
bool IsAtomType(std::string_view type) { return platform::HasNoCaseAt(type, 0, "application/atom+xml"); }

// Acquisitions we can act on: free ones and the generic relation. Buying, borrowing and
// subscribing need the catalog's own pages.
bool IsFreeAcquisition(std::string_view rel) {
  return rel == "http://opds-spec.org/acquisition" || rel == "http://opds-spec.org/acquisition/open-access" ||
         rel == "http://opds-spec.org/acquisition/sample" || rel == "http://opds-spec.org/acquisition/preview";
}

// The innermost type of a link's indirect acquisition chain, or empty.
std::string IndirectType(const xmlNode* link) {
  std::string found;
  const xmlNode* at = link;
  // Follows the first indirectAcquisition child at each level, at most eight levels down. A link
  // to a licence file wrapping "application/epub+zip" yields the EPUB type; a link with no such
  // child yields the empty string.
  for (int depth = 0; depth < 8; ++depth) {
    const xmlNode* inner = nullptr;
    for (const xmlNode* c = at->children; c; c = c->next)
      if (Is(c, "indirectAcquisition", kOpdsNs)) {
        inner = c;
        break;
      }
    if (!inner) break;
    found = Attr(inner, "type");
    at = inner;
  }
  return found;
}

void ReadFeedLink(const xmlNode* link, const std::string& base, Feed& feed) {
  const std::string rel = Attr(link, "rel");
  const std::string type = Attr(link, "type");
  const std::string rawHref = Attr(link, "href");
  if (rel == "search") {
    // A template in place, or an OpenSearch description to fetch.
    if (rawHref.find("{searchTerms}") != std::string::npos) {
      std::string resolved = ResolveTemplate(base, rawHref);
      // The first template that resolves is kept until one of Atom type replaces it. With an HTML
      // template, then an Atom one, then another HTML one, the Atom one remains.
      if (!resolved.empty() && (feed.searchTemplate.empty() || IsAtomType(type))) feed.searchTemplate = resolved;
    } else if (feed.searchDescription.empty()) {
      feed.searchDescription = ResolveUrl(base, rawHref);
    }
    // Search links end here, so a template never reaches the plain ResolveUrl below.
    return;
  }
  const std::string href = ResolveUrl(base, rawHref);
  if (href.empty()) return;
  if (rel == "next")
    feed.next = href;
  else if (rel == "previous" || rel == "prev")
    feed.previous = href;
  else if (rel == "start")
    feed.start = href;
  else if (rel == "http://opds-spec.org/facet") {
    Facet facet;
    facet.group = CleanText(Attr(link, "facetGroup", kOpdsNs), 200);
    facet.title = CleanText(Attr(link, "title"), 200);
    facet.href = href;
    facet.active = Attr(link, "activeFacet", kOpdsNs) == "true";
    // A facet without a title is dropped; one without a group is kept.
    if (!facet.title.empty()) feed.facets.push_back(std::move(facet));
  }
}

Entry ReadEntry(const xmlNode* node, const std::string& feedBase) {
  Entry entry;
  const std::string base = BaseOf(node, feedBase);
  // Held apart until all children are read, because summary and content may come in either order;
  // it is used only if the summary ends up empty.
  std::string content;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (Is(c, "title")) {
      entry.title = TextOf(c, 600);
    } else if (Is(c, "author")) {
      for (const xmlNode* n = c->children; n; n = n->next) {
        if (!Is(n, "name")) continue;
        const std::string name = CleanText(Content(n), 200);
        // The length is tested before the name is added, so the last name may carry the text past
        // 400 bytes, but no name is cut to fit.
        if (name.empty() || entry.author.size() > 400) continue;
        if (!entry.author.empty()) entry.author += "、";
        entry.author += name;
      }
    } else if (Is(c, "summary")) {
      entry.summary = TextOf(c, kMaxSummaryBytes);
    } else if (Is(c, "content")) {
      content = TextOf(c, kMaxSummaryBytes);
    } else if (Is(c, "link")) {
      const std::string rel = Attr(c, "rel");
      const std::string type = Attr(c, "type");
      const std::string href = ResolveUrl(base, Attr(c, "href"));
      if (href.empty()) continue;
      if (rel == "http://opds-spec.org/image" || rel == "http://opds-spec.org/cover" || rel == "x-stanza-cover-image") {
        entry.cover = href;
      } else if (rel == "http://opds-spec.org/image/thumbnail" || rel == "http://opds-spec.org/thumbnail" ||
                 rel == "x-stanza-cover-image-thumbnail") {
        entry.thumbnail = href;
      } else if (IsFreeAcquisition(rel)) {
        Acquisition acquisition;
        acquisition.href = href;
        acquisition.type = CleanText(type, 200);
        const std::string indirect = IndirectType(c);
        // For a wrapped book, type is what the link delivers first and format is what the reader
        // finally gets. Without a chain both are the same.
        acquisition.format = indirect.empty() ? acquisition.type : CleanText(indirect, 200);
        acquisition.title = CleanText(Attr(c, "title"), 200);
        // Acquisitions beyond the sixteenth are dropped without failing the entry.
        if (entry.acquisitions.size() < 16) entry.acquisitions.push_back(std::move(acquisition));
      } else if (IsAtomType(type) && entry.navigation.empty() &&
                 (rel.empty() || rel == "subsection" || rel == "alternate" ||
                  StartsWith(rel, "http://opds-spec.org/"))) {
        // The first matching link wins, unlike cover and thumbnail, where the last does. An empty
        // rel is accepted because Atom reads a missing one as "alternate"; the Atom type keeps out
        // links to ordinary web pages.
        entry.navigation = href;
      }
    }
  }
  if (entry.summary.empty()) entry.summary = std::move(content);
  // A book's entry may also link to its own Atom page; it stays a book.
  if (!entry.acquisitions.empty()) entry.navigation.clear();
  return entry;
}

// Returns false so that a guard can refuse in one statement. A null errorOut is allowed and drops
// the message.
bool Refuse(std::string* errorOut, const char* text) {
  if (errorOut) *errorOut = text;
  return false;
}

// The guards every Atom or OpenSearch document passes before libxml2 sees it.
bool Admissible(std::string_view bytes, std::string* errorOut) {
  // The size comes first: it bounds the scans below and the length ReadDoc narrows to int.
  if (bytes.size() > kMaxFeedBytes) return Refuse(errorOut, "书目文件过大");
  // This searches the raw bytes, so the same words inside a comment or CDATA section also cause a
  // refusal.
  if (bytes.find("<!DOCTYPE") != std::string_view::npos || bytes.find("<!ENTITY") != std::string_view::npos)
    return Refuse(errorOut, "书目含有文档类型声明，已拒绝");
  // The count stops just past the limit, so a text nested 1000 deep reports 65 and is refused.
  if (bridge::XmlNestingDepth(bytes, bridge::kMaxXmlNesting) > bridge::kMaxXmlNesting)
    return Refuse(errorOut, "书目嵌套过深");
  return true;
}

Doc ReadDoc(std::string_view bytes, std::string* errorOut) {
  // Admissible has already set the message, so none is added here.
  if (!Admissible(bytes, errorOut)) return nullptr;
  Doc doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) Refuse(errorOut, "书目格式错误");
  return doc;
}

}  // namespace

std::optional<Feed> ParseAtomFeed(std::string_view bytes, const std::string& baseUrl, std::string* errorOut) {
  Doc doc = ReadDoc(bytes, errorOut);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !Is(root, "feed")) {
    Refuse(errorOut, "不是书目格式");
    return std::nullopt;
  }
  Feed feed;
  const std::string base = BaseOf(root, baseUrl);
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (Is(c, "title")) {
      feed.title = TextOf(c, 600);
    } else if (Is(c, "link")) {
      ReadFeedLink(c, base, feed);
    } else if (Is(c, "entry")) {
      // Only kept entries count. Once the limit is reached, one more entry element fails the whole
      // feed rather than shortening it.
      if (feed.entries.size() >= kMaxEntries) {
        Refuse(errorOut, "书目条目过多");
        return std::nullopt;
      }
      Entry entry = ReadEntry(c, base);
      // An entry needs a title and something to open or fetch; others are skipped silently.
      if (!entry.title.empty() && (!entry.navigation.empty() || !entry.acquisitions.empty()))
        feed.entries.push_back(std::move(entry));
    }
  }
  return feed;
}

std::optional<std::string> ParseOpenSearch(std::string_view bytes, const std::string& baseUrl, std::string* errorOut) {
  Doc doc = ReadDoc(bytes, errorOut);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  constexpr const char* kOsNs = "http://a9.com/-/spec/opensearch/1.1/";
  if (!root || !Is(root, "OpenSearchDescription", kOsNs)) {
    Refuse(errorOut, "不是搜索描述");
    return std::nullopt;
  }
  std::string chosen;
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (!Is(c, "Url", kOsNs)) continue;
    const std::string templ = Attr(c, "template");
    if (templ.find("{searchTerms}") == std::string::npos) continue;
    const bool atom = IsAtomType(Attr(c, "type"));
    // The first usable template is a fallback and an Atom one ends the search. A template that
    // does not resolve leaves the earlier choice untouched.
    if (chosen.empty() || atom) {
      std::string resolved = ResolveTemplate(baseUrl, templ);
      if (resolved.empty()) continue;
      chosen = resolved;
      if (atom) break;
    }
  }
  if (chosen.empty()) {
    Refuse(errorOut, "搜索描述中没有可用的地址");
    return std::nullopt;
  }
  return chosen;
}

}  // namespace catalog

// Version 2 of the catalog standard: a JSON document read with json-glib. Its nesting
// is measured before parsing (the parser recurses once per level).
#include <json-glib/json-glib.h>

#include <memory>

#include "bridge/Xml.h"
#include "catalog/Feed.h"
#include "platform/AsciiCase.h"

namespace catalog {
namespace {

// The parser owns the tree, so node pointers are valid only while it lives; a Feed holds copies
// and outlives it.
struct ParserDeleter {
  void operator()(JsonParser* parser) const { g_object_unref(parser); }
};

// Deepest nesting of arrays and objects, counted outside strings; stops past `limit`.
int JsonDepth(std::string_view text, int limit) {
  // Runs before the parse and only counts; broken syntax is left for the parser to refuse.
  // "[[{}]]" gives 3.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and let the brackets in it count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// Null, or a node of another type, gives null, and Member and StringOf accept null too, so lookups
// can be chained without checks between them.
JsonObject* ObjectOf(JsonNode* node) {
  return node && JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
}
JsonArray* ArrayOf(JsonNode* node) { return node && JSON_NODE_HOLDS_ARRAY(node) ? json_node_get_array(node) : nullptr; }

JsonNode* Member(JsonObject* object, const char* name) {
  return object && json_object_has_member(object, name) ? json_object_get_member(object, name) : nullptr;
}

std::string StringOf(JsonNode* node) {
  if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) return {};
  const char* text = json_node_get_string(node);
  return text ? text : "";
}

std::string Str(JsonObject* object, const char* name) { return StringOf(Member(object, name)); }

bool Bool(JsonObject* object, const char* name) {
  JsonNode* node = Member(object, name);
  return node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_BOOLEAN &&
         json_node_get_boolean(node);
}

// A title or name: a string, or a language map ({"en": "...", "zh": "..."}) whose
// first value is taken.
std::string LocalisedText(JsonNode* node) {
  if (std::string text = StringOf(node); !text.empty()) return text;
  JsonObject* map = ObjectOf(node);
  if (!map) return {};
  // The list is ours to free but its keys belong to the object, so g_list_free releases the cells
  // only. Empty values are passed over: {"en": "", "zh": "A"} gives "A".
  GList* members = json_object_get_members(map);
  std::string text;
  for (GList* at = members; at && text.empty(); at = at->next)
    text = StringOf(json_object_get_member(map, static_cast<const char*>(at->data)));
  g_list_free(members);
  return text;
}

// Contributors: a string, an object with a name, or an array of either.
void AppendNames(JsonNode* node, std::string& out) {
  if (JsonArray* array = ArrayOf(node)) {
    const guint n = std::min<guint>(json_array_get_length(array), 16);
    for (guint i = 0; i < n; ++i) AppendNames(json_array_get_element(array, i), out);
    return;
  }
  std::string name = StringOf(node);
  if (name.empty()) name = LocalisedText(Member(ObjectOf(node), "name"));
  name = CleanText(name, 200);
  // Tested before adding, so the text may pass 400 bytes: 400, a 3-byte separator and a 200-byte
  // name make 603 at most. Names after that are dropped.
  if (name.empty() || out.size() > 400) return;
  if (!out.empty()) out += "、";
  out += name;
}

// A missing value or one that is no array runs nothing, and elements that are no objects are
// skipped. fn cannot end the loop, so ReadCollections keeps a flag for that.
template <typename Fn>
void ForEachObject(JsonNode* node, Fn&& fn) {
  JsonArray* array = ArrayOf(node);
  if (!array) return;
  const guint n = json_array_get_length(array);
  for (guint i = 0; i < n; ++i)
    if (JsonObject* object = ObjectOf(json_array_get_element(array, i))) fn(object);
}

// The rel of a link: a string or an array of strings.
bool HasRel(JsonObject* link, std::string_view wanted) {
  JsonNode* rel = Member(link, "rel");
  if (StringOf(rel) == wanted) return true;
  bool found = false;
  if (JsonArray* array = ArrayOf(rel)) {
    const guint n = json_array_get_length(array);
    for (guint i = 0; i < n && !found; ++i) found = StringOf(json_array_get_element(array, i)) == wanted;
  }
  return found;
}

// One listed relation among several is enough. A link with only a buy, borrow or subscribe
// relation does not pass, so it gives no acquisition.
bool HasAcquisitionRel(JsonObject* link) {
  for (const char* rel : {"http://opds-spec.org/acquisition", "http://opds-spec.org/acquisition/open-access",
                          "http://opds-spec.org/acquisition/sample", "http://opds-spec.org/acquisition/preview"})
    if (HasRel(link, rel)) return true;
  return false;
}

std::string IndirectType(JsonObject* link) {
  JsonObject* properties = ObjectOf(Member(link, "properties"));
  std::string found;
  JsonNode* chain = Member(properties, "indirectAcquisition");
  // Follows the first element of each level, at most 8 deep, and keeps the last type read: a zip
  // type whose child is "application/epub+zip" gives the EPUB type. An innermost level without a
  // type leaves the result empty, and ReadPublication then falls back on the link's own type.
  for (int depth = 0; depth < 8; ++depth) {
    JsonArray* array = ArrayOf(chain);
    if (!array || json_array_get_length(array) == 0) break;
    JsonObject* first = ObjectOf(json_array_get_element(array, 0));
    if (!first) break;
    found = Str(first, "type");
    chain = Member(first, "child");
  }
  return found;
}

void ReadFeedLinks(JsonNode* links, const std::string& base, Feed& feed) {
  ForEachObject(links, [&](JsonObject* link) {
    const std::string rawHref = Str(link, "href");
    if (HasRel(link, "search")) {
      const std::string type = Str(link, "type");
      // A templated address needs ResolveTemplate so that its braces survive. One that does not
      // resolve leaves a template from an earlier link in place.
      if (Bool(link, "templated")) {
        std::string resolved = ResolveTemplate(base, rawHref);
        if (!resolved.empty()) feed.searchTemplate = std::move(resolved);
      } else if (platform::HasNoCaseAt(type, 0, "application/opensearchdescription+xml")) {
        feed.searchDescription = ResolveUrl(base, rawHref);
      }
      return;
    }
    const std::string href = ResolveUrl(base, rawHref);
    if (href.empty()) return;
    if (HasRel(link, "next"))
      feed.next = href;
    else if (HasRel(link, "previous") || HasRel(link, "prev"))
      feed.previous = href;
    else if (HasRel(link, "start"))
      feed.start = href;
  });
}

Entry ReadPublication(JsonObject* publication, const std::string& base) {
  Entry entry;
  JsonObject* metadata = ObjectOf(Member(publication, "metadata"));
  entry.title = CleanText(LocalisedText(Member(metadata, "title")), 600);
  AppendNames(Member(metadata, "author"), entry.author);
  // StripMarkup goes first, so the byte limit counts visible text and the blanks that tags leave
  // behind are folded into one.
  entry.summary = CleanText(StripMarkup(Str(metadata, "description")), kMaxSummaryBytes);
  ForEachObject(Member(publication, "links"), [&](JsonObject* link) {
    if (!HasAcquisitionRel(link) || entry.acquisitions.size() >= 16) return;
    Acquisition acquisition;
    acquisition.href = ResolveUrl(base, Str(link, "href"));
    if (acquisition.href.empty()) return;
    acquisition.type = CleanText(Str(link, "type"), 200);
    const std::string indirect = IndirectType(link);
    acquisition.format = indirect.empty() ? acquisition.type : CleanText(indirect, 200);
    acquisition.title = CleanText(LocalisedText(Member(link, "title")), 200);
    entry.acquisitions.push_back(std::move(acquisition));
  });
  // The first image is the cover; a smaller one after it, the thumbnail.
  ForEachObject(Member(publication, "images"), [&](JsonObject* image) {
    // Sizes are not read: the first two usable addresses are taken in order, and one that does not
    // resolve uses up no place.
    const std::string href = ResolveUrl(base, Str(image, "href"));
    if (href.empty()) return;
    if (entry.cover.empty())
      entry.cover = href;
    else if (entry.thumbnail.empty())
      entry.thumbnail = href;
  });
  return entry;
}

// Returns false so that a caller can set the message and its own result in one step; errorOut may
// be null.
bool Refuse(std::string* errorOut, const char* text) {
  if (errorOut) *errorOut = text;
  return false;
}

// Navigation links and publications of the feed or one of its groups.
bool ReadCollections(JsonObject* object, const std::string& base, Feed& feed, std::string* errorOut) {
  bool ok = true;
  // feed.entries is shared by the root and its groups, so the limit holds for the whole feed. With
  // 50000 entries kept, one more object refuses the feed, even one that would be dropped for lack
  // of a title.
  auto room = [&] {
    if (feed.entries.size() < kMaxEntries) return true;
    ok = Refuse(errorOut, "书目条目过多");
    return false;
  };
  ForEachObject(Member(object, "navigation"), [&](JsonObject* link) {
    if (!ok || !room()) return;
    Entry entry;
    entry.title = CleanText(LocalisedText(Member(link, "title")), 600);
    entry.navigation = ResolveUrl(base, Str(link, "href"));
    // A navigation entry needs both a title and an address. A publication below needs only a
    // title, so it may come without any acquisition.
    if (!entry.title.empty() && !entry.navigation.empty()) feed.entries.push_back(std::move(entry));
  });
  ForEachObject(Member(object, "publications"), [&](JsonObject* publication) {
    if (!ok || !room()) return;
    Entry entry = ReadPublication(publication, base);
    if (!entry.title.empty()) feed.entries.push_back(std::move(entry));
  });
  return ok;
}

}  // namespace

std::optional<Feed> ParseJsonFeed(std::string_view bytes, const std::string& baseUrl, std::string* errorOut) {
  // The order matters: the size limit bounds the depth scan, and the scan has to pass before the
  // recursive parser sees the bytes.
  if (bytes.size() > kMaxFeedBytes) {
    Refuse(errorOut, "书目文件过大");
    return std::nullopt;
  }
  if (JsonDepth(bytes, bridge::kMaxXmlNesting) > bridge::kMaxXmlNesting) {
    Refuse(errorOut, "书目嵌套过深");
    return std::nullopt;
  }
  std::unique_ptr<JsonParser, ParserDeleter> parser(json_parser_new_immutable());
  GError* error = nullptr;
  if (!json_parser_load_from_data(parser.get(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
    if (error) g_error_free(error);
    Refuse(errorOut, "书目格式错误");
    return std::nullopt;
  }
  JsonObject* root = ObjectOf(json_parser_get_root(parser.get()));
  JsonObject* metadata = ObjectOf(Member(root, "metadata"));
  // Any one of the three members is enough; an object with only "groups" or "links" is refused.
  if (!root || (!metadata && !Member(root, "publications") && !Member(root, "navigation"))) {
    Refuse(errorOut, "不是书目格式");
    return std::nullopt;
  }
  Feed feed;
  feed.title = CleanText(LocalisedText(Member(metadata, "title")), 600);
  ReadFeedLinks(Member(root, "links"), baseUrl, feed);
  if (!ReadCollections(root, baseUrl, feed, errorOut)) return std::nullopt;
  bool ok = true;
  ForEachObject(Member(root, "groups"), [&](JsonObject* group) {
    // Once a group is refused the rest are skipped, so a later one cannot turn ok true again. The
    // groups' entries join the feed's single list, and the group titles are not kept.
    if (ok) ok = ReadCollections(group, baseUrl, feed, errorOut);
  });
  if (!ok) return std::nullopt;
  ForEachObject(Member(root, "facets"), [&](JsonObject* facetGroup) {
    const std::string group = CleanText(LocalisedText(Member(ObjectOf(Member(facetGroup, "metadata")), "title")), 200);
    ForEachObject(Member(facetGroup, "links"), [&](JsonObject* link) {
      Facet facet;
      facet.group = group;
      facet.title = CleanText(LocalisedText(Member(link, "title")), 200);
      facet.href = ResolveUrl(baseUrl, Str(link, "href"));
      facet.active = HasRel(link, "self");
      // Facets past the first 200 are dropped quietly and the feed still opens, while too many
      // entries refuse the whole feed.
      if (!facet.title.empty() && !facet.href.empty() && feed.facets.size() < 200)
        feed.facets.push_back(std::move(facet));
    });
  });
  return feed;
}

}  // namespace catalog

/*
 * Turns one book's reading records into XML text and back, and decides when two records say the
 * same thing. ReadBookFile checks each element it recognises, brings anchors and layouts to one
 * spelling and settles repeated ids, so SameContent can compare plain strings afterwards. Writer
 * and reader share one table of kind names but each has its own switch over the kinds, so a new
 * field has to be added to both. Nothing here keeps state between calls.
 */
#include "sync/SyncFile.h"

#include <tinyxml.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "bookfile/lxb/Reflow.h"
#include "bridge/Bridge.h"
#include "bridge/Xml.h"

namespace readingsync {
namespace {

struct KindInfo {
  Kind kind;
  const char* name;
};
// These names are format, not labels: they serve as element names, as the `kind` of a deleted
// record and as the fixed ids of the book-wide records. Renaming one makes existing files
// unreadable or drops their elements.
constexpr KindInfo kKinds[] = {{Kind::kMark, "mark"},         {Kind::kNote, "note"},         {Kind::kLine, "line"},
                               {Kind::kPosition, "position"}, {Kind::kCategory, "category"}, {Kind::kBin, "bin"}};

// Leaves `out` untouched when the name is unknown. "gone" is not in the table, so ReadBookFile has
// to test for it first.
bool KindOf(std::string_view name, Kind& out) {
  for (const auto& k : kKinds)
    if (name == k.name) {
      out = k.kind;
      return true;
    }
  return false;
}

// The wide parameter takes the unsigned page, the 64-bit time and the one-byte bin value alike,
// and the last goes out as digits rather than as a character.
void AppendNumber(std::string& out, const char* name, long long value) {
  bridge::AppendXmlAttribute(out, name, std::to_string(value));
}

bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// A missing or empty attribute leaves `out` at its default and fails only when required. The type
// of `out` sets the range: "-1" fails for an unsigned page, and "12a" fails because the whole text
// must be used up.
template <class T>
bool ReadNumber(const TiXmlElement& e, const char* name, T& out, bool required) {
  const char* v = e.Attribute(name);
  if (!v) return !required;
  std::string_view text(v);
  if (text.empty()) return !required;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A missing attribute reads as empty, so the writer may leave one out. The limit counts bytes, not
// characters.
bool ReadText(const TiXmlElement& e, const char* name, std::string& out) {
  const char* v = e.Attribute(name);
  out = v ? v : "";
  return out.size() <= kMaxTextBytes;
}

}  // namespace

const char* KindName(Kind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "mark";
}

// A zero length drops the comma, so 1300 with 12 gives "1300,12" and 1300 with 0 gives "1300".
std::string AnchorText(std::uint64_t offset, std::uint64_t length) {
  return length ? std::to_string(offset) + ',' + std::to_string(length) : std::to_string(offset);
}

bool ParseAnchor(std::string_view text, std::uint64_t& offset, std::uint64_t& length) {
  const std::size_t comma = text.find(',');
  auto number = [](std::string_view t, std::uint64_t& out) {
    // Nineteen digits always fit in 64 unsigned bits, so the length test already rules out
    // overflow.
    if (t.empty() || t.size() > 19 || t[0] == '+' || t[0] == '-') return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
  };
  // Set before parsing, so an anchor without a comma reports length 0. With a comma both halves
  // must be numbers: "1300," is refused.
  length = 0;
  if (comma == std::string_view::npos) return number(text, offset);
  return number(text.substr(0, comma), offset) && number(text.substr(comma + 1), length);
}

bool Record::SameContent(const Record& o) const {
  if (kind != o.kind) return false;
  // Set in two layouts, the same words are the same place.
  const bool byAnchor =
      !anchor.empty() && !o.anchor.empty() && !layout.empty() && !o.layout.empty() && layout != o.layout;
  // Page 5 in layout "20,1,1" and page 7 in "24,1,1" are the same place if both anchors are
  // "1234". Within one layout the pages decide, even where the anchors differ.
  const bool samePage = byAnchor ? anchor == o.anchor : page == o.page;
  switch (kind) {
    case Kind::kMark:
    case Kind::kPosition:
      return samePage;
    case Kind::kNote:
      // Coordinates belong to a page of one layout, so they are left out when the anchors decide.
      // The text still counts, as style and color do for a line.
      return samePage && text == o.text && (byAnchor || (x == o.x && y == o.y));
    case Kind::kLine:
      return samePage && (byAnchor || (lx == o.lx && ly == o.ly && lwidth == o.lwidth)) && lstyle == o.lstyle &&
             lcolor == o.lcolor;
    case Kind::kCategory:
      return text == o.text;
    case Kind::kBin:
      return value == o.value;
  }
  return false;
}

bool Record::SameState(const Record& o) const {
  // Two deletions match on kind alone, because a deleted record carries no content. A deleted and
  // a live record never match.
  if (gone || o.gone) return gone == o.gone && kind == o.kind;
  return SameContent(o);
}

// A non-zero resid wins even when a fingerprint is given too, so a book has one key as long as its
// resid is known.
std::string BookKey(std::uint32_t resid, const std::string& md5sum) {
  if (resid > 0) return "r" + std::to_string(resid);
  if (md5sum.empty()) return {};
  return "f" + md5sum;
}

std::string ReadingStateFileName(const std::string& key) { return key + ".xml"; }

std::string KeyOfFileName(std::string_view name) {
  // The shortest name is six characters, such as "r1.xml": prefix, one digit and extension. This
  // also makes reading key[0] below valid.
  if (name.size() < 6 || name.substr(name.size() - 4) != ".xml") return {};
  std::string_view key = name.substr(0, name.size() - 4);
  if (key.size() > 40 || (key[0] != 'r' && key[0] != 'f')) return {};
  const bool digits = key[0] == 'r';
  for (char c : key.substr(1)) {
    // Capital hex digits are refused, so a fingerprint has one accepted spelling.
    const bool ok = digits ? (c >= '0' && c <= '9') : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return {};
  }
  return std::string(key);
}

std::string WriteBookFile(const BookFile& file, bool withLocalRows) {
  // Sorting pointers leaves the caller's records in their order and copies no texts. With distinct
  // ids, the same records give the same file text whatever order they came in.
  std::vector<const Record*> sorted;
  sorted.reserve(file.records.size());
  for (const auto& r : file.records) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const Record* a, const Record* b) { return a->id < b->id; });

  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<readingstate";
  AppendNumber(out, "version", kFormatVersion);
  bridge::AppendXmlAttribute(out, "book", file.book);
  bridge::AppendXmlAttribute(out, "title", file.title);
  out += ">\n";
  for (const Record* r : sorted) {
    out += r->gone ? "  <gone" : std::string("  <") + KindName(r->kind);
    bridge::AppendXmlAttribute(out, "id", r->id);
    // The element name is taken by "gone", so the kind moves to an attribute. ReadBookFile refuses
    // a deletion without it.
    if (r->gone) bridge::AppendXmlAttribute(out, "kind", KindName(r->kind));
    AppendNumber(out, "time", r->time);
    if (!r->gone) {
      switch (r->kind) {
        case Kind::kMark:
        case Kind::kPosition:
          AppendNumber(out, "page", r->page);
          break;
        case Kind::kNote:
          AppendNumber(out, "page", r->page);
          AppendNumber(out, "x", r->x);
          AppendNumber(out, "y", r->y);
          bridge::AppendXmlAttribute(out, "text", r->text);
          break;
        case Kind::kLine:
          AppendNumber(out, "page", r->page);
          bridge::AppendXmlAttribute(out, "x", r->lx);
          bridge::AppendXmlAttribute(out, "y", r->ly);
          bridge::AppendXmlAttribute(out, "width", r->lwidth);
          bridge::AppendXmlAttribute(out, "style", r->lstyle);
          bridge::AppendXmlAttribute(out, "color", r->lcolor);
          break;
        case Kind::kCategory:
          bridge::AppendXmlAttribute(out, "name", r->text);
          break;
        case Kind::kBin:
          AppendNumber(out, "value", r->value);
          break;
      }
      if (r->kind != Kind::kCategory && r->kind != Kind::kBin) {
        bridge::AppendXmlAttribute(out, "anchor", r->anchor);
        if (!r->layout.empty()) bridge::AppendXmlAttribute(out, "layout", r->layout);
      }
    }
    if (withLocalRows && !r->at.empty()) bridge::AppendXmlAttribute(out, "at", r->at);
    out += "/>\n";
  }
  out += "</readingstate>\n";
  return out;
}

// `out` is cleared first but filled as the reading goes on, so after a false return it may hold
// part of the file and must not be used.
bool ReadBookFile(std::string_view text, const std::string& expectedKey, BookFile& out, std::string& error) {
  out = BookFile();
  if (text.size() > kMaxFileBytes) {
    error = "同步文件过大";
    return false;
  }
  TiXmlDocument doc;
  if (!bridge::ParseUtf8Xml(text, doc)) {
    error = "同步文件不是有效的 XML";
    return false;
  }
  const TiXmlElement* root = doc.RootElement();
  if (!root || root->ValueStr() != "readingstate") {
    error = "同步文件不是阅读记录";
    return false;
  }
  int version = 0;
  if (!ReadNumber(*root, "version", version, true) || version < 1) {
    error = "同步文件没有有效的版本号";
    return false;
  }
  if (version > kFormatVersion) {
    // Written by a newer program: rewriting it here could drop what this one does not know.
    error = "同步文件来自更新版本的程序，请先升级";
    return false;
  }
  if (!ReadText(*root, "book", out.book) || !ReadText(*root, "title", out.title)) {
    error = "同步文件的书目信息过长";
    return false;
  }
  // An empty `expectedKey` skips this check.
  if (!expectedKey.empty() && out.book != expectedKey) {
    error = "同步文件属于另一本书";
    return false;
  }
  // Maps an id to its index in out.records. The indexes hold because records are only appended or
  // replaced in place until the sort after the loop.
  std::map<std::string, std::size_t> byId;
  for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (out.records.size() >= kMaxRecords) {
      error = "同步文件的记录过多";
      return false;
    }
    Record r;
    const std::string& name = e->ValueStr();
    if (name == "gone") {
      r.gone = true;
      const char* kind = e->Attribute("kind");
      if (!kind || !KindOf(kind, r.kind)) {
        error = "同步文件中有无法识别的删除记录";
        return false;
      }
    } else if (!KindOf(name, r.kind)) {
      continue;  // an element a later minor change may add; not ours to keep
    }
    const char* id = e->Attribute("id");
    // Deletions need a valid id and time as well; `ok` then carries the first failure past the
    // later checks to the single refusal below.
    bool ok = id && ValidId(id) && ReadNumber(*e, "time", r.time, true) && r.time >= 0;
    if (ok) r.id = id;
    if (ok && !r.gone) {
      switch (r.kind) {
        case Kind::kMark:
        case Kind::kPosition:
          ok = ReadNumber(*e, "page", r.page, true);
          break;
        case Kind::kNote:
          ok = ReadNumber(*e, "page", r.page, true) && ReadNumber(*e, "x", r.x, false) &&
               ReadNumber(*e, "y", r.y, false) && ReadText(*e, "text", r.text);
          break;
        case Kind::kLine:
          ok = ReadNumber(*e, "page", r.page, true) && ReadText(*e, "x", r.lx) && ReadText(*e, "y", r.ly) &&
               ReadText(*e, "width", r.lwidth) && ReadText(*e, "style", r.lstyle) && ReadText(*e, "color", r.lcolor);
          break;
        case Kind::kCategory:
          ok = ReadText(*e, "name", r.text);
          break;
        case Kind::kBin:
          // "2" fails the comparison, while "300" already fails in ReadNumber because it does not
          // fit the one-byte field.
          ok = ReadNumber(*e, "value", r.value, true) && r.value <= 1;
          break;
      }
      // Only the marks and the position lie somewhere in the text.
      if (r.kind != Kind::kCategory && r.kind != Kind::kBin) {
        std::uint64_t offset = 0, length = 0;
        ok = ok && ReadText(*e, "anchor", r.anchor) && ReadText(*e, "layout", r.layout) &&
             (r.anchor.empty() || ParseAnchor(r.anchor, offset, length));
        // SameContent compares anchors as strings, so "0012,0" has to become "12" here.
        if (ok && !r.anchor.empty()) r.anchor = AnchorText(offset, length);
        if (ok && !r.layout.empty()) {
          const auto layout = lxb::ParseLayoutKey(r.layout);
          ok = layout.has_value();
          if (ok) r.layout = lxb::LayoutKey(*layout);  // one spelling per layout
        }
      }
    }
    ok = ok && ReadText(*e, "at", r.at);
    // The book-wide records have fixed ids, so two machines write the same record.
    if (ok && (r.kind == Kind::kPosition || r.kind == Kind::kCategory || r.kind == Kind::kBin))
      ok = r.id == KindName(r.kind);
    // One damaged record refuses the whole file; only elements of unknown name are passed over.
    if (!ok) {
      error = "同步文件中有损坏的记录";
      return false;
    }
    // For a known id emplace inserts nothing and returns the earlier entry. With times 100, 200
    // and 150 the record of 200 stays; at equal times the first one does.
    auto [it, fresh] = byId.emplace(r.id, out.records.size());
    if (fresh) {
      out.records.push_back(std::move(r));
    } else if (r.time > out.records[it->second].time) {
      out.records[it->second] = std::move(r);
    }
  }
  std::sort(out.records.begin(), out.records.end(), [](const Record& a, const Record& b) { return a.id < b.id; });
  return true;
}

}  // namespace readingsync

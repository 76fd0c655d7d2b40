#include "convert/Epub.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "archive/ZipReader.h"
#include "convert/Charset.h"
#include "convert/Css.h"
#include "convert/Pages.h"
#include "convert/PictureSize.h"
#include "convert/Typeset.h"
#include "platform/Utf.h"

namespace convert {

namespace {

// Nesting below this is not walked: the tree walk must not run out of stack.
constexpr int kMaxDepth = 200;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Without network access, DTD loading or entity substitution; errors stay quiet.
Doc ParseXml(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  return Doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// The bytes are read into UTF-8 first, in the set they declare or are told to be in:
// the HTML parser, given UTF-8, does not switch on a <meta charset> of its own. `note`
// takes what to tell the user when that set was a guess.
Doc ParseHtml(const std::string& bytes, std::string* note = nullptr) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  const auto decoded = DecodeBytes(bytes, TextKind::kHtml);
  // Bytes no set reads as text are left to the parser, which reads what it can.
  const std::string& text = decoded ? decoded->text : bytes;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  if (decoded && note && note->empty()) *note = GuessNote(*decoded);
  return Doc(htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                            HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
}

// The character of a named HTML entity the XML parser left as a reference (an XHTML
// page naming the XHTML DTD, which is never loaded). Only the parser's own fixed table
// of the HTML entities is used: no declared or outside entity is ever expanded.
void AppendEntity(const xmlNode* reference, std::string& out) {
  if (!reference->name) return;
  if (const htmlEntityDesc* entity = htmlEntityLookup(reference->name))
    platform::AppendUtf8(out, static_cast<char32_t>(entity->value));
}

std::string Lower(const xmlChar* name) {
  std::string out = name ? reinterpret_cast<const char*>(name) : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The HTML parser keeps prefixes in names ("epub:switch"); the XML parser does not.
  const auto colon = out.rfind(':');
  return colon == std::string::npos ? out : out.substr(colon + 1);
}

bool Is(const xmlNode* node, const char* name) { return node->type == XML_ELEMENT_NODE && Lower(node->name) == name; }

// An attribute by its local name, whatever its namespace or prefix.
std::string Attr(const xmlNode* node, const char* name) {
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (Lower(a->name) != name) continue;
    xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
  }
  return {};
}

// The text below a node (text, CDATA and the HTML entities; references to any other
// entity are left out), at most kMaxDepth levels down.
void AppendText(const xmlNode* node, std::string& out, int depth = 0) {
  if (depth > kMaxDepth) return;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ENTITY_REF_NODE) {
      AppendEntity(c, out);
    } else if (c->type == XML_ELEMENT_NODE) {
      AppendText(c, out, depth + 1);
    }
  }
}

std::string TextOf(const xmlNode* node) {
  std::string out;
  AppendText(node, out);
  std::string collapsed;
  bool blank = false;
  for (char c : out) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += c;
  }
  return collapsed;
}

// Calls fn for every element below `node` (document order, depth-limited).
template <class Fn>
void ForEachElement(const xmlNode* node, Fn&& fn, int depth = 0) {
  if (depth > kMaxDepth) return;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    fn(c);
    ForEachElement(c, fn, depth + 1);
  }
}

const xmlNode* FirstElement(const xmlNode* node, const char* name) {
  const xmlNode* found = nullptr;
  ForEachElement(node, [&](const xmlNode* e) {
    if (!found && Is(e, name)) found = e;
  });
  return found;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The archive path an href names from a part in `baseDir` ("" or ending with '/'):
// fragment and query dropped, %XX decoded, "." and ".." resolved. Empty when it leaves
// the root or points elsewhere (an address with a scheme).
std::string Resolve(const std::string& baseDir, std::string href) {
  href = href.substr(0, href.find_first_of("#?"));
  if (href.empty() || href.find("://") != std::string::npos || href.compare(0, 5, "data:") == 0 ||
      href.compare(0, 7, "mailto:") == 0)
    return {};
  std::string decoded;
  for (std::size_t i = 0; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size() && FromHex(href[i + 1]) >= 0 && FromHex(href[i + 2]) >= 0) {
      decoded += static_cast<char>(FromHex(href[i + 1]) * 16 + FromHex(href[i + 2]));
      i += 2;
    } else {
      decoded += href[i];
    }
  }
  const std::string full = decoded[0] == '/' ? decoded.substr(1) : baseDir + decoded;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string MediaTypeByName(const std::string& path) {
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  return {};
}

// Contents deeper than this are flattened to it.
constexpr int kMaxTocLevel = 6;
constexpr std::size_t kMaxTocEntries = 5000;

struct TocEntry {
  std::string title, path;
  int level = 1;
  // Marks of the page builder: the chapter's start, and where the fragment was found.
  std::optional<std::size_t> chapter, fragment;
  bool cover = false;  // the part that is the cover picture: the reader's page 1
};

// The fragment of an href, %XX left as it is (ids rarely need it).
std::string FragmentOf(const std::string& href) {
  const auto hash = href.find('#');
  return hash == std::string::npos ? std::string() : href.substr(hash + 1);
}

struct ManifestItem {
  std::string path, mediaType, properties;
};

class Reader {
 public:
  Reader(archive::ZipReader& zip, EpubBook& book) : zip_(zip), book_(book) {}

  std::string Run();

 private:
  enum class Got { kOk, kMissing, kTooLarge, kBroken };
  Got Read(const std::string& name, std::uint64_t cap, std::string& out);
  std::string CheckEncryption();
  void ReadMetadata(const xmlNode* package);
  void ReadNavigation(const std::string& navPath, const std::string& ncxPath);
  // False when the part is the cover picture and was taken as the cover.
  bool ReadChapter(const std::string& path, const std::string& mediaType, const std::string& bytes, bool first);
  void Walk(const xmlNode* node, const std::string& baseDir, int depth);
  void Visit(const xmlNode* node, const std::string& baseDir, int depth);
  void WalkTable(const xmlNode* table, const std::string& baseDir, int depth);
  void EndParagraph(bool lineEnd = false);
  void AddPicture(const std::string& path, bool ownPage);
  BlockShape ShapeFor(const std::string& text);
  void EnterBlock(const xmlNode* element, const std::string& name);
  const StyleSheet& SheetOf(const xmlNode* root, const std::string& baseDir);
  std::string OnlyPicture(const xmlNode* body, const std::string& baseDir);
  void AddEntry(const std::string& baseDir, const std::string& href, const std::string& title, int level);
  void ReadNavList(const xmlNode* list, const std::string& baseDir, int level, int depth);
  void ReadNavPoints(const xmlNode* parent, const std::string& baseDir, int level, int depth);
  void MarkTargets(const xmlNode* element);

  archive::ZipReader& zip_;
  EpubBook& book_;
  std::uint64_t total_ = 0;
  bool overTotal_ = false;
  std::map<std::string, ManifestItem> byPath_;
  PageBuilder pages_;
  bool vertical_ = false;  // columns: a sheet's left and right lie across them
  std::string paragraph_;
  bool inHeading_ = false;
  unsigned char style_ = 0;  // bold, italic, underline of the text being read (lxb::StyledSpan's bits)
  int pre_ = 0;
  bool chapterHasText_ = false;
  std::vector<TocEntry> toc_;
  std::string chapterPath_;
  std::map<std::string, std::vector<std::size_t>> fragments_;  // "path#id" -> entries
  // What the blocks around the text being read give it: the style sheet's alignment
  // and indent (inherited), the margins of every block it is in (added up), lists.
  struct Context {
    std::optional<CssBlock::Align> align;
    std::optional<int> indent;
    int left = 0, right = 0;
    bool ordered = false;
    int counter = 0;  // an ordered list's last number
    int lists = 0;    // lists it is in
  };
  std::vector<Context> context_ = {Context{}};
  std::string marker_;  // the list item's marker, for its first paragraph
  bool preStart_ = false;
  int math_ = 0;  // formulas the text being read is in
  const StyleSheet* sheet_ = nullptr;
  std::map<std::string, std::string> cssText_;  // style sheet path -> its text
  std::map<std::string, StyleSheet> sheets_;    // the sheets a part links (and its own) -> read together
  std::string coverPath_;                       // the picture that is the cover
};

Reader::Got Reader::Read(const std::string& name, std::uint64_t cap, std::string& out) {
  if (total_ >= kMaxTotalBytes) {
    overTotal_ = true;
    return Got::kTooLarge;
  }
  const auto r = zip_.Read(name, std::min(cap, kMaxTotalBytes - total_), out);
  switch (r) {
    case archive::ZipReader::ReadResult::kRead:
      total_ += out.size();
      return Got::kOk;
    case archive::ZipReader::ReadResult::kMissing:
      return Got::kMissing;
    case archive::ZipReader::ReadResult::kTooLarge:
      if (zip_.Entries().at(name).size <= cap) overTotal_ = true;
      return Got::kTooLarge;
    case archive::ZipReader::ReadResult::kBroken:
      break;
  }
  return Got::kBroken;
}

std::string Reader::CheckEncryption() {
  std::string bytes;
  const Got got = Read("META-INF/encryption.xml", kMaxPartBytes, bytes);
  if (got == Got::kMissing) return {};
  Doc doc = got == Got::kOk ? ParseXml(bytes) : nullptr;
  if (!doc) return "EPUB 文件受版权保护（DRM），无法导入";
  bool drm = false;
  ForEachElement(reinterpret_cast<const xmlNode*>(doc.get()), [&](const xmlNode* e) {
    if (!Is(e, "encryptionmethod")) return;
    const std::string algorithm = Attr(e, "algorithm");
    // Font obfuscation keeps the text readable; anything else locks it.
    if (algorithm != "http://www.idpf.org/2008/embedding" && algorithm != "http://ns.adobe.com/pdf/enc#RC") drm = true;
  });
  return drm ? "EPUB 文件受版权保护（DRM），无法导入" : std::string();
}

void Reader::ReadMetadata(const xmlNode* package) {
  const xmlNode* metadata = FirstElement(package, "metadata");
  if (!metadata) return;
  auto first = [&](const char* name) {
    const xmlNode* e = FirstElement(metadata, name);
    return e ? CleanText(TextOf(e)) : std::string();
  };
  book_.title = first("title");
  // Every creator, once each, in the order given.
  std::vector<std::string> creators;
  ForEachElement(metadata, [&](const xmlNode* e) {
    if (!Is(e, "creator")) return;
    std::string name = CleanText(TextOf(e));
    if (!name.empty() && std::find(creators.begin(), creators.end(), name) == creators.end())
      creators.push_back(std::move(name));
  });
  for (const std::string& name : creators) book_.author += (book_.author.empty() ? "" : "、") + name;
  book_.publisher = first("publisher");
  const std::string date = first("date");
  if (date.size() >= 4 && std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    book_.year = date.substr(0, 4);
}

void Reader::AddEntry(const std::string& baseDir, const std::string& href, const std::string& title, int level) {
  const std::string path = Resolve(baseDir, href);
  const std::string clean = CleanText(title);
  if (path.empty() || clean.empty() || toc_.size() >= kMaxTocEntries) return;
  const std::string fragment = FragmentOf(href);
  if (!fragment.empty()) fragments_[path + "#" + fragment].push_back(toc_.size());
  toc_.push_back({clean, path, std::min(level, kMaxTocLevel), {}, {}});
}

// <ol> of <li>, each with an <a> (or a <span> heading a group) and perhaps an <ol> of
// its own one level down.
void Reader::ReadNavList(const xmlNode* list, const std::string& baseDir, int level, int depth) {
  if (depth > kMaxDepth) return;
  for (const xmlNode* li = list->children; li; li = li->next) {
    if (!Is(li, "li")) continue;
    for (const xmlNode* c = li->children; c; c = c->next) {
      if (Is(c, "a")) AddEntry(baseDir, Attr(c, "href"), TextOf(c), level);
      if (Is(c, "ol") || Is(c, "ul")) ReadNavList(c, baseDir, level + 1, depth + 1);
    }
  }
}

void Reader::ReadNavPoints(const xmlNode* parent, const std::string& baseDir, int level, int depth) {
  if (depth > kMaxDepth) return;
  for (const xmlNode* e = parent->children; e; e = e->next) {
    if (!Is(e, "navpoint")) continue;
    const xmlNode* label = nullptr;
    const xmlNode* content = nullptr;
    for (const xmlNode* c = e->children; c; c = c->next) {
      if (!label && Is(c, "navlabel")) label = c;
      if (!content && Is(c, "content")) content = c;
    }
    if (label && content) AddEntry(baseDir, Attr(content, "src"), TextOf(label), level);
    ReadNavPoints(e, baseDir, level + 1, depth + 1);
  }
}

// The contents from the navigation's nested lists, or else from the NCX. Their titles
// name the chapters in the contents and the reader's title, never on the pages: a
// label such as "Title page" is not the book's text.
void Reader::ReadNavigation(const std::string& navPath, const std::string& ncxPath) {
  std::string bytes;
  if (!navPath.empty() && Read(navPath, kMaxPartBytes, bytes) == Got::kOk) {
    Doc doc = ParseXml(bytes);
    if (!doc) doc = ParseHtml(bytes, &book_.note);
    if (doc) {
      const xmlNode* toc = nullptr;
      ForEachElement(reinterpret_cast<const xmlNode*>(doc.get()), [&](const xmlNode* e) {
        if (!toc && Is(e, "nav") && Attr(e, "type").find("toc") != std::string::npos) toc = e;
      });
      if (toc) {
        ForEachElement(toc, [&](const xmlNode* e) {
          // The contents: the top list, the first one not inside another.
          if (toc_.empty() && (Is(e, "ol") || Is(e, "ul")) && !Is(e->parent, "li"))
            ReadNavList(e, DirOf(navPath), 1, 0);
        });
      }
    }
  }
  if (!toc_.empty() || ncxPath.empty() || Read(ncxPath, kMaxPartBytes, bytes) != Got::kOk) return;
  Doc doc = ParseXml(bytes);
  if (!doc) return;
  if (const xmlNode* map = FirstElement(reinterpret_cast<const xmlNode*>(doc.get()), "navmap"))
    ReadNavPoints(map, DirOf(ncxPath), 1, 0);
}

// An element a contents entry points into starts that entry.
void Reader::MarkTargets(const xmlNode* element) {
  const std::string id = Attr(element, "id");
  if (id.empty()) return;
  // Every element with an id is where a link may lead.
  pages_.Anchor(chapterPath_ + "#" + id);
  if (fragments_.empty()) return;
  const auto at = fragments_.find(chapterPath_ + "#" + id);
  if (at == fragments_.end()) return;
  const std::size_t mark = pages_.Mark();
  for (std::size_t i : at->second)
    if (!toc_[i].fragment) toc_[i].fragment = mark;
}

// The shape of a paragraph of `text` in the blocks around it. The sheet's left and
// right become the start and end sides by the paragraph's direction.
BlockShape Reader::ShapeFor(const std::string& text) {
  const Context& c = context_.back();
  const bool rtl = RightToLeft(Unmarked(text));
  BlockShape shape;
  shape.start = rtl ? c.right : c.left;
  shape.end = rtl ? c.left : c.right;
  if (c.align) {
    using A = CssBlock::Align;
    switch (*c.align) {
      case A::kLeft:
        shape.align = rtl ? lxb::SetLine::kEnd : lxb::SetLine::kStart;
        break;
      case A::kRight:
        shape.align = rtl ? lxb::SetLine::kStart : lxb::SetLine::kEnd;
        break;
      case A::kCenter:
        shape.align = lxb::SetLine::kCenter;
        break;
      case A::kJustify:
        shape.align = lxb::SetLine::kJustify;
        break;
      case A::kStart:
        shape.align = lxb::SetLine::kStart;
        break;
      case A::kEnd:
        shape.align = lxb::SetLine::kEnd;
        break;
    }
  }
  shape.indent = c.indent;
  shape.mono = pre_ > 0;
  return shape;
}

// `lineEnd`: a preformatted line ends here, and an empty one is kept as a blank line.
void Reader::EndParagraph(bool lineEnd) {
  std::string text;
  if (pre_ > 0) {
    // Blanks kept; tabs to the next of every eight columns.
    std::size_t column = 0;
    for (std::size_t i = 0; i < paragraph_.size();) {
      const auto step = platform::DecodeUtf8(paragraph_, i);
      if (step.codePoint == '\t') {
        do {
          text += ' ';
        } while (++column % 8);
      } else if (step.codePoint != '\r') {
        text.append(paragraph_, i, step.length);
        if (step.codePoint < 0xF8F0 || step.codePoint > 0xF8F8) ++column;
      }
      i += step.length;
    }
  } else {
    bool blank = false;
    for (char c : paragraph_) {
      const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f';
      if (space) {
        blank = true;
        continue;
      }
      if (blank && !text.empty()) text += ' ';
      blank = false;
      text += c;
    }
  }
  // A paragraph that starts inside a stretch of bold or italic starts so.
  paragraph_ = style_ ? StyleMark(style_) : std::string();
  const bool empty = Unmarked(text).find_first_not_of(' ') == std::string::npos;
  if (empty && !(pre_ > 0 && lineEnd)) return;
  BlockShape shape = ShapeFor(text);
  if (inHeading_ && !chapterHasText_) {
    pages_.Heading(text, shape);
  } else if (inHeading_) {
    pages_.Subheading(text, shape);
  } else {
    if (!empty) {
      shape.marker = std::move(marker_);
      marker_.clear();
    }
    // Paragraphs open with the customary two ideographic blanks (the builder drops them).
    pages_.Paragraph(shape.mono ? text : "\xE3\x80\x80\xE3\x80\x80" + text, shape);
  }
  chapterHasText_ = true;
}

void Reader::AddPicture(const std::string& path, bool ownPage) {
  if (path.empty()) return;
  const auto item = byPath_.find(path);
  std::string type = item != byPath_.end() ? item->second.mediaType : MediaTypeByName(path);
  if (!IsPictureType(type)) type = MediaTypeByName(path);
  if (!IsPictureType(type)) return;
  std::string bytes;
  if (Read(path, kMaxPictureBytes, bytes) != Got::kOk) return;  // a missing or huge picture is left out
  chapterHasText_ = true;
  const PictureSize size = SizeOfPicture(type, bytes);
  if (ownPage)
    pages_.Picture(type, bytes, size.width, size.height);
  else
    pages_.Figure(type, bytes, size.width, size.height, ShapeFor({}));
}

namespace {

// An element's classes (at most 32).
std::vector<std::string> ClassesOf(const xmlNode* element) {
  std::vector<std::string> classes;
  const std::string list = Attr(element, "class");
  std::size_t i = 0;
  while (i < list.size() && classes.size() < 32) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < list.size() && list[i] != ' ' && list[i] != '\t' && list[i] != '\n') ++i;
    if (i > start) classes.push_back(list.substr(start, i - start));
  }
  return classes;
}

}  // namespace

// A block's context: the sheet's values over the parent's, presentational hints
// (align, <center>) under the sheet, the customary margins of quotes and lists.
void Reader::EnterBlock(const xmlNode* element, const std::string& name) {
  Context next = context_.back();
  CssBlock css;
  const std::string align = Lower(reinterpret_cast<const xmlChar*>(Attr(element, "align").c_str()));
  if (name == "center" || align == "center") css.align = CssBlock::Align::kCenter;
  if (align == "right") css.align = CssBlock::Align::kRight;
  if (align == "left") css.align = CssBlock::Align::kLeft;
  if (align == "justify") css.align = CssBlock::Align::kJustify;
  if (sheet_) {
    std::vector<CssElement> ancestors;
    for (const xmlNode* up = element->parent; up && up->type == XML_ELEMENT_NODE && ancestors.size() < 64;
         up = up->parent)
      ancestors.push_back({Lower(up->name), ClassesOf(up)});
    css.Over(sheet_->For(name, ClassesOf(element), ancestors));
  }
  const std::string style = Attr(element, "style");
  if (!style.empty()) css.Over(ParseDeclarations(style));
  if (css.align) next.align = css.align;
  if (css.indent) next.indent = css.indent;
  int left = 0, right = 0;
  if (name == "blockquote") left = right = 2 * lxb::kFontSize;
  if (name == "dd") left = 2 * lxb::kFontSize;
  // In vertical columns a sheet's left and right margins lie across the columns, not at
  // a column's start or end, so only horizontal books take them as those.
  if (!vertical_) {
    left = css.marginLeft.value_or(left);
    right = css.marginRight.value_or(right);
  }
  if (name == "ul" || name == "ol") {
    left += 2 * lxb::kFontSize;  // the room of the markers
    next.ordered = name == "ol";
    next.counter = 0;
    if (next.ordered) {
      const std::string start = Attr(element, "start");
      if (!start.empty() && start.size() < 9 && start.find_first_not_of("0123456789") == std::string::npos)
        next.counter = std::stoi(start) - 1;
    }
    ++next.lists;
  }
  // Margins never take more than a third of the column each (the builder holds to it).
  constexpr int kMost = (lxb::kPageWidth - 2 * lxb::kMargin) / 3;
  next.left = std::clamp(next.left + std::max(0, left), 0, kMost);
  next.right = std::clamp(next.right + std::max(0, right), 0, kMost);
  if (name == "li") {
    Context& list = context_.back();
    if (list.lists > 0) {
      if (list.ordered) {
        const std::string value = Attr(element, "value");
        if (!value.empty() && value.size() < 9 && value.find_first_not_of("0123456789") == std::string::npos)
          list.counter = std::stoi(value) - 1;
        marker_ = std::to_string(++list.counter) + ".";
      } else {
        static const char* const kBullets[] = {"\xE2\x80\xA2", "\xE2\x97\xA6", "\xE2\x96\xAA"};
        marker_ = kBullets[(list.lists - 1) % 3];
      }
    }
    next.indent = 0;
    // Items are set ragged unless the sheet says otherwise: short lines justified
    // leave holes.
    if (!next.align) next.align = CssBlock::Align::kStart;
  }
  if (name == "pre" || name == "td" || name == "th") next.indent = 0;
  context_.push_back(next);
}

void Reader::Walk(const xmlNode* node, const std::string& baseDir, int depth) {
  if (depth > kMaxDepth) return;
  for (const xmlNode* c = node->children; c; c = c->next) Visit(c, baseDir, depth);
}

void Reader::Visit(const xmlNode* c, const std::string& baseDir, int depth) {
  if (c->type == XML_ENTITY_REF_NODE) {
    AppendEntity(c, paragraph_);
    return;
  }
  if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
    if (!c->content) return;
    std::string text = reinterpret_cast<const char*>(c->content);
    // Between a formula's pieces blanks mean nothing: "1 0 0" is the number 100.
    if (math_ > 0 && text.find_first_not_of(" \t\r\n") == std::string::npos) return;
    if (pre_ > 0) {
      // Preformatted lines stay lines; the break right after <pre> is not one.
      if (preStart_) {
        if (text.compare(0, 2, "\r\n") == 0) text.erase(0, 2);
        if (text.compare(0, 1, "\n") == 0) text.erase(0, 1);
        preStart_ = false;
      }
      std::size_t pos = 0, nl;
      while ((nl = text.find('\n', pos)) != std::string::npos) {
        paragraph_ += text.substr(pos, nl - pos);
        EndParagraph(true);
        pos = nl + 1;
      }
      paragraph_ += text.substr(pos);
    } else {
      paragraph_ += text;
    }
    return;
  }
  if (c->type != XML_ELEMENT_NODE) return;
  const std::string name = Lower(c->name);
  // Text that is not read: the page's head, scripts, an SVG's descriptions, the
  // source forms a formula carries beside itself.
  if (name == "head" || name == "script" || name == "style" || name == "title" || name == "noscript" ||
      name == "desc" || name == "metadata" || name == "annotation" || name == "annotation-xml" ||
      // Ruby annotations (furigana) are left out of the flowing line: drawn at full size
      // in it they read as part of the text. The base text stays.
      name == "rt" || name == "rp" || name == "rtc")
    return;
  if (name == "img") {
    EndParagraph();
    AddPicture(Resolve(baseDir, Attr(c, "src")), false);
    return;
  }
  if (name == "image") {  // a picture inside SVG
    EndParagraph();
    AddPicture(Resolve(baseDir, Attr(c, "href")), false);
    return;
  }
  if (name == "br") {
    EndParagraph(true);
    return;
  }
  if (name == "table") {
    EndParagraph();
    WalkTable(c, baseDir, depth + 1);
    return;
  }
  static const std::set<std::string> kBlocks = {
      "p",      "div",     "li",         "blockquote", "section", "article", "tr",   "dt",      "dd",
      "figure", "caption", "header",     "footer",     "aside",   "nav",     "ul",   "ol",      "hr",
      "main",   "body",    "figcaption", "address",    "center",  "h1",      "h2",   "h3",      "h4",
      "h5",     "h6",      "pre",        "dl",         "td",      "th",      "form", "fieldset"};
  const bool heading = name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
  // A formula set apart from the text is a block of its own.
  const bool block = kBlocks.count(name) || (name == "math" && Attr(c, "display") == "block");
  if (!block) {
    MarkTargets(c);  // inside a paragraph: the paragraph's start
    unsigned char style = 0;
    if (name == "b" || name == "strong") style = lxb::StyledSpan::kBold;
    if (name == "i" || name == "em" || name == "cite" || name == "var" || name == "dfn")
      style = lxb::StyledSpan::kItalic;
    if (name == "u" || name == "ins") style = lxb::StyledSpan::kUnderline;
    // A link into the book leads to its target's page; one out of it is plain text.
    std::string link;
    if (name == "a") {
      const std::string href = Attr(c, "href");
      if (!href.empty() && href[0] == '#') {
        link = chapterPath_ + href;
      } else if (const std::string path = Resolve(baseDir, href); !path.empty()) {
        const std::string fragment = FragmentOf(href);
        link = fragment.empty() ? path : path + "#" + fragment;
      }
    }
    const unsigned char was = style_;
    if (style) {
      style_ |= style;
      paragraph_ += StyleMark(style_);
    }
    if (!link.empty()) paragraph_ += pages_.LinkStart(link);
    // The words of SVG's text pieces stay apart, and a formula's operators from what
    // they join; a fraction reads a/b, a root √.
    const bool apart = name == "text" || name == "tspan" || (math_ > 0 && name == "mo");
    if (apart) paragraph_ += ' ';
    if (name == "msqrt" || name == "mroot") paragraph_ += "\xE2\x88\x9A";
    if (name == "math") ++math_;
    if (name == "mfrac" && depth < kMaxDepth) {
      int piece = 0;
      for (const xmlNode* part = c->children; part; part = part->next) {
        if (part->type != XML_ELEMENT_NODE) continue;
        if (piece++ == 1) paragraph_ += '/';
        Visit(part, baseDir, depth + 1);
      }
    } else {
      Walk(c, baseDir, depth + 1);
    }
    if (name == "math") --math_;
    if (apart) paragraph_ += ' ';
    if (!link.empty()) paragraph_ += PageBuilder::LinkEnd();
    if (style) {
      style_ = was;
      paragraph_ += StyleMark(style_);
    }
    return;
  }
  EndParagraph();
  MarkTargets(c);
  EnterBlock(c, name);
  const bool wasHeading = inHeading_;
  if (heading) inHeading_ = true;
  if (name == "pre") {
    ++pre_;
    preStart_ = true;
  }
  Walk(c, baseDir, depth + 1);
  EndParagraph();
  if (name == "pre") --pre_;
  if (name == "li") marker_.clear();
  inHeading_ = wasHeading;
  context_.pop_back();
}

// A table of text only, each cell spanning one row and one column, is set in columns;
// one whose cells span several is set a line per row; one holding pictures, lists or
// other tables is read block by block, as any other.
void Reader::WalkTable(const xmlNode* table, const std::string& baseDir, int depth) {
  if (depth > kMaxDepth) return;
  TableRows rows;
  bool spans = false, nested = false;
  std::vector<const xmlNode*> trs;
  ForEachElement(table, [&](const xmlNode* e) {
    if (Is(e, "tr")) trs.push_back(e);
    if (Is(e, "table") || Is(e, "img") || Is(e, "image") || Is(e, "ul") || Is(e, "ol") || Is(e, "pre") ||
        Is(e, "blockquote") || Is(e, "svg") || Is(e, "math"))
      nested = true;
    if ((Is(e, "td") || Is(e, "th")) && ((!Attr(e, "rowspan").empty() && Attr(e, "rowspan") != "1") ||
                                         (!Attr(e, "colspan").empty() && Attr(e, "colspan") != "1")))
      spans = true;
  });
  MarkTargets(table);
  EnterBlock(table, "table");
  if (nested || trs.empty()) {
    Walk(table, baseDir, depth);
    EndParagraph();
    context_.pop_back();
    return;
  }
  // Where links may lead inside the table: its start.
  ForEachElement(table, [&](const xmlNode* e) { MarkTargets(e); });
  for (const xmlNode* tr : trs) {
    std::vector<TableCell> row;
    for (const xmlNode* cell = tr->children; cell; cell = cell->next)
      if (Is(cell, "td") || Is(cell, "th")) row.push_back({CleanText(TextOf(cell)), Is(cell, "th")});
    rows.push_back(std::move(row));
  }
  BlockShape shape = ShapeFor({});
  if (spans) {
    shape.align = lxb::SetLine::kStart;
    shape.indent = 0;
    for (const auto& row : rows) {
      std::string text;
      for (const auto& cell : row) text += (text.empty() ? "" : " | ") + cell.text;
      if (!text.empty()) pages_.Paragraph(text, shape);
    }
  } else {
    pages_.Table(rows, shape);
  }
  chapterHasText_ = true;
  context_.pop_back();
}

// The picture a part shows when it is nothing else (no text, one picture): a cover, a
// plate; empty otherwise.
std::string Reader::OnlyPicture(const xmlNode* body, const std::string& baseDir) {
  std::string found;
  int pictures = 0;
  ForEachElement(body, [&](const xmlNode* e) {
    if (Is(e, "img")) {
      ++pictures;
      found = Resolve(baseDir, Attr(e, "src"));
    } else if (Is(e, "image")) {
      ++pictures;
      found = Resolve(baseDir, Attr(e, "href"));
    }
  });
  if (pictures != 1) return {};
  std::string text;
  AppendText(body, text);
  if (text.find_first_not_of(" \t\r\n\f") != std::string::npos) return {};
  return found;
}

// The sheets a part links and the ones it holds, read together once for every part
// that has the same.
const StyleSheet& Reader::SheetOf(const xmlNode* root, const std::string& baseDir) {
  std::vector<std::string> paths;
  std::string own;
  const xmlNode* head = FirstElement(root, "head");
  if (head) {
    ForEachElement(head, [&](const xmlNode* e) {
      if (Is(e, "link") &&
          Lower(reinterpret_cast<const xmlChar*>(Attr(e, "rel").c_str())).find("stylesheet") != std::string::npos) {
        const std::string path = Resolve(baseDir, Attr(e, "href"));
        if (!path.empty()) paths.push_back(path);
      }
      if (Is(e, "style")) AppendText(e, own);
    });
  }
  std::string key;
  for (const auto& p : paths) key += p + '\n';
  key += '\n' + own;
  auto at = sheets_.find(key);
  if (at != sheets_.end()) return at->second;
  StyleSheet sheet;
  for (const auto& path : paths) {
    auto text = cssText_.find(path);
    if (text == cssText_.end()) {
      std::string bytes;
      if (Read(path, kMaxSheetBytes, bytes) != Got::kOk) bytes.clear();
      text = cssText_.emplace(path, std::move(bytes)).first;
    }
    sheet.Add(text->second);
  }
  sheet.Add(own);
  // A book whose every part has a sheet of its own keeps only the last few.
  if (sheets_.size() >= 64) sheets_.clear();
  return sheets_.emplace(std::move(key), std::move(sheet)).first->second;
}

bool Reader::ReadChapter(const std::string& path, const std::string& mediaType, const std::string& bytes, bool first) {
  Doc doc;
  const xmlNode* root = nullptr;
  const xmlNode* body = nullptr;
  std::string picture;
  if (mediaType == "image/svg+xml") {
    // A drawing with text pieces keeps their words (and its pictures) as SVG in a page
    // does; one without is a picture page.
    doc = ParseXml(bytes);
    root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    bool words = false;
    if (root)
      ForEachElement(root, [&](const xmlNode* e) {
        if (!words && Is(e, "text")) words = TextOf(e).find_first_not_of(" \t\r\n\f") != std::string::npos;
      });
    if (words && coverPath_ != path)
      body = root;
    else
      picture = path;
  } else if (IsPictureType(mediaType)) {
    picture = path;
  } else {
    doc = ParseXml(bytes);
    if (!doc) doc = ParseHtml(bytes, &book_.note);  // not well-formed: read as forgiving HTML
    root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    body = root ? FirstElement(root, "body") : nullptr;
    if (!body) body = root;
    if (body) picture = OnlyPicture(body, DirOf(path));
  }
  // The book's first part, when it only shows the cover picture (or a picture and
  // the book names no cover), is the cover.
  if (first && !picture.empty() && (coverPath_.empty() || coverPath_ == picture)) {
    coverPath_ = picture;
    for (TocEntry& entry : toc_)
      if (entry.path == path) entry.cover = true;
    return false;
  }
  pages_.NewPage();
  chapterHasText_ = false;
  chapterPath_ = path;
  pages_.Anchor(path);
  std::optional<std::size_t> start;
  for (TocEntry& entry : toc_) {
    if (entry.chapter || entry.path != path) continue;
    if (!start) start = pages_.Mark();
    entry.chapter = start;
  }
  if (!picture.empty()) {
    // A picture that is the whole of its part stays a page of its own.
    AddPicture(picture, true);
  } else if (body) {
    sheet_ = &SheetOf(root, DirOf(path));
    context_.assign(1, Context{});
    marker_.clear();
    Walk(body, DirOf(path), 0);
    EndParagraph();
    sheet_ = nullptr;
  }
  return true;
}

std::string Reader::Run() {
  if (auto drm = CheckEncryption(); !drm.empty()) return drm;
  std::string bytes;
  if (Read("META-INF/container.xml", kMaxPartBytes, bytes) != Got::kOk)
    return "EPUB 文件已损坏：缺少 META-INF/container.xml";
  std::string opfPath;
  if (Doc container = ParseXml(bytes)) {
    ForEachElement(reinterpret_cast<const xmlNode*>(container.get()), [&](const xmlNode* e) {
      if (opfPath.empty() && Is(e, "rootfile")) opfPath = Resolve("", Attr(e, "full-path"));
    });
  }
  if (opfPath.empty()) return "EPUB 文件已损坏：container.xml 没有指明内容清单";
  const Got gotOpf = Read(opfPath, kMaxPartBytes, bytes);
  if (gotOpf == Got::kTooLarge) return "EPUB 文件中有过大的部分，无法转换";
  Doc opf = gotOpf == Got::kOk ? ParseXml(bytes) : nullptr;
  const xmlNode* package = opf ? xmlDocGetRootElement(opf.get()) : nullptr;
  if (!package || !Is(package, "package")) return "EPUB 文件已损坏：内容清单（OPF）无法读取";

  ReadMetadata(package);
  const std::string opfDir = DirOf(opfPath);
  std::map<std::string, ManifestItem> byId;
  std::string navPath;
  if (const xmlNode* manifest = FirstElement(package, "manifest")) {
    for (const xmlNode* e = manifest->children; e; e = e->next) {
      if (!Is(e, "item")) continue;
      ManifestItem item{Resolve(opfDir, Attr(e, "href")), Attr(e, "media-type"), Attr(e, "properties")};
      if (item.path.empty()) continue;
      if (navPath.empty() && (" " + item.properties + " ").find(" nav ") != std::string::npos) navPath = item.path;
      byPath_.emplace(item.path, item);
      byId.emplace(Attr(e, "id"), std::move(item));
    }
  }
  // The cover picture the package names: the EPUB 2 <meta name="cover">, else the
  // EPUB 3 cover-image item.
  if (const xmlNode* metadata = FirstElement(package, "metadata")) {
    ForEachElement(metadata, [&](const xmlNode* e) {
      if (!coverPath_.empty() || !Is(e, "meta") || Attr(e, "name") != "cover") return;
      const auto item = byId.find(Attr(e, "content"));
      if (item != byId.end() && IsPictureType(item->second.mediaType)) coverPath_ = item->second.path;
    });
  }
  for (const auto& [id, item] : byId)
    if (coverPath_.empty() && (" " + item.properties + " ").find(" cover-image ") != std::string::npos)
      coverPath_ = item.path;
  const xmlNode* spine = FirstElement(package, "spine");
  std::vector<const ManifestItem*> order;
  if (spine) {
    for (const xmlNode* e = spine->children; e; e = e->next) {
      if (!Is(e, "itemref")) continue;
      const auto item = byId.find(Attr(e, "idref"));
      if (item != byId.end()) order.push_back(&item->second);
    }
  }
  if (order.empty()) return "EPUB 文件已损坏：没有阅读顺序（spine），无法转换";
  // Vertical writing and right-to-left spreads, for the typesetter.
  if (Attr(spine, "page-progression-direction") == "rtl") pages_.SetRightToLeft(true);
  for (const auto& [cssPath, item] : byPath_) {
    if (item.mediaType == "text/css" && Read(cssPath, kMaxPartBytes, bytes) == Got::kOk &&
        bytes.find("vertical-rl") != std::string::npos)
      vertical_ = true;
  }
  if (vertical_) pages_.SetVertical(true);
  std::string ncxPath;
  if (const auto ncx = byId.find(Attr(spine, "toc")); ncx != byId.end()) ncxPath = ncx->second.path;
  ReadNavigation(navPath, ncxPath);

  bool first = true;
  for (const ManifestItem* item : order) {
    // An SVG part is read for its text; other pictures only as pictures.
    const bool picture = IsPictureType(item->mediaType) && item->mediaType != "image/svg+xml";
    const Got got = picture ? Got::kOk : Read(item->path, kMaxPartBytes, bytes);
    if (got == Got::kTooLarge) return "EPUB 文件中有过大的部分，无法转换";
    if (got != Got::kOk) continue;  // a part that is missing or broken is left out
    ReadChapter(item->path, item->mediaType, picture ? std::string() : bytes, first);
    first = false;
    if (overTotal_) return "EPUB 文件解压后过大，无法转换";
  }
  if (overTotal_) return "EPUB 文件解压后过大，无法转换";
  if (!coverPath_.empty()) {
    const auto item = byPath_.find(coverPath_);
    std::string type = item != byPath_.end() ? item->second.mediaType : MediaTypeByName(coverPath_);
    if (!IsPictureType(type)) type = MediaTypeByName(coverPath_);
    std::string picture;
    if (IsPictureType(type) && Read(coverPath_, kMaxPictureBytes, picture) == Got::kOk && !picture.empty()) {
      book_.coverType = type;
      book_.coverBytes = std::move(picture);
    }
  }
  if (pages_.TextCharacters() == 0 && pages_.Pictures() == 0 && book_.coverBytes.empty())
    return "EPUB 文件中没有可阅读的内容";
  book_.document = pages_.Document();
  book_.pages = pages_.Finish();
  book_.look = pages_.BookLook();
  // Entries whose chapter is not in the reading order lead nowhere.
  for (const TocEntry& entry : toc_) {
    if (entry.cover && !book_.coverBytes.empty()) {
      book_.toc.push_back({entry.level, 1, entry.title});
      continue;
    }
    const auto mark = entry.fragment ? entry.fragment : entry.chapter;
    if (!mark) continue;
    book_.toc.push_back({entry.level, pages_.MarkPages()[*mark] + 2, entry.title});
    book_.tocMarks.push_back(*mark);
  }
  return {};
}

}  // namespace

std::string ReadEpub(const std::string& path, EpubBook& book) {
  // The parser's global tables are set up once, before any thread parses.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  archive::ZipReader zip;
  switch (zip.Open(path, kMaxEntries)) {
    case archive::ZipReader::OpenResult::kOpen:
      break;
    case archive::ZipReader::OpenResult::kCannotOpen:
      return "EPUB 文件已损坏：不是有效的 zip 文件";
    case archive::ZipReader::OpenResult::kTooManyEntries:
      return "EPUB 文件中的条目过多，无法转换";
  }
  Reader reader(zip, book);
  return reader.Run();
}

}  // namespace convert

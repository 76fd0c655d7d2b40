// Resource files: a root element `skin` whose children are resource sets named by
// their tags. Inside a set the sections system (its `oem` child), commandid, string,
// dialog and menu are recognised by tag without regard to case; see
// docs/lang-files.md for the whole format and the merge rules.
#include "lang/LangXml.h"

#include <iconv.h>
#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "bridge/Xml.h"
#include "lang/LangDB.h"
#include "lang/LangText.h"
#include "platform/Utf.h"

namespace lang::detail {

namespace {

// Conversion is all or nothing: an encoding name iconv does not know, or one bad sequence, gives
// nullopt rather than partial text.
std::optional<std::string> Iconv(const std::string& in, const char* from) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string input = in;
  char* inPtr = input.data();
  size_t inLeft = input.size();
  // The extra 64 bytes leave room for at least one converted character even with tiny input, so
  // every round of the loop makes progress.
  std::string buf(in.size() * 2 + 64, '\0');
  bool ok = true;
  while (inLeft > 0) {
    char* outPtr = buf.data();
    size_t outLeft = buf.size();
    const size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buf.data(), buf.size() - outLeft);
    // E2BIG only means the output buffer is full. iconv has already advanced inPtr and inLeft, so
    // the next round carries on from there with an empty buffer.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;  // EILSEQ or a sequence cut off at the end
      break;
    }
  }
  if (ok) {
    char* outPtr = buf.data();
    size_t outLeft = buf.size();
    // A call without input makes iconv write whatever a stateful encoding still needs to return to
    // its initial state.
    if (::iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) ok = false;
    out.append(buf.data(), buf.size() - outLeft);
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The value of `encoding` in a leading XML declaration, or empty.
std::string DeclaredEncoding(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsXmlBlank(text[i])) ++i;
  text.remove_prefix(i);
  if (!StartsWith(text, "<?xml")) return {};
  // The search is confined to the declaration itself, so the word "encoding" further down in the
  // document is not picked up.
  const auto end = text.find("?>");
  const std::string_view decl = text.substr(0, end == std::string_view::npos ? text.size() : end);
  auto pos = decl.find("encoding");
  if (pos == std::string_view::npos) return {};
  pos += 8;
  while (pos < decl.size() && IsXmlBlank(decl[pos])) ++pos;
  if (pos >= decl.size() || decl[pos] != '=') return {};
  ++pos;
  while (pos < decl.size() && IsXmlBlank(decl[pos])) ++pos;
  if (pos >= decl.size() || (decl[pos] != '"' && decl[pos] != '\'')) return {};
  // The value ends at the same kind of quote that opened it.
  const auto close = decl.find(decl[pos], pos + 1);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(pos + 1, close - pos - 1));
}

bool IsUtf8Name(const std::string& name) {
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

std::optional<std::string> DecodeDocument(std::string bytes) {
  // Positions past the end give 0x100, which no byte can equal, so short input fails the tests
  // below without separate length checks.
  auto at = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
  // A byte order mark outranks the declared encoding. The two patterns further down recognise
  // UTF-16 without a mark from the zero bytes around "<?"; they must precede the declaration
  // search, which reads single-byte characters and would not find the declaration in such text.
  if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return bytes.substr(3);
  if (at(0) == 0xFF && at(1) == 0xFE) return Iconv(bytes.substr(2), "UTF-16LE");
  if (at(0) == 0xFE && at(1) == 0xFF) return Iconv(bytes.substr(2), "UTF-16BE");
  if (at(0) == '<' && at(1) == 0 && at(2) == '?' && at(3) == 0) return Iconv(bytes, "UTF-16LE");
  if (at(0) == 0 && at(1) == '<' && at(2) == 0 && at(3) == '?') return Iconv(bytes, "UTF-16BE");
  const std::string declared = DeclaredEncoding(bytes);
  if (declared.empty() || IsUtf8Name(declared)) return bytes;
  if (declared.size() > 64) return std::nullopt;
  return Iconv(bytes, declared.c_str());
}

// The nesting guard is the one the program's other TinyXML readers use.
int NestingDepth(std::string_view text, int limit) { return bridge::XmlNestingDepth(text, limit); }

// ---- the walk ----

namespace {

// An absent attribute becomes an empty string, so callers that must tell the two apart test the
// pointer themselves, as ReadStrings does.
std::u16string U16(const char* s) { return s ? platform::Utf8ToUtf16Replacing(s) : std::u16string(); }
std::u16string Tag(const TiXmlElement& e) { return platform::Utf8ToUtf16Replacing(e.ValueStr()); }

// All text below the element, in document order.
void AppendText(const TiXmlNode& node, std::string& out) {
  for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling()) {
    if (const TiXmlText* text = child->ToText()) {
      out += text->ValueStr();
    } else if (child->ToElement()) {
      AppendText(*child, out);
    }
  }
}

// The pieces are joined as UTF-8 and converted once. Nested elements add their text where they
// stand, and comments add nothing.
std::u16string TextContent(const TiXmlElement& e) {
  std::string out;
  AppendText(e, out);
  return platform::Utf8ToUtf16Replacing(out);
}

const TiXmlElement* FirstElement(const TiXmlNode& n) { return n.FirstChildElement(); }
const TiXmlElement* NextElement(const TiXmlElement& e) { return e.NextSiblingElement(); }

void ReadOem(const TiXmlElement& system, CLangProRC& rc) {
  const TiXmlElement* oem = system.FirstChildElement("oem");
  if (!oem) return;
  for (auto* v = FirstElement(*oem); v; v = NextElement(*v)) {
    const std::u16string key = Tag(*v);
    const std::u16string text = U16(v->Attribute("text"));
    // An empty text is skipped because SetOEM is called with overwrite and would otherwise blank a
    // default.
    if (key.empty() || text.empty()) continue;
    rc.SetOEM(key, text, 1);  // later files replace branding values
  }
}

void ReadCommandIds(const TiXmlElement& section, CLangProRC& rc) {
  for (auto* c = FirstElement(section); c; c = NextElement(*c)) {
    std::uint32_t id = ParseCommandId(TextContent(*c));
    // The element's own text comes first and the `id` attribute is the fallback: an element
    // without text but with id="57" gives 57.
    if (id == 0) id = ParseCommandId(U16(c->Attribute("id")));
    if (id == 0) continue;
    // Without overwrite, the first nonzero identifier read for a name stays, whatever later files
    // say.
    rc.SetCommandID(Tag(*c), id, 0);
  }
}

void ReadStrings(const TiXmlElement& section, CLangProRC& rc) {
  for (auto* c = FirstElement(section); c; c = NextElement(*c)) {
    // The presence of `text` decides, not its content. With it the element is one string under its
    // own tag and its children are ignored; without it the element is a group, and a child `open`
    // of `file` is stored as "file/open". Empty texts are stored too, but a later file can still
    // fill them.
    if (const char* text = c->Attribute("text")) {
      rc.SetString(Tag(*c), platform::Utf8ToUtf16Replacing(text), 0);
      continue;
    }
    const std::u16string group = Tag(*c);
    for (auto* g = FirstElement(*c); g; g = NextElement(*g)) {
      std::u16string text = TextContent(*g);
      if (text.empty()) text = U16(g->Attribute("text"));
      rc.SetString(group + u"/" + Tag(*g), text, 0);
    }
  }
}

void ReadDialogs(const TiXmlElement& section, CLangProRC& rc) {
  for (auto* d = FirstElement(section); d; d = NextElement(*d)) {
    // A dialog element with no content does not claim its name, so a later file can still define
    // it, even if this one carried a caption.
    if (!d->FirstChild()) continue;
    const std::u16string name = Tag(*d);
    if (rc.GetDialog(name)) continue;  // the first definition wins whole
    auto dialog = std::make_unique<CLangRCDlg>(name);
    dialog->SetCaption(U16(d->Attribute("text")));
    for (auto* c = FirstElement(*d); c; c = NextElement(*c)) {
      if (!c->FirstAttribute()) continue;
      auto map = std::make_unique<lang::StringMap>();
      for (auto* a = c->FirstAttribute(); a; a = a->Next()) {
        map->emplace(platform::Utf8ToUtf16Replacing(a->NameTStr()), platform::Utf8ToUtf16Replacing(a->ValueStr()));
      }
      const std::u16string content = TextContent(*c);
      // Text inside the element replaces a `text` attribute.
      if (!content.empty()) (*map)[u"text"] = content;
      // The map is released only once the dialog has accepted it. A second control with the same
      // tag is refused, and its map is then freed by the unique_ptr.
      if (dialog->SetDlgItemMap(Tag(*c), map.get(), 0)) map.release();
    }
    if (rc.SetDialog(name, dialog.get(), 0)) dialog.release();
  }
}

// False when a submenu could not be built; the caller then stops too.
bool BuildMenu(const TiXmlElement& from, lang::Menu& into, const CLangProRC& rc, int depth) {
  for (auto* c = FirstElement(from); c; c = NextElement(*c)) {
    const std::string& tag = c->ValueStr();
    if (tag == "item") {
      // The `id` of an item is a command name, looked up among the identifiers read so far. An
      // item whose name is not known yet is left out, so the commandid section has to come before
      // the menus that use it, in this file or one loaded earlier.
      const std::uint32_t id = rc.GetCommandID(U16(c->Attribute("id")));
      if (id == 0) continue;
      std::u16string text = U16(c->Attribute("text"));
      const std::u16string shortcut = U16(c->Attribute("shortcut"));
      // With the text "Open" and the shortcut "Ctrl+O" the entry holds Open, a tab and Ctrl+O.
      if (!shortcut.empty()) text += u"\t" + shortcut;
      into.AppendString(id, std::move(text));
    } else if (tag == "popmenu") {
      // The top level has depth 0, so submenus may nest kMaxMenuDepth levels deep. Returning false
      // also discards the enclosing submenus that are still being built.
      if (depth + 1 > kMaxMenuDepth) return false;
      auto sub = std::make_unique<lang::Menu>();
      if (!BuildMenu(*c, *sub, rc, depth + 1)) return false;
      into.AppendPopup(U16(c->Attribute("text")), std::move(sub));
    } else if (tag == "separator") {
      into.AppendSeparator();
    }
  }
  return true;
}

void ReadMenus(const TiXmlElement& section, CLangProRC& rc) {
  for (auto* m = FirstElement(section); m; m = NextElement(*m)) {
    const std::u16string name = Tag(*m);
    if (rc.GetMenu(name)) continue;  // not built again
    auto menu = std::make_unique<CLangRCMenu>(name);
    // The result is not needed: a menu that nests too deeply is stored with the top-level entries
    // that precede the offending submenu.
    BuildMenu(*m, *menu->GetMenu(), rc, 0);
    if (rc.SetMenu(name, menu.get(), 0)) menu.release();
  }
}

// Sections are handled in document order and may repeat; each adds to the same set. Apart from
// branding values, which are overwritten, what was stored first stays, so the order in which files
// are loaded decides which text wins.
void ReadSet(const TiXmlElement& setElement, CLangProRC& rc) {
  for (auto* s = FirstElement(setElement); s; s = NextElement(*s)) {
    const std::u16string kind = AsciiLower(Tag(*s));
    if (kind == u"system") {
      ReadOem(*s, rc);
    } else if (kind == u"commandid") {
      ReadCommandIds(*s, rc);
    } else if (kind == u"string") {
      ReadStrings(*s, rc);
    } else if (kind == u"dialog") {
      ReadDialogs(*s, rc);
    } else if (kind == u"menu") {
      ReadMenus(*s, rc);
    }
  }
}

std::optional<std::string> ReadBytes(const std::filesystem::path& path) {
  std::error_code ec;
  // Folders and devices are turned away first, since opening a stream on a folder can succeed on
  // Linux and fail only when read.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

}  // namespace

void LoadResourceFile(CLangDB& db, const std::filesystem::path& path) {
  // A file that cannot be read leaves the sets as they are and is not reported.
  if (auto bytes = ReadBytes(path)) LoadResourceBytes(db, std::move(*bytes));
}

void LoadResourceBytes(CLangDB& db, std::string bytes) {
  // Runs of blanks in texts are kept as written; the parser's switch is process-wide.
  static std::once_flag once;
  // This has to happen before the parse below, because TinyXML consults the switch while it reads
  // text.
  std::call_once(once, [] { TiXmlBase::SetCondenseWhiteSpace(false); });

  auto text = DecodeDocument(std::move(bytes));
  if (!text) return;
  // The one guard of outside XML (made well-formed UTF-8); menus nest deeper than
  // other documents, so the language files have their own limit.
  TiXmlDocument doc;
  if (!bridge::ParseUtf8Xml(*text, doc, kMaxNesting)) return;
  const TiXmlElement* skin = doc.RootElement();
  if (!skin || skin->ValueStr() != "skin") return;

  for (auto* e = FirstElement(*skin); e; e = NextElement(*e)) {
    const std::u16string name = Tag(*e);
    // A set that already exists is extended, which is how several files, or repeated tags in one
    // file, merge into one set.
    CLangProRC* rc = db.get(name);
    if (!rc) {
      auto fresh = std::make_unique<CLangProRC>(name);
      // The database owns the set once it returns 1, and only then is the unique_ptr released; the
      // raw pointer stays usable because the database keeps the object.
      if (!db.set(name, fresh.get(), 0)) continue;
      rc = fresh.release();
    }
    ReadSet(*e, *rc);
  }
}

}  // namespace lang::detail

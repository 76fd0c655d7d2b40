// Requests, calls and payload escaping of the movie bridge.
#include "bridge/Bridge.h"

#include <tinyxml.h>

#include <limits>
#include <memory>
#include <mutex>

#include "bridge/Xml.h"
#include "platform/MovieControl.h"
#include "platform/Utf.h"

namespace bridge {
namespace {

// TinyXML collapses runs of blanks in texts unless told otherwise; titles and paths
// must arrive as they were sent. The flag is global, so it is set before main() and
// again (once) before the first parse in case another static initialiser parsed first.
struct XmlSettings {
  XmlSettings() { TiXmlBase::SetCondenseWhiteSpace(false); }
};
const XmlSettings kXmlSettings;

void EnsureXmlSettings() {
  static std::once_flag once;
  std::call_once(once, [] { TiXmlBase::SetCondenseWhiteSpace(false); });
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool StartsWith(std::string_view text, size_t pos, std::string_view prefix) {
  return text.substr(pos, prefix.size()) == prefix;
}

// Requests and argument documents come from movies and other programs (store
// commands); they all go through the one guard. They are a few levels deep; the limit
// only keeps the parser's recursion off the end of the stack.
constexpr int kMaxNesting = 256;

bool ParseOutsideXml(TiXmlDocument& doc, std::string_view text) {
  EnsureXmlSettings();
  return ParseUtf8Xml(text, doc, kMaxNesting);
}

}  // namespace

std::string FirstToken(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsSpace(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

std::optional<Request> ReadRequest(const std::u16string& requestText) {
  if (requestText.empty()) return std::nullopt;
  TiXmlDocument doc;
  if (!ParseOutsideXml(doc, Utf16ToUtf8(requestText))) return std::nullopt;
  const TiXmlElement* root = doc.RootElement();
  if (root == nullptr || root->ValueStr() != "invoke") return std::nullopt;

  Request request;
  if (const char* name = root->Attribute("name")) request.name = FirstToken(name);
  if (const TiXmlElement* arguments = root->FirstChildElement("arguments")) {
    if (const TiXmlElement* first = arguments->FirstChildElement("string")) {
      const char* text = first->GetText();
      request.argument = text ? std::string(text) : std::string();
    }
  }
  return request;
}

ArgumentDocument::ArgumentDocument() = default;

ArgumentDocument::~ArgumentDocument() { delete doc_; }

ArgumentDocument::ArgumentDocument(ArgumentDocument&& other) noexcept : doc_(other.doc_), root_(other.root_) {
  other.doc_ = nullptr;
  other.root_ = nullptr;
}

ArgumentDocument& ArgumentDocument::operator=(ArgumentDocument&& other) noexcept {
  if (this != &other) {
    delete doc_;
    doc_ = other.doc_;
    root_ = other.root_;
    other.doc_ = nullptr;
    other.root_ = nullptr;
  }
  return *this;
}

std::string ArgumentDocument::Attr(const char* name) const {
  if (root_ == nullptr) return {};
  const char* value = root_->Attribute(name);
  return value ? std::string(value) : std::string();
}

std::string ArgumentDocument::TokenAttr(const char* name) const { return FirstToken(Attr(name)); }

namespace {
std::optional<std::string> FindAttribute(const TiXmlElement* element, const char* name) {
  const char* value = element ? element->Attribute(name) : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
}  // namespace

std::optional<std::string> ArgumentDocument::FindAttr(const char* name) const { return FindAttribute(root_, name); }

bool ArgumentDocument::HasChild(const char* child) const {
  return root_ != nullptr && root_->FirstChildElement(child) != nullptr;
}

std::string ArgumentDocument::ChildAttr(const char* child, const char* name) const {
  return FindChildAttr(child, name).value_or(std::string());
}

std::optional<std::string> ArgumentDocument::FindChildAttr(const char* child, const char* name) const {
  return root_ ? FindAttribute(root_->FirstChildElement(child), name) : std::nullopt;
}

std::optional<ArgumentDocument> ParseArgumentDocument(std::string_view argumentText, const char* rootName) {
  auto doc = std::make_unique<TiXmlDocument>();
  if (!ParseOutsideXml(*doc, argumentText)) return std::nullopt;
  const TiXmlElement* root = doc->FirstChildElement(rootName ? rootName : "pxp");
  if (root == nullptr) return std::nullopt;
  ArgumentDocument result;
  result.root_ = root;
  result.doc_ = doc.release();
  return result;
}

namespace {

template <class String, class View>
String BuildCallT(View callback, const std::vector<String>& args, const typename String::value_type* open,
                  const typename String::value_type* middle, const typename String::value_type* argOpen,
                  const typename String::value_type* argClose, const typename String::value_type* close) {
  String call(open);
  call.append(callback);
  call.append(middle);
  for (const String& arg : args) {
    call.append(argOpen);
    call.append(arg);
    call.append(argClose);
  }
  call.append(close);
  return call;
}

}  // namespace

std::u16string BuildCall(std::u16string_view callback, const std::vector<std::u16string>& args) {
  return BuildCallT<std::u16string>(callback, args, u"<invoke name=\"", u"\" returntype=\"xml\"><arguments>",
                                    u"<string>", u"</string>", u"</arguments></invoke>");
}

std::string BuildCallUtf8(std::string_view callback, const std::vector<std::string>& args) {
  return BuildCallT<std::string>(callback, args, "<invoke name=\"", "\" returntype=\"xml\"><arguments>", "<string>",
                                 "</string>", "</arguments></invoke>");
}

namespace {

// Bytes the payload escaping copies unchanged.
struct PlainBytes {
  bool table[256] = {};
  constexpr PlainBytes() {
    for (int c = 32; c < 256; ++c) table[c] = c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
  }
  bool operator()(char c) const { return table[static_cast<unsigned char>(c)]; }
};
constexpr PlainBytes kPlain;

// Appends `value` with the five markup characters and the control bytes as
// references. With `keepHexReferences`, a complete "&#x..;" already in the text passes
// through as it is.
void AppendEscaped(std::string& out, std::string_view value, bool keepHexReferences) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t n = value.size();
  for (size_t i = 0; i < n; ++i) {
    // Runs of plain bytes go over in one piece.
    size_t run = i;
    while (run < n && kPlain(value[run])) ++run;
    if (run > i) {
      out.append(value.substr(i, run - i));
      i = run;
      if (i == n) break;
    }
    switch (const char c = value[i]) {
      case '&': {
        // Only a complete reference passes: copying everything up to some later ';'
        // would let '<' or '"' from a title or path through unescaped and break the
        // call around the payload.
        if (keepHexReferences && StartsWith(value, i, "&#x")) {
          size_t j = i + 3;
          while (j < n && IsHex(value[j])) ++j;
          if (j > i + 3 && j < n && value[j] == ';') {
            out.append(value.substr(i, j + 1 - i));
            i = j;
            break;
          }
        }
        out += "&amp;";
        break;
      }
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += "&#x";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
        out += ';';
    }
  }
}

}  // namespace

std::string EscapePayload(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 8 + 16);
  AppendEscaped(out, utf8, true);
  return out;
}

void AppendXmlText(std::string& out, std::string_view value) { AppendEscaped(out, value, false); }

void AppendXmlAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendXmlText(out, value);
  out += '"';
}

std::string EscapeXmlText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendXmlText(out, value);
  return out;
}

void DeliverCall(platform::MovieControl* control, const std::u16string& call) {
  if (control == nullptr) return;
  try {
    (void)control->CallFunction(call);
  } catch (...) {
    // A movie without the function or a control that is not ready: nothing to do.
  }
}

namespace {

// UTF-16 units the payload takes once escaped (or as it stands), so the call is built
// in one buffer of its final size.
size_t PayloadUnits(std::string_view utf8, bool escape) {
  size_t units = 0;
  const size_t n = utf8.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: no unit of its own
    if (c >= 0xF0) {
      units += 2;  // a four-byte sequence is a surrogate pair
      continue;
    }
    if (!escape) {
      ++units;
      continue;
    }
    switch (c) {
      case '&': {
        if (StartsWith(utf8, i, "&#x")) {
          size_t j = i + 3;
          while (j < n && IsHex(utf8[j])) ++j;
          if (j > i + 3 && j < n && utf8[j] == ';') {
            units += j + 1 - i;
            i = j;
            break;
          }
        }
        units += 5;
        break;
      }
      case '<':
      case '>':
        units += 4;
        break;
      case '"':
      case '\'':
        units += 6;
        break;
      default:
        units += c < 32 ? 6 : 1;
    }
  }
  return units;
}

}  // namespace

std::optional<std::u16string> BuildPayloadCall(std::u16string_view callback, std::string_view payloadUtf8,
                                               bool escape) {
  static constexpr std::u16string_view kHead = u"<invoke name=\"";
  static constexpr std::u16string_view kMiddle = u"\" returntype=\"xml\"><arguments><string>";
  static constexpr std::u16string_view kTail = u"</string></arguments></invoke>";
  std::u16string call;
  call.reserve(kHead.size() + callback.size() + kMiddle.size() + PayloadUnits(payloadUtf8, escape) + kTail.size());
  call.append(kHead).append(callback).append(kMiddle);
  // The payload goes through in pieces cut before a '<' (never inside a character
  // reference or a multi-byte sequence), so no escaped or converted copy of the
  // whole payload exists beside the call.
  constexpr size_t kPiece = 64 * 1024;
  for (size_t at = 0; at < payloadUtf8.size();) {
    size_t end = payloadUtf8.size();
    if (at + kPiece < end) {
      size_t cut = payloadUtf8.find('<', at + kPiece);
      if (cut != std::string_view::npos) end = cut;
    }
    // Ill-formed parts (an overlong '<' among them) become U+FFFD first, so what is
    // escaped is what the movie receives. A piece never ends inside a sequence.
    const std::string piece = platform::Utf8Replacing(payloadUtf8.substr(at, end - at), /*keepSurrogates=*/true);
    auto wide = escape ? Utf8ToUtf16(EscapePayload(piece)) : Utf8ToUtf16(piece);
    if (!wide) return std::nullopt;
    call.append(*wide);
    at = end;
  }
  call.append(kTail);
  return call;
}

void AppendEscapedPayload(std::string& out, std::string_view utf8) { AppendEscaped(out, utf8, true); }

void AppendPayloadCallHead(std::string& call, std::string_view callback) {
  call.append("<invoke name=\"").append(callback).append("\" returntype=\"xml\"><arguments><string>");
}

void AppendPayloadCallTail(std::string& call) { call.append("</string></arguments></invoke>"); }

bool AppendPayloadPart(std::string& call, std::string_view part, bool escape) {
  const std::string repaired = platform::Utf8Replacing(part, /*keepSurrogates=*/true);
  // What BuildPayloadCall would refuse is refused here too.
  if (!Utf8ToUtf16(repaired)) return false;
  if (escape) {
    AppendEscaped(call, repaired, true);
  } else {
    call.append(repaired);
  }
  return true;
}

std::optional<std::string> BuildPayloadCallUtf8(std::string_view callback, std::string_view payloadUtf8, bool escape) {
  std::string call;
  call.reserve(callback.size() + 80 + payloadUtf8.size() + (escape ? payloadUtf8.size() / 4 : 0));
  AppendPayloadCallHead(call, callback);
  // In pieces cut before a '<', as BuildPayloadCall does, so no second copy of the
  // whole payload exists beside the call.
  constexpr size_t kPiece = 64 * 1024;
  for (size_t at = 0; at < payloadUtf8.size();) {
    size_t end = payloadUtf8.size();
    if (at + kPiece < end) {
      size_t cut = payloadUtf8.find('<', at + kPiece);
      if (cut != std::string_view::npos) end = cut;
    }
    if (!AppendPayloadPart(call, payloadUtf8.substr(at, end - at), escape)) return std::nullopt;
    at = end;
  }
  AppendPayloadCallTail(call);
  return call;
}

void DeliverCallUtf8(platform::MovieControl* control, std::string call) {
  if (control == nullptr) return;
  try {
    control->CallFunctionUtf8(std::move(call));
  } catch (...) {
  }
}

bool DeliverPayload(platform::MovieControl* control, std::u16string_view callback, std::string_view payloadUtf8,
                    bool escape) {
  auto call = BuildPayloadCall(callback, payloadUtf8, escape);
  if (!call) return false;
  DeliverCall(control, *call);
  return true;
}

long DecimalToLong(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate towards the negative side so LONG_MIN is representable; saturate like
  // strtol does.
  constexpr long kMin = std::numeric_limits<long>::min();
  constexpr long kMax = std::numeric_limits<long>::max();
  long value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (!overflow) {
      if (value < (kMin + digit) / 10) {
        overflow = true;
      } else {
        value = value * 10 - digit;
      }
    }
  }
  if (overflow) return negative ? kMin : kMax;
  if (negative) return value;
  return value == kMin ? kMax : -value;
}

}  // namespace bridge

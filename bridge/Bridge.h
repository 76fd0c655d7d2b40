// The bridge between host windows and their movies: reading requests, building
// calls, escaping payloads, and the text conversions around them. No other module
// restates the call format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TiXmlElement;
class TiXmlDocument;

namespace platform {
class MovieControl;
}

namespace bridge {

// A request the movie raised: the command name (first token of `name`) and the text
// of the first `string` argument, if any.
struct Request {
  std::string name;
  std::optional<std::string> argument;  // UTF-8
};

// Nothing when the request is to be ignored (empty, not well-formed, root not `invoke`).
std::optional<Request> ReadRequest(const std::u16string& requestText);

// A parsed argument document: its root element and the root's child elements are read
// through these readers, so no XML type leaves the bridge. Attr() of a missing
// attribute is empty text; the Find readers tell a missing attribute from an empty one.
class ArgumentDocument {
 public:
  ArgumentDocument();
  ~ArgumentDocument();
  ArgumentDocument(ArgumentDocument&&) noexcept;
  ArgumentDocument& operator=(ArgumentDocument&&) noexcept;

  // The root element is by default the first `pxp` child of the document; only a
  // moved-from document lacks it.
  bool HasRoot() const { return root_ != nullptr; }
  std::string Attr(const char* name) const;       // whole value, UTF-8
  std::string TokenAttr(const char* name) const;  // up to the first white space
  std::optional<std::string> FindAttr(const char* name) const;

  // The root's first child element named `child`.
  bool HasChild(const char* child) const;
  std::string ChildAttr(const char* child, const char* name) const;
  std::optional<std::string> FindChildAttr(const char* child, const char* name) const;

 private:
  friend std::optional<ArgumentDocument> ParseArgumentDocument(std::string_view, const char*);
  TiXmlDocument* doc_ = nullptr;
  const TiXmlElement* root_ = nullptr;
};

// Nothing when the text does not parse or has no element named rootName.
std::optional<ArgumentDocument> ParseArgumentDocument(std::string_view argumentText, const char* rootName = "pxp");

// First token of a text: leading white space skipped, ends at the next white space.
std::string FirstToken(std::string_view text);

// <invoke name="CALLBACK" returntype="xml"><arguments><string>A</string>...</arguments></invoke>
std::u16string BuildCall(std::u16string_view callback, const std::vector<std::u16string>& args = {});
std::string BuildCallUtf8(std::string_view callback, const std::vector<std::string>& args = {});

// The payload escaping rules (those TinyXML applies when it prints text).
std::string EscapePayload(std::string_view utf8);

// A value (attribute value or element text) placed into a payload or a call: `&`, `<`,
// `>`, `"` and `'` become the predefined entities and bytes below 32 character
// references, so that the movie reads back exactly these bytes. A value without them
// comes back unchanged.
std::string EscapeXmlText(std::string_view value);
void AppendXmlText(std::string& out, std::string_view value);  // the same, appended
// ` name="value"`, the value escaped the same way.
void AppendXmlAttribute(std::string& out, std::string_view name, std::string_view value);

// Calls CallFunction on the control; failures are ignored and the result discarded.
void DeliverCall(platform::MovieControl* control, const std::u16string& call);

// The call with one payload argument (escaped unless it travels as XML), built in one
// buffer of its final size. Ill-formed parts of the payload become U+FFFD before it is
// escaped, so one bad text never drops a whole list; nothing only when the result
// does not convert.
std::optional<std::u16string> BuildPayloadCall(std::u16string_view callback, std::string_view payloadUtf8,
                                               bool escape = true);

// The same call as UTF-8 text, for building on a worker thread: the bytes are those of
// BuildPayloadCall's result converted to UTF-8. Nothing only when it would not convert.
std::optional<std::string> BuildPayloadCallUtf8(std::string_view callback, std::string_view payloadUtf8,
                                                bool escape = true);
// The pieces of BuildPayloadCallUtf8, for writers that build a call as they go: the
// frame around the one argument, and a part of the payload made well-formed and
// escaped (unless it travels as XML) as the whole would be. A part must not end inside
// a character reference or a multi-byte sequence; false when it would not convert.
void AppendPayloadCallHead(std::string& call, std::string_view callback);
void AppendPayloadCallTail(std::string& call);
bool AppendPayloadPart(std::string& call, std::string_view part, bool escape = true);
// EscapePayload, appended.
void AppendEscapedPayload(std::string& out, std::string_view utf8);
// Calls CallFunctionUtf8 on the control; failures are ignored.
void DeliverCallUtf8(platform::MovieControl* control, std::string call);

// Payload (UTF-8) -> made well-formed -> escaped -> UTF-16 -> call with one argument ->
// delivered. Returns false (nothing delivered) when it does not convert.
bool DeliverPayload(platform::MovieControl* control, std::u16string_view callback, std::string_view payloadUtf8,
                    bool escape = true);

// The five conversions. Movie texts (requests, payloads, database texts) use the first
// two: standard UTF-8, where a surrogate pair is one four-byte sequence and a lone
// surrogate keeps the three-byte form (and reads back as that unit). Overlong forms,
// values past U+10FFFF and cut or stray sequences are refused: nothing, and `error`
// (when given) receives "UTF-8 not convertable to UTF-16" (a byte that starts no
// sequence), "incomplete UTF-8 sequence" (the text ends inside one) or "invalid UTF-8
// sequence".
std::string Utf16ToUtf8(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16(std::string_view text, std::string* error = nullptr);
std::string Utf16ToAnsi(std::u16string_view text);
std::u16string AnsiToUtf16(std::string_view text);
std::string AnsiToUtf8(std::string_view text);

// The installation's "ANSI" character set; UTF-8 unless an installation setting names
// another (for example "GBK"). Set once at start-up.
void SetAnsiCharset(std::string charsetName);
const std::string& AnsiCharset();

// The standard decimal conversion: optional leading white space and sign, then digits
// up to the first other character; no digits gives 0.
long DecimalToLong(std::string_view text);

// UTF-16 literal helper for tests and fixed texts. A text that does not convert gives
// an empty one without a word, so texts from outside (paths, file names, titles) use
// Utf8ToUtf16 and handle its failure, or platform::Utf8ToUtf16Replacing when they are
// only shown.
inline std::u16string U16(std::string_view utf8) { return Utf8ToUtf16(utf8).value_or(std::u16string()); }

}  // namespace bridge

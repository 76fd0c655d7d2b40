// The character set of a reader's own text told apart and the text read as UTF-8.
//
// In this order: a byte-order mark (UTF-8, UTF-16 LE/BE); for HTML and XHTML, the set
// the page declares (the XML declaration's encoding, <meta charset>, <meta http-equiv
// content="...; charset=...">); well-formed UTF-8; UTF-16 without a mark (NUL bytes on
// one side of the pairs); then the detector's guess (uchardet), kept when it is one of
// the sets below and reads the bytes cleanly (no control characters). Sets of one
// family stand in for each other (Big5 and Big5-HKSCS, Shift_JIS and CP932, EUC-KR and
// CP949, ISO-8859-1 and Windows-1252), and a declared GB2312 or GBK is read as GB18030,
// which covers both.
//
// When the detector gives nothing, names a set outside the list, or its choice does not
// read cleanly (or names a Latin set for bytes that come in pairs, as CJK text does),
// the first set of the list that reads cleanly is taken, GB18030 first, and those that
// give no private-use characters before those that do (a wrong double-byte set lands
// there); the result says it is a guess, and which other sets read cleanly too, unless
// it is the only one without private-use characters. When no set reads cleanly,
// whatever GB18030 reads at all is still taken, as a guess.
//
// Supported: UTF-8, UTF-16LE, UTF-16BE, GB18030, Big5, Big5-HKSCS, Shift_JIS, CP932,
// EUC-JP, EUC-KR, CP949, Windows-1252, ISO-8859-1.
//
// Threads: any; calls share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace convert {

struct DecodedText {
  std::string text;                       // UTF-8, without a byte-order mark
  std::string charset;                    // the set read, by its display name ("GB18030", "Big5", ...)
  bool sure = true;                       // false: a guess, to be told to the user
  std::vector<std::string> alternatives;  // guess only: other sets that read the bytes cleanly
};

enum class TextKind { kPlain, kHtml };

// Nothing when no set reads the bytes as text. `forced` (a display name of the list
// above, or any set iconv knows) reads the bytes in that set and nothing else.
std::optional<DecodedText> DecodeBytes(std::string_view bytes, TextKind kind, std::string_view forced = {});

// The set an HTML or XML page declares in its first bytes, as written ("gbk"); empty
// when it declares none.
std::string DeclaredCharset(std::string_view bytes);

// One way of reading a text, for the user to choose among: the set and the text's
// opening words read in it.
struct TextReading {
  std::string charset;
  std::string sample;  // UTF-8, at most kSampleCharacters code points, blanks collapsed
};
inline constexpr std::size_t kSampleCharacters = 24;

// The sets a plain text reads cleanly in: the one DecodeBytes takes first, then UTF-8
// when the bytes are well-formed, then the sets of the list above in its order. Empty
// when none does.
std::vector<TextReading> TextReadings(std::string_view bytes);

// For the user: "已按 <set> 读取" with the alternatives, when the result is a guess;
// empty when it is not.
std::string GuessNote(const DecodedText& decoded);

}  // namespace convert

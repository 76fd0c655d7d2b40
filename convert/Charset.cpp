#include "convert/Charset.h"

#include <uchardet.h>

#include <algorithm>
#include <memory>

#include "platform/System.h"
#include "platform/Utf.h"

namespace convert {

namespace {

struct Set {
  const char* display;
  const char* iconvName;
  int family;
};

// The order is the order of guessing: GB18030 first, as every file this converter read
// before it knew other sets was read as GB18030.
constexpr Set kSets[] = {
    {"GB18030", "GB18030", 0},       {"Big5", "BIG5", 1},   {"Big5-HKSCS", "BIG5-HKSCS", 1},
    {"Shift_JIS", "SHIFT_JIS", 2},   {"CP932", "CP932", 2}, {"EUC-JP", "EUC-JP", 3},
    {"EUC-KR", "EUC-KR", 4},         {"CP949", "CP949", 4}, {"Windows-1252", "WINDOWS-1252", 5},
    {"ISO-8859-1", "ISO-8859-1", 5},
};

// Names as the detector and as pages write them, upper case without '-', '_' or blanks.
struct Alias {
  const char* name;
  const char* display;
};
constexpr Alias kAliases[] = {
    {"GB18030", "GB18030"},
    {"GB2312", "GB18030"},
    {"GBK", "GB18030"},
    {"CP936", "GB18030"},
    {"XGBK", "GB18030"},
    {"EUCCN", "GB18030"},
    {"BIG5", "Big5"},
    {"CNBIG5", "Big5"},
    {"XXBIG5", "Big5"},
    {"BIG5HKSCS", "Big5-HKSCS"},
    {"SHIFTJIS", "Shift_JIS"},
    {"SJIS", "Shift_JIS"},
    {"XSJIS", "Shift_JIS"},
    {"MSKANJI", "Shift_JIS"},
    {"CP932", "CP932"},
    {"WINDOWS31J", "CP932"},
    {"MS932", "CP932"},
    {"EUCJP", "EUC-JP"},
    {"XEUCJP", "EUC-JP"},
    {"EUCKR", "EUC-KR"},
    {"UHC", "EUC-KR"},
    {"CP949", "CP949"},
    {"WINDOWS949", "CP949"},
    {"KSC56011987", "CP949"},
    {"WINDOWS1252", "Windows-1252"},
    {"CP1252", "Windows-1252"},
    {"XCP1252", "Windows-1252"},
    {"ISO88591", "ISO-8859-1"},
    {"LATIN1", "ISO-8859-1"},
    {"L1", "ISO-8859-1"},
};

std::string Normalised(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool IsUtf8Name(std::string_view name) { return Normalised(name) == "UTF8"; }

const Set* SetNamed(std::string_view name) {
  const std::string key = Normalised(name);
  for (const Alias& a : kAliases) {
    if (key != a.name) continue;
    for (const Set& s : kSets)
      if (std::string_view(s.display) == a.display) return &s;
  }
  return nullptr;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Text, not binary read as text: control characters other than the blanks of plain text
// (and the old end-of-file mark), or of the C1 range a wrong single-byte set gives, at
// most one in a thousand bytes (a stray one in a long file).
bool ReadsCleanly(std::string_view utf8) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v' && b != 0x1A) || b == 0x7F ||
        (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0))
      ++bad;
  }
  return bad * 1000 <= utf8.size();
}

// U+E000..U+F8FF and the private planes 15 and 16.
bool HasPrivateUse(std::string_view utf8) {
  for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]), next = static_cast<unsigned char>(utf8[i + 1]);
    if (b == 0xEE || (b == 0xEF && next < 0xA4) || (b == 0xF3 && next >= 0xB0) || b == 0xF4) return true;
  }
  return false;
}

std::optional<std::string> Convert(std::string_view bytes, const char* iconvName) {
  auto text = platform::ConvertCharset(std::string(bytes), iconvName, "UTF-8");
  if (!text || !ReadsCleanly(*text)) return std::nullopt;
  return text;
}

// Trying every set over a large text would cost a conversion each; the first part,
// cut at a line end (no set of the list has '\n' inside a character), tells them apart.
std::string_view Probe(std::string_view bytes) {
  constexpr std::size_t kProbe = 256 << 10;
  if (bytes.size() <= kProbe) return bytes;
  const auto nl = bytes.rfind('\n', kProbe);
  return bytes.substr(0, nl == std::string_view::npos || nl == 0 ? kProbe : nl + 1);
}

// The set in `set`'s family that reads the bytes cleanly, `set` itself first.
std::optional<DecodedText> ReadInFamily(std::string_view bytes, const Set& set) {
  std::vector<const Set*> order = {&set};
  for (const Set& s : kSets)
    if (s.family == set.family && &s != &set) order.push_back(&s);
  for (const Set* s : order) {
    if (!Convert(Probe(bytes), s->iconvName)) continue;
    if (auto text = Convert(bytes, s->iconvName)) return DecodedText{std::move(*text), s->display, true, {}};
  }
  return std::nullopt;
}

// Latin text has its accented letters one by one between plain ones; CJK text in a
// double-byte set has its bytes above 0x7F in runs.
bool HighBytesComeInRuns(std::string_view bytes) {
  std::size_t runs = 0, longRuns = 0, length = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80) {
      ++length;
      continue;
    }
    if (length > 0) ++runs;
    if (length > 1) ++longRuns;
    length = 0;
  }
  return runs > 0 && longRuns * 2 >= runs;
}

std::string Detect(std::string_view bytes) {
  constexpr std::size_t kSample = 4 << 20;
  struct Free {
    void operator()(uchardet_t u) const { uchardet_delete(u); }
  };
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, Free> detector(uchardet_new());
  if (!detector) return {};
  const std::string_view sample = bytes.substr(0, kSample);
  if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0) return {};
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  return name ? name : "";
}

// The declarations of an HTML or XML page, the XML declaration's first.
std::vector<std::string> Declarations(std::string_view bytes) {
  std::string head(bytes.substr(0, 4096));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::string> out;
  // The value after `key` at `pos` inside [pos, end): blanks, '=', blanks, a quote or not.
  auto valueAfter = [&](std::size_t pos, std::size_t end, const char* key) {
    const std::size_t at = head.find(key, pos);
    if (at == std::string::npos || at >= end) return;
    std::size_t i = at + std::char_traits<char>::length(key);
    auto skipBlanks = [&] {
      while (i < end && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
    };
    skipBlanks();
    if (i >= end || head[i] != '=') return;
    ++i;
    skipBlanks();
    if (i < end && (head[i] == '"' || head[i] == '\'')) ++i;
    const std::size_t start = i;
    while (i < end && ((head[i] >= 'a' && head[i] <= 'z') || (head[i] >= '0' && head[i] <= '9') || head[i] == '-' ||
                       head[i] == '_' || head[i] == '.' || head[i] == ':'))
      ++i;
    if (i > start) out.push_back(std::string(bytes.substr(start, i - start)));
  };
  std::size_t first = 0;
  while (first < head.size() && (head[first] == ' ' || head[first] == '\n' || head[first] == '\r')) ++first;
  if (head.compare(first, 5, "<?xml") == 0) {
    const std::size_t end = head.find("?>", first);
    valueAfter(first, end == std::string::npos ? head.size() : end, "encoding");
  }
  for (std::size_t meta = head.find("<meta"); meta != std::string::npos; meta = head.find("<meta", meta + 5)) {
    const std::size_t end = head.find('>', meta);
    valueAfter(meta, end == std::string::npos ? head.size() : end, "charset");
  }
  return out;
}

bool HasUtf16Mark(std::string_view bytes, bool& littleEndian) {
  littleEndian = StartsWith(bytes, "\xFF\xFE");
  return littleEndian || StartsWith(bytes, "\xFE\xFF");
}

std::optional<DecodedText> ReadForced(std::string_view bytes, std::string_view forced) {
  const Set* set = SetNamed(forced);
  const std::string name = set                               ? set->iconvName
                           : Normalised(forced) == "UTF16LE" ? "UTF-16LE"
                           : Normalised(forced) == "UTF16BE" ? "UTF-16BE"
                                                             : std::string(forced);
  if (IsUtf8Name(name)) {
    if (StartsWith(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!platform::IsWellFormedUtf8(bytes)) return std::nullopt;
    return DecodedText{std::string(bytes), "UTF-8", true, {}};
  }
  if ((name == "UTF-16LE" && StartsWith(bytes, "\xFF\xFE")) || (name == "UTF-16BE" && StartsWith(bytes, "\xFE\xFF")))
    bytes.remove_prefix(2);
  auto text = platform::ConvertCharset(std::string(bytes), name.c_str(), "UTF-8");
  if (!text) return std::nullopt;
  return DecodedText{std::move(*text), set ? set->display : name, true, {}};
}

}  // namespace

std::optional<DecodedText> DecodeBytes(std::string_view bytes, TextKind kind, std::string_view forced) {
  if (!forced.empty()) return ReadForced(bytes, forced);
  if (StartsWith(bytes, "\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    if (platform::IsWellFormedUtf8(bytes)) return DecodedText{std::string(bytes), "UTF-8", true, {}};
  }
  if (bool le; HasUtf16Mark(bytes, le)) {
    auto text = platform::ConvertCharset(std::string(bytes.substr(2)), le ? "UTF-16LE" : "UTF-16BE", "UTF-8");
    if (!text || text->find('\0') != std::string::npos) return std::nullopt;
    return DecodedText{std::move(*text), le ? "UTF-16LE" : "UTF-16BE", true, {}};
  }
  if (kind == TextKind::kHtml) {
    for (const std::string& declared : Declarations(bytes)) {
      if (IsUtf8Name(declared)) {
        if (platform::IsWellFormedUtf8(bytes)) return DecodedText{std::string(bytes), "UTF-8", true, {}};
        continue;
      }
      // HTML reads a page that says Latin-1 as Windows-1252, its superset.
      const Set* set = SetNamed(declared);
      if (set && set->family == 5) set = SetNamed("WINDOWS-1252");
      if (set) {
        if (auto read = ReadInFamily(bytes, *set)) return read;
      } else if (auto text = Convert(bytes, declared.c_str())) {
        return DecodedText{std::move(*text), Normalised(declared), true, {}};
      }
    }
  }
  if (bytes.find('\0') != std::string_view::npos) {
    // UTF-16 without a mark: the NUL halves of its Latin letters and line ends sit on
    // one side of the pairs.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::size_t even = 0, odd = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == '\0') ++(i % 2 ? odd : even);
    const bool le = odd > even;
    auto text = Convert(bytes, le ? "UTF-16LE" : "UTF-16BE");
    if (!text || text->find('\0') != std::string::npos) return std::nullopt;
    return DecodedText{std::move(*text), le ? "UTF-16LE" : "UTF-16BE", true, {}};
  }
  if (platform::IsWellFormedUtf8(bytes)) return DecodedText{std::string(bytes), "UTF-8", true, {}};

  const std::string detected = Detect(bytes);
  if (const Set* set = SetNamed(detected); set && !(set->family == 5 && HighBytesComeInRuns(bytes))) {
    if (auto read = ReadInFamily(bytes, *set)) return read;
  }
  // A guess among the first set of each family that reads the bytes cleanly. A wrong
  // double-byte set lands in the private-use areas (Big5 read as GB18030 does), so sets
  // that give none come first; when only one set does, the choice is not in doubt.
  struct Reading {
    const Set* set;
    bool privateUse;
  };
  std::vector<Reading> readings;
  for (const Set& s : kSets) {
    if (std::any_of(readings.begin(), readings.end(), [&](const Reading& r) { return r.set->family == s.family; }))
      continue;
    if (const auto probe = Convert(Probe(bytes), s.iconvName)) readings.push_back({&s, HasPrivateUse(*probe)});
  }
  std::stable_partition(readings.begin(), readings.end(), [](const Reading& r) { return !r.privateUse; });
  const auto plain = std::count_if(readings.begin(), readings.end(), [](const Reading& r) { return !r.privateUse; });
  std::optional<DecodedText> chosen;
  for (const Reading& r : readings) {
    if (chosen) {
      chosen->alternatives.push_back(r.set->display);
    } else if (auto text = Convert(bytes, r.set->iconvName)) {
      chosen = DecodedText{std::move(*text), r.set->display, plain == 1 && !r.privateUse, {}};
    }
  }
  if (chosen) return chosen;
  // Whatever GB18030 reads at all was always taken; it still is, as a guess.
  if (auto text = platform::ConvertCharset(std::string(bytes), "GB18030", "UTF-8"))
    return DecodedText{std::move(*text), "GB18030", false, {}};
  return std::nullopt;
}

namespace {

// The text's opening words: blanks and line ends made single blanks, cut at a whole
// code point.
std::string Sample(std::string_view utf8) {
  std::string out;
  std::size_t count = 0;
  bool blank = false;
  for (std::size_t i = 0; i < utf8.size() && count < kSampleCharacters;) {
    const auto step = platform::DecodeUtf8(utf8, i);
    i += step.length;
    const char32_t c = step.codePoint;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000 || c == 0xFEFF || c < 0x20) {
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out += ' ';
      ++count;
      blank = false;
    }
    platform::AppendUtf8(out, c);
    ++count;
  }
  return out;
}

}  // namespace

std::vector<TextReading> TextReadings(std::string_view bytes) {
  std::vector<TextReading> out;
  auto add = [&](const std::string& charset, std::string_view text) {
    for (const auto& r : out)
      if (r.charset == charset) return;
    out.push_back({charset, Sample(text)});
  };
  const std::string_view probe = Probe(bytes);
  if (const auto first = DecodeBytes(probe, TextKind::kPlain)) add(first->charset, first->text);
  std::string_view utf8 = probe;
  if (StartsWith(utf8, "\xEF\xBB\xBF")) utf8.remove_prefix(3);
  if (platform::IsWellFormedUtf8(utf8)) add("UTF-8", utf8);
  for (const Set& s : kSets) {
    if (const auto text = Convert(probe, s.iconvName)) add(s.display, *text);
  }
  return out;
}

std::string GuessNote(const DecodedText& decoded) {
  if (decoded.sure) return {};
  std::string note = "未能确定文本的编码，已按 " + decoded.charset + " 读取";
  if (!decoded.alternatives.empty()) {
    note += "（也可能是 ";
    for (std::size_t i = 0; i < decoded.alternatives.size(); ++i) note += (i ? "、" : "") + decoded.alternatives[i];
    note += "）";
  }
  return note;
}

}  // namespace convert

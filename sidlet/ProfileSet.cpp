#include "sidlet/ProfileSet.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "platform/AsciiCase.h"
#include "sidlet/TextUtil.h"

namespace sidlet {
namespace {

std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

template <class T>
T Clamp(long long v) {
  return static_cast<T>(std::clamp<long long>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The way a tokenizer that skips empty fields splits: runs of the separator are one.
std::vector<std::string_view> SplitSkippingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == separator) ++i;
    if (i == text.size()) break;
    size_t end = text.find(separator, i);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(i, end - i));
    i = end;
  }
  return fields;
}

}  // namespace

IniText::IniText(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      section = std::string(Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // not a key line: ignored
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    entries_.push_back({section, std::string(key), CutChars(Unquote(Trim(line.substr(eq + 1))), kMaxValueChars)});
  }
}

std::optional<std::string> IniText::Get(std::string_view section, std::string_view key) const {
  for (const auto& e : entries_)
    if (platform::EqualsNoCase(e.section, section) && platform::EqualsNoCase(e.key, key)) return e.value;
  return std::nullopt;
}

std::string IniText::GetString(std::string_view section, std::string_view key, const std::string& fallback) const {
  auto v = Get(section, key);
  return v ? *v : fallback;
}

long long IniText::GetInt(std::string_view section, std::string_view key, long long fallback) const {
  auto v = Get(section, key);
  if (!v) return fallback;
  std::string_view t = Trim(*v);
  size_t digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (digits >= t.size() || t[digits] < '0' || t[digits] > '9') return fallback;
  return LeadingInt(t);
}

void ParseProfileLine(std::string_view line, WindowProfile& profile) {
  auto fields = SplitSkippingEmpty(Trim(line), '$');
  auto field = [&](size_t i) { return i < fields.size() ? Trim(fields[i]) : std::string_view{}; };
  size_t n = std::min<size_t>(fields.size(), 7);
  if (n > 0) profile.windowClass = CutChars(field(0), kMaxClassChars);
  if (n > 1) profile.childClass = CutChars(field(1), kMaxClassChars);
  if (n > 2) profile.descendantClass = CutChars(field(2), kMaxClassChars);
  if (n > 3) profile.extra = CutChars(field(3), kMaxExtraChars);
  if (n > 4) profile.ansiPaste = (field(4).empty() || field(4) == "0") ? 0 : 1;
  if (n > 5) {
    std::string_view rest = field(5);
    for (int i = 0; i < 4; ++i) {
      size_t comma = rest.find(',');
      profile.offsets[i] = Clamp<std::int32_t>(LeadingInt(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  if (n > 6 && !field(6).empty()) profile.anchor = Clamp<std::int16_t>(LeadingInt(field(6)));
}

Rect AnchorRect(const WindowProfile& p, const Rect& chat) {
  const auto& o = p.offsets;
  // Offsets come from a settings file and may be anything an int holds: the sums
  // saturate instead of overflowing.
  auto add = [](int edge, std::int64_t delta) {
    return static_cast<int>(
        std::clamp<std::int64_t>(edge + delta, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  switch (p.anchor) {
    case kTopLeft:
      return {add(chat.left, o[0]), add(chat.top, o[1]), add(chat.left, o[2]), add(chat.top, o[3])};
    case kTopRight:
      return {add(chat.right, -std::int64_t{o[0]}), add(chat.top, o[1]), add(chat.right, -std::int64_t{o[2]}),
              add(chat.top, o[3])};
    case kBottomRight:
      return {add(chat.right, -std::int64_t{o[0]}), add(chat.bottom, -std::int64_t{o[1]}),
              add(chat.right, -std::int64_t{o[2]}), add(chat.bottom, -std::int64_t{o[3]})};
    case kBottomLeft:
      return {add(chat.left, o[0]), add(chat.bottom, -std::int64_t{o[1]}), add(chat.left, o[2]),
              add(chat.bottom, -std::int64_t{o[3]})};
    default:
      return {};
  }
}

ProfileSet BuildProfileSet(const IniText& ini, const std::string& iniPath, const std::string& defaultUrl) {
  ProfileSet set;
  set.iniPath = iniPath;
  set.label = ini.GetString("default", "label", set.label);
  set.url = ini.GetString("default", "url", defaultUrl);
  set.token = ini.GetString("default", "token", "");
  // Profile numbers are 16-bit; the loop also ends at the first empty line.
  set.num = std::clamp<long long>(ini.GetInt("kiss", "num", 0), 0, 0xFFFF);
  for (std::int64_t n = 1; n <= set.num; ++n) {
    WindowProfile profile;
    profile.number = static_cast<std::uint16_t>(n);
    std::string line = ini.GetString("kiss", std::to_string(n), "");
    bool empty = Trim(line).empty();
    if (!empty) ParseProfileLine(line, profile);
    set.profiles.push_back(std::move(profile));
    if (empty) break;
  }
  return set;
}

std::string ReadIniFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(kMaxIniBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

int MatchProfiles(const std::vector<WindowProfile>& profiles, WindowId window, const WindowTree& tree) {
  if (!window || profiles.empty()) return -1;
  std::string cls = CutChars(tree.className(window), kMaxClassChars);
  if (cls.empty()) return -1;
  std::vector<WindowId> children;
  bool childrenRead = false;
  for (size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    if (p.windowClass.empty() || !platform::EqualsNoCase(p.windowClass, cls)) continue;
    if (p.childClass.empty()) return static_cast<int>(i);
    if (!childrenRead) {
      children = tree.children(window);
      childrenRead = true;
    }
    bool child = false, descendant = p.descendantClass.empty();
    for (WindowId c : children) {
      std::string childClass = tree.className(c);
      child = child || platform::EqualsNoCase(childClass, p.childClass);
      if (!descendant) {
        descendant = platform::EqualsNoCase(childClass, p.descendantClass);
        for (WindowId g : tree.children(c)) {
          if (descendant) break;
          descendant = platform::EqualsNoCase(tree.className(g), p.descendantClass);
        }
      }
      if (child && descendant) return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace sidlet

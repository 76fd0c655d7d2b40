#include "sidlet/SharePage.h"

#include "platform/Utf.h"
#include "sidlet/TextUtil.h"

namespace sidlet {
namespace {

std::optional<SharedItem> ParseGroup(std::string_view g) {
  size_t open = g.find('<');
  if (open == std::string_view::npos) return std::nullopt;
  size_t titleEnd = g.find('>', open + 1);
  if (titleEnd == std::string_view::npos || titleEnd + 1 >= g.size() || g[titleEnd + 1] != '<') return std::nullopt;
  size_t coverEnd = g.find('>', titleEnd + 2);
  if (coverEnd == std::string_view::npos || coverEnd + 1 >= g.size() || g[coverEnd + 1] != '<') return std::nullopt;
  size_t linkEnd = g.find('>', coverEnd + 2);
  if (linkEnd == std::string_view::npos) return std::nullopt;
  SharedItem item;
  item.title = std::string(g.substr(open + 1, titleEnd - open - 1));
  item.cover = std::string(g.substr(titleEnd + 2, coverEnd - titleEnd - 2));
  item.link = std::string(g.substr(coverEnd + 2, linkEnd - coverEnd - 2));
  if (item.title.empty() || item.cover.empty() || item.link.empty()) return std::nullopt;
  return item;
}

bool NeedsEncoding(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '/' || c == '%' || c == '?' || c == '#'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The view hands over the address as a URL, with non-ASCII title characters
// percent-encoded; a broken escape stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    if (text[i] == '%' && i + 2 < text.size() && (hi = HexValue(text[i + 1])) >= 0 &&
        (lo = HexValue(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One conversion of the item block, checked against the argument it takes.
enum class Conversion { kNumber, kText, kBad };
Conversion ConversionAt(std::u16string_view block, size_t& i) {
  // i is at the character after '%'.
  if (i < block.size() && (block[i] == u'l' || block[i] == u'h')) ++i;
  if (i >= block.size()) return Conversion::kBad;
  char16_t c = block[i++];
  if (c == u'd' || c == u'i' || c == u'u') return Conversion::kNumber;
  if (c == u's' || c == u'S') return Conversion::kText;
  return Conversion::kBad;
}

std::optional<std::u16string> FormatBlock(std::u16string_view block, int index, const std::string& panelLink,
                                          const std::string& cover, const std::string& title) {
  const std::string* texts[] = {&panelLink, &cover, &title};
  std::u16string out;
  int used = 0;
  for (size_t i = 0; i < block.size();) {
    char16_t c = block[i++];
    if (c != u'%') {
      out += c;
      continue;
    }
    if (i < block.size() && block[i] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    Conversion conv = ConversionAt(block, i);
    if (used >= 6 || conv == Conversion::kBad) return std::nullopt;
    if ((used < 3) != (conv == Conversion::kNumber)) return std::nullopt;
    if (used < 3) {
      for (char d : std::to_string(index)) out += static_cast<char16_t>(d);
    } else {
      out += platform::Utf8ToUtf16Replacing(HtmlEscape(*texts[used - 3]));
    }
    ++used;
  }
  return out;
}

std::u16string FromUtf16Le(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text +=
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return text;
}

}  // namespace

std::optional<SharedItem> ParseShareText(std::string_view text) {
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '<') depth = 1;
    if (i < text.size() && text[i] == '>') depth = 0;
    if (i == text.size() || (text[i] == ';' && depth == 0)) {
      if (i > start) {
        if (auto item = ParseGroup(text.substr(start, i - start))) return item;
      }
      start = i + 1;
    }
  }
  return std::nullopt;
}

std::optional<Publish> ParsePublishText(std::string_view text) {
  if (text.empty() || text.front() != '<') return std::nullopt;
  size_t close = text.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  Publish p{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 1))};
  if (p.label.empty() || p.link.empty()) return std::nullopt;
  return p;
}

std::string PanelLink(std::string_view title, std::string_view link) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "qz:";
  for (unsigned char c : title) {
    if (NeedsEncoding(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (link.substr(0, 5) == "http:") out += link.substr(5);
  return out;
}

FollowedLink FollowPanelLink(std::string_view address, std::string_view token) {
  FollowedLink result;
  if (!StartsWithNoCase(address, "qz:")) return result;
  result.action = LinkAction::kCancel;
  std::string_view rest = address.substr(3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return result;
  std::string title = PercentDecode(rest.substr(0, slash));
  if (title.empty()) return result;
  std::string_view tail = rest.size() >= slash + 2 ? rest.substr(slash + 2) : std::string_view{};
  result.action = LinkAction::kPublish;
  result.title = std::move(title);
  result.storeLink = "http://" + std::string(tail) + "&u=" + std::string(token);
  return result;
}

std::string LinkToken(std::string_view pattern, const std::tm& local) {
  const int numbers[] = {local.tm_mday, local.tm_hour, local.tm_min};
  std::string out;
  int used = 0;
  for (char c : pattern) {
    if (c == '#' && used < 3) {
      out += std::to_string(numbers[used++]);
    } else {
      out += c;
    }
  }
  for (; used < 3; ++used) out += std::to_string(numbers[used]);
  return out;
}

std::string ExpandLang(std::string_view address, std::string_view code) {
  constexpr std::string_view kLang = "%LANG%";
  std::string out;
  size_t i = 0;
  for (size_t at; (at = address.find(kLang, i)) != std::string_view::npos; i = at + kLang.size()) {
    out += address.substr(i, at - i);
    out += code;
  }
  out += address.substr(i);
  return out;
}

std::optional<std::string> GeneratePage(std::string_view templateBytes, const std::vector<SharedItem>& items) {
  std::u16string tmpl = FromUtf16Le(templateBytes);
  if (tmpl.empty()) return std::nullopt;
  std::u16string begin = platform::Utf8ToUtf16Replacing(kBeginMarker);
  std::u16string end = platform::Utf8ToUtf16Replacing(kEndMarker);
  size_t b = tmpl.find(begin);
  if (b == std::u16string::npos) return std::nullopt;
  size_t e = tmpl.find(end, b + begin.size());
  if (e == std::u16string::npos) return std::nullopt;
  std::u16string_view block = std::u16string_view(tmpl).substr(b + begin.size(), e - b - begin.size());
  if (block.empty()) return std::nullopt;
  // A block that cannot take an item is unusable whether or not there are items yet.
  if (!FormatBlock(block, 0, "", "", "")) return std::nullopt;

  std::u16string page = tmpl.substr(0, b);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.title.empty() || item.cover.empty() || item.link.empty()) continue;
    std::string link = PanelLink(item.title, item.link);
    if (item.hidden) continue;
    auto formatted = FormatBlock(block, static_cast<int>(i), link, item.cover, item.title);
    if (!formatted) return std::nullopt;
    page += *formatted;
  }
  page += u"</tr>\r</table>\r</body>\r</html>";
  return platform::Utf16ToUtf8Replacing(page);
}

PanelLayout LayoutPanel(size_t count, int width, int height) {
  PanelLayout layout;
  size_t n = std::min(count, kMaxLayoutItems);
  if (n == 0) {
    layout.store = {0, 0, width, height};
    layout.panelHeight = height;
    return layout;
  }
  int rows = static_cast<int>((n + 3) / 4);
  int listHeight = rows * 52 + 20;
  layout.list = {0, 0, width, listHeight};
  layout.store = {0, listHeight + 6, width, listHeight + 6 + 124};
  layout.panelHeight = listHeight + 130;
  return layout;
}

Point PlacePanel(const Rect& label, Size panel, Size screen) {
  Point p;
  p.y = screen.height - label.bottom >= panel.height ? label.bottom : label.top - panel.height;
  p.x = screen.width - label.left >= panel.width ? label.left : label.right - panel.width;
  return p;
}

std::string PasteText(std::string_view label, std::string_view link) {
  return std::string(label) + "\r\n" + std::string(link) + "\n";
}

}  // namespace sidlet

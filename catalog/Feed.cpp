/*
 * Picks the parser for a catalog document by its first significant character, and supplies the
 * helpers that turn outside text into usable addresses and plain text. A reference passes through
 * CleanText, then curl's URL parser, then a scheme check. A search template takes the same path
 * with its expressions masked, and FillSearchTemplate later puts the words into the result.
 * StripMarkup only removes tags and decodes references, so CleanText has to run after it.
 */
#include "catalog/Feed.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/AsciiCase.h"

namespace catalog {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length: 0xE4 >> 4 is 14, so three bytes. A stray
  // continuation byte matches nothing and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  if (n == 2 && c < 0xC2) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  const auto c1 = static_cast<unsigned char>(text[at + 1]);
  if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90))) return 0;
  return n;
}

// Zero, surrogates and values past U+10FFFF append nothing, so a numeric reference cannot put a
// NUL or ill-formed bytes in the text. 0x4E2D takes the three-byte branch and gives E4 B8 AD.
void AppendUtf8(std::string& out, unsigned long code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Works byte by byte, so a multi-byte character becomes several escapes: E4 B8 AD gives
// "%E4%B8%AD", a space "%20". The loop variable is unsigned because c >> 4 indexes kHex.
std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool IsSearchName(std::string_view name) {
  return name == "searchTerms" || name == "query" || name == "q" || name == "searchTerms?";
}

}  // namespace

bool IsWebAddress(std::string_view url) {
  return platform::HasNoCaseAt(url, 0, "http://") || platform::HasNoCaseAt(url, 0, "https://");
}

std::string ResolveUrl(const std::string& base, std::string_view ref) {
  const std::string trimmed = CleanText(ref, 8192);
  // CleanText has trimmed the ends, so a space still here was inside the reference or stands for a
  // control character or bad byte; such a reference is refused.
  if (trimmed.empty() || trimmed.find(' ') != std::string::npos) return {};
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return {};
  if (!base.empty() && curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  // With a base in place, a relative reference is resolved against it; an absolute one
  // replaces it.
  if (curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) return {};
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {};
  std::string result(out);
  curl_free(out);
  // An absolute reference may have brought its own scheme, so the result is tested and not the
  // base.
  return IsWebAddress(result) ? result : std::string();
}

std::string ResolveTemplate(const std::string& base, std::string_view templ) {
  // Each expression stands in as a plain token while the address is resolved.
  std::vector<std::string> expressions;
  std::string marked;
  for (std::size_t i = 0; i < templ.size();) {
    const auto close = templ[i] == '{' ? templ.find('}', i) : std::string_view::npos;
    // A '{' with no '}' and anything after the sixteenth expression is copied as ordinary text.
    if (close == std::string_view::npos || expressions.size() >= 16) {
      marked += templ[i++];
      continue;
    }
    // Letters and digits pass URL parsing unchanged, where braces or a '?' inside an expression
    // might not. The closing "z" keeps token 1 from matching inside token 10.
    marked += "lxtpl" + std::to_string(expressions.size()) + "z";
    expressions.emplace_back(templ.substr(i, close - i + 1));
    i = close + 1;
  }
  std::string resolved = ResolveUrl(base, marked);
  for (std::size_t n = expressions.size(); n-- > 0;) {
    const std::string token = "lxtpl" + std::to_string(n) + "z";
    const auto at = resolved.find(token);
    // A lost token would mean a template without its parameter, so the whole template is given up.
    if (at == std::string::npos) return {};
    resolved.replace(at, token.size(), expressions[n]);
  }
  return resolved;
}

std::string FillSearchTemplate(std::string_view templ, std::string_view words) {
  const std::string encoded = PercentEncode(words);
  std::string out;
  for (std::size_t i = 0; i < templ.size();) {
    if (templ[i] != '{') {
      out += templ[i++];
      continue;
    }
    const auto close = templ.find('}', i);
    if (close == std::string_view::npos) {
      out.append(templ.substr(i));
      break;
    }
    std::string_view expr = templ.substr(i + 1, close - i - 1);
    i = close + 1;
    // For the words "a b", {?query,title} becomes "?query=a%20b" and {&title,q} becomes
    // "&q=a%20b".
    if (!expr.empty() && (expr[0] == '?' || expr[0] == '&')) {
      // A URI template's query list: only the search's own name is filled.
      const char lead = expr[0];
      expr.remove_prefix(1);
      bool first = true;
      for (std::size_t at = 0; at <= expr.size();) {
        auto comma = expr.find(',', at);
        if (comma == std::string_view::npos) comma = expr.size();
        const std::string_view name = expr.substr(at, comma - at);
        if (IsSearchName(name)) {
          out += first ? lead : '&';
          first = false;
          out.append(name);
          out += '=';
          out += encoded;
        }
        at = comma + 1;
      }
      continue;
    }
    // OpenSearch names may carry a namespace prefix ("{opds:searchTerms}").
    const auto colon = expr.find(':');
    const std::string_view name = colon == std::string_view::npos ? expr : expr.substr(colon + 1);
    if (IsSearchName(name)) out += encoded;
    // Any other parameter is optional here or unknown: it stays empty.
  }
  return out;
}

std::string KindOfType(std::string_view mime) {
  // Parameters are cut off first: "application/pdf; x=1" is compared as "application/pdf".
  const std::string_view bare = mime.substr(0, mime.find(';'));
  auto is = [&](std::string_view t) { return platform::EqualsNoCase(CleanText(bare, 256), t); };
  if (is("application/epub+zip")) return "epub";
  if (is("application/pdf")) return "pdf";
  if (is("text/plain")) return "txt";
  return {};
}

int FormatRank(std::string_view kind) {
  if (kind == "epub") return 0;
  if (kind == "pdf") return 1;
  if (kind == "txt") return 2;
  return -1;
}

// A blank is only remembered, and written before the next visible character, so leading and
// trailing ones vanish: " a\t\n b " gives "a b".
std::string CleanText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 0 || c < 0x20 || c == 0x7F || c == ' ') {
      blank = true;
      i += n == 0 ? 1 : n;
      continue;
    }
    // C1 controls (U+0080-U+009F) and the line separators read as blanks too.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      blank = true;
      i += n;
      continue;
    }
    // Only whole sequences are added, with one byte kept for a pending blank, so the result never
    // passes maxBytes or ends in half a character. It can stop a byte early: "abcd" with maxBytes
    // 4 gives "abc".
    if (out.size() + n + 1 > maxBytes) break;
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string StripMarkup(std::string_view html) {
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '<') {
      const auto close = html.find('>', i);
      if (close == std::string_view::npos) break;
      // Block ends read as a break between words.
      out += ' ';
      i = close + 1;
    } else if (c == '&') {
      const auto semi = html.find(';', i);
      // A name of at most nine characters counts as a reference; otherwise the '&' is plain text
      // and scanning goes on right after it.
      if (semi == std::string_view::npos || semi - i > 10) {
        out += c;
        ++i;
        continue;
      }
      const std::string_view name = html.substr(i + 1, semi - i - 1);
      if (name == "amp")
        out += '&';
      else if (name == "lt")
        out += '<';
      else if (name == "gt")
        out += '>';
      else if (name == "quot")
        out += '"';
      else if (name == "apos")
        out += '\'';
      else if (name == "nbsp")
        out += ' ';
      else if (!name.empty() && name[0] == '#') {
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        const std::string digits(name.substr(hex ? 2 : 1));
        char* end = nullptr;
        const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        // The digits must be used up to the end: "&#x4E2D;" is read as hex 4E2D and gives one
        // character, while "&#12x;" vanishes whole.
        if (!digits.empty() && end && *end == '\0') AppendUtf8(out, code);
      } else {
        out.append(html.substr(i, semi - i + 1));
      }
      // Decoded text is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
      i = semi + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<Feed> ParseFeed(std::string_view bytes, const std::string& baseUrl, std::string* errorOut) {
  std::size_t at = 0;
  // A byte order mark and white space before the document.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  // A '[' goes to the JSON parser too, which refuses it because the root must be an object.
  if (at < bytes.size() && (bytes[at] == '{' || bytes[at] == '[')) return ParseJsonFeed(bytes, baseUrl, errorOut);
  if (at < bytes.size() && bytes[at] == '<') return ParseAtomFeed(bytes, baseUrl, errorOut);
  if (errorOut) *errorOut = "不是书目格式";
  return std::nullopt;
}

}  // namespace catalog

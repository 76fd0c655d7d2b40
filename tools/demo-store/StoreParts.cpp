/*
 * Turns the store's text inputs into values and its values back into text. Most parsers cut their
 * input into string views with Split and Trim and copy only what they keep, so the views must not
 * outlive the text. Malformed input is never thrown: it comes back as an empty optional, a
 * recorded problem, a whole-file range or replacement characters. ParseCatalogue leans on the same
 * checks that the server applies to requested names.
 */
#include "tools/demo-store/StoreParts.h"

#include <algorithm>
#include <cstdint>

namespace demostore {

namespace {

// Yields one part more than there are separators and keeps empty parts: "a,,b" gives "a", "" and
// "b", and empty text gives one empty part. The parts point into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, at most 18 of them, so the value always fits.
std::optional<long long> ParseCount(std::string_view text) {
  if (!IsDigits(text) || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsCategory(std::string_view key) {
  const auto& all = Categories();
  return std::any_of(all.begin(), all.end(), [&](const Category& c) { return key == c.key; });
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t Utf8Sequence(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so callers must pass non-empty text.
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code;
  // C0 and C1 are left out because they could only start overlong forms; leads above F4 would pass
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool Book::OnShelf(std::string_view shelf) const {
  return std::find(shelves.begin(), shelves.end(), shelf) != shelves.end();
}

const std::vector<Category>& Categories() {
  static const std::vector<Category> all = {
      {"computer", "计算机"}, {"economic", "经济管理"}, {"free", "免费图书"}, {"other", "其他"}};
  return all;
}

Catalogue ParseCatalogue(std::string_view text) {
  Catalogue catalogue;
  int number = 0;
  for (std::string_view line : Split(text, '\n')) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty() || line.front() == '#') continue;
    auto problem = [&](const std::string& why) {
      catalogue.problems.push_back("line " + std::to_string(number) + ": " + why);
    };
    // ValidUtf8 returns its input unchanged only when nothing had to be replaced, so a difference
    // means a broken byte.
    if (ValidUtf8(line) != line) {
      problem("not UTF-8");
      continue;
    }
    // The untrimmed line is split, because Trim also strips tabs and would swallow empty fields at
    // either end, changing the count.
    std::vector<std::string_view> fields = Split(line, '\t');
    if (fields.size() != 7 && fields.size() != 8) {
      problem("expected 7 or 8 fields, found " + std::to_string(fields.size()));
      continue;
    }
    for (auto& field : fields) field = Trim(field);
    Book book;
    book.resid = std::string(fields[0]);
    book.title = std::string(fields[1]);
    book.author = std::string(fields[2]);
    book.publisher = std::string(fields[3]);
    book.archive = std::string(fields[5]);
    book.category = std::string(fields[6]);
    std::optional<long long> size = ParseCount(fields[4]);
    // The checks form one chain, so a line reports only its first problem, and the book is added
    // only when all of them pass.
    if (!IsDigits(book.resid) || book.resid.size() > 18) {
      problem("resid must be decimal digits");
    } else if (book.title.empty()) {
      problem("empty title");
    } else if (!size) {
      problem("size must be a decimal number");
    } else if (!IsPlainFileName(book.archive)) {
      problem("archive must be a plain file name");
    } else if (!IsCategory(book.category)) {
      problem("unknown category");
    } else {
      book.size = *size;
      if (fields.size() == 8) {
        for (std::string_view shelf : Split(fields[7], ',')) {
          shelf = Trim(shelf);
          if (!shelf.empty()) book.shelves.emplace_back(shelf);
        }
      }
      catalogue.books.push_back(std::move(book));
    }
  }
  return catalogue;
}

ByteRange ParseRange(std::string_view header, long long size) {
  ByteRange whole;
  std::string_view spec = Trim(header);
  if (spec.size() < 6) return whole;
  std::string unit(spec.substr(0, 6));
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  if (unit != "bytes=") return whole;
  spec = Trim(spec.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;  // several ranges: served whole
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view from = Trim(spec.substr(0, dash));
  std::string_view to = Trim(spec.substr(dash + 1));
  ByteRange range;
  if (from.empty()) {
    std::optional<long long> suffix = ParseCount(to);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) {
      range.kind = ByteRange::Kind::Unsatisfiable;
      return range;
    }
    range.kind = ByteRange::Kind::Partial;
    // A suffix longer than the file is cut to it: with size 1000, "-300" gives 700 to 999 and
    // "-5000" gives 0 to 999.
    range.first = size - std::min(*suffix, size);
    range.last = size - 1;
    return range;
  }
  std::optional<long long> first = ParseCount(from);
  if (!first) return whole;
  std::optional<long long> last;
  if (!to.empty()) {
    last = ParseCount(to);
    // A reversed range such as "9-5" is malformed rather than unsatisfiable, so the header is
    // ignored.
    if (!last || *last < *first) return whole;
  }
  // Also covers an empty file, where no first position can be valid and size - 1 would be
  // negative.
  if (*first >= size) {
    range.kind = ByteRange::Kind::Unsatisfiable;
    return range;
  }
  range.kind = ByteRange::Kind::Partial;
  range.first = *first;
  range.last = last ? std::min(*last, size - 1) : size - 1;
  return range;
}

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The index skips the two digits here and
      // the '%' in the loop step.
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Query ParseQuery(std::string_view raw) {
  Query query;
  // Splitting comes before decoding, so an encoded separator stays inside its value: "a=1%262&b"
  // gives a = "1&2" and b = "".
  for (std::string_view pair : Split(raw, '&')) {
    if (pair.empty()) continue;
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      query.emplace_back(FormDecode(pair), std::string());
    } else {
      query.emplace_back(FormDecode(pair.substr(0, equals)), FormDecode(pair.substr(equals + 1)));
    }
  }
  return query;
}

std::optional<std::string> QueryValue(const Query& query, std::string_view key) {
  for (const auto& [name, value] : query) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = Utf8Sequence(text);
    if (length == 0) {
      // Only one byte is dropped, so a valid character right after a broken lead byte survives; a
      // run of bad bytes gives one replacement for each.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string LogEscape(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '~' || c == '/' || c == '-' || c == '=' || c == '&' || c == '?' || c == ',' || c == '%' ||
                 c == '+' || c == ':';
    // '%' counts as plain, so a target that is already percent-encoded is logged as it came
    // instead of being encoded twice.
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  // An empty field becomes "-", which keeps the number of fields on a log line constant.
  return out.empty() ? "-" : out;
}

std::string RenderTemplate(std::string_view page, const Filler& fill) {
  std::string out;
  out.reserve(page.size());
  size_t at = 0;
  for (;;) {
    size_t open = page.find("{{", at);
    size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
    // True both when no opening braces are left and when they are never closed; the rest is copied
    // and the loop ends.
    if (close == std::string_view::npos) {
      out.append(page.substr(at));
      return out;
    }
    out.append(page.substr(at, open - at));
    // For "{{include:head.html}}" open is 0 and close is 19, so the inner text is the 17
    // characters between the braces.
    std::string_view inner = page.substr(open + 2, close - open - 2);
    size_t colon = inner.find(':');
    if (colon == std::string_view::npos) {
      out += fill(Trim(inner), {});
    } else {
      out += fill(Trim(inner.substr(0, colon)), Trim(inner.substr(colon + 1)));
    }
    at = close + 2;
  }
}

std::string AddBookCommand(const Book& book, std::string_view url, bool borrow) {
  // The values are escaped here for the XML attributes; a caller that puts the command into an
  // HTML attribute must escape the whole text once more.
  return "<cmd type=\"addbook\"><arguments id=\"" + HtmlEscape(book.resid) + "\" name=\"" + HtmlEscape(book.title) +
         "\" author=\"" + HtmlEscape(book.author) + "\" publisher=\"" + HtmlEscape(book.publisher) + "\" url=\"" +
         HtmlEscape(url) + "\" isborrow=\"" + (borrow ? "1" : "0") + "\"/></cmd>";
}

std::string UserInfoCommand(int login, std::string_view account, std::string_view password, std::string_view nick) {
  return "<cmd type=\"userinfo\"><arguments login=\"" + std::to_string(login) + "\" acc=\"" + HtmlEscape(account) +
         "\" pwd=\"" + HtmlEscape(password) + "\" nick=\"" + HtmlEscape(nick) + "\"/></cmd>";
}

}  // namespace demostore

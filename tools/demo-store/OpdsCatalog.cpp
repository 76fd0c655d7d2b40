#include "tools/demo-store/OpdsCatalog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/ZipWriter.h"

namespace demostore {
namespace {

constexpr int kPageSize = 2;

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const auto next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return parts;
}

std::string X(std::string_view text) { return HtmlEscape(text); }

std::string Json(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Mime(const std::string& format) { return format == "epub" ? "application/epub+zip" : "text/plain"; }

// The entry's image: its picture cover when it has one, else the drawn one.
std::string CoverPath(const OpdsBook& book) {
  return "/opds/cover/" + book.id + "." + (book.picture.empty() ? "svg" : book.pictureExtension);
}
std::string CoverType(const OpdsBook& book) {
  if (book.picture.empty()) return "image/svg+xml";
  return book.pictureExtension == "png" ? "image/png" : "image/jpeg";
}

// Chapters of a text: (title, paragraphs).
std::vector<std::pair<std::string, std::vector<std::string>>> Chapters(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<std::string>>> chapters;
  std::string paragraph;
  auto flush = [&] {
    if (!paragraph.empty() && !chapters.empty()) chapters.back().second.push_back(paragraph);
    paragraph.clear();
  };
  for (const std::string& line : Split(text, '\n')) {
    if (line.rfind("## ", 0) == 0) {
      flush();
      chapters.emplace_back(line.substr(3), std::vector<std::string>{});
    } else if (line.empty()) {
      flush();
    } else {
      if (chapters.empty()) chapters.emplace_back("", std::vector<std::string>{});
      paragraph += paragraph.empty() ? line : "\n" + line;
    }
  }
  flush();
  return chapters;
}

struct Page {
  std::vector<const OpdsBook*> books;
  std::string next;
  std::string previous;
};

Page PageOf(const std::vector<const OpdsBook*>& all, int page, const std::string& base) {
  Page out;
  const int count = static_cast<int>(all.size());
  const int pages = std::max(1, (count + kPageSize - 1) / kPageSize);
  page = std::clamp(page, 1, pages);
  for (int i = (page - 1) * kPageSize; i < std::min(count, page * kPageSize); ++i) out.books.push_back(all[i]);
  if (page < pages) out.next = base + std::to_string(page + 1);
  if (page > 1) out.previous = base + std::to_string(page - 1);
  return out;
}

// ---- version 1: Atom ----

std::string AtomHead(const std::string& id, const std::string& title, const std::string& kind) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:opds=\"http://opds-spec.org/2010/catalog\" "
         "xmlns:dc=\"http://purl.org/dc/terms/\">\n"
         "<id>urn:quillora-demo:" +
         id + "</id><title>" + X(title) +
         "</title><updated>2026-01-01T00:00:00Z</updated>\n"
         "<link rel=\"start\" href=\"/opds/\" type=\"application/atom+xml;profile=opds-catalog;kind=navigation\"/>\n"
         "<link rel=\"search\" href=\"/opds/opensearch.xml\" type=\"application/opensearchdescription+xml\"/>\n"
         "<link rel=\"self\" href=\"/opds/" +
         id + "\" type=\"application/atom+xml;profile=opds-catalog;kind=" + kind + "\"/>\n";
}

std::string AtomNavEntry(const std::string& title, const std::string& href, const std::string& content) {
  return "<entry><title>" + X(title) + "</title><id>urn:quillora-demo:nav:" + X(href) +
         "</id><updated>2026-01-01T00:00:00Z</updated><content type=\"text\">" + X(content) +
         "</content><link rel=\"subsection\" href=\"" + X(href) +
         "\" type=\"application/atom+xml;profile=opds-catalog;kind=acquisition\"/></entry>\n";
}

std::string AtomBook(const OpdsBook& book) {
  std::string out = "<entry><title>" + X(book.title) + "</title><id>urn:quillora-demo:book:" + book.id +
                    "</id><updated>2026-01-01T00:00:00Z</updated><author><name>" + X(book.author) +
                    "</name></author><dc:language>" + book.language + "</dc:language><summary>" + X(book.summary) +
                    "</summary>";
  // Links relative to the server, as real catalogs give them: the client resolves them.
  out += "<link rel=\"http://opds-spec.org/image\" href=\"" + CoverPath(book) + "\" type=\"" + CoverType(book) + "\"/>";
  out += "<link rel=\"http://opds-spec.org/image/thumbnail\" href=\"/opds/cover/" + book.id +
         ".svg\" type=\"image/svg+xml\"/>";
  for (const std::string& format : book.formats) {
    out += "<link rel=\"http://opds-spec.org/acquisition/open-access\" href=\"/opds/books/" + book.id + "." + format +
           "\" type=\"" + Mime(format) + "\" title=\"" + (format == "epub" ? "EPUB" : "TXT") + "\"/>";
  }
  return out + "</entry>\n";
}

std::string AtomFacets(const std::string& active) {
  std::string out;
  for (const auto& [key, title] :
       {std::pair<std::string, std::string>{"all", "全部"}, {"zh", "中文"}, {"en", "English"}}) {
    const std::string href = key == "all" ? "/opds/all" : "/opds/lang/" + key;
    out += "<link rel=\"http://opds-spec.org/facet\" href=\"" + href + "\" title=\"" + X(title) +
           "\" opds:facetGroup=\"语言\"" + (key == active ? " opds:activeFacet=\"true\"" : "") + "/>\n";
  }
  return out;
}

std::string AtomBooks(const std::string& id, const std::string& title, const Page& page, const std::string& facet) {
  std::string out = AtomHead(id, title, "acquisition");
  if (!page.next.empty()) out += "<link rel=\"next\" href=\"" + X(page.next) + "\" type=\"application/atom+xml\"/>\n";
  if (!page.previous.empty())
    out += "<link rel=\"previous\" href=\"" + X(page.previous) + "\" type=\"application/atom+xml\"/>\n";
  out += AtomFacets(facet);
  for (const OpdsBook* book : page.books) out += AtomBook(*book);
  return out + "</feed>\n";
}

// ---- version 2: JSON ----

std::string JsonBook(const OpdsBook& book, const std::string& origin) {
  std::string out = "{\"metadata\":{\"title\":" + Json(book.title) + ",\"author\":{\"name\":" + Json(book.author) +
                    "},\"language\":" + Json(book.language) + ",\"description\":" + Json(book.summary) +
                    ",\"identifier\":" + Json("urn:quillora-demo:book:" + book.id) + "},\"links\":[";
  bool first = true;
  for (const std::string& format : book.formats) {
    if (!first) out += ",";
    first = false;
    out += "{\"rel\":\"http://opds-spec.org/acquisition/open-access\",\"href\":" +
           Json(origin + "/opds/books/" + book.id + "." + format) + ",\"type\":" + Json(Mime(format)) + "}";
  }
  out += "],\"images\":[";
  if (!book.picture.empty()) out += "{\"href\":" + Json(CoverPath(book)) + ",\"type\":" + Json(CoverType(book)) + "},";
  out += "{\"href\":" + Json("/opds/cover/" + book.id + ".svg") + ",\"type\":\"image/svg+xml\"}]}";
  return out;
}

std::string JsonLinks(const std::string& self, const Page* page) {
  std::string out = "\"links\":[{\"rel\":\"self\",\"href\":" + Json(self) +
                    ",\"type\":\"application/opds+json\"},"
                    "{\"rel\":\"start\",\"href\":\"/opds2/\",\"type\":\"application/opds+json\"},"
                    "{\"rel\":\"search\",\"href\":\"/opds2/search{?query}\",\"type\":\"application/opds+json\","
                    "\"templated\":true}";
  if (page && !page->next.empty())
    out += ",{\"rel\":\"next\",\"href\":" + Json(page->next) + ",\"type\":\"application/opds+json\"}";
  if (page && !page->previous.empty())
    out += ",{\"rel\":\"previous\",\"href\":" + Json(page->previous) + ",\"type\":\"application/opds+json\"}";
  return out + "]";
}

std::string JsonBooks(const std::string& self, const std::string& title, const Page& page, const std::string& active,
                      const std::string& origin) {
  std::string out = "{\"metadata\":{\"title\":" + Json(title) + "}," + JsonLinks(self, &page) + ",\"facets\":[";
  out += "{\"metadata\":{\"title\":\"语言\"},\"links\":[";
  bool first = true;
  for (const auto& [key, name] :
       {std::pair<std::string, std::string>{"all", "全部"}, {"zh", "中文"}, {"en", "English"}}) {
    if (!first) out += ",";
    first = false;
    out += "{\"href\":" + Json(key == "all" ? "/opds2/all" : "/opds2/lang/" + key) + ",\"title\":" + Json(name) +
           ",\"type\":\"application/opds+json\"" + (key == active ? ",\"rel\":\"self\"" : "") + "}";
  }
  out += "]}],\"publications\":[";
  for (std::size_t i = 0; i < page.books.size(); ++i) out += (i ? "," : "") + JsonBook(*page.books[i], origin);
  return out + "]}";
}

// About how wide a line of the cover's 30-pixel title runs: Latin letters half the font
// size, CJK characters the whole of it.
int RoughWidth(const std::string& line) {
  int width = 0;
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    width += n >= 3 ? 30 : 15;
    i += n;
  }
  return width;
}

// A title on one or two lines of the cover, each squeezed to its width when long (the
// cover is 300 wide, its frame 264).
std::string TitleLines(const std::string& title) {
  std::vector<std::string> lines{title};
  if (title.size() > 16) {
    std::size_t best = std::string::npos;
    for (std::size_t i = title.find(' '); i != std::string::npos; i = title.find(' ', i + 1))
      if (best == std::string::npos || std::abs(static_cast<long>(i) - static_cast<long>(title.size() / 2)) <
                                           std::abs(static_cast<long>(best) - static_cast<long>(title.size() / 2)))
        best = i;
    if (best != std::string::npos) lines = {title.substr(0, best), title.substr(best + 1)};
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += "<tspan x=\"150\" dy=\"" + std::string(i == 0 ? (lines.size() > 1 ? "-18" : "0") : "38") + "\"";
    if (RoughWidth(lines[i]) > 240) out += " textLength=\"240\" lengthAdjust=\"spacingAndGlyphs\"";
    out += ">" + X(lines[i]) + "</tspan>";
  }
  return out;
}

std::string CoverSvg(const OpdsBook& book, std::size_t index) {
  static const char* kColours[][2] = {{"#4a72c2", "#2f4f8f"},
                                      {"#a06637", "#6e3f17"},
                                      {"#3d8168", "#245443"},
                                      {"#8f61b1", "#5e3a7d"},
                                      {"#b04a4a", "#7a2a2a"}};
  const auto* colours = kColours[index % 5];
  return std::string(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"420\" viewBox=\"0 0 300 420\">") +
         "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\"><stop offset=\"0\" stop-color=\"" +
         colours[0] + "\"/><stop offset=\"1\" stop-color=\"" + colours[1] +
         "\"/></linearGradient></defs><rect width=\"300\" height=\"420\" fill=\"url(#g)\"/>"
         "<rect x=\"18\" y=\"18\" width=\"264\" height=\"384\" fill=\"none\" stroke=\"#ffffff\" "
         "stroke-opacity=\"0.5\"/>"
         "<text x=\"150\" y=\"190\" font-size=\"30\" font-family=\"sans-serif\" fill=\"#ffffff\" "
         "text-anchor=\"middle\">" +
         TitleLines(book.title) +
         "</text><text x=\"150\" y=\"250\" font-size=\"20\" font-family=\"sans-serif\" fill=\"#ffffff\" "
         "fill-opacity=\"0.85\" text-anchor=\"middle\">" +
         X(book.author) + "</text></svg>";
}

bool Contains(const OpdsBook& book, const std::string& words) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  const std::string w = lower(words);
  return lower(book.title).find(w) != std::string::npos || lower(book.author).find(w) != std::string::npos ||
         lower(book.summary).find(w) != std::string::npos;
}

}  // namespace

bool WriteEpub(const OpdsBook& book, const std::string& path) {
  archive::ZipWriter zip;
  if (!zip.Open(path)) return false;
  archive::EntryOptions stored;
  stored.level = 0;
  const auto chapters = Chapters(book.text);
  std::string manifest;
  std::string spine;
  std::string nav;
  bool ok = zip.AddEntry("mimetype", "application/epub+zip", stored) &&
            zip.AddEntry("META-INF/container.xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container version=\"1.0\" "
                         "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
                         "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                         "</rootfiles></container>\n");
  for (std::size_t i = 0; ok && i < chapters.size(); ++i) {
    const std::string name = "c" + std::to_string(i + 1) + ".xhtml";
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xml:lang=\"" +
        book.language + "\"><head><title>" + X(chapters[i].first) + "</title></head><body><h2>" + X(chapters[i].first) +
        "</h2>";
    for (const std::string& paragraph : chapters[i].second) {
      std::string html = X(paragraph);
      for (std::size_t at; (at = html.find('\n')) != std::string::npos;) html.replace(at, 1, "<br/>");
      body += "<p>" + html + "</p>";
    }
    body += "</body></html>\n";
    ok = zip.AddEntry("OEBPS/" + name, body);
    manifest +=
        "<item id=\"c" + std::to_string(i + 1) + "\" href=\"" + name + "\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"c" + std::to_string(i + 1) + "\"/>";
    nav += "<li><a href=\"" + name + "\">" + X(chapters[i].first) + "</a></li>";
  }
  ok = ok && zip.AddEntry("OEBPS/nav.xhtml",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                          "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>目录</title></head><body>"
                          "<nav epub:type=\"toc\"><ol>" +
                              nav + "</ol></nav></body></html>\n");
  ok = ok && zip.AddEntry("OEBPS/content.opf",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
                          "version=\"3.0\" unique-identifier=\"id\"><metadata "
                          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">urn:quillora-demo:" +
                              book.id + "</dc:identifier><dc:title>" + X(book.title) + "</dc:title><dc:creator>" +
                              X(book.author) + "</dc:creator><dc:language>" + book.language +
                              "</dc:language><meta property=\"dcterms:modified\">2026-01-01T00:00:00Z</meta>"
                              "</metadata><manifest><item id=\"nav\" href=\"nav.xhtml\" "
                              "media-type=\"application/xhtml+xml\" properties=\"nav\"/>" +
                              manifest + "</manifest><spine>" + spine + "</spine></package>\n");
  return ok && zip.Close();
}

int OpdsCatalog::Load(const std::string& dataDir, std::string& errorOut) {
  const std::string folder = dataDir + "/opds/";
  books_.clear();
  auto list = ReadText(folder + "books.txt");
  if (!list) return 0;  // a data folder without a catalog
  const std::string out = dataDir + "/" + BookFolder() + "/";
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  for (std::string line : Split(*list, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto fields = Split(line, '\t');
    if (fields.size() < 6 || !IsPlainFileName(fields[0])) continue;
    OpdsBook book{fields[0], fields[1], Split(fields[2], ','), fields[3], fields[4], fields[5], {}, {}, {}};
    auto text = ReadText(folder + "texts/" + book.id + ".txt");
    if (!text) continue;
    book.text = std::move(*text);
    for (const char* extension : {"png", "jpg"}) {
      if (auto picture = ReadText(folder + "covers/" + book.id + "." + extension); picture && book.picture.empty()) {
        book.picture = std::move(*picture);
        book.pictureExtension = extension;
      }
    }
    for (const std::string& format : book.formats) {
      const std::string target = out + book.id + "." + format;
      const bool written = format == "epub" ? WriteEpub(book, target) : [&] {
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        file << book.text;
        return static_cast<bool>(file);
      }();
      if (!written) {
        errorOut = "cannot write " + target;
        return -1;
      }
    }
    books_.push_back(std::move(book));
  }
  return 0;
}

std::optional<OpdsAnswer> OpdsCatalog::Answer(const std::string& path, const Query& query,
                                              const std::string& origin) const {
  const bool v2 = path.rfind("/opds2/", 0) == 0;
  if (!v2 && path.rfind("/opds/", 0) != 0) return std::nullopt;
  const std::string rest = path.substr(v2 ? 7 : 6);
  const std::string atom = "application/atom+xml;profile=opds-catalog;charset=utf-8";
  const std::string json = "application/opds+json";
  std::vector<const OpdsBook*> all;
  for (const OpdsBook& book : books_) all.push_back(&book);
  auto pageNumber = [&] { return std::atoi(QueryValue(query, "page").value_or("1").c_str()); };

  if (!v2 && rest.rfind("cover/", 0) == 0) {
    for (std::size_t i = 0; i < books_.size(); ++i) {
      const OpdsBook& book = books_[i];
      if (rest == "cover/" + book.id + ".svg") return OpdsAnswer{200, "image/svg+xml", CoverSvg(book, i)};
      if (!book.picture.empty() && rest == "cover/" + book.id + "." + book.pictureExtension)
        return OpdsAnswer{200, CoverType(book), book.picture};
    }
    return OpdsAnswer{404, "text/plain", "no such cover\n"};
  }
  if (rest.empty()) {
    if (v2) {
      std::string out = "{\"metadata\":{\"title\":\"示例书库\"}," + JsonLinks("/opds2/", nullptr) + ",\"navigation\":[";
      out += "{\"href\":\"/opds2/all\",\"title\":\"全部图书\",\"type\":\"application/opds+json\"},";
      out += "{\"href\":\"/opds2/lang/zh\",\"title\":\"中文图书\",\"type\":\"application/opds+json\"},";
      out += "{\"href\":\"/opds2/lang/en\",\"title\":\"English books\",\"type\":\"application/opds+json\"},";
      out += "{\"href\":\"/opds2/big?n=10000\",\"title\":\"大书目（一万条）\",\"type\":\"application/opds+json\"}]}";
      return OpdsAnswer{200, json, out};
    }
    std::string out = AtomHead("", "示例书库", "navigation");
    out += AtomNavEntry("全部图书", "/opds/all", "书库中的全部公版图书");
    out += AtomNavEntry("中文图书", "/opds/lang/zh", "唐诗、论语、道德经");
    out += AtomNavEntry("English books", "/opds/lang/en", "Fables and sonnets");
    out += AtomNavEntry("大书目（一万条）", "/opds/big?n=10000", "一万条生成的条目，用于检验大书目");
    out += AtomNavEntry("JSON 版书目", "/opds2/", "同一书库的 JSON 形式");
    return OpdsAnswer{200, atom, out + "</feed>\n"};
  }
  if (rest == "opensearch.xml" && !v2) {
    return OpdsAnswer{200, "application/opensearchdescription+xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OpenSearchDescription "
                      "xmlns=\"http://a9.com/-/spec/opensearch/1.1/\"><ShortName>示例书库</ShortName>"
                      "<Description>搜索示例书库</Description><InputEncoding>UTF-8</InputEncoding>"
                      "<Url type=\"application/atom+xml;profile=opds-catalog;kind=acquisition\" "
                      "template=\"/opds/search?q={searchTerms}\"/></OpenSearchDescription>\n"};
  }
  if (rest == "all") {
    const Page page = PageOf(all, pageNumber(), v2 ? "/opds2/all?page=" : "/opds/all?page=");
    return v2 ? OpdsAnswer{200, json, JsonBooks("/opds2/all", "全部图书", page, "all", origin)}
              : OpdsAnswer{200, atom, AtomBooks("all", "全部图书", page, "all")};
  }
  if (rest == "lang/zh" || rest == "lang/en") {
    const std::string language = rest.substr(5);
    std::vector<const OpdsBook*> books;
    for (const OpdsBook* book : all)
      if (book->language == language) books.push_back(book);
    Page page;
    page.books = books;
    const std::string title = language == "zh" ? "中文图书" : "English books";
    return v2 ? OpdsAnswer{200, json, JsonBooks("/opds2/" + rest, title, page, language, origin)}
              : OpdsAnswer{200, atom, AtomBooks(rest, title, page, language)};
  }
  if (rest == "search") {
    const std::string words = ValidUtf8(QueryValue(query, v2 ? "query" : "q").value_or(""));
    Page page;
    for (const OpdsBook* book : all)
      if (!words.empty() && Contains(*book, words)) page.books.push_back(book);
    const std::string title = "搜索：" + words;
    return v2 ? OpdsAnswer{200, json, JsonBooks("/opds2/search", title, page, "", origin)}
              : OpdsAnswer{200, atom, AtomBooks("search", title, page, "")};
  }
  if (rest == "big") {
    const int n = std::clamp(std::atoi(QueryValue(query, "n").value_or("10000").c_str()), 0, 100000);
    if (books_.empty()) return OpdsAnswer{404, "text/plain", "no books\n"};
    std::string out;
    if (v2) {
      out = "{\"metadata\":{\"title\":\"大书目\"}," + JsonLinks("/opds2/big", nullptr) + ",\"publications\":[";
    } else {
      out = AtomHead("big", "大书目", "acquisition");
    }
    for (int i = 0; i < n; ++i) {
      OpdsBook book = books_[static_cast<std::size_t>(i) % books_.size()];
      book.title = book.title + " · 第 " + std::to_string(i + 1) + " 条";
      if (v2)
        out += (i ? "," : "") + JsonBook(book, origin);
      else
        out += AtomBook(book);
    }
    out += v2 ? "]}" : "</feed>\n";
    return OpdsAnswer{200, v2 ? json : atom, out};
  }
  return OpdsAnswer{404, "text/plain", "not found\n"};
}

}  // namespace demostore

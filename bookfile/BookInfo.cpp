#include "bookfile/BookInfo.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>

#include "bridge/Bridge.h"
#include "bridge/Xml.h"
#include "platform/System.h"
#include "platform/Utf.h"

namespace lxb {

int ReadBookInfo(const std::string& folder, BookInfo& info) {
  info.bytes = info.chapter = info.pagenum = info.price = 0;
  info.toc.clear();
  std::ifstream in(folder + kBookInfoFile, std::ios::binary);
  if (!in) return -1;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseBookInfo(bytes, info);
}

int ParseBookInfo(std::string_view bytes, BookInfo& info) {
  info.bytes = info.chapter = info.pagenum = info.price = 0;
  info.toc.clear();
  // The first line, at most 1023 bytes, names the encoding. A declared set other than
  // UTF-8 is honoured (GB2312 and GBK through their superset GB18030, as files so
  // labelled often hold GBK characters); without a usable one the texts are in the
  // installation's set.
  std::string_view firstLine = bytes.substr(0, 1023);
  firstLine = firstLine.substr(0, firstLine.find('\n'));
  std::string declared;
  if (const size_t at = firstLine.find("encoding"); at != std::string_view::npos) {
    const size_t open = firstLine.find_first_of("\"'", at);
    const size_t close = open == std::string_view::npos ? open : firstLine.find(firstLine[open], open + 1);
    if (close != std::string_view::npos) {
      for (char c : firstLine.substr(open + 1, close - open - 1))
        declared += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (declared == "GB2312" || declared == "GBK" || declared == "CP936") declared = "GB18030";
  const bool utf8 = declared == "UTF-8" || declared == "UTF8" || firstLine.find("UTF-8") != std::string_view::npos;
  auto fromDeclared = [&](const char* v) -> std::optional<std::string> {
    if (utf8 || declared.empty()) return std::nullopt;
    return platform::ConvertCharset(v, declared.c_str(), "UTF-8");
  };

  TiXmlDocument doc;
  if (!bridge::ParseXml(bytes, doc)) return -1;
  const TiXmlElement* book = doc.RootElement();
  if (!book || book->ValueStr() != "book") return -1;
  const TiXmlElement* el = book->FirstChildElement("info");
  if (!el) return -1;

  auto textOf = [&](const TiXmlElement* from, const char* name, std::string& field) {
    const char* v = from->Attribute(name);
    if (!v) return;
    if (utf8) {
      field = platform::Utf8Replacing(v);
    } else if (auto converted = fromDeclared(v)) {
      field = platform::Utf8Replacing(*converted);
    } else {
      field = bridge::AnsiToUtf8(v);
    }
  };
  auto text = [&](const char* name, std::string& field) { textOf(el, name, field); };
  text("bookname", info.bookname);
  text("author", info.author);
  text("publish", info.publish);
  if (const char* v = el->Attribute("year")) info.year = v;
  auto number = [&](const char* name, int32_t& field) {
    if (const char* v = el->Attribute(name)) field = static_cast<int32_t>(bridge::DecimalToLong(v));
  };
  number("bytes", info.bytes);
  number("pagenum", info.pagenum);
  number("price", info.price);
  number("chapter", info.chapter);
  if (const TiXmlElement* toc = book->FirstChildElement("toc")) {
    for (const TiXmlElement* item = toc->FirstChildElement("item"); item; item = item->NextSiblingElement("item")) {
      TocItem entry;
      textOf(item, "title", entry.title);
      const char* level = item->Attribute("level");
      const char* page = item->Attribute("page");
      entry.level = level ? static_cast<int>(bridge::DecimalToLong(level)) : 1;
      entry.page = page ? static_cast<int32_t>(bridge::DecimalToLong(page)) : 0;
      // An entry that names no page or title leads nowhere.
      if (entry.page <= 0 || entry.title.empty()) continue;
      entry.level = std::clamp(entry.level, 1, 9);
      info.toc.push_back(std::move(entry));
    }
  }
  return 0;
}

}  // namespace lxb

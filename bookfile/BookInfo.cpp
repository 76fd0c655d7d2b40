#include "bookfile/BookInfo.h"

#include <tinyxml.h>

#include <fstream>
#include <iterator>

#include "bridge/Bridge.h"
#include "bridge/Xml.h"

namespace lxb {

int ReadBookInfo(const std::string& folder, BookInfo& info) {
  info.bytes = info.chapter = info.pagenum = info.price = 0;
  std::ifstream in(folder + kBookInfoFile, std::ios::binary);
  if (!in) return -1;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseBookInfo(bytes, info);
}

int ParseBookInfo(std::string_view bytes, BookInfo& info) {
  info.bytes = info.chapter = info.pagenum = info.price = 0;
  // The first line, at most 1023 bytes, names the encoding.
  std::string_view firstLine = bytes.substr(0, 1023);
  firstLine = firstLine.substr(0, firstLine.find('\n'));
  const bool utf8 = firstLine.find("UTF-8") != std::string_view::npos;

  TiXmlDocument doc;
  if (!bridge::ParseXml(bytes, doc)) return -1;
  const TiXmlElement* book = doc.RootElement();
  if (!book || book->ValueStr() != "book") return -1;
  const TiXmlElement* el = book->FirstChildElement("info");
  if (!el) return -1;

  auto text = [&](const char* name, std::string& field) {
    if (const char* v = el->Attribute(name)) field = utf8 ? std::string(v) : bridge::AnsiToUtf8(v);
  };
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
  return 0;
}

}  // namespace lxb

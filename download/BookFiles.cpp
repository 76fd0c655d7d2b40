#include "download/BookFiles.h"

#include <tinyxml.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "bridge/Bridge.h"

namespace download {

// Book files start with "LXB" and a 16-bit little-endian format version.
int BookFileVersion(const std::string& path) {
  if (path.empty()) return -1;
  std::ifstream in(path, std::ios::binary);
  unsigned char head[5] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return -1;
  if (head[0] != 'L' || head[1] != 'X' || head[2] != 'B') return -1;
  return head[3] | (head[4] << 8);
}

int ReadBookFileMetadata(const std::string& path, BookFileMetadata& out) {
  out = BookFileMetadata{};
  (void)path;
  // Document books are registered from their metadata once the book-file library
  // reads their wrapper; until then they carry only path and flags.
  return -1;
}

int ReadBookDescription(const std::string& folder, BookDescription& out) {
  out.bytes = out.chapter = out.pagenum = out.price = 0;
  std::ifstream in(folder + "swfbook.xml", std::ios::binary);
  if (!in) return -1;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string firstLine = text.substr(0, std::min(text.find('\n'), std::size_t{1023}));
  const bool utf8 = firstLine.find("UTF-8") != std::string::npos;

  TiXmlDocument doc;
  doc.Parse(text.c_str(), nullptr, utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
  if (doc.Error()) return -1;
  const TiXmlElement* book = doc.FirstChildElement("book");
  const TiXmlElement* info = book ? book->FirstChildElement("info") : nullptr;
  if (!info) return -1;
  auto text8 = [&](const char* name, std::string& field) {
    if (const char* v = info->Attribute(name)) field = utf8 ? std::string(v) : bridge::AnsiToUtf8(v);
  };
  text8("bookname", out.bookname);
  text8("author", out.author);
  text8("publish", out.publish);
  if (const char* v = info->Attribute("year")) out.year = v;
  auto number = [&](const char* name) {
    const char* v = info->Attribute(name);
    return v ? static_cast<std::int32_t>(bridge::DecimalToLong(v)) : 0;
  };
  out.bytes = number("bytes");
  out.pagenum = number("pagenum");
  out.price = number("price");
  out.chapter = number("chapter");
  return 0;
}

}  // namespace download

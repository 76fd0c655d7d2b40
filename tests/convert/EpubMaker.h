// Zip archives and EPUB books made byte by byte, so a test can give an entry any name
// and any claimed size.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace converttest {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t claimedSize = 0xFFFFFFFFu;  // as stored unless set
};

inline void Put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Stored (uncompressed) entries.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t claimed = e.claimedSize == 0xFFFFFFFFu ? size : e.claimedSize;
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, crc);
    Put32(out, size);
    Put32(out, claimed);
    Put16(out, static_cast<unsigned>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += e.data;
    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, size);
    Put32(central, claimed);
    Put16(central, static_cast<unsigned>(e.name.size()));
    Put32(central, 0);  // extra and comment lengths
    Put32(central, 0);  // disk and internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, offset);
    central += e.name;
  }
  const std::uint32_t centralAt = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put32(out, 0);
  Put16(out, static_cast<unsigned>(entries.size()));
  Put16(out, static_cast<unsigned>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, centralAt);
  Put16(out, 0);
  return out;
}

struct Chapter {
  std::string file;       // below OEBPS/
  std::string title;      // in the navigation
  std::string body;       // XHTML inside <body>
  std::string head = {};  // more of <head> (style sheet links)
};

inline std::string Xhtml(const std::string& body, const std::string& head = {}) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
         "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>t</title><style>p{}</style>" +
         head + "</head><body>" + body + "</body></html>";
}

// A whole EPUB: version 2 gets an NCX, version 3 a navigation document. The spine
// runs in the order of `chapters`; the manifest lists them backwards, as nothing
// requires it to follow the spine. `extra` entries are added as they are.
inline std::vector<ZipEntry> EpubEntries(int version, const std::string& title, const std::string& author,
                                         const std::vector<Chapter>& chapters, bool withSpine = true) {
  std::vector<ZipEntry> entries;
  entries.push_back({"mimetype", "application/epub+zip"});
  entries.push_back({"META-INF/container.xml",
                     "<?xml version=\"1.0\"?><container version=\"1.0\" "
                     "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                     "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                     "</rootfiles></container>"});
  std::string manifest, spine, nav, ncx;
  for (size_t i = chapters.size(); i-- > 0;)
    manifest += "<item id=\"c" + std::to_string(i) + "\" href=\"" + chapters[i].file +
                "\" media-type=\"application/xhtml+xml\"/>";
  for (size_t i = 0; i < chapters.size(); ++i) {
    spine += "<itemref idref=\"c" + std::to_string(i) + "\"/>";
    nav += "<li><a href=\"" + chapters[i].file + "#top\">" + chapters[i].title + "</a></li>";
    ncx += "<navPoint id=\"n" + std::to_string(i) + "\" playOrder=\"" + std::to_string(i + 1) + "\"><navLabel><text>" +
           chapters[i].title + "</text></navLabel><content src=\"" + chapters[i].file + "\"/></navPoint>";
  }
  if (version >= 3) {
    manifest += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
    entries.push_back({"OEBPS/nav.xhtml", Xhtml("<nav epub:type=\"toc\"><ol>" + nav + "</ol></nav>")});
  } else {
    manifest += "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";
    entries.push_back({"OEBPS/toc.ncx",
                       "<?xml version=\"1.0\"?><ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" "
                       "version=\"2005-1\"><navMap>" +
                           ncx + "</navMap></ncx>"});
  }
  entries.push_back(
      {"OEBPS/content.opf",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
       "version=\"" +
           std::to_string(version) + ".0\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" + title +
           "</dc:title><dc:creator>" + author + "</dc:creator><dc:date>1905-01-01</dc:date></metadata><manifest>" +
           manifest + "</manifest>" +
           (withSpine ? "<spine" + std::string(version >= 3 ? "" : " toc=\"ncx\"") + ">" + spine + "</spine>"
                      : std::string()) +
           "</package>"});
  for (const auto& c : chapters) entries.push_back({"OEBPS/" + c.file, Xhtml(c.body, c.head)});
  return entries;
}

}  // namespace converttest

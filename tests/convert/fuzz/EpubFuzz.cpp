// The converter of a reader's own files. The first byte picks what the rest is: a
// whole .epub file, one part of an otherwise sound EPUB (the chapter's XHTML, the
// package document, the EPUB 3 navigation, the NCX, container.xml, encryption.xml),
// or a .txt file (its chapter headings and contents), whose bytes also go through the
// character-set reader as an HTML page (declarations, detection, guesses) and the list
// of sets it reads in. The book written must stay inside its folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "../EpubMaker.h"
#include "convert/Charset.h"
#include "convert/OwnFile.h"
#include "platform/Utf.h"
#include "support/FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("epub-fuzz");
  if (size == 0) return 0;
  scratch.Clear();
  const std::string data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const int mode = bytes[0] % 8;
  std::string file = "in.epub";
  std::string source;
  if (mode == 0) {
    source = data;
  } else if (mode == 7) {
    file = "in.txt";
    source = data;
    if (const auto decoded = convert::DecodeBytes(data, convert::TextKind::kHtml))
      if (!platform::IsWellFormedUtf8(decoded->text)) __builtin_trap();
    // The choices offered for reading it again in another set.
    for (const auto& reading : convert::TextReadings(data))
      if (!platform::IsWellFormedUtf8(reading.sample) || reading.charset.empty()) __builtin_trap();
  } else {
    static const char* const kParts[] = {"",
                                         "OEBPS/c.xhtml",
                                         "OEBPS/content.opf",
                                         "OEBPS/nav.xhtml",
                                         "OEBPS/toc.ncx",
                                         "META-INF/container.xml",
                                         "META-INF/encryption.xml"};
    auto entries = converttest::EpubEntries(mode == 4 ? 2 : 3, "书", "某", {{"c.xhtml", "一", "<p>正文</p>"}});
    bool replaced = false;
    for (auto& e : entries) {
      if (e.name == kParts[mode]) {
        e.data = data;
        replaced = true;
      }
    }
    if (!replaced) entries.push_back({kParts[mode], data});
    source = converttest::MakeZip(entries);
  }
  testsupport::FuzzScratch::Write(scratch / file, source);
  const std::string folder = (scratch / "books/123").string();
  (void)convert::ConvertOwnFile((scratch / file).string(), folder, "123");
  // Nothing but the input and the book folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.Dir())) {
    const std::string path = entry.path().string();
    if (path != (scratch / file).string() && path != (scratch / "books").string() && path.rfind(folder, 0) != 0)
      __builtin_trap();
  }
  return 0;
}

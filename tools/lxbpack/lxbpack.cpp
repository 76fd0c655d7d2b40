// lxbpack: writes book files.
//
//   lxbpack paged    --pages DIR --resid ID --out DIR [metadata] [--block-pages N] [--zip]
//   lxbpack document --pdf FILE --resid ID --out DIR [metadata] [--page-count N] [--zip]
//
// Both write the store's layout, <out>/<resid>/<resid>.lxb beside swfbook.xml, and with
// --zip also <out>/<resid>.zip holding that folder. The formats are described in
// docs/book-formats.md.
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bookfile/BookFile.h"
#include "bookfile/lxb/LxbWriter.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  lxbpack paged    --pages DIR --resid ID --out DIR [options]\n"
    "  lxbpack document --pdf FILE --resid ID --out DIR [options]\n"
    "\n"
    "paged     a paged book from a folder of pages: every *.html / *.htm file (an HTML\n"
    "          fragment) or *.txt file (plain UTF-8 text) is one page, in file name order.\n"
    "document  a document book wrapping a PDF file.\n"
    "\n"
    "Writes <out>/<resid>/<resid>.lxb and <out>/<resid>/swfbook.xml.\n"
    "\n"
    "Options:\n"
    "  --meta FILE         key=value lines (title, author, publisher, year, price,\n"
    "                      resid, block-pages, page-count); options given later win\n"
    "  --title TEXT        book title\n"
    "  --author TEXT       author\n"
    "  --publisher TEXT    publisher\n"
    "  --year TEXT         year of publication\n"
    "  --price N           price (whole number)\n"
    "  --block-pages N     pages per page block (paged; default 10)\n"
    "  --page-count N      page count of the document (document; default: counted)\n"
    "  --zip               also write <out>/<resid>.zip as the store delivers it\n"
    "  --help              this text\n";

// Binary mode keeps line ends and zero bytes as they are, which PDF data and finished books need.
// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Accepts a decimal number only if the whole text is used up and the value lies within min and
// max. On failure out keeps its old value. For example, "12a" stops at the 'a' and is refused.
bool ParseInt(const std::string& text, long min, long max, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // make a good number fail.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

bool AddFileToZip(zipFile zf, const std::string& name, const std::string& bytes) {
  zip_fileinfo info{};
  const std::time_t now = std::time(nullptr);
  if (const std::tm* t = std::localtime(&now)) {
    info.tmz_date.tm_sec = static_cast<uInt>(t->tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(t->tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(t->tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(t->tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(t->tm_mon);
    // tm_year counts from 1900 while the zip library takes the full year, so 125 becomes 2025. The
    // month is 0 to 11 on both sides and is passed on unchanged.
    info.tmz_date.tm_year = static_cast<uInt>(t->tm_year + 1900);
  }
  if (zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION) != ZIP_OK) {
    return false;
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // The zip call takes an unsigned length, so the data goes in pieces of at most 1 MiB: 2.5 MiB
    // is written as 1, 1 and 0.5 MiB. Empty content skips the loop and still gives a valid entry.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1u << 20));
    if (zipWriteInFileInZip(zf, p, chunk) != ZIP_OK) {
      zipCloseFileInZip(zf);
      return false;
    }
    p += chunk;
    left -= chunk;
  }
  return zipCloseFileInZip(zf) == ZIP_OK;
}

// <out>/<resid>.zip with the entries <resid>/<resid>.lxb and <resid>/swfbook.xml.
bool WriteZip(const fs::path& out, const std::string& resid, const fs::path& folder) {
  const fs::path zipPath = out / (resid + ".zip");
  // The archive grows under a temporary name and gets its final name only after a clean close, so
  // a failed run does not leave half an archive under the name users look for.
  const std::string temp = zipPath.string() + ".part";
  zipFile zf = zipOpen(temp.c_str(), APPEND_STATUS_CREATE);
  if (!zf) return false;
  bool ok = true;
  for (const std::string& name : {resid + ".lxb", std::string(lxb::kBookInfoFile)}) {
    auto bytes = ReadWholeFile(folder / name);
    // Once one entry has failed, the short circuit keeps further entries out of the archive, but
    // the loop still runs to the close below.
    ok = ok && bytes && AddFileToZip(zf, resid + "/" + name, *bytes);
  }
  // zipClose stands first in the expression so that the handle is closed even when an entry has
  // failed. With the operands swapped, the short circuit would skip it.
  ok = zipClose(zf, nullptr) == ZIP_OK && ok;
  if (ok) ok = std::rename(temp.c_str(), zipPath.string().c_str()) == 0;
  if (!ok) std::remove(temp.c_str());
  return ok;
}

int Fail(const std::string& message) {
  std::cerr << "lxbpack: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Help is looked for among all arguments before any is interpreted, so it works without a mode
  // and beside otherwise wrong options.
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    std::cout << kUsage;
    return 0;
  }
  const std::string mode = args[0];
  if (mode != "paged" && mode != "document") return Fail("unknown mode '" + mode + "' (see --help)");

  // Values from the command line and from --meta files share this map under the option name
  // without dashes. The code below reads it with operator[], so an option that was left out and
  // one given as empty text are treated alike.
  std::map<std::string, std::string> opt;
  bool zip = false;
  // Names the options that take a value. Only command line options are checked against it; an
  // unknown key in a --meta file is stored and has no effect.
  static const char* const kValued[] = {"pages",  "pdf",       "resid", "out",   "meta",        "title",
                                        "author", "publisher", "year",  "price", "block-pages", "page-count"};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--zip") {
      zip = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) return Fail("unexpected argument '" + a + "'");
    const std::string key = a.substr(2);
    if (std::find(std::begin(kValued), std::end(kValued), key) == std::end(kValued)) {
      return Fail("unknown option '" + a + "'");
    }
    if (i + 1 >= args.size()) return Fail("option '" + a + "' needs a value");
    // The file is read at the point where the option stands, so the last writer of a key wins.
    // With --title A, then a --meta file holding title=B, the title is B; a --title C after it
    // would make it C.
    if (key == "meta") {
      auto text = ReadWholeFile(args[i + 1]);
      if (!text) return Fail("cannot read " + args[i + 1]);
      size_t pos = 0;
      while (pos < text->size()) {
        size_t nl = text->find('\n', pos);
        // The last line may lack its line feed; it then ends at the end of the text, and pos moves
        // past the end, which stops the loop.
        if (nl == std::string::npos) nl = text->size();
        std::string line = text->substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so a value may contain more of them: title=a=b gives the
        // title a=b. Blanks around the sign are kept as part of the key or value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return Fail("bad line in " + args[i + 1] + ": " + line);
        opt[line.substr(0, eq)] = line.substr(eq + 1);
      }
    } else {
      opt[key] = args[i + 1];
    }
    // Steps over the value just used; the loop's own increment steps over the option.
    ++i;
  }

  const std::string resid = opt["resid"];
  // The id becomes a folder name and a file name below --out, so it is checked before any path is
  // built from it.
  if (!lxb::ValidResourceId(resid)) return Fail("--resid must be 1 to 18 decimal digits");
  if (opt["out"].empty()) return Fail("--out is required");
  long price = 0;
  if (!opt["price"].empty() && !ParseInt(opt["price"], 0, 0x7FFFFFFF, price)) return Fail("bad --price");
  const fs::path out = opt["out"];

  std::string lxbBytes;
  lxb::BookInfo info;
  if (mode == "paged") {
    if (opt["pages"].empty()) return Fail("--pages is required");
    lxb::PagedBookSpec spec;
    spec.resid = resid;
    spec.title = opt["title"];
    spec.author = opt["author"];
    spec.publisher = opt["publisher"];
    spec.year = opt["year"];
    spec.price = static_cast<int32_t>(price);
    long perBlock = 10;
    if (!opt["block-pages"].empty() && !ParseInt(opt["block-pages"], 1, 100000, perBlock)) {
      return Fail("bad --block-pages");
    }
    spec.pagesPerBlock = static_cast<int>(perBlock);
    std::vector<fs::path> files;
    // If the folder cannot be opened, the iterator starts at its end and the loop does not run.
    // The error has to be tested before the check for no pages, or the message would name the
    // wrong cause.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(opt["pages"], ec)) {
      std::string ext = e.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (e.is_regular_file() && (ext == ".html" || ext == ".htm" || ext == ".txt")) files.push_back(e.path());
    }
    if (ec) return Fail("cannot list " + opt["pages"] + ": " + ec.message());
    if (files.empty()) return Fail("no pages (*.html, *.htm, *.txt) in " + opt["pages"]);
    // Directory order is unspecified, and the sorted order becomes the page order. Names are
    // compared as text, so 10.html comes before 2.html unless the numbers are padded, as in
    // 02.html.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto text = ReadWholeFile(f);
      if (!text) return Fail("cannot read " + f.string());
      spec.pages.push_back(f.extension() == ".txt" ? lxb::PageFromText(*text) : lxb::PageFromHtml(*text));
    }
    lxbBytes = lxb::BuildPagedBook(spec);
    // The book information records the size of the finished file, so the book has to be built
    // first.
    info = lxb::BookInfoFor(spec, lxbBytes.size());
  } else {
    if (opt["pdf"].empty()) return Fail("--pdf is required");
    auto pdf = ReadWholeFile(opt["pdf"]);
    if (!pdf) return Fail("cannot read " + opt["pdf"]);
    if (pdf->rfind("%PDF-", 0) != 0) return Fail(opt["pdf"] + " is not a PDF file");
    bookfile::DocumentMetadata meta;
    meta.title = opt["title"];
    meta.author = opt["author"];
    meta.publisher = opt["publisher"];
    // The counted value is the default; ParseInt overwrites it only when --page-count is given and
    // valid.
    long pages = lxb::CountPdfPages(*pdf);
    if (!opt["page-count"].empty() && !ParseInt(opt["page-count"], 0, 0x7FFFFFFF, pages)) {
      return Fail("bad --page-count");
    }
    meta.pageCount = static_cast<int32_t>(pages);
    long id = 0;
    // The resource id check allows up to 18 digits, but a document book stores the id as a 32-bit
    // number: 2147483647 passes and 2147483648 does not. Leading zeros stay in the folder name but
    // vanish from the stored number.
    if (!ParseInt(resid, 0, 0x7FFFFFFF, id)) return Fail("a document's --resid must fit in 31 bits");
    meta.resourceId = static_cast<int32_t>(id);
    lxbBytes = bookfile::EncodeDocumentBook(meta, *pdf);
    if (lxbBytes.empty()) return Fail("the PDF is too large for a document book (2 GiB at most)");
    info.bookname = meta.title;
    info.author = meta.author;
    info.publish = meta.publisher;
    info.year = opt["year"];
    info.bytes = static_cast<int32_t>(std::min<size_t>(lxbBytes.size(), 0x7FFFFFFF));
    info.chapter = 1;
    info.pagenum = meta.pageCount;
    info.price = static_cast<int32_t>(price);
  }

  std::string error;
  // The folder is written before the archive because WriteZip reads both files back from it. An
  // empty return value signals failure, with the reason in error.
  const std::string folder = lxb::WriteBookFolder(out.string(), resid, lxbBytes, info, &error);
  if (folder.empty()) return Fail(error);
  if (zip && !WriteZip(out, resid, folder)) return Fail("cannot write " + (out / (resid + ".zip")).string());
  std::cout << folder << "/" << resid << ".lxb\n";
  return 0;
}

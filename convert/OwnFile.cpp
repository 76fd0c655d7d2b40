#include "convert/OwnFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bookfile/Formats.h"
#include "bookfile/lxb/LxbWriter.h"
#include "convert/Epub.h"
#include "convert/Pages.h"
#include "convert/Reflow.h"
#include "convert/TextFile.h"

namespace convert {

namespace fs = std::filesystem;

namespace {

// How much of a conversion is done once the text is read and once its lines are set.
constexpr double kRead = 0.05, kSet = 0.9;

std::string BaseName(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// What a book keeps to be laid out again: the page builder's document and the marks of
// its contents entries.
struct Kept {
  std::string document;
  std::vector<std::size_t> tocMarks;
};

std::string ReadText(const std::string& path, const std::string& encoding, lxb::PagedBookSpec& spec, std::string& note,
                     Kept& kept, const ConvertGoing& going) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return "无法读取文件";
  const auto size = fs::file_size(path, ec);
  if (ec) return "无法读取文件";
  if (size > kMaxTextFileBytes) return "文本文件太大，无法转换";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "无法读取文件";
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const auto text = DecodeText(bytes, encoding);
  if (!text && !encoding.empty()) return "无法按 " + encoding + " 读取文本文件";
  if (!text)
    return "无法识别文本文件的编码（支持 UTF-8、UTF-16、GB18030、Big5、Shift_JIS、EUC-JP、EUC-KR、Latin-1 和 "
           "Windows-1252）";
  note = GuessNote(*text);
  // Setting the lines is nearly all of the work; reading and writing are the ends.
  if (going && !going(kRead)) return kStoppedText;
  PageBuilder pages;
  spec.toc = TextToPages(text->text, pages);
  if (pages.TextCharacters() == 0) return "文本文件中没有文字";
  // Each contents entry's page is its mark until the pages are set.
  for (const auto& item : spec.toc) kept.tocMarks.push_back(static_cast<std::size_t>(item.page));
  bool stopped = false;
  kept.document = pages.Document();
  spec.pages = pages.Finish([&](double done) {
    stopped = stopped || (going && !going(kRead + done * (kSet - kRead)));
    return !stopped;
  });
  if (stopped) return kStoppedText;
  ResolveContents(spec.toc, pages);
  spec.fontFamily = pages.BookLook().fontFamily;
  spec.rightToLeft = pages.BookLook().rightToLeft;
  spec.indent = pages.BookLook().indent;
  spec.title = CleanText(BaseName(path));
  return {};
}

// `cover` takes the cover picture's bytes for the library's card (a raster picture only).
std::string ReadEpubFile(const std::string& path, lxb::PagedBookSpec& spec, std::string& note, std::string& cover,
                         Kept& kept, const ConvertGoing& going) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec)) || ec) return "无法读取文件";
  EpubBook book;
  std::string message = ReadEpub(path, book);
  if (!message.empty()) return message;
  if (going && !going(kSet)) return kStoppedText;
  spec.title = book.title.empty() ? CleanText(BaseName(path)) : book.title;
  spec.author = book.author;
  spec.publisher = book.publisher;
  spec.year = book.year;
  spec.pages = std::move(book.pages);
  spec.fontFamily = book.look.fontFamily;
  spec.vertical = book.look.vertical;
  spec.rightToLeft = book.look.rightToLeft;
  spec.indent = book.look.indent;
  spec.toc = std::move(book.toc);
  kept.document = std::move(book.document);
  kept.tocMarks = std::move(book.tocMarks);
  if (!book.coverBytes.empty()) {
    spec.coverPicture = DataAddress(book.coverType, book.coverBytes);
    if (book.coverType != "image/svg+xml") cover = std::move(book.coverBytes);
  }
  note = std::move(book.note);
  return {};
}

}  // namespace

std::string ConvertOwnFile(const std::string& sourcePath, const std::string& bookFolder, const std::string& resid,
                           std::string* note, const ConvertGoing& going) {
  return ConvertOwnFileInEncoding(sourcePath, bookFolder, resid, {}, note, going);
}

std::string ConvertOwnFileInEncoding(const std::string& sourcePath, const std::string& bookFolder,
                                     const std::string& resid, const std::string& encoding, std::string* note,
                                     const ConvertGoing& going) {
  if (note) note->clear();
  if (!lxb::ValidResourceId(resid)) return "图书编号无效";
  std::string folder = bookFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return "无法写入图书文件夹";

  // Everything is read and built before the disk is touched, so a bad file leaves
  // nothing behind.
  lxb::PagedBookSpec spec;
  spec.pagesPerBlock = kConvertedPagesPerBlock;
  spec.resid = resid;
  std::string message, said, cover;
  Kept kept;
  switch (bookfile::TypeOfFile(sourcePath, bookfile::Match::kAnyCase)) {
    case bookfile::FileType::kText:
      message = ReadText(sourcePath, encoding, spec, said, kept, going);
      break;
    case bookfile::FileType::kEpub:
      message = ReadEpubFile(sourcePath, spec, said, cover, kept, going);
      break;
    default:
      message = "不支持的文件类型";
      break;
  }
  if (!message.empty()) return message;
  if (spec.title.empty()) spec.title = "未命名";
  if (!kept.document.empty() && kept.tocMarks.size() == spec.toc.size()) {
    ReflowBookInfo info;
    info.fontFamily = spec.fontFamily;
    info.title = spec.title;
    info.author = spec.author;
    info.publisher = spec.publisher;
    info.year = spec.year;
    info.coverPicture = spec.coverPicture;
    info.vertical = spec.vertical;
    for (std::size_t i = 0; i < spec.toc.size(); ++i)
      info.toc.push_back({spec.toc[i].level, kept.tocMarks[i], spec.toc[i].title});
    spec.extraEntries.push_back(ReflowEntry(lxb::TextSize{}, info, kept.document, spec.pages));
  }

  // The cover prints only what the file says; the book's record keeps the library's
  // "未知" for an author or publisher it does not name.
  const std::string bytes = lxb::BuildPagedBook(spec);
  if (going && !going(1.0)) return kStoppedText;
  if (spec.author.empty()) spec.author = "未知";
  if (spec.publisher.empty()) spec.publisher = "未知";
  const lxb::BookInfo info = lxb::BookInfoFor(spec, bytes.size());
  std::error_code ec;
  const bool existed = fs::exists(folder, ec);
  const fs::path target(folder);
  std::string error;
  bool written;
  if (target.filename() == resid) {
    written = !lxb::WriteBookFolder(target.parent_path().string(), resid, bytes, info, &error).empty();
  } else {
    fs::create_directories(target, ec);
    written = !ec && lxb::WriteFileAtomically((target / (resid + ".lxb")).string(), bytes) &&
              lxb::WriteFileAtomically((target / lxb::kBookInfoFile).string(), lxb::BuildBookInfoXml(info));
  }
  // The library's card shows the cover under the name store books bring it in; the
  // web view reads a picture by its bytes, whatever its kind.
  if (written && !cover.empty()) written = lxb::WriteFileAtomically((target / kCoverFile).string(), cover);
  if (written && cover.empty()) fs::remove(target / kCoverFile, ec);  // one a conversion before left
  if (!written) {
    if (!existed) fs::remove_all(target, ec);
    return "无法写入图书文件夹";
  }
  if (note) *note = std::move(said);
  return {};
}

std::vector<std::pair<std::string, std::string>> TextFileReadings(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxTextFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The sets are told apart on the text's first part alone.
  constexpr std::uintmax_t kHead = 1u << 20;
  std::string bytes(static_cast<std::size_t>(std::min<std::uintmax_t>(size, kHead)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& reading : TextReadings(bytes)) out.emplace_back(std::move(reading.charset), std::move(reading.sample));
  return out;
}

}  // namespace convert

// Converting a 5 MB EPUB (80 chapters of Chinese text and 20 pictures, deflated) into a
// paged book, beside calibre's ebook-convert of the same file to TXT when that program
// is installed (it is only used, never installed, by this benchmark).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archive/ZipWriter.h"
#include "bookfile/lxb/Reflow.h"
#include "convert/OwnFile.h"
#include "convert/Reflow.h"

namespace {

namespace fs = std::filesystem;

struct Book {
  Book() {
    root = fs::temp_directory_path() / ("lexora-bench-convert-" + std::to_string(::getpid()));
    fs::create_directories(root);
    epub = (root / "big.epub").string();
    archive::ZipWriter zip;
    if (!zip.Open(epub)) std::abort();
    bool ok = zip.AddEntry("mimetype", "application/epub+zip");
    ok = ok && zip.AddEntry("META-INF/container.xml",
                            "<?xml version=\"1.0\"?><container version=\"1.0\" "
                            "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
                            "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                            "</rootfiles></container>");
    // Text drawn from a few thousand common characters compresses about as well as a
    // real novel does.
    std::mt19937 random(42);
    const std::u32string alphabet =
        U"的一是了我不人在他有这个上们来到时大地为子中你说生国年着就那和要她出也得里后自以会家可下而过天去能对小多然于"
        U"心学么之都好看起发当没成只如事把还用第样道想作种开美总从无情己面最女但现前些所同日手又行意动方期它头经长儿回"
        U"位分爱老因很给名法间斯知世什两次使身者被高已亲其进此话常与活正感";
    std::string manifest, spine, nav;
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (int c = 0; c < 80; ++c) {
      std::string body = "<h1>第" + std::to_string(c + 1) + "章</h1>";
      while (body.size() < 125000) {
        body += "<p>";
        std::u32string para;
        for (int i = 0; i < 120; ++i) para += (i % 17 == 16) ? U'，' : alphabet[pick(random)];
        for (char32_t ch : para) {
          char buf[4];
          buf[0] = static_cast<char>(0xE0 | (ch >> 12));
          buf[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
          buf[2] = static_cast<char>(0x80 | (ch & 0x3F));
          body.append(buf, 3);
        }
        body += "。</p>";
      }
      if (c % 4 == 0) body += "<img src=\"img" + std::to_string(c / 4) + ".png\"/>";
      const std::string name = "c" + std::to_string(c) + ".xhtml";
      ok = ok && zip.AddEntry("OEBPS/" + name,
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html "
                              "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>c</title></head><body>" +
                                  body + "</body></html>");
      manifest +=
          "<item id=\"c" + std::to_string(c) + "\" href=\"" + name + "\" media-type=\"application/xhtml+xml\"/>";
      spine += "<itemref idref=\"c" + std::to_string(c) + "\"/>";
      nav += "<li><a href=\"" + name + "\">第" + std::to_string(c + 1) + "章</a></li>";
    }
    for (int i = 0; i < 20; ++i) {
      std::string png("\x89PNG\r\n\x1a\n", 8);
      std::uniform_int_distribution<int> byte(0, 255);
      for (int k = 0; k < 40000; ++k) png += static_cast<char>(byte(random));
      ok = ok && zip.AddEntry("OEBPS/img" + std::to_string(i) + ".png", png);
      manifest += "<item id=\"i" + std::to_string(i) + "\" href=\"img" + std::to_string(i) +
                  ".png\" media-type=\"image/png\"/>";
    }
    ok = ok && zip.AddEntry("OEBPS/nav.xhtml",
                            "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">"
                            "<body><nav epub:type=\"toc\"><ol>" +
                                nav + "</ol></nav></body></html>");
    manifest += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
    ok = ok && zip.AddEntry("OEBPS/content.opf",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
                            "version=\"3.0\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>长书"
                            "</dc:title><dc:creator>某</dc:creator></metadata><manifest>" +
                                manifest + "</manifest><spine>" + spine + "</spine></package>");
    if (!ok || !zip.Close()) std::abort();
    bytes = fs::file_size(epub);
  }
  ~Book() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string epub;
  std::uintmax_t bytes = 0;
};

Book& TheBook() {
  static Book book;
  return book;
}

void BM_ConvertEpub5MB(benchmark::State& state) {
  auto& book = TheBook();
  const std::string folder = (book.root / "out/9000").string();
  for (auto _ : state) {
    if (!convert::ConvertOwnFile(book.epub, folder, "9000").empty()) std::abort();
    state.PauseTiming();
    fs::remove_all(book.root / "out");
    state.ResumeTiming();
  }
  state.counters["epub_MB"] = static_cast<double>(book.bytes) / 1e6;
}

void BM_EbookConvertToTxt(benchmark::State& state) {
  if (std::system("command -v ebook-convert > /dev/null 2>&1") != 0) {
    state.SkipWithError("ebook-convert is not installed: no reference figure");
    return;
  }
  auto& book = TheBook();
  const std::string command =
      "ebook-convert '" + book.epub + "' '" + (book.root / "out.txt").string() + "' > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
}

// About 1.2 MB of English prose wrapped by hand, as plain-text editions come: the
// licence texts of the system, repeated. Reports the book's size over the text's.
std::string EnglishText(std::size_t bytes) {
  std::string corpus;
  for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses")) {
    std::ifstream in(entry.path(), std::ios::binary);
    corpus.append(std::istreambuf_iterator<char>(in), {});
    corpus += "\n\n";
  }
  if (corpus.empty())
    corpus = "Call me Ishmael. Some years ago, never mind how long precisely, having little money.\n\n";
  std::string text;
  while (text.size() < bytes) text += corpus;
  return text;
}

void BM_ConvertEnglishText(benchmark::State& state) {
  auto& book = TheBook();
  const std::string source = (book.root / "english.txt").string();
  const std::string text = EnglishText(static_cast<std::size_t>(state.range(0)));
  std::ofstream(source, std::ios::binary) << text;
  const std::string folder = (book.root / "out/9001").string();
  std::uintmax_t size = 0;
  for (auto _ : state) {
    if (!convert::ConvertOwnFile(source, folder, "9001").empty()) std::abort();
    state.PauseTiming();
    size = fs::file_size(folder + "/9001.lxb");
    if (const char* keep = std::getenv("LEXORA_BENCH_KEEP"))
      fs::copy_file(folder + "/9001.lxb", keep, fs::copy_options::overwrite_existing);
    fs::remove_all(book.root / "out");
    state.ResumeTiming();
  }
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["book_over_text"] = static_cast<double>(size) / static_cast<double>(text.size());
}

// What the sync pays for one book's marks (convert::PlaceMarks on the 1.2 MB English
// book, 20 marks): arg 0, bookmarks and the last-read page anchored in the book's own
// layout (the stored map alone); arg 1, notes placed at text size 28 (the document set
// again in that layout).
void BM_PlaceMarks(benchmark::State& state) {
  auto& book = TheBook();
  const std::string source = (book.root / "english-marks.txt").string();
  std::ofstream(source, std::ios::binary) << EnglishText(1200000);
  const std::string folder = (book.root / "marks/9002").string();
  if (!convert::ConvertOwnFile(source, folder, "9002").empty()) std::abort();
  const std::string path = folder + "/9002.lxb";
  const bool placed = state.range(0) == 1;
  std::vector<lxb::MarkPlace> marks(20);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    marks[i].kind = placed ? lxb::MarkPlace::kRemark : (i ? lxb::MarkPlace::kLabel : lxb::MarkPlace::kCurPage);
    marks[i].page = static_cast<std::uint32_t>(2 + i * 20);
    marks[i].anchored = placed;
    marks[i].offset = i * 30000;
  }
  const lxb::TextSize layout = placed ? lxb::TextSize{28, 1, 1} : lxb::TextSize{};
  for (auto _ : state) {
    auto copy = marks;
    if (convert::PlaceMarks(path, layout, copy) != 0) std::abort();
    benchmark::DoNotOptimize(copy.data());
  }
  fs::remove_all(book.root / "marks");
}

BENCHMARK(BM_PlaceMarks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertEnglishText)->Arg(1200000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ConvertEpub5MB)->Unit(benchmark::kSecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EbookConvertToTxt)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

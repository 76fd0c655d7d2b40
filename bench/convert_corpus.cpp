// The converter's figures for one reader's file (a TXT or an EPUB), for
// bench/convert-corpus.py: the conversion's time and the book's size, the content text
// the reader searches (written to a file, for the script to hold against the source's
// text it reads itself), and what the set lines say: lines that start with closing
// punctuation, line breaks inside a Latin word, how full the pages of running text are.
//
//   bench_convert_corpus SOURCE WORKDIR [RUNS]
//
// prints one JSON object; the content text goes to WORKDIR/content.txt (pages separated
// by a form feed). The conversion runs RUNS times (3 by default); the fastest counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bookfile/Formats.h"
#include "bookfile/lxb/PagedBook.h"
#include "convert/Epub.h"
#include "convert/OwnFile.h"
#include "convert/Pages.h"
#include "convert/TextFile.h"
#include "platform/Utf.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::u32string Decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = platform::DecodeUtf8(text, i);
    out += step.codePoint;
    i += step.length;
  }
  return out;
}

// Characters that may not start a line (closing brackets and quotes, stops, commas).
bool IsClosing(char32_t c) {
  static const std::u32string kClosing = U"，。、；：？！）》」』】〕〗〉”’｝］．,.;:!?)]}»›";
  return kClosing.find(c) != std::u32string::npos;
}

bool IsLatinLetter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Figures {
  std::size_t lines = 0, closingStarts = 0, breaks = 0, wordBreaks = 0, prosePages = 0;
  double fillMedian = 0;
  std::vector<std::string> closingSamples, wordSamples;
};

// The lines as the typesetter set them. A paragraph that goes on on the next page goes
// on with that page's first line.
Figures Measure(const std::vector<lxb::BookPage>& pages, bool vertical) {
  Figures f;
  std::vector<double> fills;
  const lxb::SetLine* previous = nullptr;  // the line before, when its paragraph goes on
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const auto& set = pages[p].set;
    if (!set || set->lines.empty()) {
      previous = nullptr;
      continue;
    }
    for (const auto& line : set->lines) {
      ++f.lines;
      const std::u32string text = Decode(line.text);
      std::size_t first = 0;
      while (first < text.size() && (text[first] == ' ' || text[first] == 0x3000)) ++first;
      // Only a line the layout broke before counts: a paragraph may start as its author
      // wrote it ("…and then", "} else {").
      // A right single quote before a letter is an apostrophe ("’em"), which may start
      // a word.
      const bool apostrophe = first + 1 < text.size() && text[first] == U'’' && IsLatinLetter(text[first + 1]);
      if (previous && first < text.size() && IsClosing(text[first]) && !apostrophe && line.size == lxb::kFontSize) {
        ++f.closingStarts;
        if (f.closingSamples.size() < 3) f.closingSamples.push_back(line.text);
      }
      if (previous) {
        ++f.breaks;
        const std::u32string before = Decode(previous->text);
        if (!before.empty() && !text.empty() && IsLatinLetter(before.back()) && IsLatinLetter(text.front())) {
          ++f.wordBreaks;
          if (f.wordSamples.size() < 3) f.wordSamples.push_back(previous->text + " | " + line.text);
        }
      }
      previous = line.last ? nullptr : &line;
    }
    // A page of running text: its last paragraph goes on on the next page, so it ended
    // for want of room (not at a chapter's end, a picture or a page of a fixed layout).
    if (previous && p + 1 < pages.size() && pages[p + 1].set && !pages[p + 1].set->lines.empty()) {
      const int room = vertical ? lxb::kPageWidth - 2 * lxb::kMargin : lxb::kPageHeight - 2 * lxb::kMargin;
      int used = 0;
      for (const auto& line : set->lines) {
        used = std::max(used, vertical ? lxb::kPageWidth - lxb::kMargin - line.x : line.y + line.height - lxb::kMargin);
      }
      fills.push_back(static_cast<double>(used) / room);
    }
  }
  f.prosePages = fills.size();
  if (!fills.empty()) {
    std::sort(fills.begin(), fills.end());
    f.fillMedian = fills[fills.size() / 2];
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE WORKDIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1];
  const fs::path work = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string resid = "9001";
  const fs::path folder = work / resid;
  std::error_code ec;
  double best = 1e9;
  std::string message, note;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(folder, ec);
    const auto start = std::chrono::steady_clock::now();
    message = convert::ConvertOwnFile(source, folder.string(), resid, &note);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    if (!message.empty()) break;
  }
  if (!message.empty()) {
    std::printf("{\"error\":%s}\n", JsonString(message).c_str());
    return 1;
  }
  const std::string lxbPath = (folder / (resid + ".lxb")).string();
  const auto bookBytes = fs::file_size(lxbPath, ec);
  lxb::PagedBook book;
  std::string content;
  if (lxb::LoadPagedBook(lxbPath, book, [&](std::string&& text) {
        content = std::move(text);
        return true;
      }) != 0) {
    std::printf("{\"error\":\"the book does not open\"}\n");
    return 1;
  }
  std::ofstream(work / "content.txt", std::ios::binary) << content;

  // The same pages again, to read their lines.
  std::vector<lxb::BookPage> pages;
  lxb::PagedBookSpec spec;
  bool vertical = false;
  std::size_t pictureBytes = 0;
  if (bookfile::TypeOfFile(source, bookfile::Match::kAnyCase) == bookfile::FileType::kEpub) {
    convert::EpubBook epub;
    if (convert::ReadEpub(source, epub).empty()) {
      // The cover page draws the cover picture.
      if (!epub.coverBytes.empty()) pictureBytes += convert::DataAddress(epub.coverType, epub.coverBytes).size();
      pages = std::move(epub.pages);
      vertical = epub.look.vertical;
      spec.fontFamily = epub.look.fontFamily;
      spec.rightToLeft = epub.look.rightToLeft;
      spec.indent = epub.look.indent;
    }
  } else if (const auto text = convert::DecodeText(ReadAll(source))) {
    convert::PageBuilder builder;
    convert::TextToPages(text->text, builder);
    pages = builder.Finish();
    vertical = builder.BookLook().vertical;
    spec.fontFamily = builder.BookLook().fontFamily;
    spec.indent = builder.BookLook().indent;
  }
  // Where the book's bytes go: the content text, the page index, the blocks and the
  // style sheets at their heads.
  spec.vertical = vertical;
  spec.pages = pages;
  lxb::PagedBookParts parts;
  (void)lxb::BuildPagedBook(spec, &parts);
  std::size_t blockBytes = 0, styleBytes = 0;
  for (const auto& block : parts.blocks) {
    blockBytes += block.size();
    const auto from = block.find("<style>"), to = block.find("</style>");
    if (from != std::string::npos && to != std::string::npos) styleBytes += to - from;
  }
  // Pictures: a page of HTML that embeds one, and the pictures of a set page (the
  // book keeps each once, in its pages).
  for (const auto& page : pages) {
    if (page.html.find("data:image/") != std::string::npos) pictureBytes += page.html.size();
    if (page.set)
      for (const auto& picture : page.set->pictures) pictureBytes += picture.src.size();
  }
  const Figures f = Measure(pages, vertical);
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonString(items[i]);
    return out + "]";
  };
  std::printf(
      "{\"seconds\":%.4f,\"book_bytes\":%llu,\"picture_bytes\":%zu,\"pages\":%zu,\"vertical\":%s,\"lines\":%zu,"
      "\"closing_starts\":%zu,\"breaks\":%zu,\"word_breaks\":%zu,\"prose_pages\":%zu,\"fill_median\":%.4f,"
      "\"content_bytes\":%zu,\"index_bytes\":%zu,\"block_bytes\":%zu,\"style_bytes\":%zu,"
      "\"note\":%s,\"closing_samples\":%s,\"word_samples\":%s}\n",
      best, static_cast<unsigned long long>(bookBytes), pictureBytes, pages.size(), vertical ? "true" : "false",
      f.lines, f.closingStarts, f.breaks, f.wordBreaks, f.prosePages, f.fillMedian, parts.contentText.size(),
      parts.pageIndex.size(), blockBytes, styleBytes, JsonString(note).c_str(), list(f.closingSamples).c_str(),
      list(f.wordSamples).c_str());
  return 0;
}

#include "convert/Pages.h"

#include <algorithm>

#include "platform/Utf.h"

namespace convert {

namespace {

// Byte offsets of the code points of `text` (and its end).
std::vector<std::size_t> CodePointStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    i += platform::DecodeUtf8(text, i).length;
  }
  starts.push_back(text.size());
  return starts;
}

std::string Base64(std::string_view bytes) {
  static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Trim(std::string_view text) {
  // Blanks, and the ideographic blank Chinese texts indent with, at both ends.
  auto blankAt = [&](std::size_t i) -> std::size_t {
    if (text[i] == ' ') return 1;
    if (text.compare(i, 3, "\xE3\x80\x80") == 0) return 3;
    return 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = blankAt(start);
    if (!n) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    if (text[end - 1] == ' ') {
      --end;
    } else if (end - start >= 3 && text.compare(end - 3, 3, "\xE3\x80\x80") == 0) {
      end -= 3;
    } else {
      break;
    }
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = platform::DecodeUtf8(text, i);
    const char32_t c = step.codePoint;
    if (c == '\t') {
      out += ' ';
    } else if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && c != 0xFEFF) {
      platform::AppendUtf8(out, c);
    }
    i += step.length;
  }
  return out;
}

bool IsPictureType(std::string_view t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp" || t == "image/svg+xml";
}

PageBuilder::PageBuilder() { linesPerPage_ = std::max(1, (lxb::kPageHeight - 2 * lxb::kMargin) / lxb::kLineHeight); }

void PageBuilder::FlushPage() {
  if (!pageHasLine_) {
    page_.clear();
    rows_ = 0;
    return;
  }
  pages_.push_back(lxb::PageFromText(page_));
  page_.clear();
  rows_ = 0;
  pageHasLine_ = false;
}

void PageBuilder::AddLine(std::string line, int rows) {
  if (rows_ + rows > linesPerPage_) FlushPage();
  if (rows_ > 0) page_ += '\n';
  page_ += line;
  rows_ += rows;
  if (!line.empty()) pageHasLine_ = true;
}

void PageBuilder::NewPage() { FlushPage(); }

void PageBuilder::Heading(std::string_view text) {
  const std::string line = Trim(CleanText(text));
  if (line.empty()) return;
  FlushPage();
  Paragraph(line);
  if (rows_ < linesPerPage_) AddLine(std::string(), 1);
}

void PageBuilder::Subheading(std::string_view text) {
  const std::string line = Trim(CleanText(text));
  if (line.empty()) return;
  if (rows_ > 0 && rows_ < linesPerPage_) AddLine(std::string(), 1);
  Paragraph(line);
  if (rows_ < linesPerPage_) AddLine(std::string(), 1);
}

void PageBuilder::Paragraph(std::string_view text) {
  const std::string clean = CleanText(text);
  const std::string line = clean.find_first_not_of(' ') == std::string::npos ? std::string() : clean;
  if (line.empty()) return;
  const auto starts = CodePointStarts(line);
  const std::size_t count = starts.size() - 1;
  characters_ += count;
  const std::size_t perLine = static_cast<std::size_t>(std::max(1, lxb::kCharsPerLine));
  std::size_t done = 0;
  while (done < count) {
    int room = linesPerPage_ - rows_;
    if (room <= 0) {
      FlushPage();
      room = linesPerPage_;
    }
    const std::size_t rowsLeft = (count - done + perLine - 1) / perLine;
    const std::size_t rows = std::min<std::size_t>(rowsLeft, static_cast<std::size_t>(room));
    const std::size_t take = std::min(count - done, rows * perLine);
    AddLine(line.substr(starts[done], starts[done + take] - starts[done]), static_cast<int>(rows));
    done += take;
  }
}

bool PageBuilder::Picture(std::string_view mediaType, std::string_view bytes) {
  if (!IsPictureType(mediaType) || bytes.empty()) return false;
  FlushPage();
  const int height = lxb::kPageHeight - 2 * lxb::kMargin;
  std::string html =
      "<div style=\"text-align:center\"><img alt=\"\" style=\"max-width:100%;max-height:" + std::to_string(height) +
      "px\" src=\"data:" + std::string(mediaType) + ";base64," + Base64(bytes) + "\"></div>";
  pages_.push_back(lxb::PageFromHtml(html));
  ++pictures_;
  return true;
}

std::vector<lxb::BookPage> PageBuilder::Finish() {
  FlushPage();
  std::vector<lxb::BookPage> out = std::move(pages_);
  pages_.clear();
  return out;
}

}  // namespace convert

#include "reader/search/ContentIndex.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bridge/Bridge.h"

namespace reader {
namespace {

// Runs of blanks inside run texts must survive the parse. The flag is global and read
// by every parse in the program, so it is only written when it is wrong (a write
// racing another thread's parse is a data race even when it writes the same value).
void EnsureXmlSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (TiXmlBase::IsWhiteSpaceCondensed()) TiXmlBase::SetCondenseWhiteSpace(false);
  });
}
struct XmlSettings {
  XmlSettings() { EnsureXmlSettings(); }
};
const XmlSettings kXmlSettings;

constexpr TiXmlEncoding kEncoding = TIXML_ENCODING_UTF8;
constexpr std::size_t kSnippetMargin = 20;

// A whole-document DOM of a book's content text takes six to seven times the
// document's size. This parser walks the document exactly as TinyXML's document and
// element parsers do (same nodes, same errors, the same partial result after an
// error) but only the `content` root's start tag is kept: each child is parsed as its
// own small tree, a `page` is copied into the index, and the tree is dropped.
class StreamingParser : public TiXmlDocument {
 public:
  explicit StreamingParser(ContentIndex& index) : index_(index) {}

  // True when the first element of the document is `content`; `pagesOut` is its
  // `pages` attribute (null when missing).
  bool Run(const char* p, std::string& pagesOut, bool& hasPagesOut) {
    ClearError();
    if (!p || !*p) {
      SetError(TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, kEncoding);
      return false;
    }
    bool sawRoot = false;
    bool sawNode = false;
    p = SkipWhiteSpace(p, kEncoding);
    while (p && *p) {
      TiXmlNode* node = Identify(p, kEncoding);
      if (!node) break;
      sawNode = true;
      if (!sawRoot && node->ToElement()) {
        delete node;
        sawRoot = true;
        std::string name;
        const char* afterName = ReadName(SkipWhiteSpace(p + 1, kEncoding), &name, kEncoding);
        if (!afterName || !*afterName) {
          SetError(TIXML_ERROR_FAILED_TO_READ_ELEMENT_NAME, p, nullptr, kEncoding);
          return false;
        }
        // The root decides: a document whose first element is not `content` is not
        // a content text, whatever follows.
        if (name != "content") return false;
        p = ParseRoot(afterName, pagesOut, hasPagesOut);
      } else {
        LinkEndChild(node);
        p = node->Parse(p, nullptr, kEncoding);
        RemoveChild(node);
      }
      p = SkipWhiteSpace(p, kEncoding);
    }
    if (!sawNode) SetError(TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, kEncoding);
    return sawRoot;
  }

 private:
  // From the first byte after the root's name to the byte after its end tag; null
  // after an error.
  const char* ParseRoot(const char* p, std::string& pagesOut, bool& hasPagesOut) {
    std::vector<std::string> names;
    while (p && *p) {
      const char* errorAt = p;
      p = SkipWhiteSpace(p, kEncoding);
      if (!p || !*p) {
        SetError(TIXML_ERROR_READING_ATTRIBUTES, errorAt, nullptr, kEncoding);
        return nullptr;
      }
      if (*p == '/') {
        ++p;
        if (*p != '>') {
          SetError(TIXML_ERROR_PARSING_EMPTY, p, nullptr, kEncoding);
          return nullptr;
        }
        return p + 1;
      }
      if (*p == '>') return ParseChildren(p + 1);
      TiXmlAttribute attribute;
      attribute.SetDocument(this);
      errorAt = p;
      p = attribute.Parse(p, nullptr, kEncoding);
      if (!p || !*p) {
        SetError(TIXML_ERROR_PARSING_ELEMENT, errorAt, nullptr, kEncoding);
        return nullptr;
      }
      for (const std::string& seen : names) {
        if (seen == attribute.NameTStr()) {
          SetError(TIXML_ERROR_PARSING_ELEMENT, errorAt, nullptr, kEncoding);
          return nullptr;
        }
      }
      names.push_back(attribute.NameTStr());
      if (attribute.NameTStr() == "pages") {
        pagesOut = attribute.ValueStr();
        hasPagesOut = true;
      }
    }
    return p;
  }

  const char* ParseChildren(const char* p) {
    const char* withWhiteSpace = p;
    p = SkipWhiteSpace(p, kEncoding);
    while (p && *p) {
      if (*p != '<') {
        // Text between pages counts for nothing, but its parse still decides where
        // the next node starts.
        TiXmlText* text = new TiXmlText("");
        LinkEndChild(text);
        p = text->Parse(IsWhiteSpaceCondensed() ? p : withWhiteSpace, nullptr, kEncoding);
        RemoveChild(text);
      } else if (StringEqual(p, "</", false, kEncoding)) {
        break;
      } else {
        TiXmlNode* node = Identify(p, kEncoding);
        if (!node) {
          p = nullptr;
          break;
        }
        LinkEndChild(node);
        p = node->Parse(p, nullptr, kEncoding);
        // A page that broke off keeps the runs read before the fault, as in a DOM.
        if (const TiXmlElement* element = node->ToElement(); element && element->ValueStr() == "page") {
          TakePage(*element);
        }
        RemoveChild(node);
      }
      withWhiteSpace = p;
      p = SkipWhiteSpace(p, kEncoding);
    }
    if (!p) SetError(TIXML_ERROR_READING_ELEMENT_VALUE, nullptr, nullptr, kEncoding);
    if (!p || !*p) {
      SetError(TIXML_ERROR_READING_END_TAG, p, nullptr, kEncoding);
      return nullptr;
    }
    static constexpr char kEndTag[] = "</content";
    if (!StringEqual(p, kEndTag, false, kEncoding)) {
      SetError(TIXML_ERROR_READING_END_TAG, p, nullptr, kEncoding);
      return nullptr;
    }
    p = SkipWhiteSpace(p + sizeof(kEndTag) - 1, kEncoding);
    if (p && *p == '>') return p + 1;
    SetError(TIXML_ERROR_READING_END_TAG, p, nullptr, kEncoding);
    return nullptr;
  }

  void TakePage(const TiXmlElement& page) {
    static const std::string kContent = "content";
    index_.BeginPage();
    for (const TiXmlElement* tag = page.FirstChildElement("tag"); tag; tag = tag->NextSiblingElement("tag")) {
      const std::string* content = tag->Attribute(kContent);
      index_.AddRun(content ? std::string_view(*content) : std::string_view(), tag->Attribute("matrix"),
                    tag->Attribute("fontsize"), tag->Attribute("fontcount"));
    }
    index_.EndPage();
  }

  ContentIndex& index_;
};

std::uint32_t Number32(const char* text) { return text ? static_cast<std::uint32_t>(bridge::DecimalToLong(text)) : 0; }

// A byte that cannot start a character when snippets are trimmed: continuation bytes,
// and also the lead bytes of four-byte characters and the invalid bytes 0xF8-0xFF.
bool IsTrimmed(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b & 0x80) && (b & 0xE0) != 0xC0 && (b & 0xF0) != 0xE0;
}

// TinyXML takes the length of a multi-byte character from its lead byte and steps over
// the terminating NUL when a document ends inside a character, reading past the
// buffer. A document whose last bytes hold a lead byte is parsed from a copy with
// enough NULs after it to stop that step.
bool NeedsPadding(const std::string& data) {
  const std::size_t from = data.size() > 3 ? data.size() - 3 : 0;
  for (std::size_t i = from; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0xC0) return true;
  }
  return false;
}

const char* Find(std::string_view text, std::size_t from, std::string_view keyword) {
  return static_cast<const char*>(::memmem(text.data() + from, text.size() - from, keyword.data(), keyword.size()));
}

}  // namespace

bool ContentIndex::Build(const std::string& data) {
  EnsureXmlSettings();
  pages_.clear();
  pageCount_ = 0;
  Reset();

  StreamingParser parser(*this);
  std::string pages;
  bool hasPages = false;
  std::string padded;
  if (NeedsPadding(data)) padded = data + std::string(4, '\0');
  const bool sawContent = parser.Run(padded.empty() ? data.c_str() : padded.c_str(), pages, hasPages);
  parseError_ = parser.Error();
  scratchText_ = std::string();
  scratchRuns_ = std::vector<Run>();
  if (!sawContent || pages_.empty()) {
    pages_.clear();
    return false;
  }
  pageCount_ = hasPages ? static_cast<std::uint32_t>(bridge::DecimalToLong(pages)) : 0;
  pages_.shrink_to_fit();
  return true;
}

void ContentIndex::BeginPage() {
  scratchText_.clear();
  scratchRuns_.clear();
}

void ContentIndex::AddRun(std::string_view content, const char* matrix, const char* fontsize, const char* fontcount) {
  Run run;
  run.start = static_cast<std::uint32_t>(scratchText_.size());
  run.length = static_cast<std::uint32_t>(content.size());
  if (matrix) std::sscanf(matrix, "%f,%f,%f,%f", &run.xmin, &run.xmax, &run.ymin, &run.ymax);
  run.fontsize = Number32(fontsize);
  run.fontcount = Number32(fontcount);
  scratchText_.append(content);
  scratchRuns_.push_back(run);
}

void ContentIndex::EndPage() { pages_.push_back(Page{std::string(scratchText_), std::vector<Run>(scratchRuns_)}); }

std::string_view ContentIndex::PageText() const {
  return currentPage_ == 0 ? std::string_view() : std::string_view(pages_[currentPage_ - 1].text);
}

bool ContentIndex::SelectPage(std::uint32_t n) {
  if (n == 0 || n > pages_.size()) return false;
  currentPage_ = n;
  searchPosition_ = 0;
  return true;
}

void ContentIndex::Reset() {
  currentPage_ = 0;
  searchPosition_ = 0;
}

bool ContentIndex::FindNext(SearchState& state) {
  const std::string_view text = PageText();
  if (currentPage_ == 0 || searchPosition_ >= text.size()) return false;
  // An empty keyword would match everywhere without moving on.
  const std::string_view keyword = state.keyword;
  if (keyword.empty()) return false;
  const char* hit = Find(text, searchPosition_, keyword);
  if (!hit) return false;
  const std::size_t at = static_cast<std::size_t>(hit - text.data());
  const std::size_t hitEnd = at + keyword.size();
  state.page = currentPage_;
  searchPosition_ = static_cast<std::uint32_t>(hitEnd);

  std::size_t start = at > kSnippetMargin ? at - kSnippetMargin : 0;
  std::size_t end = std::min(hitEnd + kSnippetMargin, text.size());
  while (start < end && IsTrimmed(text[start])) ++start;
  while (end > start && end < text.size() && IsTrimmed(text[end])) --end;
  state.snippetStart = static_cast<std::uint32_t>(start);
  state.snippetLength = static_cast<std::uint32_t>(end - start);
  return true;
}

void ContentIndex::AppendRect(float xmin, float xmax, const Run& run, std::uint32_t pageNumber,
                              std::string& out) const {
  char item[512];
  const int n =
      std::snprintf(item, sizeof item, "<result xmin=\"%f\" ymin=\"%f\" xmax=\"%f\" ymax=\"%f\" pageno=\"%d\" />",
                    static_cast<double>(xmin), static_cast<double>(run.ymin), static_cast<double>(xmax),
                    static_cast<double>(run.ymax), static_cast<int>(pageNumber));
  if (n > 0 && static_cast<std::size_t>(n) < sizeof item) out.append(item, static_cast<std::size_t>(n));
}

bool ContentIndex::Highlight(SearchState& state, std::uint32_t pageNumber) {
  // The request counts pages one above the content pages; page 0 wraps and fails.
  if (!SelectPage(pageNumber - 1)) return false;
  const std::vector<Run>& runs = pages_[currentPage_ - 1].runs;
  const std::string_view text = PageText();
  const std::string_view keyword = state.keyword;
  const auto k = static_cast<std::uint32_t>(keyword.size());
  std::string out = "<hightLightResult>";

  const std::size_t runEnd = runs.size();
  std::size_t r = 0;
  std::size_t from = 0;
  // Widths follow the 32-bit unsigned arithmetic the movie's coordinates were made
  // with: products wrap, quotients truncate.
  while (k > 0 && from < text.size()) {
    const char* hit = Find(text, from, keyword);
    if (!hit) break;
    const auto at = static_cast<std::uint32_t>(hit - text.data());
    from = static_cast<std::size_t>(at) + k;
    while (r < runEnd && runs[r].start + runs[r].length <= at) ++r;
    if (r == runEnd) break;
    const Run& run = runs[r];
    const std::uint32_t off = at - run.start;
    const std::uint32_t len = run.length;
    const std::uint32_t w = run.fontsize * run.fontcount;
    const float x0 = run.xmin + static_cast<float>(w * off / len);
    if (off + k <= len) {
      AppendRect(x0, x0 + static_cast<float>(w * k / len), run, pageNumber, out);
      continue;
    }
    // The rest of the keyword lies in the runs that follow (an empty run holds no
    // bytes and cannot divide the width). Each gets a box for the bytes it holds, so
    // words over three runs (Latin, Chinese, Latin) are covered as well; over two runs
    // this is the second run's box from its xmin.
    std::size_t next = r + 1;
    while (next < runEnd && runs[next].length == 0) ++next;
    if (next == runEnd) continue;
    AppendRect(x0, x0 + static_cast<float>(w * (len - off) / len), run, pageNumber, out);
    std::uint32_t remaining = k - (len - off);
    for (; next < runEnd && remaining > 0; ++next) {
      const Run& run2 = runs[next];
      if (run2.length == 0) continue;
      const std::uint32_t take = std::min(remaining, run2.length);
      const std::uint32_t w2 = run2.fontsize * run2.fontcount;
      AppendRect(run2.xmin, run2.xmin + static_cast<float>(w2 * take / run2.length), run2, pageNumber, out);
      remaining -= take;
    }
  }
  out += "</hightLightResult>";
  state.highlightResult = std::move(out);
  return true;
}

}  // namespace reader

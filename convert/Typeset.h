// Line breaking for converted books over Pango (HarfBuzz shaping, FriBidi, fontconfig):
// a paragraph is measured in the fonts the reader shows it with and cut into lines by
// Unicode's line-breaking rules, so closing punctuation never starts a line, opening
// punctuation never ends one, and words are cut only when one alone is wider than the
// line.
//
// Threads: one Typesetter per thread (Pango objects are not shared).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bookfile/lxb/LxbWriter.h"

namespace convert {

// One line of a paragraph: its byte range in the paragraph's text.
struct LineSpan {
  std::size_t start = 0, length = 0;
};

struct TextStyle {
  int size = 20;  // CSS pixels
  bool bold = false;
  bool mono = false;  // in lxb::kMonoFamily rather than the book's fonts
};

class Typesetter {
 public:
  // `families`: a CSS-like family list ("Noto Serif, Noto Serif CJK SC, ...").
  explicit Typesetter(const std::string& families);
  ~Typesetter();
  Typesetter(const Typesetter&) = delete;
  Typesetter& operator=(const Typesetter&) = delete;

  // Lines of `text` set `width` pixels wide, the first `indent` pixels narrower; its
  // `styles` (bold, italic, underlined stretches) are measured as the reader draws them.
  std::vector<LineSpan> Lines(std::string_view text, const TextStyle& style, int width, int indent,
                              const std::vector<lxb::StyledSpan>& styles = {});
  // Where a line may start (byte offsets of `text`, by Unicode's line-breaking rules);
  // the positions of characters that may not begin a line are false.
  std::vector<bool> BreakBefore(std::string_view text);
  // The width in pixels `text` takes on one line.
  double Width(std::string_view text, const TextStyle& style, const std::vector<lxb::StyledSpan>& styles = {});
  // Byte offset and x extent (pixels, from the line's start edge) of every character
  // of `text` set on one line in logical order; for tests.
  struct Glyph {
    std::size_t offset;
    double x0, x1;
  };
  std::vector<Glyph> Glyphs(std::string_view text, const TextStyle& style,
                            const std::vector<lxb::StyledSpan>& styles = {});
  // The families of the fonts `text` is set in on one line, in the order of its runs
  // (repeats dropped); for tests.
  std::vector<std::string> Families(std::string_view text, const TextStyle& style);

 private:
  struct State;
  void Apply(const TextStyle& style);
  void SetText(std::string_view text, const std::vector<lxb::StyledSpan>& styles);
  std::unique_ptr<State> state_;
};

// The paragraph's base direction: true when its first strong character is right to left.
bool RightToLeft(std::string_view text);

}  // namespace convert

// The plain part of an EPUB's style sheets: text-align, text-indent and the left and
// right margins of blocks, from rules whose selectors are an element, a class or an
// element with classes ("p", ".c", "p.c.d"), or such compounds for an element and the
// elements it is inside (".verse p"), and from style attributes. Anything else
// (other selectors, @-rules and their blocks, other properties, values that are not
// plain lengths) is passed over. Lengths come out in pixels: an em is the body text's
// size, a percentage is of the column.
//
// Limits against hostile sheets: at most kMaxRules rules are kept, a sheet is read only
// to kMaxSheetBytes, blocks nest at most kMaxNesting deep.
//
// Threads: any; a StyleSheet is not shared while it is added to.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace convert {

inline constexpr std::size_t kMaxRules = 20000;
inline constexpr std::size_t kMaxSheetBytes = 4u << 20;
inline constexpr int kMaxNesting = 64;

struct CssBlock {
  enum class Align { kLeft, kRight, kCenter, kJustify, kStart, kEnd };
  std::optional<Align> align;
  std::optional<int> indent, marginLeft, marginRight;  // pixels
  // The later declarations of `other` win.
  void Over(const CssBlock& other);
};

// An element as a selector sees it: its (lower-case) name and classes.
struct CssElement {
  std::string name;
  std::vector<std::string> classes;
};

// The declarations of a style attribute (or a rule's block); those marked !important
// go to `important` where one is given.
CssBlock ParseDeclarations(std::string_view text, CssBlock* important = nullptr);

class StyleSheet {
 public:
  void Add(std::string_view css);
  // What the rules give an element of this (lower-case) name and these classes inside
  // `ancestors` (its parent first), by the rules' specificity and then their order.
  CssBlock For(std::string_view element, const std::vector<std::string>& classes,
               const std::vector<CssElement>& ancestors = {}) const;
  std::size_t Rules() const { return rules_.size(); }

 private:
  struct Rule {
    std::string element;                // empty: any
    std::vector<std::string> classes;   // all of them
    std::vector<CssElement> ancestors;  // outermost first, as written
    int specificity = 0;
    std::size_t order = 0;
    CssBlock block;
  };
  static bool CompoundSelector(std::string_view selector, Rule& rule);
  std::vector<Rule> rules_;
  // Rules by their element (no classes) or ".class" (their first): an element only
  // looks at the rules that can match it.
  std::map<std::string, std::vector<std::size_t>> byKey_;
};

}  // namespace convert

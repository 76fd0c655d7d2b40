/*
 * Reduces CSS to four block settings (alignment, first-line indent, left and right margin) and
 * works out which of them apply to an element. Add strips comments from a sheet, splits it into
 * blocks and selectors, and stores a rule for each selector it can read in rules_, with byKey_
 * holding their indexes. For collects candidates through byKey_, tests them against the element
 * and its ancestors, and lays the matching blocks over each other from weakest to strongest.
 * ParseDeclarations serves Add and also works alone on declarations without a selector. A value
 * that cannot be read leaves its setting as it was, not zero.
 */
#include "convert/Css.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "bookfile/lxb/LxbWriter.h"

namespace convert {

namespace {

// Both em and rem count against this one size, so font sizes set in the sheet do not change a
// length.
constexpr double kEm = lxb::kFontSize;
// Percentages are taken of the whole text column, not of the enclosing block.
constexpr double kColumn = lxb::kPageWidth - 2 * lxb::kMargin;
// Lengths beyond this are nonsense and are left out.
constexpr double kMaxLength = 10000;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Comments out; what is left of an unclosed one is dropped.
std::string WithoutComments(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (std::size_t i = 0; i < css.size();) {
    if (css.compare(i, 2, "/*") == 0) {
      const std::size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      out += ' ';
      i = end + 2;
      continue;
    }
    out += css[i++];
  }
  return out;
}

// A length in pixels: a number and px, em, rem, pt, % or nothing (only for 0).
std::optional<int> Length(std::string_view value) {
  value = Trimmed(value);
  if (value.empty() || value.size() > 32) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. `end` points into this copy,
  // so the copy must outlive the reading of the unit.
  const std::string text(value);
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // An unmoved `end` means there was no number. strtod also accepts "inf" and "nan" and returns
  // infinity for huge numbers, hence the test for a finite one.
  if (end == text.c_str() || !std::isfinite(number)) return std::nullopt;
  // In "1.5em" the "e" has no digits after it, so strtod stops before it and the unit is "em".
  const std::string unit = Lower(Trimmed(std::string_view(end)));
  double px;
  if (unit == "px") {
    px = number;
  } else if (unit == "em" || unit == "rem") {
    px = number * kEm;
  } else if (unit == "pt") {
    // 12pt gives 16 pixels.
    px = number * 4 / 3;
  } else if (unit == "%") {
    px = number * kColumn / 100;
  } else if (unit.empty() && number == 0) {
    px = 0;
  } else {
    return std::nullopt;
  }
  // Tested on the pixels rather than the number as written, and before rounding, so the result
  // fits an int.
  if (std::fabs(px) > kMaxLength) return std::nullopt;
  return static_cast<int>(std::lround(px));
}

// `important`: where declarations marked !important go, when kept apart.
void Declare(CssBlock& plain, CssBlock* important, const std::string& property, std::string_view rawValue) {
  std::string value = Lower(Trimmed(rawValue));
  CssBlock& block = plain;
  // "10px !important" comes back here as "10px" with `important` as its target. When the caller
  // passes no such block, the mark is dropped and the value goes into `plain` in its turn, like
  // any other.
  if (const auto bang = value.find("!important"); bang != std::string::npos) {
    value = Lower(Trimmed(value.substr(0, bang)));
    if (important) return Declare(*important, nullptr, property, value);
  }
  if (property == "text-align") {
    using A = CssBlock::Align;
    // An unknown keyword matches none of these and leaves an earlier alignment standing.
    if (value == "left") block.align = A::kLeft;
    if (value == "right") block.align = A::kRight;
    if (value == "center") block.align = A::kCenter;
    if (value == "justify") block.align = A::kJustify;
    if (value == "start") block.align = A::kStart;
    if (value == "end") block.align = A::kEnd;
  } else if (property == "text-indent") {
    if (auto px = Length(value)) block.indent = px;
  } else if (property == "margin-left") {
    if (auto px = Length(value)) block.marginLeft = px;
  } else if (property == "margin-right") {
    if (auto px = Length(value)) block.marginRight = px;
  } else if (property == "margin") {
    // One to four values: top right bottom left, as CSS repeats them.
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Stops at five parts, enough to tell that there are too many.
    while (i < value.size() && parts.size() < 5) {
      while (i < value.size() && Blank(value[i])) ++i;
      const std::size_t start = i;
      while (i < value.size() && !Blank(value[i])) ++i;
      if (i > start) parts.push_back(value.substr(start, i - start));
    }
    if (parts.empty() || parts.size() > 4) return;
    // "0 1em 2em" gives 1em on both sides; "0 1em 0 2em" gives 1em right and 2em left. Each side
    // is then read by itself, so "0 auto 0 2em" still sets the left margin.
    const std::string& right = parts.size() >= 2 ? parts[1] : parts[0];
    const std::string& left = parts.size() == 4 ? parts[3] : right;
    // "auto" centres a block; its margins are then unknown here and left alone.
    if (auto px = Length(left)) block.marginLeft = px;
    if (auto px = Length(right)) block.marginRight = px;
  }
}

}  // namespace

// Settings that `other` leaves unset keep their present value, so blocks must be laid on from
// weakest to strongest.
void CssBlock::Over(const CssBlock& other) {
  if (other.align) align = other.align;
  if (other.indent) indent = other.indent;
  if (other.marginLeft) marginLeft = other.marginLeft;
  if (other.marginRight) marginRight = other.marginRight;
}

// Declarations are applied in order, so a later one replaces an earlier one for the same setting.
// With `important` null, marked and unmarked declarations share the returned block.
CssBlock ParseDeclarations(std::string_view text, CssBlock* important) {
  CssBlock block;
  const std::string clean = WithoutComments(text.substr(0, std::min(text.size(), kMaxSheetBytes)));
  std::size_t i = 0;
  while (i < clean.size()) {
    std::size_t end = clean.find(';', i);
    // The last declaration may go without its semicolon.
    if (end == std::string::npos) end = clean.size();
    const std::string_view declaration(clean.data() + i, end - i);
    const auto colon = declaration.find(':');
    if (colon != std::string_view::npos)
      Declare(block, important, Lower(Trimmed(declaration.substr(0, colon))), declaration.substr(colon + 1));
    i = end + 1;
  }
  return block;
}

namespace {

// "p", ".c", "p.c.d" (a name may be "*"); false for anything else.
bool SimpleSelector(std::string_view selector, std::string& element, std::vector<std::string>& classes) {
  selector = Trimmed(selector);
  if (selector.empty()) return false;
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::size_t i = 0;
  while (i < selector.size() && (nameChar(selector[i]) || selector[i] == '*')) ++i;
  // Element names are lowered, while class names keep their case. "*" becomes an empty name, which
  // Matches takes as any element.
  element = Lower(selector.substr(0, i));
  if (element == "*") element.clear();
  while (i < selector.size()) {
    // Pseudo-classes, ids, attributes and ">" end up here and refuse the whole selector, so
    // "p:hover" is never mistaken for "p".
    if (selector[i] != '.') return false;
    const std::size_t start = ++i;
    while (i < selector.size() && nameChar(selector[i])) ++i;
    if (i == start) return false;
    classes.emplace_back(selector.substr(start, i - start));
  }
  return true;
}

// What an !important declaration adds to its rule's specificity: it wins over them all.
constexpr int kImportant = 1 << 20;
// Bounded: a selector of more compounds than this is passed over.
constexpr std::size_t kMaxCompounds = 8;

}  // namespace

// "p", ".verse p.first", "div .a .b": compounds apart by blanks, the last one the
// element's; false for any other combinator or selector.
bool StyleSheet::CompoundSelector(std::string_view selector, Rule& rule) {
  std::vector<CssElement> compounds;
  std::size_t i = 0;
  while (i < selector.size()) {
    while (i < selector.size() && Blank(selector[i])) ++i;
    if (i == selector.size()) break;
    std::size_t end = i;
    while (end < selector.size() && !Blank(selector[end])) ++end;
    CssElement compound;
    if (compounds.size() == kMaxCompounds ||
        !SimpleSelector(selector.substr(i, end - i), compound.name, compound.classes))
      return false;
    compounds.push_back(std::move(compound));
    i = end;
  }
  if (compounds.empty()) return false;
  // Added up before the moves below empty the last compound. A name counts 1 and a class 10, so
  // "div .a .b" gets 21. `rule` is untouched when the selector is refused.
  rule.specificity = 0;
  for (const auto& c : compounds)
    rule.specificity += (c.name.empty() ? 0 : 1) + 10 * static_cast<int>(c.classes.size());
  rule.element = std::move(compounds.back().name);
  rule.classes = std::move(compounds.back().classes);
  compounds.pop_back();
  rule.ancestors = std::move(compounds);
  return true;
}

// Rules are added to those of earlier calls, so sheets must come in cascade order: at equal
// specificity the later rule wins.
void StyleSheet::Add(std::string_view css) {
  const std::string clean = WithoutComments(css.substr(0, std::min(css.size(), kMaxSheetBytes)));
  std::size_t i = 0;
  while (i < clean.size() && rules_.size() < kMaxRules) {
    const std::size_t open = clean.find_first_of("{;}", i);
    if (open == std::string::npos) break;
    if (clean[open] != '{') {
      // An @import or a stray character: passed over.
      i = open + 1;
      continue;
    }
    const std::string_view prelude = Trimmed(std::string_view(clean).substr(i, open - i));
    // The block's end, nested blocks (an @media's rules) included.
    std::size_t close = open + 1;
    int depth = 1;
    while (close < clean.size() && depth > 0) {
      // Nesting that is too deep ends the reading of this sheet; rules already stored stay.
      if (clean[close] == '{' && ++depth > kMaxNesting) return;
      if (clean[close] == '}') --depth;
      ++close;
    }
    i = close;
    if (prelude.empty() || prelude[0] == '@') continue;  // @media, @font-face, @page: not plain
    CssBlock important;
    // `close` is one past the closing brace, so the length leaves out both braces: in "p{x}"
    // `open` is 1 and `close` is 4, which gives the one character "x".
    const CssBlock block = ParseDeclarations(std::string_view(clean).substr(open + 1, close - open - 2), &important);
    auto none = [](const CssBlock& b) { return !b.align && !b.indent && !b.marginLeft && !b.marginRight; };
    if (none(block) && none(important)) continue;
    std::size_t from = 0;
    // Selectors of a list stand alone: in "p, a:hover" the second is refused and "p" still gets
    // its rule. After the last one `from` is past the end, which stops the loop.
    while (from <= prelude.size() && rules_.size() < kMaxRules) {
      std::size_t comma = prelude.find(',', from);
      if (comma == std::string_view::npos) comma = prelude.size();
      Rule rule;
      if (CompoundSelector(prelude.substr(from, comma - from), rule)) {
        auto keep = [&](Rule r, const CssBlock& b) {
          // The index filed in byKey_ is the place the rule is about to take, so both pushes
          // belong together and rules_ must not be reordered afterwards. Only the first class
          // serves as key; an element that has all the rule's classes has that one too.
          r.order = rules_.size();
          r.block = b;
          byKey_[r.classes.empty() ? r.element : "." + r.classes[0]].push_back(rules_.size());
          rules_.push_back(std::move(r));
        };
        // Stored as a rule of its own so that its raised specificity does not lift the block's
        // plain declarations. It needs room for two rules, which leaves the last place to the
        // plain one.
        if (!none(important) && rules_.size() + 1 < kMaxRules) {
          Rule over = rule;
          over.specificity += kImportant;
          keep(std::move(over), important);
        }
        if (!none(block)) keep(std::move(rule), block);
      }
      from = comma + 1;
    }
  }
}

namespace {

// Names are compared exactly and rules hold theirs in lower case, so callers must pass element
// names in lower case.
bool Matches(std::string_view element, const std::vector<std::string>& classes, const std::string& ruleElement,
             const std::vector<std::string>& ruleClasses) {
  if (!ruleElement.empty() && ruleElement != element) return false;
  for (const auto& c : ruleClasses)
    if (std::find(classes.begin(), classes.end(), c) == classes.end()) return false;
  return true;
}

}  // namespace

CssBlock StyleSheet::For(std::string_view element, const std::vector<std::string>& classes,
                         const std::vector<CssElement>& ancestors) const {
  std::vector<std::size_t> candidates;
  auto take = [&](const std::string& key) {
    const auto at = byKey_.find(key);
    if (at != byKey_.end()) candidates.insert(candidates.end(), at->second.begin(), at->second.end());
  };
  // The empty key holds the rules with neither element nor class, such as "*".
  take(std::string());
  take(std::string(element));
  for (const auto& c : classes) take("." + c);
  // Sorting the indexes restores the order of the sheets across the keys. A class listed twice on
  // the element would bring its rules in twice, hence the removal of duplicates.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<const Rule*> matching;
  for (std::size_t index : candidates) {
    const Rule& rule = rules_[index];
    if (!Matches(element, classes, rule.element, rule.classes)) continue;
    // The compounds before the last, innermost first, each on an ancestor further out
    // than the one before.
    std::size_t up = 0;
    bool all = true;
    for (auto c = rule.ancestors.rbegin(); all && c != rule.ancestors.rend(); ++c) {
      while (up < ancestors.size() && !Matches(ancestors[up].name, ancestors[up].classes, c->name, c->classes)) ++up;
      // Taking the nearest matching ancestor is enough, as it leaves the most ancestors for the
      // compounds still to be placed. For "div .a .b" the ancestors are searched for ".a" first,
      // then for "div" beyond it.
      if (up == ancestors.size()) all = false;
      ++up;
    }
    if (all) matching.push_back(&rule);
  }
  // Candidates are in the rules' order; the more specific win over the earlier.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const Rule* a, const Rule* b) { return a->specificity < b->specificity; });
  // Each setting is decided by itself: a strong rule that gives only an indent leaves the
  // alignment of a weaker one in place.
  CssBlock out;
  for (const Rule* rule : matching) out.Over(rule->block);
  return out;
}

}  // namespace convert

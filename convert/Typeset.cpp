/*
 * Measures and breaks paragraphs with a single Pango layout that is reused from call to call.
 * Lines, Width, Glyphs and Families each pick the font through Apply, set the layout's width and
 * indent, load the text through SetText and then read the result back. Because the layout keeps
 * its settings between calls, each of them sets width and indent anew. BreakBefore and RightToLeft
 * work from the characters alone and leave the layout untouched.
 */
#include "convert/Typeset.h"

#include <fribidi.h>
#include <pango/pango.h>
#include <pango/pangoft2.h>

#include <algorithm>

namespace convert {

struct Typesetter::State {
  PangoFontMap* fontMap = nullptr;
  PangoContext* context = nullptr;
  PangoLayout* layout = nullptr;
  PangoFontDescription* font = nullptr;
  // The last style applied. No real size is -1, so the first Apply sets up the font; `mono` starts
  // false to match the family the constructor sets.
  int size = -1;
  bool bold = false;
  bool mono = false;
  std::string families;
};

Typesetter::Typesetter(const std::string& families) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fontMap = pango_ft2_font_map_new();
  s.context = pango_font_map_create_context(s.fontMap);
  // The web view places glyphs at fractional positions; so must the measure.
  pango_context_set_round_glyph_positions(s.context, FALSE);
  s.layout = pango_layout_new(s.context);
  pango_layout_set_wrap(s.layout, PANGO_WRAP_WORD);
  s.font = pango_font_description_new();
  s.families = families;
  pango_font_description_set_family(s.font, families.c_str());
}

Typesetter::~Typesetter() {
  // State holds raw pointers, so the unique_ptr alone would not release them. The font description
  // is no GObject and has its own free function.
  State& s = *state_;
  pango_font_description_free(s.font);
  g_object_unref(s.layout);
  g_object_unref(s.context);
  g_object_unref(s.fontMap);
}

// Does nothing when the style equals the last one. The family is touched only when `mono` flips,
// since size and weight do not depend on it.
void Typesetter::Apply(const TextStyle& style) {
  State& s = *state_;
  if (style.size == s.size && style.bold == s.bold && style.mono == s.mono) return;
  if (style.mono != s.mono)
    pango_font_description_set_family(s.font, style.mono ? lxb::kMonoFamily : s.families.c_str());
  s.size = style.size;
  s.bold = style.bold;
  s.mono = style.mono;
  // An absolute size is in device units and is not scaled by the resolution: 20 pixels become 20 *
  // 1024 = 20480 Pango units.
  pango_font_description_set_absolute_size(s.font, style.size * PANGO_SCALE);
  pango_font_description_set_weight(s.font, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  // The layout keeps its own copy of the description, so changes to `s.font` count only once it is
  // set again.
  pango_layout_set_font_description(s.layout, s.font);
}

void Typesetter::SetText(std::string_view text, const std::vector<lxb::StyledSpan>& styles) {
  PangoLayout* layout = state_->layout;
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (styles.empty()) {
    // Clears the attributes of the previous text, which would otherwise style this one.
    pango_layout_set_attributes(layout, nullptr);
    return;
  }
  PangoAttrList* list = pango_attr_list_new();
  for (const auto& span : styles) {
    // Byte offsets, the end exclusive: start 6 and length 5 give 6 to 11. A new attribute covers
    // the whole text until its range is set.
    const auto start = static_cast<guint>(span.start), end = static_cast<guint>(span.start + span.length);
    auto add = [&](PangoAttribute* a) {
      a->start_index = start;
      a->end_index = end;
      // The list takes ownership of the attribute, so it is not freed here.
      pango_attr_list_insert(list, a);
    };
    if (span.style & lxb::StyledSpan::kBold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    if (span.style & lxb::StyledSpan::kItalic) add(pango_attr_style_new(PANGO_STYLE_ITALIC));
    if (span.style & lxb::StyledSpan::kUnderline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  }
  pango_layout_set_attributes(layout, list);
  // The layout holds its own reference; this drops the local one.
  pango_attr_list_unref(list);
}

std::vector<LineSpan> Typesetter::Lines(std::string_view text, const TextStyle& style, int width, int indent,
                                        const std::vector<lxb::StyledSpan>& styles) {
  Apply(style);
  PangoLayout* layout = state_->layout;
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_indent(layout, indent * PANGO_SCALE);
  SetText(text, styles);
  std::vector<LineSpan> out;
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    const auto* line = static_cast<PangoLayoutLine*>(l->data);
    out.push_back({static_cast<std::size_t>(line->start_index), static_cast<std::size_t>(line->length)});
  }
  // Pango's line lengths leave out a paragraph separator; the spans cover the text.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].length = out[i + 1].start - out[i].start;
  // The last line runs to the end of the text. "ab\ncd" comes from Pango as (0, 2) and (3, 2) and
  // leaves as (0, 3) and (3, 2), so the spans join without gaps.
  if (!out.empty()) out.back().length = text.size() - out.back().start;
  return out;
}

std::vector<bool> Typesetter::BreakBefore(std::string_view text) {
  const int chars = static_cast<int>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
  // Pango wants one entry more than there are characters, for the position after the last.
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), attrs.data(),
                      chars + 1);
  // Indexed by byte, with one entry for the end. Bytes inside a character stay false: in "a 中"
  // entry 2 is true, 3 and 4 are false.
  std::vector<bool> out(text.size() + 1, false);
  const char* p = text.data();
  for (int i = 0; i <= chars; ++i) {
    out[static_cast<std::size_t>(p - text.data())] = attrs[static_cast<std::size_t>(i)].is_line_break;
    if (i < chars) p = g_utf8_next_char(p);
  }
  return out;
}

double Typesetter::Width(std::string_view text, const TextStyle& style, const std::vector<lxb::StyledSpan>& styles) {
  Apply(style);
  PangoLayout* layout = state_->layout;
  // -1 turns wrapping off; a width left by Lines would fold the text.
  pango_layout_set_width(layout, -1);
  pango_layout_set_indent(layout, 0);
  SetText(text, styles);
  PangoRectangle logical;
  // The logical rectangle counts advances, spaces included, where the ink one would cover only the
  // drawn shapes.
  pango_layout_get_extents(layout, nullptr, &logical);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

std::vector<Typesetter::Glyph> Typesetter::Glyphs(std::string_view text, const TextStyle& style,
                                                  const std::vector<lxb::StyledSpan>& styles) {
  Apply(style);
  PangoLayout* layout = state_->layout;
  pango_layout_set_width(layout, -1);
  pango_layout_set_indent(layout, 0);
  SetText(text, styles);
  std::vector<Glyph> out;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    PangoRectangle r;
    const int index = static_cast<int>(p - text.data());
    pango_layout_index_to_pos(layout, index, &r);
    double x0 = static_cast<double>(r.x) / PANGO_SCALE;
    double x1 = static_cast<double>(r.x + r.width) / PANGO_SCALE;
    // Pango gives right-to-left characters a negative width: x 20 with width -10 yields 20 and 10,
    // swapped to 10 and 20.
    if (x1 < x0) std::swap(x0, x1);
    out.push_back({static_cast<std::size_t>(index), x0, x1});
    p = g_utf8_next_char(p);
  }
  return out;
}

std::vector<std::string> Typesetter::Families(std::string_view text, const TextStyle& style) {
  Apply(style);
  PangoLayout* layout = state_->layout;
  pango_layout_set_width(layout, -1);
  pango_layout_set_indent(layout, 0);
  SetText(text, {});
  std::vector<std::string> out;
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
  // A run has one font, so text that needs a fallback font splits into several runs.
  for (GSList* r = line ? line->runs : nullptr; r; r = r->next) {
    const auto* run = static_cast<PangoGlyphItem*>(r->data);
    PangoFontDescription* d = pango_font_describe(run->item->analysis.font);
    const char* family = pango_font_description_get_family(d);
    // Copied before the description that owns the name is freed.
    std::string name = family ? family : "";
    pango_font_description_free(d);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

bool RightToLeft(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const FriBidiCharType type = fribidi_get_bidi_type(g_utf8_get_char_validated(p, end - p));
    // Digits, spaces and punctuation are not strong and are passed over, so "12 שלום" is right to
    // left. Text with no strong character, or empty, counts as left to right.
    if (FRIBIDI_IS_STRONG(type)) return FRIBIDI_IS_RTL(type);
    p = g_utf8_next_char(p);
  }
  return false;
}

}  // namespace convert

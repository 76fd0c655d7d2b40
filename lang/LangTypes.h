// Plain value types of the language library's interface: the menu model, the
// rectangle of a control setting and the attribute map. No toolkit type appears here,
// and everything is header-only so the library exports nothing for these types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Exported names of libLang.so. The library is built with hidden visibility; only the
// classes and the free function that clients link against carry this mark.
#define LANG_API __attribute__((visibility("default")))

namespace lang {

// Attribute name to value, the control settings of one dialog control.
using StringMap = std::map<std::u16string, std::u16string>;

struct Menu;

// One entry of a menu: a separator, a submenu with its text, or a command entry with
// its identifier and text (the text may hold a tab followed by the shortcut).
struct MenuEntry {
  std::uint32_t id = 0;
  std::u16string text;
  std::unique_ptr<Menu> submenu;
  bool separator = false;
};

// A menu owns its entries and, through them, its submenus.
struct Menu {
  std::vector<MenuEntry> entries;

  void AppendString(std::uint32_t id, std::u16string text) {
    MenuEntry e;
    e.id = id;
    e.text = std::move(text);
    entries.push_back(std::move(e));
  }
  void AppendSeparator() {
    MenuEntry e;
    e.separator = true;
    entries.push_back(std::move(e));
  }
  void AppendPopup(std::u16string text, std::unique_ptr<Menu> submenu) {
    MenuEntry e;
    e.text = std::move(text);
    e.submenu = std::move(submenu);
    entries.push_back(std::move(e));
  }
};

// Left, top, right, bottom, as the `rect` control setting writes them.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool IsZero() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  bool operator==(const Rect&) const = default;
};

}  // namespace lang

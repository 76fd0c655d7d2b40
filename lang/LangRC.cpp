/*
 * Keeps localised resources in maps keyed by name and applies control settings to a live dialog. A
 * CLangProRC gathers strings, command identifiers, dialogs, menus and branding values; its setters
 * share one overwrite convention, and dialogs and menus pass through StoreOwned, which also
 * settles ownership. Lookups that find nothing give an empty string, 0 or null, so a missing text
 * looks the same as an empty one. SetItem is where the data is used: it takes a control's
 * attribute map from a CLangRCDlg and drives the matching platform control.
 */
#include "lang/LangRC.h"

#include <algorithm>
#include <climits>

#include "lang/LangText.h"

using lang::detail::ParseDecimal;
using lang::detail::ParseFourInts;

// ---- CLangRCOEM ----

CLangRCOEM::CLangRCOEM()
    : values_{
          {u"name", u"Orvanta"},
          {u"description", u"Orvanta Zentavi"},
          {u"website", u"www.orvanta.com"},
          {u"companyname", u"Orvanta 公司"},
          {u"copyright", u"Copyright © 2009 Orvanta 公司，保留所有权利。"},
          {u"searchfrdhead", u"srchhead.bmp"},
          {u"logo", u"logo.bmp"},
          {u"fontsmall", u"宋体"},
          {u"fontmedium", u"宋体"},
          {u"fontbig", u"宋体"},
      } {}

CLangRCOEM::~CLangRCOEM() = default;

std::u16string CLangRCOEM::Get(const std::u16string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::u16string() : it->second;
}

int CLangRCOEM::Set(const std::u16string& key, const std::u16string& value, int overwrite) {
  auto it = values_.find(key);
  // An empty value counts as unset and can be filled without overwrite. The constructor's defaults
  // are not empty, so replacing one of them needs overwrite to be nonzero.
  if (it != values_.end() && !it->second.empty() && !overwrite) return 0;
  values_[key] = value;
  return 1;
}

// ---- CLangRCDlg ----

CLangRCDlg::CLangRCDlg(const std::u16string& name) : name_(name) {}
CLangRCDlg::~CLangRCDlg() = default;

lang::StringMap* CLangRCDlg::GetDlgItemMap(const std::u16string& control) {
  auto it = items_.find(control);
  return it == items_.end() ? nullptr : it->second.get();
}

int CLangRCDlg::SetDlgItemMap(const std::u16string& control, lang::StringMap* map, int overwrite) {
  // Unlike the text setters, which treat an empty value as free, the mere presence of a control
  // blocks a second map here, even when the stored map has no attributes.
  if (map == nullptr) return 0;
  auto it = items_.find(control);
  if (it != items_.end()) {
    if (!overwrite) return 0;
    // Storing the map that is already there must not destroy it.
    if (it->second.get() != map) it->second.reset(map);
    return 1;
  }
  // The lookup above proved the name absent, so the insertion takes place. Otherwise the temporary
  // unique_ptr would delete a map that still belongs to the caller.
  items_.emplace(control, std::unique_ptr<lang::StringMap>(map));
  return 1;
}

std::u16string CLangRCDlg::GetDlgItemTextW(const std::u16string& control) {
  const lang::StringMap* map = GetDlgItemMap(control);
  if (map == nullptr) return {};
  auto it = map->find(u"text");
  return it == map->end() ? std::u16string() : it->second;
}

int CLangRCDlg::GetDlgItemRect(const std::u16string& control, lang::Rect& rect) {
  rect = {};
  const lang::StringMap* map = GetDlgItemMap(control);
  if (map != nullptr) {
    auto it = map->find(u"rect");
    if (it != map->end()) {
      int v[4] = {0, 0, 0, 0};
      // A short setting is accepted here: "5,6" gives {5, 6, 0, 0} and a result of 1, whereas
      // SetItem ignores anything but four numbers. A setting of "0,0,0,0" gives 0, the same as no
      // setting at all.
      ParseFourInts(it->second, v);
      rect = {v[0], v[1], v[2], v[3]};
    }
  }
  return rect.IsZero() ? 0 : 1;
}

std::vector<std::u16string> CLangRCDlg::GetItemNames() const {
  std::vector<std::u16string> names;
  for (const auto& [name, map] : items_) names.push_back(name);
  return names;
}

// ---- CLangRCMenu ----

CLangRCMenu::CLangRCMenu(const std::u16string& name) : name_(name), menu_(std::make_shared<lang::Menu>()) {}
CLangRCMenu::CLangRCMenu(const CLangRCMenu& other) = default;
CLangRCMenu& CLangRCMenu::operator=(const CLangRCMenu& other) = default;
CLangRCMenu::~CLangRCMenu() = default;

lang::Menu* CLangRCMenu::GetMenu(lang::Menu* target) {
  // This is the live menu shared by all copies of the entry, so changes made through the pointer
  // show in each of them. ReadMenus fills a new menu this way.
  if (target == nullptr) return menu_.get();
  // Copy into a fresh menu first, so a target that is this entry's own menu (or
  // contains it) is not appended to while it is being read.
  lang::Menu copy;
  CopyMenu(*menu_, copy);
  for (auto& entry : copy.entries) target->entries.push_back(std::move(entry));
  return target;
}

// Copies level by level, because an entry owns its submenu through a unique_ptr and cannot simply
// be copied.
void CLangRCMenu::CopyMenu(const lang::Menu& from, lang::Menu& to) {
  for (const auto& entry : from.entries) {
    // The submenu test has to come first: AppendPopup leaves the id at 0, so testing the id
    // earlier would turn submenus into separators.
    if (entry.submenu) {
      auto sub = std::make_unique<lang::Menu>();
      CopyMenu(*entry.submenu, *sub);
      to.AppendPopup(entry.text, std::move(sub));
    } else if (entry.separator || entry.id == 0) {
      // An entry with id 0 and no submenu also ends up here, and its text is dropped.
      to.AppendSeparator();
    } else {
      to.AppendString(entry.id, entry.text);
    }
  }
}

// ---- CLangProRC ----

namespace {

// Stores `object` under `name` with the container rules: refused without overwrite
// when the name exists; the container takes the object on success.
template <class T>
int StoreOwned(std::map<std::u16string, std::unique_ptr<T>>& map, const std::u16string& name, T* object,
               int overwrite) {
  if (object == nullptr) return 0;
  auto it = map.find(name);
  if (it != map.end()) {
    if (!overwrite) return 0;
    // Passing the object already stored succeeds and changes nothing; reset() with the same
    // pointer would delete it and keep the dangling address. A different object destroys the old
    // one, along with the validity of pointers handed out by GetDialog or GetMenu.
    if (it->second.get() != object) it->second.reset(object);
    return 1;
  }
  map.emplace(name, std::unique_ptr<T>(object));
  return 1;
}

template <class T>
T* FindOwned(const std::map<std::u16string, std::unique_ptr<T>>& map, const std::u16string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second.get();
}

template <class T>
std::vector<std::u16string> Keys(const std::map<std::u16string, T>& map) {
  std::vector<std::u16string> keys;
  for (const auto& kv : map) keys.push_back(kv.first);
  return keys;
}

}  // namespace

CLangProRC::CLangProRC(const std::u16string& name) : name_(name) {}
CLangProRC::~CLangProRC() = default;

std::u16string CLangProRC::GetString(const std::u16string& key) const {
  auto it = strings_.find(key);
  return it == strings_.end() ? std::u16string() : it->second;
}

int CLangProRC::SetString(const std::u16string& key, const std::u16string& text, int overwrite) {
  auto it = strings_.find(key);
  // An empty text leaves the key open. After storing "" and then "x" without overwrite the key
  // holds "x", and a further "y" is refused.
  if (it != strings_.end() && !it->second.empty() && !overwrite) return 0;
  strings_[key] = text;
  return 1;
}

std::uint32_t CLangProRC::GetCommandID(const std::u16string& name) const {
  auto it = commandIds_.find(name);
  return it == commandIds_.end() ? 0 : it->second;
}

int CLangProRC::SetCommandID(const std::u16string& name, std::uint32_t id, int overwrite) {
  auto it = commandIds_.find(name);
  // Identifier 0 means "none" here, as it does in GetCommandID, so a stored 0 never blocks a later
  // value.
  if (it != commandIds_.end() && it->second != 0 && !overwrite) return 0;
  commandIds_[name] = id;
  return 1;
}

CLangRCDlg* CLangProRC::GetDialog(const std::u16string& name) { return FindOwned(dialogs_, name); }

int CLangProRC::SetDialog(const std::u16string& name, CLangRCDlg* dialog, int overwrite) {
  return StoreOwned(dialogs_, name, dialog, overwrite);
}

CLangRCMenu* CLangProRC::GetMenu(const std::u16string& name) { return FindOwned(menus_, name); }

int CLangProRC::SetMenu(const std::u16string& name, CLangRCMenu* menu, int overwrite) {
  return StoreOwned(menus_, name, menu, overwrite);
}

int CLangProRC::SetOEM(const std::u16string& key, const std::u16string& value, int overwrite) {
  return oem_.Set(key, value, overwrite);
}

std::vector<std::u16string> CLangProRC::GetDialogNames() const { return Keys(dialogs_); }
std::vector<std::u16string> CLangProRC::GetMenuNames() const { return Keys(menus_); }

// ---- SetItem ----

namespace {

int ClampToInt(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

// Returns a pointer rather than a copy so that SetItem can tell an absent attribute from an empty
// one: an empty `text` is still passed to SetText, an absent one leaves the control alone.
const std::u16string* Find(const lang::StringMap& map, const char16_t* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

void SetItem(std::uint32_t id, const std::u16string& name, platform::ControlParent* dialog, CLangRCDlg* entry) {
  if (entry == nullptr || dialog == nullptr) return;
  const lang::StringMap* map = entry->GetDlgItemMap(name);
  if (map == nullptr) return;
  platform::Control* control = dialog->GetControl(id);
  if (control == nullptr) return;

  if (const auto* text = Find(*map, u"text")) control->SetText(*text);
  // Only the exact word "false" has an effect. Any other value, "true" included, leaves the
  // control's state as it was, so settings can disable or hide a control but not enable or show
  // it.
  if (const auto* enable = Find(*map, u"enable"); enable && *enable == u"false") control->Enable(false);
  if (const auto* visible = Find(*map, u"visible"); visible && *visible == u"false") control->SetVisible(false);
  if (const auto* rect = Find(*map, u"rect")) {
    int d[4] = {0, 0, 0, 0};
    if (ParseFourInts(*rect, d) == 4) {
      // The four numbers shift the left, top, right and bottom edges of the rectangle GetRect
      // returns at this moment, not of a remembered original. With x 10, y 20, width 100, height
      // 30 and "5,0,15,0" the edges become 15, 20, 125 and 50, so the control moves to x 15, y 20
      // with width 110 and height 30.
      const platform::Rect r = control->GetRect();
      // Work in 64 bits so settings near the int limits cannot overflow.
      const long long left = static_cast<long long>(r.x) + d[0];
      const long long top = static_cast<long long>(r.y) + d[1];
      const long long right = static_cast<long long>(r.x) + r.width + d[2];
      const long long bottom = static_cast<long long>(r.y) + r.height + d[3];
      // Move takes a width and height, so the edges are turned back into sizes; a right or bottom
      // edge shifted past its opposite gives 0 instead of a negative size.
      control->Move({ClampToInt(left), ClampToInt(top), ClampToInt(std::max(0LL, right - left)),
                     ClampToInt(std::max(0LL, bottom - top))});
    }
  }
  if (const auto* type = Find(*map, u"type"); type && (*type == u"CEdit" || *type == u"CRichEditCtrl")) {
    if (const auto* ro = Find(*map, u"readonly"); ro && *ro == u"true") control->SetReadOnly(true);
    if (const auto* maxlen = Find(*map, u"maxlen")) {
      const long long n = ParseDecimal(*maxlen);
      // Missing digits, zero and negative numbers leave the limit untouched, and a number beyond
      // int is cut to 2147483647.
      if (n > 0) control->SetTextLimit(ClampToInt(n));
    }
  }
}

// Resource sets of the language library and their entries: strings, command
// identifiers, dialog control settings, menus and branding (OEM) values.
//
// Ownership: an object handed to a Set... call (CLangProRC::SetDialog, SetMenu,
// CLangRCDlg::SetDlgItemMap, CLangDB::set) belongs to the container when the call
// returns 1 and stays the caller's when it returns 0 (a null object is refused). The
// pointers the Get... calls return are borrowed and valid while the container holds
// the entry. All keys are compared with letter case. Single-threaded: the host's
// user-interface thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lang/LangTypes.h"
#include "platform/Control.h"

// Branding values, filled with the defaults at construction.
class LANG_API CLangRCOEM {
 public:
  CLangRCOEM();
  ~CLangRCOEM();

  std::u16string Get(const std::u16string& key) const;
  // Refused (0) when the key holds a non-empty value and overwrite is 0.
  int Set(const std::u16string& key, const std::u16string& value, int overwrite);

  const std::map<std::u16string, std::u16string>& Values() const { return values_; }

 private:
  std::map<std::u16string, std::u16string> values_;
};

// The settings of one dialog: its caption and an attribute map per control name.
class LANG_API CLangRCDlg {
 public:
  explicit CLangRCDlg(const std::u16string& name);
  ~CLangRCDlg();
  CLangRCDlg(const CLangRCDlg&) = delete;
  CLangRCDlg& operator=(const CLangRCDlg&) = delete;

  const std::u16string& GetName() const { return name_; }
  const std::u16string& GetCaption() const { return caption_; }
  void SetCaption(const std::u16string& caption) { caption_ = caption; }

  lang::StringMap* GetDlgItemMap(const std::u16string& control);
  // Takes `map` on 1; refused when the control exists and overwrite is 0.
  int SetDlgItemMap(const std::u16string& control, lang::StringMap* map, int overwrite);
  std::u16string GetDlgItemTextW(const std::u16string& control);
  // Empties `rect`, then fills it from the control's `rect` setting; 1 when the result
  // is not all zero.
  int GetDlgItemRect(const std::u16string& control, lang::Rect& rect);

  // Control names in key order, for dumps.
  std::vector<std::u16string> GetItemNames() const;

 private:
  std::u16string name_;
  std::u16string caption_;
  std::map<std::u16string, std::unique_ptr<lang::StringMap>> items_;
};

// One menu. Copies share the menu object, which lives until the last copy is gone.
class LANG_API CLangRCMenu {
 public:
  explicit CLangRCMenu(const std::u16string& name);
  CLangRCMenu(const CLangRCMenu& other);
  CLangRCMenu& operator=(const CLangRCMenu& other);
  ~CLangRCMenu();

  const std::u16string& GetName() const { return name_; }
  // Without a target: the entry's own menu. With one: a copy of every entry is
  // appended to the target, which is returned.
  lang::Menu* GetMenu(lang::Menu* target = nullptr);

 private:
  static void CopyMenu(const lang::Menu& from, lang::Menu& to);

  std::u16string name_;
  std::shared_ptr<lang::Menu> menu_;
};

// One named resource set, merged from every resource file that names it.
class LANG_API CLangProRC {
 public:
  explicit CLangProRC(const std::u16string& name);
  ~CLangProRC();
  CLangProRC(const CLangProRC&) = delete;
  CLangProRC& operator=(const CLangProRC&) = delete;

  const std::u16string& GetName() const { return name_; }

  std::u16string GetString(const std::u16string& key) const;
  // Refused when the key holds a non-empty text and overwrite is 0.
  int SetString(const std::u16string& key, const std::u16string& text, int overwrite);
  std::uint32_t GetCommandID(const std::u16string& name) const;
  // Refused when the name holds a nonzero identifier and overwrite is 0.
  int SetCommandID(const std::u16string& name, std::uint32_t id, int overwrite);
  CLangRCDlg* GetDialog(const std::u16string& name);
  int SetDialog(const std::u16string& name, CLangRCDlg* dialog, int overwrite);
  CLangRCMenu* GetMenu(const std::u16string& name);
  int SetMenu(const std::u16string& name, CLangRCMenu* menu, int overwrite);
  CLangRCOEM& GetOEM() { return oem_; }
  int SetOEM(const std::u16string& key, const std::u16string& value, int overwrite);

  // Read-only views for dumps, in key order.
  const std::map<std::u16string, std::u16string>& Strings() const { return strings_; }
  const std::map<std::u16string, std::uint32_t>& CommandIDs() const { return commandIds_; }
  std::vector<std::u16string> GetDialogNames() const;
  std::vector<std::u16string> GetMenuNames() const;

 private:
  std::u16string name_;
  std::map<std::u16string, std::uint32_t> commandIds_;
  std::map<std::u16string, std::u16string> strings_;
  std::map<std::u16string, std::unique_ptr<CLangRCDlg>> dialogs_;
  std::map<std::u16string, std::unique_ptr<CLangRCMenu>> menus_;
  CLangRCOEM oem_;
};

// Applies the settings of control `name` in `entry` to the control `id` of `dialog`:
// text, enable, visible, rect (added to the control's rectangle, only with all four
// numbers), then read-only and text limit for edit types. Nothing happens when the
// entry or dialog is null, the entry has no such control or the dialog no such id.
LANG_API void SetItem(std::uint32_t id, const std::u16string& name, platform::ControlParent* dialog, CLangRCDlg* entry);

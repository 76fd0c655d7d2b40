// The language library's process-wide object: the current language, kept in
// Lang/Lang.ini, and the resource sets read from lang/resource.xml and
// lang/<code>/main.xml under the program folder (see docs/lang-files.md).
//
// Thread: the singleton is created, used and released on the host's user-interface
// thread; nothing here locks. The singleton owns its resource sets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lang/LangRC.h"

enum LANG_TYPE : std::int32_t {
  LANG_CURRENT = -1,  // GetLangString: the current language
  LANG_EN = 0,
  LANG_CN = 1,
  LANG_TW = 2,
  LANG_KR = 3,
  LANG_JP = 4,
  LANG_FR = 5,
  LANG_DE = 6,
  LANG_RU = 7,
  LANG_IT = 8,
  LANG_PT = 9,
  LANG_ES = 10,
  LANG_HI = 11,
  LANG_HU = 12,
  LANG_AR = 13,
};

class LANG_API CLangDB {
 public:
  // The first object constructed while none is registered becomes the singleton:
  // it reads the language from Lang/Lang.ini and loads the files. Any later object
  // while one exists is not registered and loads nothing.
  CLangDB();
  ~CLangDB();
  CLangDB(const CLangDB&) = delete;
  CLangDB& operator=(const CLangDB&) = delete;

  static CLangDB& Instance();
  // Destroys the singleton made by Instance(); the next Instance() reads the files anew.
  static void Release();
  // Program folder for objects constructed from now on; empty restores the default,
  // the folder of the running executable. Tests and tools point it elsewhere.
  static void SetProgramFolder(const std::u16string& folder);

  // Loads one resource file into the sets: from lang/ when `common` is nonzero, else
  // from lang/<current code>/. The name is remembered for language changes. Always 0.
  int load(const std::u16string& fileName, int unused, int common);
  CLangProRC* get(const std::u16string& name);
  // Takes `rc` on 1; refused when the name exists and overwrite is 0.
  int set(const std::u16string& name, CLangProRC* rc, int overwrite);

  // 0 when `lang` already is current; else makes it current, writes it to
  // Lang/Lang.ini, loads or reloads the files and returns 1.
  int SetLang(LANG_TYPE lang);
  LANG_TYPE GetLangType() const { return lang_; }
  int IsLangCN() const { return lang_ == LANG_CN ? 1 : 0; }
  // The code of `lang` ("en", "cn", ...); LANG_CURRENT gives the current one, any
  // value outside the table "cn".
  std::u16string GetLangString(LANG_TYPE lang) const;
  std::u16string GetCurrentLangPath() const { return folder_; }
  // Sets `out` to the program folder (no trailing '/'); on failure `out` is unchanged.
  void GetExePath(std::u16string& out);

  // Names of the sets in key order, for dumps.
  std::vector<std::u16string> GetSetNames() const;

 private:
  void LoadFile(const std::u16string& fileName, bool common);

  static CLangDB* m_pInstance;

  LANG_TYPE lang_ = LANG_CURRENT;
  std::u16string folder_;
  std::vector<std::u16string> files_;
  std::map<std::u16string, std::unique_ptr<CLangProRC>> sets_;
};

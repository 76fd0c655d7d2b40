/*
 * Holds named string sets for one language at a time and fills them from resource files below the
 * program folder. The first object constructed registers itself as the singleton, reads the
 * language from Lang.ini and calls SetLang, which loads the files. Files loaded later are
 * remembered by name, so that a language change can read them again from the new language's
 * folder.
 */
#include "lang/LangDB.h"

#include <array>

#include "lang/LangFiles.h"
#include "lang/LangText.h"
#include "lang/LangXml.h"
#include "platform/Utf.h"

namespace {

// The position is the LANG_TYPE value, so the order must match that enum. The same codes name the
// language folders and are the values stored in Lang.ini.
constexpr std::array<const char16_t*, 14> kCodes = {u"en", u"cn", u"tw", u"kr", u"jp", u"fr", u"de",
                                                    u"ru", u"it", u"pt", u"es", u"hi", u"hu", u"ar"};

// Folder given by SetProgramFolder; empty means the executable's folder.
std::u16string& ProgramFolderOverride() {
  static std::u16string folder;
  return folder;
}

// Whether the registered singleton was made by Instance() (and so is Release()'s to delete).
bool g_madeByInstance = false;

std::filesystem::path ToPath(const std::u16string& text) { return platform::Utf16ToUtf8Replacing(text); }

std::filesystem::path IniFile(const std::u16string& folder) {
  return lang::detail::ResolveFolder(ToPath(folder), "Lang", "lang") / "Lang.ini";
}

// Letter case does not matter: "TW" matches index 2. An unknown code gives LANG_CN.
LANG_TYPE FromCode(const std::u16string& code) {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (lang::detail::EqualsNoCase(code, kCodes[i])) return static_cast<LANG_TYPE>(i);
  }
  return LANG_CN;
}

}  // namespace

CLangDB* CLangDB::m_pInstance = nullptr;

CLangDB::CLangDB() {
  // A second object stays unregistered and loads nothing.
  if (m_pInstance != nullptr) return;
  m_pInstance = this;
  // The member is passed as its own output, so the last assignment in GetExePath is a harmless
  // self-assignment.
  GetExePath(folder_);
  std::u16string code = u"cn";
  if (auto value = lang::detail::ReadIniValue(IniFile(folder_), "system", "lang")) {
    code = platform::Utf8ToUtf16Replacing(*value);
  }
  SetLang(FromCode(code));
}

CLangDB::~CLangDB() {
  sets_.clear();
  files_.clear();
  // Destroying an unregistered object must not unregister the real singleton.
  if (m_pInstance == this) {
    m_pInstance = nullptr;
    g_madeByInstance = false;
  }
}

CLangDB& CLangDB::Instance() {
  if (m_pInstance == nullptr) {
    new CLangDB();  // registers itself as m_pInstance
    g_madeByInstance = true;
  }
  return *m_pInstance;
}

// After the deletion the pointer is null again, so the next Instance() builds a new object;
// references handed out before are dangling.
void CLangDB::Release() {
  // A singleton the host constructed itself stays the host's to destroy.
  if (m_pInstance != nullptr && g_madeByInstance) delete m_pInstance;
}

// Must be called before the singleton is made, because an object keeps the folder it found first.
// "/opt/app//" becomes "/opt/app", while a lone "/" stays.
void CLangDB::SetProgramFolder(const std::u16string& folder) {
  std::u16string f = folder;
  while (f.size() > 1 && f.back() == u'/') f.pop_back();
  ProgramFolderOverride() = f;
}

// The name is recorded before loading and whatever the outcome, so SetLang tries common files in
// the language folder as well. The result is 0 even when nothing could be loaded.
int CLangDB::load(const std::u16string& fileName, int /*unused*/, int common) {
  files_.push_back(fileName);
  LoadFile(fileName, common != 0);
  return 0;
}

void CLangDB::LoadFile(const std::u16string& fileName, bool common) {
  std::filesystem::path path = lang::detail::ResolveFolder(ToPath(folder_), "lang", "Lang");
  // For LANG_TW "main.xml" is read from the "tw" folder; a common file lies directly in the
  // language root.
  if (!common) path /= ToPath(GetLangString(LANG_CURRENT));
  path /= ToPath(fileName);
  lang::detail::LoadResourceFile(*this, path);
}

// The set stays owned by this object; the pointer ends when the set is overwritten or the object
// destroyed.
CLangProRC* CLangDB::get(const std::u16string& name) {
  auto it = sets_.find(name);
  return it == sets_.end() ? nullptr : it->second.get();
}

// Ownership of rc passes to this object only when the result is 1; on 0 the caller still has to
// free it.
int CLangDB::set(const std::u16string& name, CLangProRC* rc, int overwrite) {
  if (rc == nullptr) return 0;
  auto it = sets_.find(name);
  if (it != sets_.end()) {
    if (!overwrite) return 0;
    // Storing the set that is already there must not destroy it.
    if (it->second.get() != rc) it->second.reset(rc);
    return 1;
  }
  sets_.emplace(name, std::unique_ptr<CLangProRC>(rc));
  return 1;
}

int CLangDB::SetLang(LANG_TYPE lang) {
  if (lang == lang_) return 0;
  // Set before any loading, because LoadFile picks its folder from the current language.
  lang_ = lang;
  lang::detail::WriteIniValue(IniFile(folder_), "system", "lang", platform::Utf16ToUtf8Replacing(GetLangString(lang)));
  if (files_.empty()) {
    load(u"resource.xml", 0, 1);
    load(u"main.xml", 0, 0);
  } else {
    // Every file loaded so far, once more from the new language's folder; the
    // merge keeps what is already defined and replaces only branding values.
    const std::vector<std::u16string> names = files_;
    // LoadFile is used rather than load, which would record each name a second time.
    for (const auto& name : names) LoadFile(name, false);
  }
  return 1;
}

std::u16string CLangDB::GetLangString(LANG_TYPE lang) const {
  const int value = lang == LANG_CURRENT ? lang_ : lang;
  // A value outside the table falls through to "cn", so the result always names a folder.
  if (value >= 0 && value < static_cast<int>(kCodes.size())) return kCodes[static_cast<size_t>(value)];
  return u"cn";
}

// The folder is looked up once and then kept. When neither an override nor the executable's folder
// is available, out stays unchanged.
void CLangDB::GetExePath(std::u16string& out) {
  if (folder_.empty()) {
    if (!ProgramFolderOverride().empty()) {
      folder_ = ProgramFolderOverride();
    } else if (auto exe = lang::detail::ExecutableFolder()) {
      folder_ = platform::Utf8ToUtf16Replacing(*exe);
    } else {
      return;
    }
  }
  out = folder_;
}

std::vector<std::u16string> CLangDB::GetSetNames() const {
  std::vector<std::u16string> names;
  for (const auto& kv : sets_) names.push_back(kv.first);
  return names;
}

// Feeds arbitrary bytes to the resource loader and walks what it produced.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "lang/LangDB.h"
#include "lang/LangXml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    // The registered singleton lives in a scratch folder; each input goes into an
    // unregistered object, which touches no file.
    const std::string dir = (std::filesystem::temp_directory_path() / "lang-fuzz").string();
    std::filesystem::create_directories(dir);
    CLangDB::SetProgramFolder(std::u16string(dir.begin(), dir.end()));
    CLangDB::Instance();
    return true;
  }();
  (void)ready;
  CLangDB db;
  lang::detail::LoadResourceBytes(db, std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& name : db.GetSetNames()) {
    CLangProRC* rc = db.get(name);
    for (const auto& m : rc->GetMenuNames()) {
      lang::Menu copy;
      rc->GetMenu(m)->GetMenu(&copy);
    }
    for (const auto& d : rc->GetDialogNames()) {
      lang::Rect r;
      for (const auto& c : rc->GetDialog(d)->GetItemNames()) rc->GetDialog(d)->GetDlgItemRect(c, r);
    }
  }
  return 0;
}

// A stand-in for the companion library's use of libLang.so: prints the current
// language code and the program folder the library found, one per line.
#include <cstdio>
#include <string>

#include "lang/LangDB.h"

namespace {

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

int main() {
  CLangDB& db = CLangDB::Instance();
  std::printf("%s\n%s\n", Narrow(db.GetLangString(LANG_CURRENT)).c_str(), Narrow(db.GetCurrentLangPath()).c_str());
  CLangDB::Release();
  return 0;
}

// Fixture for the language library: a sandbox as the program folder, and a fresh
// singleton per test.
#pragma once

#include <string>

#include "lang/LangDB.h"
#include "support/Sandbox.h"

namespace langtest {

inline std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A resource document with the given content below `skin`.
inline std::string Skin(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skin>" + inner + "</skin>\n";
}

class LangTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    CLangDB::Release();
    CLangDB::SetProgramFolder(Widen(sandbox.str()));
  }
  void TearDown() override {
    CLangDB::Release();
    CLangDB::SetProgramFolder(u"");
  }

  void Ini(const std::string& code) {
    testsupport::WriteFile(sandbox / "Lang" / "Lang.ini", "[system]\nlang=" + code + "\n");
  }
  std::string IniText() const { return testsupport::ReadFile(sandbox / "Lang" / "Lang.ini"); }
  void Common(const std::string& doc) { testsupport::WriteFile(sandbox / "lang" / "resource.xml", doc); }
  void LangFile(const std::string& code, const std::string& doc) {
    testsupport::WriteFile(sandbox / "lang" / code / "main.xml", doc);
  }
  // The set `name` of a fresh singleton (loaded from the files as they are now).
  CLangProRC* Set(const std::u16string& name) {
    CLangDB::Release();
    return CLangDB::Instance().get(name);
  }
};

}  // namespace langtest

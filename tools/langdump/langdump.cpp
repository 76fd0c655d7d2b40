// langdump: loads the language resources of a program folder through libLang.so and
// prints every set's branding values, command identifiers, strings, dialogs and menus.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lang/LangDB.h"
#include "platform/Utf.h"

namespace {

const char kUsage[] =
    "usage: langdump [--dir FOLDER] [--lang CODE] [SET...]\n"
    "\n"
    "Loads Lang/Lang.ini, lang/resource.xml and lang/<code>/main.xml the way the\n"
    "language library does and prints each resource set: its OEM values, command\n"
    "identifiers, strings, dialogs with their control settings, and menus.\n"
    "\n"
    "  --dir FOLDER  program folder to read (default: the folder of this program)\n"
    "  --lang CODE   switch to this language first (en, cn, tw, kr, jp, fr, de, ru,\n"
    "                it, pt, es, hi, hu, ar); like the library, this records the\n"
    "                choice in Lang/Lang.ini, so point --dir at a copy to keep an\n"
    "                installation as it is\n"
    "  SET...        print only these sets (exit status 1 when one is missing)\n"
    "  --help        show this text\n"
    "\n"
    "Texts are printed as UTF-8 with tab, line feed and carriage return written as\n"
    "\\t, \\n and \\r.\n";

// One line per value: tabs and line breaks are shown as escapes.
std::string Utf8(const std::u16string& s) {
  std::string out;
  // The scan runs after the conversion and works byte by byte. Bytes of multi-byte UTF-8 sequences
  // are 0x80 or higher, so a tab or line break found here is a real one and no character is split.
  // A backslash already in the text is copied as it is.
  for (char c : platform::Utf16ToUtf8Replacing(s)) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string Utf16(const std::string& s) { return platform::Utf8ToUtf16Replacing(s); }

// Prints one menu level and calls itself for each submenu, two columns further in. PrintSet starts
// at 4, so entries of a first submenu begin at column 6.
void PrintMenu(const lang::Menu& menu, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (const auto& e : menu.entries) {
    // The submenu test has to come first: a popup entry whose id is 0 would otherwise be printed
    // as a separator and its children lost.
    if (e.submenu) {
      std::printf("%s> %s\n", pad.c_str(), Utf8(e.text).c_str());
      PrintMenu(*e.submenu, indent + 2);
    } else if (e.separator || e.id == 0) {
      std::printf("%s---\n", pad.c_str());
    } else {
      std::printf("%s%u %s\n", pad.c_str(), e.id, Utf8(e.text).c_str());
    }
  }
}

void PrintSet(CLangProRC& rc) {
  std::printf("set %s\n", Utf8(rc.GetName()).c_str());
  for (const auto& [key, value] : rc.GetOEM().Values())
    std::printf("  oem %s = %s\n", Utf8(key).c_str(), Utf8(value).c_str());
  for (const auto& [name, id] : rc.CommandIDs()) std::printf("  command %s = %u\n", Utf8(name).c_str(), id);
  for (const auto& [key, text] : rc.Strings()) std::printf("  string %s = %s\n", Utf8(key).c_str(), Utf8(text).c_str());
  for (const auto& name : rc.GetDialogNames()) {
    CLangRCDlg* dlg = rc.GetDialog(name);
    std::printf("  dialog %s \"%s\"\n", Utf8(name).c_str(), Utf8(dlg->GetCaption()).c_str());
    for (const auto& control : dlg->GetItemNames()) {
      std::string line = "    control " + Utf8(control) + ":";
      // The control name comes from the same dialog's GetItemNames, which is why the map is
      // dereferenced without a null test. The same holds for the dialog and menu lookups, whose
      // names come from this set.
      for (const auto& [attr, value] : *dlg->GetDlgItemMap(control)) line += " " + Utf8(attr) + "=" + Utf8(value);
      std::printf("%s\n", line.c_str());
    }
  }
  for (const auto& name : rc.GetMenuNames()) {
    std::printf("  menu %s\n", Utf8(name).c_str());
    PrintMenu(*rc.GetMenu(name)->GetMenu(), 4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string lang;
  std::vector<std::string> sets;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if ((arg == "--dir" || arg == "--lang") && i + 1 < argc) {
      (arg == "--dir" ? dir : lang) = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "langdump: unknown option %s\n\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      sets.push_back(arg);
    }
  }
  // The folder is set before the first Instance() call below, so both the language switch and the
  // dump work on the chosen folder.
  if (!dir.empty()) CLangDB::SetProgramFolder(Utf16(dir));

  if (!lang.empty()) {
    CLangDB& db = CLangDB::Instance();
    int type = -1;
    // The loop covers the 14 codes listed in the usage text and compares each with what the
    // library itself reports. If none matches, type stays -1 and nothing is switched.
    for (int t = 0; t < 14; ++t) {
      if (db.GetLangString(static_cast<LANG_TYPE>(t)) == Utf16(lang)) type = t;
    }
    if (type < 0) {
      std::fprintf(stderr, "langdump: unknown language code %s\n", lang.c_str());
      CLangDB::Release();
      return 2;
    }
    db.SetLang(static_cast<LANG_TYPE>(type));
    // Start afresh so the sets hold only what the chosen language loads.
    CLangDB::Release();
  }

  CLangDB& db = CLangDB::Instance();
  std::printf("folder %s\nlanguage %s\n", Utf8(db.GetCurrentLangPath()).c_str(),
              Utf8(db.GetLangString(LANG_CURRENT)).c_str());
  // A missing set does not stop the run. With three names of which the second is unknown, the
  // first and third are still printed and the exit status is 1.
  int status = 0;
  if (sets.empty()) {
    for (const auto& name : db.GetSetNames()) PrintSet(*db.get(name));
  } else {
    for (const auto& name : sets) {
      CLangProRC* rc = db.get(Utf16(name));
      if (!rc) {
        std::fprintf(stderr, "langdump: no set %s\n", name.c_str());
        status = 1;
        continue;
      }
      PrintSet(*rc);
    }
  }
  CLangDB::Release();
  return status;
}

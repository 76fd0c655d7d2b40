// The installation's section/key files: the input is read as main.cfg, server.cfg and
// the UTF-16 main.resc at once, and by the section/key reader in both widths; the
// settings read are then listed and written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/IniFile.h"
#include "app/ResourceIndex.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "support/FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static testsupport::FuzzScratch scratch("settings-fuzz");
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::string program = scratch.Dir();
  const std::string conf = program + "conf";
  for (const char* name : {"conf/main.cfg", "conf/server.cfg", "conf/main.resc"}) {
    testsupport::FuzzScratch::Write(scratch / name, data);
  }

  app::CIniFile narrow;
  if (narrow.LoadText(data)) {
    int number = 0;
    (void)narrow.GetInt("main", "autostart", number);
    (void)narrow.ToText();
  }
  app::CIniFileW wide;
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  (void)wide.LoadText(units);

  app::Settings settings;
  (void)app::LoadSettings(settings, conf, program);
  (void)app::BuildSettingsPayload(settings, program);
  (void)app::SaveSettings(settings, (scratch / "saved.cfg").string());
  (void)app::LoadServerUrls(conf + "/server.cfg");
  std::string message;
  (void)app::LoadResourceIndex(conf + "/main.resc", program, &message);
  return 0;
}

#include "app/ServerUrls.h"

#include <cstring>

#include "app/IniFile.h"
#include "bridge/Bridge.h"

namespace app {

const std::array<ServerUrls::Key, 17> ServerUrls::kKeys = {{
    {"login", &ServerUrls::login},
    {"register", &ServerUrls::register_},
    {"forget", &ServerUrls::forget},
    {"logout", &ServerUrls::logout},
    {"search", &ServerUrls::search},
    {"buyhis", &ServerUrls::buyhis},
    {"borrowhis", &ServerUrls::borrowhis},
    {"weblib", &ServerUrls::weblib},
    {"weblib_computer", &ServerUrls::weblib_computer},
    {"weblib_economic", &ServerUrls::weblib_economic},
    {"weblib_free", &ServerUrls::weblib_free},
    {"weblib_other", &ServerUrls::weblib_other},
    {"favorite", &ServerUrls::favorite},
    {"userinfo", &ServerUrls::userinfo},
    {"help_info", &ServerUrls::help_info},
    {"help_faq", &ServerUrls::help_faq},
    {"forlogin", &ServerUrls::forlogin},
}};

const std::u16string* ServerUrls::Find(const char* key) const {
  for (const Key& k : kKeys) {
    if (std::strcmp(k.name, key) == 0) return &(this->*k.field);
  }
  return nullptr;
}

std::optional<ServerUrls> LoadServerUrls(const std::string& path) {
  CIniFile ini;
  if (!ini.Load(path)) return std::nullopt;
  ServerUrls urls;
  for (const ServerUrls::Key& key : ServerUrls::kKeys) {
    std::string value;
    if (!ini.GetString("url", key.name, value) || value.empty()) return std::nullopt;
    std::u16string wide = bridge::AnsiToUtf16(value);
    // A value that does not convert is as good as missing.
    if (wide.empty()) return std::nullopt;
    urls.*key.field = std::move(wide);
  }
  return urls;
}

}  // namespace app

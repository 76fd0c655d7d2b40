#include "app/ServerUrls.h"

#include <cstring>

#include "app/IniFile.h"
#include "bridge/Bridge.h"

namespace app {
namespace {

using Field = std::u16string ServerUrls::*;

constexpr Field kFields[] = {
    &ServerUrls::login,           &ServerUrls::register_,       &ServerUrls::forget,      &ServerUrls::logout,
    &ServerUrls::search,          &ServerUrls::buyhis,          &ServerUrls::borrowhis,   &ServerUrls::weblib,
    &ServerUrls::weblib_computer, &ServerUrls::weblib_economic, &ServerUrls::weblib_free, &ServerUrls::weblib_other,
    &ServerUrls::favorite,        &ServerUrls::userinfo,        &ServerUrls::help_info,   &ServerUrls::help_faq,
    &ServerUrls::forlogin,
};

}  // namespace

const std::array<const char*, 17> ServerUrls::kKeys = {
    "login",     "register", "forget",          "logout",          "search",      "buyhis",
    "borrowhis", "weblib",   "weblib_computer", "weblib_economic", "weblib_free", "weblib_other",
    "favorite",  "userinfo", "help_info",       "help_faq",        "forlogin",
};

const std::u16string* ServerUrls::Find(const char* key) const {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (std::strcmp(kKeys[i], key) == 0) return &(this->*kFields[i]);
  }
  return nullptr;
}

std::optional<ServerUrls> LoadServerUrls(const std::string& path) {
  CIniFile ini;
  if (!ini.Load(path)) return std::nullopt;
  ServerUrls urls;
  for (size_t i = 0; i < ServerUrls::kKeys.size(); ++i) {
    std::string value;
    if (!ini.GetString("url", ServerUrls::kKeys[i], value) || value.empty()) return std::nullopt;
    std::u16string wide = bridge::AnsiToUtf16(value);
    // A value that does not convert is as good as missing.
    if (wide.empty()) return std::nullopt;
    urls.*kFields[i] = std::move(wide);
  }
  return urls;
}

}  // namespace app

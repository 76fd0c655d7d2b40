// The store addresses of the installation: conf/server.cfg, section [url]. Every one of
// the seventeen keys is required and must be non-empty. Values are held as UTF-16.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace app {

struct ServerUrls {
  std::u16string login;
  std::u16string register_;  // key `register`
  std::u16string forget;
  std::u16string logout;
  std::u16string search;
  std::u16string buyhis;
  std::u16string borrowhis;
  std::u16string weblib;
  std::u16string weblib_computer;
  std::u16string weblib_economic;
  std::u16string weblib_free;
  std::u16string weblib_other;
  std::u16string favorite;
  std::u16string userinfo;
  std::u16string help_info;
  std::u16string help_faq;
  std::u16string forlogin;

  // Each key of conf/server.cfg with the field that holds its value, in file order.
  struct Key {
    const char* name;
    std::u16string ServerUrls::*field;
  };
  static const std::array<Key, 17> kKeys;
  const std::u16string* Find(const char* key) const;
};

// Nothing when the file cannot be loaded or a key is missing or empty (start-up then
// shows its message).
std::optional<ServerUrls> LoadServerUrls(const std::string& path);

}  // namespace app

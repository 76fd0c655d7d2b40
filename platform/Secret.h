// Per-user protection of saved secrets: AES-256-GCM with a random key kept in a 0600
// file of the user's data folder. The protected form is printable text starting with
// a fixed marker, so a stored value written in clear by an earlier version can be
// recognised.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Secret {
 public:
  static constexpr const char* kMarker = "lxsec1:";

  // keyFile empty: $XDG_DATA_HOME/lexora/secret.key.
  explicit Secret(std::string keyFile = {});

  // The protected form (one line of printable ASCII), or nothing when no key can be
  // had. The first call makes the key file (0600, its folder 0700); an existing key
  // file is never replaced, not even a damaged one.
  std::optional<std::string> Protect(const std::string& plain) const;
  // The clear text of a protected value; nothing when it cannot be unprotected: no
  // marker (a legacy clear value: the caller decides what it means), damaged or
  // altered, made with another key, or no key file (which is then not created).
  std::optional<std::string> Unprotect(const std::string& stored) const;
  static bool IsProtected(const std::string& stored);

 private:
  std::optional<std::string> Key(bool create) const;
  std::string keyFile_;
};

}  // namespace platform

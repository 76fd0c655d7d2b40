// The update manifest as the store sends it: parsed, and checked against a fixed key
// (no input is signed by it, so every input must be refused without a fault).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/refrex/Update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string publicKey = refrex::GenerateKeyPair().second;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string signedPart, signature, error;
  (void)refrex::ParseManifest(text, &signedPart, &signature, &error);
  if (refrex::VerifyManifest(text, publicKey, &error)) __builtin_trap();
  return 0;
}

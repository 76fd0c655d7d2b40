// The store's answer to a login request, and the login address it is sent to (from
// the installation's server.cfg). The input is the address, a newline, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mainwnd/Account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const size_t newline = data.find('\n');
  const std::string_view address = data.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : data.substr(newline + 1);
  (void)mainwnd::SplitLoginAddress(std::string(address));
  const auto success = mainwnd::LoginSucceeded(body);
  (void)mainwnd::LoginAnswer(success && *success ? "1" : "0", mainwnd::FormEncode(address));
  return 0;
}

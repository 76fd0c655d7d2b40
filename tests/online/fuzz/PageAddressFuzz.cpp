// Addresses a page window is told about by the browser and by pages: a failed
// navigation (its address and status), the error page's refresh, and a store command
// from whatever address the view shows. Input: status byte, address, '\n', command.
#include <cstddef>
#include <cstdint>
#include <string>

#include "online/WebWindow.h"
#include "platform/headless/HeadlessBackend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  if (size == 0) return 0;
  const int status = static_cast<int8_t>(bytes[0]) * 5;
  std::string rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const size_t cut = rest.find('\n');
  const std::string url = rest.substr(0, cut);
  const std::string command = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

  platform::WindowSpec spec;
  spec.role = "help";
  online::CWndWebSubPage page(backend, spec, "/opt/安装 目录/res/error.html");
  if (!page.Create()) return 0;
  page.SetStoreCommands(online::StoreHosts({url, "http://127.0.0.1:8180/index.html"}),
                        [](const std::string& text) { return static_cast<std::intptr_t>(text.size()); });
  page.Navigate(url);
  page.OnNavigateError(url, status);
  page.OnNavigateError(page.CurrentUrl(), -1);
  auto* window = static_cast<platform::headless::HeadlessWindow*>(page.Wnd());
  window->RaiseClick("refresh");
  (void)window->RaiseStoreCommand(command);
  backend.ClearEvents();
  return 0;
}

// A stand-in document reader for the tests. The id chooses what it does:
//   "throw"  raises a C++ exception      "zero"  answers 0 (cannot open)
//   "post"   posts both messages first    other  answers the page count 7
// The last call's arguments can be read back through lexora_test_last_call().
#include <stdexcept>
#include <string>

#include "reader/open/PluginAbi.h"

namespace {
std::string lastCall;
}

extern "C" __attribute__((visibility("default"))) int32_t DLLDocTemplate(const uint16_t* path, size_t pathLength,
                                                                         const char* id, size_t idLength,
                                                                         const uint8_t* data, int32_t length,
                                                                         int32_t extra, void* mainWindow,
                                                                         LexoraPostFn post) {
  std::string ident(id, idLength);
  std::string ascii;
  for (size_t i = 0; i < pathLength; ++i) ascii.push_back(path[i] < 0x80 ? static_cast<char>(path[i]) : '?');
  std::string head(reinterpret_cast<const char*>(data), length > 8 ? 8 : static_cast<size_t>(length));
  lastCall = ascii + "|" + ident + "|" + std::to_string(length) + "|" + std::to_string(extra) + "|" + head;
  if (ident == "throw") throw std::runtime_error("plug-in failure");
  if (ident == "zero") return 0;
  if (ident == "post") {
    post(mainWindow, LEXORA_MSG_PLUGIN_RETURN);
    post(mainWindow, LEXORA_MSG_PLUGIN_CLOSED);
  }
  return 7;
}

extern "C" __attribute__((visibility("default"))) const char* lexora_test_last_call() { return lastCall.c_str(); }

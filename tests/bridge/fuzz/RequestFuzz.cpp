// Requests a movie raises, as UTF-16 code units (little-endian byte pairs): the request
// itself, its argument document as the windows read it, and the settings commands
// applied from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/Settings.h"
#include "bridge/Bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  const auto request = bridge::ReadRequest(text);
  if (!request || !request->argument) return 0;
  (void)bridge::FirstToken(request->name);
  (void)bridge::BuildPayloadCall(u"echo", *request->argument);
  for (const char* root : {"pxp", "close"}) {
    const auto doc = bridge::ParseArgumentDocument(*request->argument, root);
    if (!doc) continue;
    (void)doc->Attr("pagenum");
    (void)doc->TokenAttr("name");
    app::Settings settings;
    settings.bookpath = "/nonexistent/books/";
    app::ApplyGeneralSet(settings, *doc);
    app::ApplyUiSet(settings, *doc);
    app::ApplyMenuInfo(settings, *doc);
  }
  return 0;
}

// The plug-in's entry point: opens the document the program hands over and, when the
// program runs with a display, shows it in a window of its own.
#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "bookfile/BookFile.h"
#include "docviewer/Client.h"
#include "docviewer/Document.h"
#include "docviewer/Viewer.h"
#include "reader/open/PluginAbi.h"

namespace {

std::string PathUtf8(const uint16_t* path, size_t length) {
  if (!path || length == 0) return {};
  gchar* text =
      g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(path), static_cast<glong>(length), nullptr, nullptr, nullptr);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

// The book's title as the library shows it: a document book's own title, otherwise
// the file's name without its extension.
std::string TitleOf(const std::string& path) {
  if (auto book = bookfile::BookFile::Open(path.c_str()); book && book->IsDocument()) {
    if (!book->Metadata().title.empty()) return book->Metadata().title;
  }
  gchar* base = g_path_get_basename(path.c_str());
  std::string name = base;
  g_free(base);
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// The program's window system is up only when it runs its GTK backend; without it
// (the headless backend) nothing may be shown.
bool HaveDisplay() { return gdk_display_get_default() != nullptr; }

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DLLDocTemplate(const uint16_t* path, size_t pathLength,
                                                                         const char* /*id*/, size_t /*idLength*/,
                                                                         const uint8_t* data, int32_t length,
                                                                         int32_t /*extra*/, void* mainWindow,
                                                                         LexoraPostFn post) {
  std::string file = PathUtf8(path, pathLength);
  try {
    // Bytes of our own: the program gives its bytes up when the next document comes,
    // while this one's window may still be open. When they are the program's mapping
    // of the file, the helper maps the file itself; otherwise they are copied. The
    // document is parsed by a helper process, so a file that breaks the parser leaves
    // the program running.
    std::size_t size = length > 0 && data ? static_cast<std::size_t>(length) : 0;
    auto bytes = docviewer::DocumentBytes::For(file, data, size);
    std::string helper = docviewer::HelperBesideModule();
    auto client = std::make_unique<docviewer::DocumentClient>(helper);
    docviewer::OpenError error = bytes ? client->Open(*bytes, nullptr) : docviewer::OpenError::kHelperFailed;
    std::string title = TitleOf(file);
    std::string password;
    bool display = HaveDisplay();
    if (error == docviewer::OpenError::kNeedsPassword && display)
      error = docviewer::AskPassword(*client, *bytes, title, &password);
    if (error != docviewer::OpenError::kNone) {
      std::fprintf(stderr, "lexora.so: %s: %s\n", file.c_str(), docviewer::DescribeError(error));
      return 0;
    }
    int32_t pages = client->PageCount();
    if (display) {
      docviewer::ViewerOptions options;
      options.title = title;
      // Through the file, not the program's mapping: a file cut short by then would make
      // reading the mapping end the program.
      options.fingerprint = docviewer::FingerprintOf(*bytes);
      options.password = password;
      options.helper = helper;
      options.mainWindow = mainWindow;
      options.post = post;
      docviewer::ShowViewer(std::move(client), std::move(bytes), options);
    }
    return pages;
  } catch (const std::exception& e) {
    // Only what the program cannot recover from (no memory) ends up here; it gets
    // "cannot open" rather than a restart.
    std::fprintf(stderr, "lexora.so: %s: %s\n", file.c_str(), e.what());
    return 0;
  }
}

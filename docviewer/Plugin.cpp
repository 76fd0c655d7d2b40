// The plug-in's entry point: opens the document the program hands over and, when the
// program runs with a display, shows it in a window of its own.
#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <string>

#include "bookfile/BookFile.h"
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
    // A copy of our own: the program gives its bytes up when the next document
    // comes, while this one's window may still be open.
    GBytes* bytes = g_bytes_new(data, length > 0 && data ? static_cast<gsize>(length) : 0);
    docviewer::OpenError error;
    docviewer::Document doc = docviewer::Document::Open(bytes, nullptr, &error);
    std::string title = TitleOf(file);
    std::string password;
    bool display = HaveDisplay();
    if (!doc && error == docviewer::OpenError::kNeedsPassword && display)
      doc = docviewer::AskPassword(bytes, title, &password, &error);
    if (!doc) {
      std::fprintf(stderr, "lexora.so: %s: %s\n", file.c_str(), docviewer::DescribeError(error));
      g_bytes_unref(bytes);
      return 0;
    }
    int32_t pages = doc.PageCount();
    if (display) {
      docviewer::ViewerOptions options;
      options.title = title;
      options.fingerprint = docviewer::Fingerprint(data, static_cast<size_t>(length));
      options.password = password;
      options.mainWindow = mainWindow;
      options.post = post;
      docviewer::ShowViewer(std::move(doc), bytes, options);
    }
    g_bytes_unref(bytes);
    return pages;
  } catch (const std::exception& e) {
    // Only what the program cannot recover from (no memory) ends up here; it gets
    // "cannot open" rather than a restart.
    std::fprintf(stderr, "lexora.so: %s: %s\n", file.c_str(), e.what());
    return 0;
  }
}

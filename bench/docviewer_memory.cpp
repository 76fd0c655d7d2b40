// A PDF opened the program's way (reader::DocumentMapping, then the plug-in) on a
// display: the time until its first page shows, until the next page shows after a
// Page Down, and the memory of the document as the system counts it: the PSS of this
// process (its growth since before the opening) plus that of its lexora-render
// helpers, read from /proc/PID/smaps_rollup once the first page is on the screen.
//
// Usage (under a display): bench_docviewer_memory FILE.pdf   (or --write-pdf=FILE PAGES)
#include <dirent.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "reader/open/BookOpener.h"
#include "reader/open/PluginAbi.h"
#include "tests/docviewer/MakePdf.h"

namespace {

void Posted(void*, uint32_t) {}

long PssKb(const std::string& pid) {
  std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.substr(4).c_str());
  return 0;
}

// The PSS of this process's lexora-render children.
long HelpersPssKb(int* count) {
  long total = 0;
  *count = 0;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line, name, ppid;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(5);
      if (line.rfind("PPid:", 0) == 0) ppid = line.substr(5);
    }
    name.erase(0, name.find_first_not_of(" \t"));
    ppid.erase(0, ppid.find_first_not_of(" \t"));
    if (ppid == self && name.rfind("lexora-render", 0) == 0) {
      total += PssKb(e->d_name);
      ++*count;
      if (const char* dir = std::getenv("BENCH_SMAPS_DIR"))
        std::ofstream(std::string(dir) + "/helper-" + std::to_string(*count) + ".smaps")
            << std::ifstream(std::string("/proc/") + e->d_name + "/smaps").rdbuf();
    }
  }
  if (proc) closedir(proc);
  return total;
}

GtkWindow* DocumentWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && gtk_window_get_title(GTK_WINDOW(w->data)) &&
        std::strstr(gtk_window_get_title(GTK_WINDOW(w->data)), "doc"))
      found = GTK_WINDOW(w->data);
  g_list_free(all);
  return found;
}

// A digest of the pixels below the toolbar, and whether they hold text. All of the
// view counts: after a Page Down the next page's line of text may sit anywhere in it.
bool Shot(GtkWindow* window, unsigned long* digest) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw || gdk_window_get_height(gw) <= 60) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 60, gdk_window_get_width(gw), gdk_window_get_height(gw) - 60);
  if (!shot) return false;
  int dark = 0, stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  unsigned long h = 1469598103u;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = px + y * stride + x * n;
      dark += p[0] < 60 && p[1] < 60 && p[2] < 60;
      h = (h ^ (p[0] + 3u * p[1] + 7u * p[2])) * 1099511628211u;
    }
  g_object_unref(shot);
  *digest = h;
  return dark >= 50;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], "--write-pdf=", 12) == 0) {
    std::ofstream(argv[1] + 12, std::ios::binary) << testpdf::Make(std::atoi(argv[2]), "Benchmark page with words");
    return 0;
  }
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  // The allocator as the program's start sets it (platform::ReturnLargeBlocksWhenFreed):
  // a freed page picture goes back to the system.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  void* module = dlopen(LEXORA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<LexoraDocTemplateFn>(dlsym(module, LEXORA_PLUGIN_ENTRY)) : nullptr;
  if (!entry) return 2;
  const std::string self = std::to_string(getpid());
  // With BENCH_SMAPS_DIR set, the process's smaps before the opening and after the page
  // turn are kept there (before.smaps, after.smaps) for bench/smaps-breakdown.py --diff,
  // and the helpers' (helper-N.smaps).
  const char* smapsDir = std::getenv("BENCH_SMAPS_DIR");
  auto keepSmaps = [&](const char* name) {
    if (smapsDir) std::ofstream(std::string(smapsDir) + "/" + name) << std::ifstream("/proc/self/smaps").rdbuf();
  };
  keepSmaps("before.smaps");
  const long before = PssKb(self);
  const std::string path = argv[1];
  auto start = std::chrono::steady_clock::now();
  int error = 0;
  auto mapping =
      reader::DocumentMapping::Map(path, 0, std::ifstream(path, std::ios::ate | std::ios::binary).tellg(), error);
  if (!mapping) return 3;
  std::u16string path16(path.begin(), path.end());
  const int pages = entry(reinterpret_cast<const uint16_t*>(path16.data()), path16.size(), "0", 1, mapping->data(),
                          static_cast<int32_t>(mapping->size()), 0, nullptr, &Posted);
  mapping->Release();
  GtkWindow* window = nullptr;
  unsigned long first = 0, now = 0;
  while (!(window = DocumentWindow()) || !Shot(window, &first)) gtk_main_iteration_do(FALSE);
  const double firstMs = Since(start);
  // Settle, then turn the page.
  auto idle = std::chrono::steady_clock::now();
  while (Since(idle) < 1500) gtk_main_iteration_do(FALSE);
  Shot(window, &first);
  // The pages take the key, not the page entry that has the focus when the window
  // opens (an entry keeps its own keys); the key goes through the window's handler
  // as the window system's would.
  gtk_window_set_focus(window, nullptr);
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  key->key.keyval = GDK_KEY_Page_Down;
  key->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  auto turn = std::chrono::steady_clock::now();
  gtk_widget_event(GTK_WIDGET(window), key);
  gdk_event_free(key);
  while ((!Shot(window, &now) || now == first) && Since(turn) < 5000) gtk_main_iteration_do(FALSE);
  const double nextMs = Since(turn);
  int helpers = 0;
  const long host = PssKb(self);
  keepSmaps("after.smaps");
  const long helperPss = HelpersPssKb(&helpers);
  const bool turned = now != first;
  std::printf(
      "pages=%d first_page_ms=%.0f next_page_ms=%s host_pss_growth_mb=%.1f helpers=%d helper_pss_mb=%.1f "
      "document_pss_mb=%.1f host_pss_mb=%.1f\n",
      pages, firstMs, turned ? std::to_string(static_cast<long>(nextMs)).c_str() : "n/a", (host - before) / 1024.0,
      helpers, helperPss / 1024.0, (host - before + helperPss) / 1024.0, host / 1024.0);
  return 0;
}

// The document viewer on a 1,000-page PDF (made here with cairo): time from handing
// the document to the plug-in until its first page is drawn in the window, and the
// process's peak memory. Needs a display (run under xvfb-run); skips without one.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "reader/open/PluginAbi.h"
#include "tests/docviewer/MakePdf.h"

namespace {

int closedCount = 0;
void Posted(void*, uint32_t message) { closedCount += message == LEXORA_MSG_PLUGIN_CLOSED; }

GtkWindow* DocumentWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && gtk_window_get_title(GTK_WINDOW(w->data)) &&
        std::string(gtk_window_get_title(GTK_WINDOW(w->data))) == "bench")
      found = GTK_WINDOW(w->data);
  g_list_free(all);
  return found;
}

// Text pixels below the toolbar: the first page is on the screen.
bool PageDrawn(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 60, gdk_window_get_width(gw), 300);
  if (!shot) return false;
  int dark = 0, stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot) && dark < 50; ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = px + y * stride + x * n;
      dark += p[0] < 60 && p[1] < 60 && p[2] < 60;
    }
  g_object_unref(shot);
  return dark >= 50;
}

void BM_FirstPageOf1000(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  void* module = dlopen(LEXORA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<LexoraDocTemplateFn>(dlsym(module, LEXORA_PLUGIN_ENTRY)) : nullptr;
  if (!entry) {
    state.SkipWithError("no plug-in");
    return;
  }
  static const std::string pdf = testpdf::Make(1000, "Benchmark page with some words on it, number");
  std::u16string path = u"/bench/bench.pdf";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int pages =
        entry(reinterpret_cast<const uint16_t*>(path.data()), path.size(), "0", 1,
              reinterpret_cast<const uint8_t*>(pdf.data()), static_cast<int32_t>(pdf.size()), 0, nullptr, &Posted);
    GtkWindow* window = nullptr;
    while (!(window = DocumentWindow()) || !PageDrawn(window)) gtk_main_iteration_do(FALSE);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (pages != 1000) state.SkipWithError("wrong page count");
    gtk_window_close(window);
    while (DocumentWindow()) gtk_main_iteration_do(FALSE);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["pdf_MiB"] = static_cast<double>(pdf.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_FirstPageOf1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

// The document viewer on PDFs made here with cairo. On a 1,000-page one: time from
// handing the document to the plug-in until its first page is drawn in the window,
// and the process's peak memory, and a search of all of it for a word on every page.
// `--write-pdf=FILE` writes that 1,000-page document to FILE instead, for comparing
// with other programs (bench/docviewer-compare.sh). On a 2,000-page one: scrolling through it by steps
// of the window's scrollbar, one step per frame, with the longest stall of the main
// loop and the pages passed per second. Needs a display (run under xvfb-run); skips
// without one.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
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

const std::string& Pdf1000() {
  static const std::string pdf = testpdf::Make(1000, "Benchmark page with some words on it, number");
  return pdf;
}

GtkWidget* FindWidget(GtkWidget* widget, bool (*match)(GtkWidget*)) {
  if (match(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = FindWidget(GTK_WIDGET(c->data), match);
  g_list_free(children);
  return found;
}

// GTK and the plug-in's entry point; null, with the benchmark skipped, without a
// display or the plug-in.
LexoraDocTemplateFn OpenPlugin(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return nullptr;
  }
  void* module = dlopen(LEXORA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<LexoraDocTemplateFn>(dlsym(module, LEXORA_PLUGIN_ENTRY)) : nullptr;
  if (!entry) state.SkipWithError("no plug-in");
  return entry;
}

void BM_FirstPageOf1000(benchmark::State& state) {
  const auto entry = OpenPlugin(state);
  if (!entry) return;
  const std::string& pdf = Pdf1000();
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

// The viewer's own search for "words", on all 1,000 pages (one hit each), from the
// search being started until its status shows the full count.
void BM_Search1000(benchmark::State& state) {
  const auto entry = OpenPlugin(state);
  if (!entry) return;
  const std::string& pdf = Pdf1000();
  std::u16string path = u"/bench/bench.pdf";
  entry(reinterpret_cast<const uint16_t*>(path.data()), path.size(), "0", 1,
        reinterpret_cast<const uint8_t*>(pdf.data()), static_cast<int32_t>(pdf.size()), 0, nullptr, &Posted);
  GtkWindow* window = nullptr;
  while (!(window = DocumentWindow()) || !PageDrawn(window)) gtk_main_iteration_do(FALSE);
  GtkWidget* search = FindWidget(GTK_WIDGET(window), [](GtkWidget* w) -> bool { return GTK_IS_SEARCH_ENTRY(w); });
  if (!search) {
    state.SkipWithError("no search entry");
    return;
  }
  static const std::regex done("\\d+ / (\\d+)|未找到");
  std::string hits;
  for (auto _ : state) {
    gtk_entry_set_text(GTK_ENTRY(search), "");
    g_signal_emit_by_name(search, "activate");
    gtk_entry_set_text(GTK_ENTRY(search), "words");
    auto start = std::chrono::steady_clock::now();
    g_signal_emit_by_name(search, "activate");
    for (std::smatch m;;) {
      gtk_main_iteration_do(FALSE);
      GtkWidget* status = FindWidget(GTK_WIDGET(window), [](GtkWidget* w) -> bool {
        return GTK_IS_LABEL(w) && std::regex_match(std::string(gtk_label_get_text(GTK_LABEL(w))), done);
      });
      if (!status) continue;
      std::string text = gtk_label_get_text(GTK_LABEL(status));
      std::regex_match(text, m, done);
      hits = m[1];
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["hits"] = hits.empty() ? 0 : std::stod(hits);
  gtk_window_close(window);
  while (DocumentWindow()) gtk_main_iteration_do(FALSE);
}
BENCHMARK(BM_Search1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

GtkAdjustment* VerticalScroll(GtkWidget* widget) {
  GtkWidget* bar = FindWidget(widget, [](GtkWidget* w) {
    return GTK_IS_SCROLLBAR(w) && gtk_orientable_get_orientation(GTK_ORIENTABLE(w)) == GTK_ORIENTATION_VERTICAL;
  });
  return bar ? gtk_range_get_adjustment(GTK_RANGE(bar)) : nullptr;
}

// Scrolls `pages` pages into a 2,000-page document, one step (a fraction of the
// window's height, range(0) per cent) per painted frame. A stall is the longest gap
// between two frames, or the longest single turn of the main loop: either is what the
// reader sees as the window freezing.
void BM_Scroll2000(benchmark::State& state) {
  const auto entry = OpenPlugin(state);
  if (!entry) return;
  static const std::string pdf = testpdf::Make(2000, "Scrolling page with some words on it, number");
  std::u16string path = u"/bench/bench.pdf";
  const int pages = 300;
  using Clock = std::chrono::steady_clock;
  double longestFrameGap = 0, longestTurn = 0, pagesPerSecond = 0, frames = 0;
  for (auto _ : state) {
    int opened =
        entry(reinterpret_cast<const uint16_t*>(path.data()), path.size(), "0", 1,
              reinterpret_cast<const uint8_t*>(pdf.data()), static_cast<int32_t>(pdf.size()), 0, nullptr, &Posted);
    GtkWindow* window = nullptr;
    while (!(window = DocumentWindow()) || !PageDrawn(window)) gtk_main_iteration_do(FALSE);
    GtkAdjustment* adj = VerticalScroll(GTK_WIDGET(window));
    if (opened != 2000 || !adj) {
      state.SkipWithError("no document or no scrollbar");
      return;
    }
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    int painted = 0;
    gulong handler =
        g_signal_connect(clock, "after-paint",
                         G_CALLBACK(+[](GdkFrameClock*, gpointer count) { ++*static_cast<int*>(count); }), &painted);
    // From the top, whatever position the last run left remembered.
    gtk_adjustment_set_value(adj, 0);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    const double perPage = (gtk_adjustment_get_upper(adj) - gtk_adjustment_get_lower(adj)) / 2000;
    const double step = gtk_adjustment_get_page_size(adj) * static_cast<double>(state.range(0)) / 100;
    const double target = perPage * pages;
    auto start = Clock::now(), lastFrame = start;
    int steps = 0;
    while (gtk_adjustment_get_value(adj) < target) {
      gtk_adjustment_set_value(adj, gtk_adjustment_get_value(adj) + step);
      ++steps;
      for (int seen = painted; painted == seen;) {
        auto before = Clock::now();
        gtk_main_iteration_do(FALSE);
        auto after = Clock::now();
        longestTurn = std::max(longestTurn, std::chrono::duration<double, std::milli>(after - before).count());
      }
      auto now = Clock::now();
      longestFrameGap = std::max(longestFrameGap, std::chrono::duration<double, std::milli>(now - lastFrame).count());
      lastFrame = now;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    pagesPerSecond = gtk_adjustment_get_value(adj) / perPage / seconds;
    frames = steps;
    g_signal_handler_disconnect(clock, handler);
    gtk_window_close(window);
    while (DocumentWindow()) gtk_main_iteration_do(FALSE);
  }
  state.counters["pages"] = pages;
  state.counters["frames"] = frames;
  state.counters["pages_per_s"] = pagesPerSecond;
  state.counters["longest_frame_gap_ms"] = longestFrameGap;
  state.counters["longest_loop_turn_ms"] = longestTurn;
}
// Steps of a quarter, a half and a whole window height per frame.
BENCHMARK(BM_Scroll2000)->Arg(25)->Arg(50)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--write-pdf=", 12) == 0) {
    FILE* out = std::fopen(argv[1] + 12, "wb");
    const std::string& pdf = Pdf1000();
    bool written = out && std::fwrite(pdf.data(), 1, pdf.size(), out) == pdf.size();
    if (out) written = std::fclose(out) == 0 && written;
    return written ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

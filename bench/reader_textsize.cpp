// A change of text size in the reader movie for converted books of about 1,000 and
// 10,000 pages: the program's own main window, page service and reflow, the book
// opened from the main movie with toRead and shown on its middle page, one page at a
// time; then A+ (20 to 22 px) and A− back, each pressed in the movie.
//
// Measured, per change (from the button press, polled from here about every millisecond):
//   bookinfo_ms     until the movie receives bookInfo for the new layout (the book laid
//                   out again on the reflow worker, written, opened again, the marks moved)
//   first_page_ms   until the page the reader was on has been drawn in the new layout
//   stall_ms        the longest the main loop went without running meanwhile: a 5 ms
//                   heartbeat of the main loop and the largest gap between two beats
//                   less 5 ms (the watchdog's measure of a stall; see HACKING.md)
// and, for the book: its pages, the size of the book file over its text and the share
// of that size the kept document and layout map take (container entry 320).
//
// Usage (under a display): bench_reader_textsize [--pages N ...] [--cache DIR]
// --cache keeps the converted books (a directory per size) for the next run.
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "bookfile/lxb/LxbContainer.h"
#include "bookfile/lxb/Reflow.h"
#include "convert/OwnFile.h"
#include "convert/Reflow.h"
#include "library/LibraryDb.h"
#include "mainwnd/WndMain.h"
#include "platform/Backend.h"
#include "reader/pageserver/PageServer.h"

namespace {

namespace fs = std::filesystem;

long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WebKitWebView* FindView(GtkWidget* widget, const char* role) {
  if (WEBKIT_IS_WEB_VIEW(widget))
    return std::strcmp(role, gtk_widget_get_name(widget)) == 0 ? WEBKIT_WEB_VIEW(widget) : nullptr;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = FindView(GTK_WIDGET(l->data), role);
  g_list_free(children);
  return found;
}

WebKitWebView* ViewOf(const char* role) {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (WebKitWebView* view = FindView(GTK_WIDGET(l->data), role)) found = view;
  g_list_free(toplevels);
  return found;
}

// The main loop's heartbeat: the largest gap between two beats.
struct Heartbeat {
  long long last = 0, worst = 0;
  guint source = 0;
  void Start() {
    last = NowUs();
    worst = 0;
    source = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Heartbeat*>(data);
          const long long now = NowUs();
          h->worst = std::max(h->worst, now - h->last);
          h->last = now;
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  long long StopMs() {
    g_source_remove(source);
    return std::max(0LL, worst / 1000 - 5);
  }
};

void RunUntil(platform::Backend& backend, const std::function<bool()>& done, int limitMs) {
  const long long end = NowUs() + limitMs * 1000LL;
  backend.Loop().RunUntil([&] { return done() || NowUs() > end; });
}

std::string Eval(platform::Backend& backend, WebKitWebView* view, const std::string& script) {
  struct State {
    bool done = false;
    std::string result;
  } state;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (value) {
          gchar* text = jsc_value_to_string(value);
          s->result = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        s->done = true;
      },
      &state);
  RunUntil(
      backend, [&] { return state.done; }, 5000);
  return state.result;
}

double Number(platform::Backend& backend, WebKitWebView* view, const std::string& expression) {
  return std::atof(Eval(backend, view, "String(" + expression + ")").c_str());
}

// About `pages` pages at 20 px of Chinese prose: characters drawn from a few hundred
// common ones, in paragraphs of 60 to 300, a chapter heading every 40 pages.
std::string ChineseText(int pages) {
  const std::u32string alphabet =
      U"的一是了我不人在他有这个上们来到时大地为子中你说生国年着就那和要她出也得里后自以会家可下而过天去能对小多然于"
      U"心学么之都好看起发当没成只如事把还用第样道想作种开美总从无情己面最女但现前些所同日手又行意动方期它头经长儿回";
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(60, 300);
  std::string out;
  const std::size_t total = static_cast<std::size_t>(pages) * 505;
  std::size_t chars = 0;
  int chapter = 0;
  while (chars < total) {
    if (chars / (505 * 40) >= static_cast<std::size_t>(chapter)) out += "第" + std::to_string(++chapter) + "章\n";
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      const char32_t c = i % 19 == 18 ? U'，' : alphabet[pick(random)];
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    out += "。\n";
    chars += static_cast<std::size_t>(n) + 1;
  }
  return out;
}

// The bytes of the book's reflow entry.
std::uint64_t ReflowEntryBytes(const std::string& path) {
  auto container = lxb::LxbContainer::Open(std::make_unique<lxb::BookSource>(path));
  if (!container || container->ReadHeaderAndTable() != 0) return 0;
  for (const auto& e : container->Entries())
    if (e.id == lxb::kReflowEntry) return e.size;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::string cache;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pages") && i + 1 < argc) sizes.push_back(std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--cache") && i + 1 < argc) cache = argv[++i];
  }
  if (sizes.empty()) sizes = {1000, 10000};
  const std::string programDir =
      (fs::temp_directory_path() / ("lexora-bench-textsize-" + std::to_string(getpid()))).string() + "/";
  fs::create_directories(programDir + "books");
  fs::create_directory_symlink(std::string(LEXORA_SOURCE_DIR) + "/res", programDir + "res");

  auto backend = platform::CreateGtkBackend(nullptr, nullptr);
  if (!backend) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  app::ServerUrls urls = *app::LoadServerUrls(std::string(LEXORA_SOURCE_DIR) + "/conf/server.cfg");
  app::ResourceIndex resources =
      *app::LoadResourceIndex(std::string(LEXORA_SOURCE_DIR) + "/conf/main.resc", programDir);
  app::Settings settings;
  settings.bookpath = programDir + "books/";
  settings.shownexttips = false;
  app::RunLog log;
  library::LibraryDb library;
  {
    std::ifstream schema(std::string(LEXORA_SOURCE_DIR) + "/library/schema.sql");
    std::string sql((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
    sqlite3* db = nullptr;
    if (sqlite3_open((programDir + "Lexora.db").c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return 2;
    sqlite3_close(db);
    if (library.Open(programDir + "Lexora.db") != 0) return 2;
  }
  reader::PageServer::Options options;
  options.documentRoot = programDir + "books";
  reader::PageServer server(options);
  if (server.Start() != reader::PageServer::kStarted) return 2;
  app::AppServices services;
  services.backend = backend.get();
  services.settings = &settings;
  services.urls = &urls;
  services.resources = &resources;
  services.log = &log;
  services.library = &library;
  services.pageServer = &server;
  services.programDir = programDir;
  services.settingsPath = programDir + "main.cfg";
  services.secretKeyFile = programDir + "secret.key";
  services.reflowBook = [](const lxb::ReflowRequest& r, const std::function<bool(double)>& going) {
    return convert::ReflowBook(r, going);
  };

  int resid = 9100;
  for (int pages : sizes) {
    const std::string id = std::to_string(++resid);
    const std::string folder = programDir + "books/" + id;
    const std::string kept = cache.empty() ? std::string() : cache + "/textsize-" + std::to_string(pages);
    const std::string text = ChineseText(pages);
    if (!kept.empty() && fs::exists(kept + "/" + id + ".lxb")) {
      fs::copy(kept, folder, fs::copy_options::recursive);
    } else {
      const std::string source = programDir + id + ".txt";
      std::ofstream(source, std::ios::binary) << text;
      const long long start = NowUs();
      const std::string message = convert::ConvertOwnFile(source, folder, id);
      if (!message.empty()) {
        std::fprintf(stderr, "conversion failed: %s\n", message.c_str());
        return 2;
      }
      std::fprintf(stderr, "converted %d pages in %.1f s\n", pages, (NowUs() - start) / 1e6);
      if (!kept.empty()) {
        fs::create_directories(cache);
        fs::copy(folder, kept, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      }
    }
    const std::string path = folder + "/" + id + ".lxb";
    const auto bookBytes = fs::file_size(path);
    const auto entryBytes = ReflowEntryBytes(path);
    library::BookRecord record;
    record.path = path;
    record.name = "长书";
    if (library.AddBook(record) != 0) return 2;

    mainwnd::CWndMain main(services);
    main.Open();
    WebKitWebView* mainView = ViewOf("main");
    RunUntil(
        *backend, [&] { return Eval(*backend, mainView, "String(typeof Lexora)") == "object"; }, 10000);
    Eval(*backend, mainView,
         "Lexora.request('toRead', Lexora.pxp({id: '" + std::to_string(record.id) + "', path: '" + path + "'})); ''");
    WebKitWebView* view = nullptr;
    RunUntil(
        *backend, [&] { return (view = ViewOf("reader")) != nullptr; }, 10000);
    if (!view) return 3;
    RunUntil(
        *backend, [&] { return Number(*backend, view, "window.__reader && window.__reader.firstPageAt || 0") > 0; },
        60000);
    const int total = static_cast<int>(Number(*backend, view, "document.getElementById('pageTotal').textContent"));
    Eval(*backend, view,
         "if (document.getElementById('btnView').textContent === '双页') document.getElementById('btnView').click();"
         "var i = document.getElementById('pageInput'); i.value = '" +
             std::to_string(total / 2) + "'; i.dispatchEvent(new Event('change')); ''");
    RunUntil(
        *backend,
        [&] {
          return Eval(*backend, view,
                      "String(Array.from(document.querySelectorAll('#pages .page')).every(function (p) {"
                      " return p.dataset.loaded === '1'; }))") == "true";
        },
        10000);
    std::printf("pages=%d book_over_text=%.2f reflow_entry_share=%.2f (book %.1f MB, text %.1f MB)\n", total,
                static_cast<double>(bookBytes) / static_cast<double>(text.size()),
                static_cast<double>(entryBytes) / static_cast<double>(bookBytes), bookBytes / 1e6, text.size() / 1e6);
    const std::string drawn =
        "String(window.__reader.layouts > LAYOUTS && Array.from(document.querySelectorAll('#pages .page')).every("
        "function (p) { return !!p.querySelector('iframe') && p.dataset.loaded === '1'; }))";
    for (const char* button : {"btnTextBigger", "btnTextSmaller"}) {
      const std::string layouts = Eval(*backend, view, "String(window.__reader.layouts || 0)");
      std::string ready = drawn;
      ready.replace(ready.find("LAYOUTS"), 7, layouts);
      Heartbeat beat;
      beat.Start();
      const long long t0 = NowUs();
      Eval(*backend, view, std::string("document.getElementById('") + button + "').click(); ''");
      long long info = 0;
      RunUntil(
          *backend,
          [&] {
            if (!info && Eval(*backend, view, "String(window.__reader.layouts || 0)") != layouts) info = NowUs();
            return info && Eval(*backend, view, ready) == "true";
          },
          120000);
      const long long shown = NowUs();
      const long long stall = beat.StopMs();
      std::printf("  %s: size %s, bookinfo_ms=%.0f first_page_ms=%.0f stall_ms=%lld page %s of %s\n", button + 3,
                  Eval(*backend, view, "String(window.__reader.textSize)").c_str(), (info - t0) / 1000.0,
                  (shown - t0) / 1000.0, stall,
                  Eval(*backend, view, "document.getElementById('pageInput').value").c_str(),
                  Eval(*backend, view, "document.getElementById('pageTotal').textContent").c_str());
      std::fflush(stdout);
    }
  }
  server.Stop();
  std::error_code ec;
  fs::remove_all(programDir, ec);
  return 0;
}

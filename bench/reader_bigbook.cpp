// Opening a 20,000-page book in the reader movie on a display: the program's own main
// window and page service, the book opened from the main movie with toRead.
//
// Measured, from toRead (the host's clock, epoch milliseconds on both sides):
//   bookinfo_ms     until the movie receives bookInfo (the load thread's work: the
//                   container, the page index and the content text are read)
//   first_page_ms   until the first page's frame has loaded
//   settled_ms      until the last change of the movie's page (no change for 1 s)
//   after_bookinfo  first_page_ms - bookinfo_ms
//   requests        getBookStream requests made by the movie until settled (on a second
//                   line: when the first was made and when its bookStream answer came)
//   host_peak_mb    this process's peak resident size from toRead until the first page
//                   (the peak is reset at toRead; the book is written by a child
//                   process beforehand, so its making is not counted), beside its
//                   resident size before
//   web_peak_mb     the peak resident size (VmHWM) of the web process that shows the
//                   reader, web_private_mb its private memory (RssAnon) and web_pss_mb
//                   its proportional share (PSS) at the end, beside that process's
//                   figures before the book was opened
// The movie is watched by a script put into its page before it starts (a counter of
// the requests it posts, a mutation observer, the first frame's load), so the same
// numbers come from any version of the movie. A movie that keeps changing is cut off
// after --limit seconds (settled_ms then says "over").
//
// Usage (under a display): bench_reader_bigbook [--res DIR] [--pages N] [--limit S] [--breakdown]
//                                              [--cache DIR] [--hold S]
//        (no display needed): bench_reader_bigbook --pages N --write-text FILE
// --cache keeps the written book in DIR (big-<pages>.lxb) for the next run.
// --hold keeps the reader on the screen S seconds after it settled, for a watcher of the
// screen (bench/reader-bigbook-peers.sh); the moments of toRead and of the settling are
// then written to stderr as "click_epoch_ms N" and "settled_epoch_ms N".
// --write-text writes the book's text (one page a paragraph of lines, each fifth page
// after a "# 第N节" heading, pages separated by a blank line) for making the same book in
// another format, and exits.
// --breakdown prints where the memory of this process and its web and network processes
// is (bench/smaps-breakdown.py) before the book is opened and once it has settled.
// DIR is the installation's res folder (default: the source tree's); bench/reader-bigbook.sh
// runs it for this tree and for another one.
#include <dirent.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "bookfile/lxb/LxbWriter.h"
#include "library/LibraryDb.h"
#include "mainwnd/WndMain.h"
#include "platform/Backend.h"
#include "platform/Utf.h"
#include "reader/pageserver/PageServer.h"

namespace {

namespace fs = std::filesystem;

const char* kWatcher = R"JS(
(function () {
  var w = window.__bench = { requests: 0, lastChange: 0, firstPage: 0, bookInfo: 0, firstRequest: 0, firstStream: 0, getBook: 0 };
  var handlers = window.webkit && window.webkit.messageHandlers;
  var h = handlers && handlers.lexora;
  if (h) {
    var post = h.postMessage.bind(h);
    try {
      Object.defineProperty(h, 'postMessage', { value: function (text) {
        if (String(text).indexOf('name="getBookStream"') >= 0 && !w.requests++) w.firstRequest = Date.now();
        if (!w.getBook && String(text).indexOf('name="getBook"') >= 0) w.getBook = Date.now();
        return post(text);
      } });
    } catch (e) {}
  }
  var real = null;
  Object.defineProperty(window, '__lexoraCall', {
    configurable: true,
    set: function (fn) { real = fn; },
    get: function () {
      return function (text) {
        if (!w.bookInfo && String(text).indexOf('name="bookInfo"') >= 0) w.bookInfo = Date.now();
        if (!w.firstStream && String(text).indexOf('name="bookStream"') >= 0) w.firstStream = Date.now();
        return real && real(text);
      };
    },
  });
  function watch() {
    new MutationObserver(function (list) {
      w.lastChange = Date.now();
      list.forEach(function (m) {
        Array.prototype.forEach.call(m.addedNodes || [], function (n) {
          var frames = n.nodeName === 'IFRAME' ? [n] : (n.querySelectorAll ? Array.from(n.querySelectorAll('iframe')) : []);
          frames.forEach(function (f) {
            f.addEventListener('load', function () { if (!w.firstPage) w.firstPage = Date.now(); });
          });
        });
      });
    }).observe(document.documentElement, { childList: true, subtree: true, attributes: true, characterData: true });
  }
  if (document.documentElement) watch(); else document.addEventListener('DOMContentLoaded', watch);
})();
)JS";

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The web view named after the role (views are named so, inside their windows).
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

void RunUntil(platform::Backend& backend, const std::function<bool()>& done, int limitMs) {
  const long long end = NowMs() + limitMs;
  guint beat = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  backend.Loop().RunUntil([&] { return done() || NowMs() > end; });
  g_source_remove(beat);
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

long long Number(platform::Backend& backend, WebKitWebView* view, const char* field) {
  std::string v = Eval(backend, view, std::string("String(window.__bench ? window.__bench.") + field + " : 0)");
  return std::atoll(v.c_str());
}

struct WebProcess {
  std::string pid;
  long hwmKb = 0;   // peak resident size (shared libraries and fonts included)
  long anonKb = 0;  // private memory now (the page's own data)
  long pssKb = 0;   // its share of all its pages now (shared pages divided among their users)
};

// The web processes started by this process.
std::vector<WebProcess> WebProcesses() {
  std::vector<WebProcess> out;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line, name, ppid;
    WebProcess p;
    p.pid = e->d_name;
    while (std::getline(status, line)) {
      auto value = [&](const char* key) { return line.substr(std::strlen(key)); };
      if (line.rfind("Name:", 0) == 0) name = value("Name:");
      if (line.rfind("PPid:", 0) == 0) ppid = value("PPid:");
      if (line.rfind("VmHWM:", 0) == 0) p.hwmKb = std::atol(value("VmHWM:").c_str());
      if (line.rfind("RssAnon:", 0) == 0) p.anonKb = std::atol(value("RssAnon:").c_str());
    }
    name.erase(0, name.find_first_not_of(" \t"));
    ppid.erase(0, ppid.find_first_not_of(" \t"));
    if (name.rfind("WebKitWebProces", 0) != 0 || ppid != self) continue;
    std::ifstream rollup(std::string("/proc/") + e->d_name + "/smaps_rollup");
    while (std::getline(rollup, line))
      if (line.rfind("Pss:", 0) == 0) p.pssKb = std::atol(line.substr(4).c_str());
    out.push_back(p);
  }
  closedir(proc);
  return out;
}

// This process and every WebKit process it started, grouped by mapping.
void Breakdown(const char* when) {
  std::string pids = std::to_string(getpid());
  const std::string self = pids;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line, name, ppid;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line;
      if (line.rfind("PPid:", 0) == 0) ppid = line.substr(5);
    }
    ppid.erase(0, ppid.find_first_not_of(" \t"));
    if (ppid == self && name.find("WebKit") != std::string::npos) pids += std::string(" ") + e->d_name;
  }
  if (proc) closedir(proc);
  std::printf("---- memory %s\n", when);
  std::fflush(stdout);
  const std::string command =
      std::string("python3 ") + LEXORA_SOURCE_DIR + "/bench/smaps-breakdown.py --top 18 " + pids;
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "breakdown failed\n");
}

// A field of /proc/self/status in KiB.
long SelfStatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.substr(std::strlen(key)).c_str());
  return 0;
}

// Each page's text, in order: 12 lines of 24 characters drawn from the CJK block.
void ForEachPageText(int pages, const std::function<void(int, const std::string&)>& page) {
  std::mt19937 rng(7);
  for (int p = 0; p < pages; ++p) {
    std::string text;
    for (int line = 0; line < 12; ++line) {
      for (int c = 0; c < 24; ++c) platform::AppendUtf8(text, 0x4E00 + rng() % 0x51A6);
      text += '\n';
    }
    page(p, text);
  }
}

// Each fifth page opens a section with its heading.
lxb::PagedBookSpec BigBook(int pages) {
  lxb::PagedBookSpec spec;
  spec.resid = "20000";
  spec.title = "两万页";
  spec.author = "基准";
  ForEachPageText(pages, [&](int p, const std::string& text) {
    spec.pages.push_back(p % 5 == 0 ? lxb::PageFromHtml("<h2>第" + std::to_string(p + 1) + "节</h2><p>" + text + "</p>")
                                    : lxb::PageFromText(text));
  });
  return spec;
}

// The text of BigBook(pages), for the same book in another format.
int WriteText(int pages, const char* path) {
  std::ofstream out(path, std::ios::binary);
  ForEachPageText(pages, [&](int p, const std::string& text) {
    if (p % 5 == 0) out << "# 第" << p + 1 << "节\n";
    out << text << '\n';
  });
  return out.good() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string res = std::string(LEXORA_SOURCE_DIR) + "/res";
  int pages = 20000;
  int limitS = 90;
  bool breakdown = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--res" && i + 1 < argc) res = argv[++i];
    if (a == "--pages" && i + 1 < argc) pages = std::atoi(argv[++i]);
    if (a == "--limit" && i + 1 < argc) limitS = std::atoi(argv[++i]);
    if (a == "--breakdown") breakdown = true;
  }
  int holdS = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--hold") holdS = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--write-text") return WriteText(pages, argv[i + 1]);
  }
  std::string cache;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--cache") cache = argv[i + 1];
  char tmpl[] = "/tmp/reader-bigbook.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string programDir = std::string(tmpl) + "/";
  fs::create_directories(programDir + "books");
  fs::create_directory_symlink(fs::absolute(res), programDir + "res");

  // The book is made by a child, so this process's memory holds none of its making.
  const std::string path = programDir + "books/big.lxb";
  const std::string kept = cache.empty() ? std::string() : cache + "/big-" + std::to_string(pages) + ".lxb";
  std::error_code linkError;
  if (kept.empty() || !fs::exists(kept) || (fs::create_hard_link(kept, path, linkError), linkError)) {
    auto start = NowMs();
    const pid_t child = fork();
    if (child == 0) {
      const auto spec = BigBook(pages);
      const std::string out = kept.empty() ? path : kept + ".part";
      {
        std::ofstream file(out, std::ios::binary);
        file << lxb::BuildPagedBook(spec);
      }
      if (!kept.empty()) fs::rename(out, kept);
      _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return 2;
    if (!kept.empty() && (fs::create_hard_link(kept, path, linkError), linkError)) fs::copy_file(kept, path);
    std::fprintf(stderr, "book: %d pages, %lld KiB, written in %lld ms\n", pages,
                 static_cast<long long>(fs::file_size(path) / 1024), NowMs() - start);
  }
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
  library::BookRecord record;
  record.path = path;
  record.name = "两万页";
  record.totalpages = static_cast<std::uint32_t>(pages + 1);
  if (library.AddBook(record) != 0) return 2;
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
  {
    mainwnd::CWndMain main(services);
    main.Open();
    WebKitWebView* mainView = ViewOf("main");
    RunUntil(
        *backend, [&] { return Eval(*backend, mainView, "String(typeof Lexora)") == "object"; }, 10000);

    const std::vector<WebProcess> before = WebProcesses();
    if (breakdown) Breakdown("before the book");
    const long hostBeforeKb = SelfStatusKb("VmRSS:");
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // the peak resident size starts again from now
    }
    const long long toRead = NowMs();
    Eval(*backend, mainView,
         "Lexora.request('toRead', Lexora.pxp({id: '" + std::to_string(record.id) + "', path: '" + path + "'})); ''");
    WebKitWebView* view = nullptr;
    RunUntil(
        *backend, [&] { return (view = ViewOf("reader")) != nullptr; }, 10000);
    if (!view) return 3;
    // Before the movie starts (the book is still loading): the watcher goes in first.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new(kWatcher, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    RunUntil(
        *backend, [&] { return Number(*backend, view, "firstPage") > 0; }, limitS * 1000);
    const long long firstPage = Number(*backend, view, "firstPage");
    const long hostPeakKb = SelfStatusKb("VmHWM:");
    const long long bookInfo = Number(*backend, view, "bookInfo");
    bool settled = false;
    RunUntil(
        *backend,
        [&] {
          long long last = Number(*backend, view, "lastChange");
          settled = last > 0 && NowMs() - last >= 1000;
          return settled;
        },
        limitS * 1000);
    const long long lastChange = Number(*backend, view, "lastChange");
    const long long requests = Number(*backend, view, "requests");
    const long long firstRequest = Number(*backend, view, "firstRequest");
    const long long firstStream = Number(*backend, view, "firstStream");
    const long long getBook = Number(*backend, view, "getBook");
    // The reader's web process: a new one, or (movie views sharing one process) the
    // one that grew most; its figures before the book was opened beside them.
    WebProcess readerProcess, beforeOpening;
    long grown = -1;
    for (const auto& p : WebProcesses()) {
      WebProcess was;
      for (const auto& b : before)
        if (b.pid == p.pid) was = b;
      if (p.hwmKb - was.hwmKb > grown) {
        grown = p.hwmKb - was.hwmKb;
        readerProcess = p;
        beforeOpening = was;
      }
    }
    std::printf(
        "res=%s pages=%d bookinfo_ms=%lld first_page_ms=%lld after_bookinfo_ms=%lld settled_ms=%s "
        "host_peak_mb=%.0f (before: %.0f) "
        "requests=%lld web_peak_mb=%.0f web_private_mb=%.0f web_pss_mb=%.0f (before opening: %.0f, %.0f, %.0f%s)\n",
        res.c_str(), pages, bookInfo ? bookInfo - toRead : -1, firstPage ? firstPage - toRead : -1,
        firstPage && bookInfo ? firstPage - bookInfo : -1,
        settled ? std::to_string(lastChange - toRead).c_str() : ("over " + std::to_string(limitS * 1000)).c_str(),
        hostPeakKb / 1024.0, hostBeforeKb / 1024.0, requests, readerProcess.hwmKb / 1024.0,
        readerProcess.anonKb / 1024.0, readerProcess.pssKb / 1024.0, beforeOpening.hwmKb / 1024.0,
        beforeOpening.anonKb / 1024.0, beforeOpening.pssKb / 1024.0,
        beforeOpening.pid.empty() ? ", a process of its own" : ", shared with the main movie");
    std::printf(
        "  the movie asked for the book at %lld ms; first block: requested at %lld ms, its address answered at %lld "
        "ms\n",
        getBook ? getBook - toRead : -1, firstRequest ? firstRequest - toRead : -1,
        firstStream ? firstStream - toRead : -1);
    std::fflush(stdout);
    if (holdS > 0) {
      std::fprintf(stderr, "click_epoch_ms %lld\nsettled_epoch_ms %lld\n", toRead, settled ? lastChange : NowMs());
      const long long until = NowMs() + holdS * 1000LL;
      RunUntil(
          *backend, [&] { return NowMs() > until; }, holdS * 1000 + 1000);
    }
    if (breakdown) Breakdown("with the book open");
  }
  server.Stop();
  std::error_code ec;
  fs::remove_all(programDir, ec);
  return 0;
}

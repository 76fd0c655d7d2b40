// A watcher of the screen and of a process tree's memory, for timing another program
// (ours or a peer's) by what the display shows rather than by its own signals.
//
// Every --poll milliseconds it grabs the root window (or the --crop rectangle) and writes
// a line when the picture changed; every 100 ms it adds up the memory of the --tree
// process and all of its descendants:
//   f EPOCH_MS HASH DARK          a new picture: its digest and the share of dark pixels
//   m EPOCH_MS PSS_KB RSS_KB HWM_KB PROCESSES
//                                 the tree's summed PSS and RSS now, the root's VmHWM
// It stops when the --tree process ends, on SIGTERM or SIGINT, after --limit seconds,
// or (--done-still MS) once the picture has not changed for MS milliseconds while its
// dark share is at least --done-dark (a page of text is up and at rest); --after
// EPOCH_MS makes only pictures from then on count for that. The last picture is saved
// to --shot FILE.png. bench/reader-bigbook-peers.sh reads the log.
//
// Usage (under a display): bench_screen_watch --out LOG [--tree PID] [--poll MS]
//        [--crop X,Y,W,H] [--limit S] [--done-still MS] [--done-dark F] [--after EPOCH_MS]
//        [--shot FILE.png]
#include <dirent.h>
#include <gdk/gdk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t gStop = 0;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Tree {
  long pssKb = 0;
  long rssKb = 0;
  long rootHwmKb = 0;
  int processes = 0;
};

long StatusKb(const std::string& pid, const char* key) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.substr(std::strlen(key)).c_str());
  return 0;
}

// The root and every process below it (by parent links in /proc).
Tree Measure(int root) {
  std::map<int, int> parent;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[std::atoi(e->d_name)] = ppid;
  }
  if (proc) closedir(proc);
  Tree tree;
  for (const auto& [pid, ppid] : parent) {
    int up = pid;
    for (int hops = 0; up != root && up > 1 && hops < 64; ++hops) {
      auto it = parent.find(up);
      up = it == parent.end() ? 0 : it->second;
    }
    if (up != root) continue;
    const std::string id = std::to_string(pid);
    std::ifstream rollup("/proc/" + id + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) tree.pssKb += std::atol(line.substr(4).c_str());
      if (line.rfind("Rss:", 0) == 0) tree.rssKb += std::atol(line.substr(4).c_str());
    }
    if (pid == root) tree.rootHwmKb = StatusKb(id, "VmHWM:");
    ++tree.processes;
  }
  return tree;
}

bool Alive(int pid) { return pid <= 0 || kill(pid, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string out, shot;
  int tree = 0, pollMs = 30, limitS = 300, doneStillMs = 0;
  double doneDark = 0.01;
  long long after = 0;
  int cx = 0, cy = 0, cw = 0, ch = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--out") out = v;
    if (a == "--shot") shot = v;
    if (a == "--tree") tree = std::atoi(v);
    if (a == "--poll") pollMs = std::atoi(v);
    if (a == "--limit") limitS = std::atoi(v);
    if (a == "--done-still") doneStillMs = std::atoi(v);
    if (a == "--done-dark") doneDark = std::atof(v);
    if (a == "--after") after = std::atoll(v);
    if (a == "--crop") std::sscanf(v, "%d,%d,%d,%d", &cx, &cy, &cw, &ch);
  }
  if (out.empty() || !gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage: bench_screen_watch --out LOG [...] (needs a display)\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { gStop = 1; });
  std::signal(SIGINT, [](int) { gStop = 1; });
  FILE* log = std::fopen(out.c_str(), "w");
  if (!log) return 2;
  GdkWindow* rootWindow = gdk_get_default_root_window();
  if (cw <= 0 || ch <= 0) {
    cw = gdk_window_get_width(rootWindow);
    ch = gdk_window_get_height(rootWindow);
  }
  const long long end = NowMs() + limitS * 1000LL;
  long long nextMemory = 0, changedAt = NowMs();
  std::uint64_t lastHash = 0;
  double lastDark = 0;
  GdkPixbuf* last = nullptr;
  while (!gStop && NowMs() < end && Alive(tree)) {
    const long long now = NowMs();
    if (tree > 0 && now >= nextMemory) {
      const Tree t = Measure(tree);
      std::fprintf(log, "m %lld %ld %ld %ld %d\n", now, t.pssKb, t.rssKb, t.rootHwmKb, t.processes);
      nextMemory = now + 100;
    }
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(rootWindow, cx, cy, cw, ch);
    if (picture) {
      const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
      const guchar* pixels = gdk_pixbuf_get_pixels(picture);
      std::uint64_t hash = 1469598103934665603ull;
      long dark = 0, counted = 0;
      for (int y = 0; y < ch; ++y) {
        const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < cw; ++x) {
          const guchar* p = row + x * channels;
          hash = (hash ^ (p[0] | p[1] << 8 | p[2] << 16)) * 1099511628211ull;
          if ((x & 3) == 0 && (y & 3) == 0) {
            ++counted;
            if (p[0] + p[1] + p[2] < 3 * 100) ++dark;
          }
        }
      }
      if (hash != lastHash) {
        lastHash = hash;
        lastDark = counted ? static_cast<double>(dark) / counted : 0;
        changedAt = now;
        std::fprintf(log, "f %lld %016llx %.4f\n", now, static_cast<unsigned long long>(hash), lastDark);
        std::fflush(log);
        if (last) g_object_unref(last);
        last = picture;
      } else {
        g_object_unref(picture);
      }
    }
    if (doneStillMs > 0 && changedAt >= after && now - changedAt >= doneStillMs && lastDark >= doneDark) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  std::fclose(log);
  if (last && !shot.empty()) gdk_pixbuf_save(last, shot.c_str(), "png", nullptr, nullptr);
  if (last) g_object_unref(last);
  return 0;
}

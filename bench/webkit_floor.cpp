// What the web engine costs before any page of ours: a bare GTK window with one web
// view, drawn on the CPU as the program's views are, showing one line of Chinese text.
// After the idle time it prints each process of its tree (itself, the web process, the
// network process) with its PSS and peak resident size (VmHWM), and the tree's total.
// bench/web-pss.sh --floor runs it beside the program; bench_reader_bigbook's figures
// compare with its web process's peak.
//
//   bench_webkit_floor [--idle SECONDS]
//
// Needs a display (run it under xvfb-run).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The number after `key` in a /proc status or smaps_rollup text, in kB.
long Field(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key);
  if (at == std::string::npos) at = text.rfind(key, 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) return 0;
  return std::atol(text.c_str() + text.find(':', at) + 1);
}

void Report(pid_t self) {
  long total = 0;
  std::printf("%-8s %-20s %10s %10s\n", "pid", "process", "PSS MB", "peak MB");
  auto line = [&](const std::string& pid) {
    const std::string status = Read("/proc/" + pid + "/status");
    const long pss = Field(Read("/proc/" + pid + "/smaps_rollup"), "Pss:");
    const std::string name = status.substr(6, status.find('\n') - 6);
    std::printf("%-8s %-20s %10.1f %10.1f\n", pid.c_str(), name.c_str(), pss / 1024.0,
                Field(status, "VmHWM:") / 1024.0);
    total += pss;
  };
  line(std::to_string(self));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    const std::string status = Read("/proc/" + pid + "/status");
    if (status.find("\nPPid:\t" + std::to_string(self) + "\n") != std::string::npos &&
        status.rfind("Name:\tWebKit", 0) == 0)
      line(pid);
  }
  std::printf("floor: PSS of the tree %.1f MB\n", total / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned idle = 15;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--idle") && i + 1 < argc) idle = static_cast<unsigned>(std::atoi(argv[++i]));
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 975, 696);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!DOCTYPE html><meta charset=\"utf-8\"><body style=\"font-family: sans-serif\">"
                            "<p>书库 测试图书 作者不详</p></body>",
                            nullptr);
  g_timeout_add_seconds(
      idle,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  Report(getpid());
  gtk_widget_destroy(window);
  return 0;
}

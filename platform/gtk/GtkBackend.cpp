// The gtk backend object, its event loop on the GLib main context and the text
// conversions the other gtk files share.
#include "platform/gtk/GtkBackend.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>

#include "platform/Utf.h"

namespace platform::gtk {

std::string ToUtf8(const std::u16string& text) { return platform::Utf16ToUtf8Replacing(text); }

std::u16string ToUtf16(const char* text) { return text ? platform::Utf8ToUtf16Replacing(text) : std::u16string(); }

// ---- GtkEventLoop ----

namespace {

// The web processes' memory thresholds (GtkBackend::WebContext): caches and garbage go
// at 100 MB of a process's own memory, harder at 150 MB. A 5 s check costs an idle
// 100k-book movie about 0.5 % of a core; 2 s cost three times that for no gain.
constexpr unsigned kWebMemoryLimitMb = 300;
constexpr double kWebMemoryPollSeconds = 5;

struct PostedTask {
  std::function<void()> fn;
  std::shared_ptr<std::atomic<bool>> alive;
  std::string name;
};

void RunGuarded(const std::function<void()>& fn, const char* what) {
  // An exception must not unwind through GLib's C frames.
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lexora: task %s threw: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "lexora: task %s threw\n", what);
  }
}

gboolean RunPostedTask(gpointer data) {
  auto* task = static_cast<PostedTask*>(data);
  if (task->alive->load()) {
    const std::int64_t start = MonotonicMs();
    RunGuarded(task->fn, task->name.c_str());
    LoopWatchdog::TaskRan(task->name.c_str(), MonotonicMs() - start);
  }
  return G_SOURCE_REMOVE;
}

gboolean RunRepeating(gpointer data) {
  RunGuarded(*static_cast<std::function<void()>*>(data), "timer");
  return G_SOURCE_CONTINUE;
}

}  // namespace

GtkEventLoop::GtkEventLoop()
    : uiThread_(std::this_thread::get_id()), alive_(std::make_shared<std::atomic<bool>>(true)) {}

GtkEventLoop::~GtkEventLoop() {
  alive_->store(false);
  for (auto& [handle, source] : repeating_) g_source_remove(source);
}

void GtkEventLoop::PostTask(const char* name, std::function<void()> task) {
  // An idle source rather than g_main_context_invoke: invoke runs the function at once
  // when called on the owning thread, and a posted task must always run later.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_name(source, name ? name : "task");
  g_source_set_callback(source, RunPostedTask, new PostedTask{std::move(task), alive_, name ? name : "task"},
                        [](gpointer data) { delete static_cast<PostedTask*>(data); });
  g_source_attach(source, nullptr);  // thread-safe; wakes the context
  g_source_unref(source);
}

bool GtkEventLoop::IsUiThread() const { return std::this_thread::get_id() == uiThread_; }

void GtkEventLoop::RunUntil(const std::function<bool()>& done) {
  g_return_if_fail(IsUiThread());
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

std::uint64_t GtkEventLoop::AddRepeating(unsigned ms, std::function<void()> fn) {
  guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, RunRepeating, new std::function<void()>(std::move(fn)),
                                    [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  std::uint64_t handle = nextRepeating_++;
  repeating_[handle] = source;
  return handle;
}

void GtkEventLoop::CancelRepeating(std::uint64_t handle) {
  auto it = repeating_.find(handle);
  if (it == repeating_.end()) return;
  g_source_remove(it->second);
  repeating_.erase(it);
}

// ---- GtkBackend ----

GtkBackend::GtkBackend() : dialogs_(CreateGtkDialogs(*this)), shell_(CreateGtkShell(*this)) {}

GtkBackend::~GtkBackend() {
  // The tray icons go before the loop they post to.
  shell_.reset();
  dialogs_.reset();
  for (auto& group : groupViews_)
    for (GtkWidget* view : group) g_signal_handlers_disconnect_by_data(view, this);
  if (webContext_) g_object_unref(webContext_);
}

WebKitWebContext* GtkBackend::WebContext() {
  if (webContext_) return webContext_;
  // A context of our own, for its memory-pressure settings: a web process drops its
  // caches and collects garbage once its own memory passes a third of the limit
  // (harder at half), checked every few seconds. With WebKit's defaults (the limit is
  // the machine's memory, a check twice a minute) the movie kept every dropped 100k
  // list until its collector happened to run. Nothing is ever killed. The price: the
  // companion's views stay in the default context, whose network process runs beside
  // ours.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryPollSeconds);
  webContext_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // No cached web processes kept for later pages and a small back-forward and memory
  // cache: movies are local files, and store pages keep their disk cache.
  webkit_web_context_set_cache_model(webContext_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return webContext_;
}

// Each step runs as a task of its own and posts the next, so the watchdog's beat and
// anything else due run between them.
void GtkBackend::PrepareWindows() {
  static const std::vector<std::function<void(GtkBackend&)>> steps = {
      // The toolkit reads its theme and styles for the first window made.
      [](GtkBackend&) { gtk_widget_destroy(gtk_window_new(GTK_WINDOW_TOPLEVEL)); },
      // The web engine starts with the first of its objects.
      [](GtkBackend& self) {
        self.WebContext();
        g_object_unref(webkit_settings_new());
      },
  };
  size_t next = 0;
  bool done = false;
  std::function<void()> step = [&] {
    steps[next++](*this);
    // The last one ends in an iteration of its own too: what the caller does next (the
    // main window) is not run in the same iteration as the last step.
    if (next < steps.size()) {
      loop_.PostTask("prepare-windows", step);
    } else {
      loop_.PostTask("prepare-windows", [&] { done = true; });
    }
  };
  loop_.PostTask("prepare-windows", step);
  loop_.RunUntil([&] { return done; });
}

std::unique_ptr<Window> GtkBackend::CreateHostWindow(const WindowSpec& spec, WindowDelegate* delegate) {
  WindowId id = nextWindow_++;
  std::unique_ptr<Window> window;
  // A view inside a window that cannot hold one becomes a window of its own.
  if (spec.parent != kNoWindow && spec.content != WindowContent::kNone)
    window = CreateGtkChildWindow(*this, id, spec, delegate);
  if (!window) window = CreateGtkWindow(*this, id, spec, delegate);
  if (delegate) loop_.Attach(id, delegate);
  return window;
}

GtkOverlay* GtkBackend::Overlay(WindowId id) const {
  auto it = overlays_.find(id);
  return it == overlays_.end() ? nullptr : it->second;
}

GtkWidget* GtkBackend::GroupView(ViewGroup group) const {
  const auto& views = groupViews_[static_cast<int>(group)];
  return views.empty() ? nullptr : views.front();
}

void GtkBackend::AddGroupView(ViewGroup group, GtkWidget* view) {
  groupViews_[static_cast<int>(group)].push_back(view);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     auto* self = static_cast<GtkBackend*>(data);
                     for (auto& views : self->groupViews_) std::erase(views, gone);
                     g_signal_handlers_disconnect_by_data(gone, data);
                   }),
                   this);
}

GtkWindow* GtkBackend::NativeWindow(WindowId id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second;
}

}  // namespace platform::gtk

namespace platform {

std::unique_ptr<Backend> CreateGtkBackend(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) return nullptr;
  return std::make_unique<gtk::GtkBackend>();
}

}  // namespace platform

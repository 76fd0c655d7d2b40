#include "docviewer/Renderer.h"

#include <cairo.h>
#include <glib.h>

#include "docviewer/Client.h"
#include "platform/Thread.h"

namespace docviewer {

// What the worker and the posted results share; results check `stopped` on the main
// thread, so none reaches a renderer that is gone.
struct Renderer::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<int, double>> queue;
  bool stop = false;
  bool stopped = false;  // main thread only
  std::shared_ptr<DocumentBytes> bytes;
  std::string password;
  Done done;
  std::function<void()> failed;
};

namespace {

struct Result {
  std::function<void()> deliver;
};

gboolean Deliver(gpointer data) {
  auto* result = static_cast<Result*>(data);
  result->deliver();
  delete result;
  return G_SOURCE_REMOVE;
}

void Post(std::function<void()> deliver) { g_main_context_invoke(nullptr, Deliver, new Result{std::move(deliver)}); }

}  // namespace

Renderer::Renderer(std::shared_ptr<DocumentBytes> bytes, std::string password, std::string helper, Done done,
                   std::function<void()> failed)
    : shared_(std::make_shared<Shared>()), client_(std::make_unique<DocumentClient>(std::move(helper))) {
  shared_->bytes = std::move(bytes);
  shared_->password = std::move(password);
  shared_->done = std::move(done);
  shared_->failed = std::move(failed);
  worker_ = platform::StartThread("lx-docrender", [this] { Run(); });
}

Renderer::~Renderer() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  client_->Interrupt();
  worker_.join();
  shared_->stopped = true;
}

void Renderer::Want(const std::deque<std::pair<int, double>>& pages) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue = pages;
  }
  shared_->wake.notify_one();
}

void Renderer::Run() {
  auto shared = shared_;
  auto fail = [shared] {
    Post([shared] {
      if (!shared->stopped) shared->failed();
    });
  };
  bool open = client_->Open(*shared->bytes, shared->password.empty() ? nullptr : shared->password.c_str(), false) ==
              OpenError::kNone;
  if (!open) fail();
  for (;;) {
    std::pair<int, double> job;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
      if (shared->stop) return;
      job = shared->queue.front();
      shared->queue.pop_front();
    }
    if (!open) continue;
    cairo_surface_t* picture = client_->Render(job.first, job.second);
    if (!picture) {
      // A page the helper declined leaves its place blank; a helper gone ends it all.
      if (!client_->Alive()) {
        open = false;
        fail();
      }
      continue;
    }
    Post([shared, job, picture] {
      if (shared->stopped) {
        cairo_surface_destroy(picture);
        return;
      }
      shared->done(job.first, job.second, picture);
    });
  }
}

}  // namespace docviewer

#include "docviewer/Renderer.h"

#include <cairo.h>
#include <poppler.h>

#include <cmath>

#include "docviewer/Document.h"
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
  GBytes* bytes = nullptr;
  std::string password;
  Done done;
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

}  // namespace

Renderer::Renderer(GBytes* bytes, std::string password, Done done) : shared_(std::make_shared<Shared>()) {
  shared_->bytes = g_bytes_ref(bytes);
  shared_->password = std::move(password);
  shared_->done = std::move(done);
  worker_ = platform::StartThread("lx-docrender", [this] { Run(); });
}

Renderer::~Renderer() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  worker_.join();
  shared_->stopped = true;
  g_bytes_unref(shared_->bytes);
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
  OpenError error;
  Document doc = Document::Open(shared->bytes, shared->password.empty() ? nullptr : shared->password.c_str(), &error);
  for (;;) {
    std::pair<int, double> job;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
      if (shared->stop) return;
      job = shared->queue.front();
      shared->queue.pop_front();
    }
    if (!doc) continue;
    PopplerPage* page = poppler_document_get_page(doc.Get(), job.first);
    if (!page) continue;
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    int pw = std::max(1, static_cast<int>(std::ceil(w * job.second)));
    int ph = std::max(1, static_cast<int>(std::ceil(h * job.second)));
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph);
    cairo_t* cr = cairo_create(picture);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, job.second, job.second);
    poppler_page_render(page, cr);
    cairo_destroy(cr);
    g_object_unref(page);
    auto* result = new Result;
    result->deliver = [shared, job, picture] {
      if (shared->stopped) {
        cairo_surface_destroy(picture);
        return;
      }
      shared->done(job.first, job.second, picture);
    };
    g_main_context_invoke(nullptr, Deliver, result);
  }
}

}  // namespace docviewer

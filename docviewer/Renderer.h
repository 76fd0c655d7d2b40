// Renders pages on a worker thread with a document of its own (a document may not be
// used from two threads), so the window never waits for a page.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct _GBytes GBytes;
typedef struct _cairo_surface cairo_surface_t;

namespace docviewer {

class Renderer {
 public:
  // `done` runs on the thread of the default main context with the page, the scale
  // and the picture (owned by the receiver); it is never called after Stop.
  using Done = std::function<void(int page, double scale, cairo_surface_t* picture)>;
  Renderer(GBytes* bytes, std::string password, Done done);
  ~Renderer();  // stops and waits for the worker

  // Replaces the waiting requests: the pages now wanted, most urgent first.
  void Want(const std::deque<std::pair<int, double>>& pages);

 private:
  struct Shared;
  void Run();

  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace docviewer

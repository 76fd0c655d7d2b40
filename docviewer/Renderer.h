// Renders pages on a worker thread through a document helper of its own (one helper
// answers one request at a time), so the window never waits for a page.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct _cairo_surface cairo_surface_t;

namespace docviewer {

class DocumentBytes;
class DocumentClient;

class Renderer {
 public:
  // `done` runs on the thread of the default main context with the page, the scale
  // and the picture (owned by the receiver); `failed` there once when the helper
  // has died or cannot open the document. Neither is called after Stop.
  using Done = std::function<void(int page, double scale, cairo_surface_t* picture)>;
  Renderer(std::shared_ptr<DocumentBytes> bytes, std::string password, std::string helper, Done done,
           std::function<void()> failed);
  ~Renderer();  // stops and waits for the worker

  // Replaces the waiting requests: the pages now wanted, most urgent first.
  void Want(const std::deque<std::pair<int, double>>& pages);

 private:
  struct Shared;
  void Run();

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<DocumentClient> client_;  // the worker's; interrupted by the stop
  std::thread worker_;
};

}  // namespace docviewer

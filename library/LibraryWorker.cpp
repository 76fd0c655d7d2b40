#include "library/LibraryWorker.h"

#include <exception>

#include "app/RunLog.h"
#include "platform/Thread.h"

namespace library {

LibraryWorker::LibraryWorker(const std::string& dbFile, platform::EventLoop& loop) : loop_(loop) {
  thread_ = platform::StartThread("lx-library", [this, dbFile] { Run(dbFile); });
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return opened_; });
}

LibraryWorker::~LibraryWorker() {
  alive_->store(false);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LibraryWorker::Submit(const char* name, Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(name, std::move(job));
  }
  wake_.notify_one();
}

void LibraryWorker::Drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void LibraryWorker::Run(const std::string& dbFile) {
  // The connection belongs to this thread alone; it closes when the thread ends.
  LibraryDb db;
  {
    std::lock_guard lock(mutex_);
    ready_ = !dbFile.empty() && db.Open(dbFile) == 0;
    opened_ = true;
  }
  idle_.notify_all();
  if (!ready_) return;
  for (;;) {
    std::pair<const char*, Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
    }
    std::vector<UiAction> ui;
    try {
      job.second(db, ui);
    } catch (const std::exception& e) {
      // A job that throws loses its answers, never the thread.
      app::LogFormat("library thread: %s failed: %s\n", job.first, e.what());
    } catch (...) {
      app::LogFormat("library thread: %s failed\n", job.first);
    }
    if (!ui.empty()) {
      // One task per job, posted in job order: the loop runs tasks in the order posted.
      auto actions = std::make_shared<std::vector<UiAction>>(std::move(ui));
      loop_.PostTask(job.first, [alive = alive_, actions] {
        for (auto& action : *actions) {
          if (!alive->load()) return;
          action();
        }
      });
    }
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    idle_.notify_all();
  }
}

}  // namespace library

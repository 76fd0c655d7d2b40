/*
 * Runs each job on its own thread and keeps that thread in a list until the job's done flag shows
 * that it can be joined without waiting for the job.
 */
#include "online/Workers.h"

#include <chrono>

#include "platform/Thread.h"

namespace online {

bool Workers::Start(Job job) {
  if (stopped_) return false;
  ReapFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t = platform::StartThread(name_, [this, job = std::move(job), done] {
      job(cancel_);
      // Set after the job returns, so ReapFinished joins only threads that are about to exit.
      done->store(true);
    });
    running_.push_back(Running{std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Workers::ReapFinished() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void Workers::WaitFor(long ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    ReapFinished();
    if (running_.empty() || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Workers::Stop() {
  stopped_ = true;
  cancel_.store(true);
  // The cancel flag is already set here, but a job that ignores it still holds Stop up.
  for (auto& r : running_) r.thread.join();
  running_.clear();
}

}  // namespace online

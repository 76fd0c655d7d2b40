// The worker threads of the store requests (reports, feedback): each job runs on a
// thread of its own, so no request holds up the user-interface thread, and Stop ends
// them all (their requests are cancelled) before the program's loop goes away.
//
// Threads: Start and Stop on one thread (the user-interface thread); jobs run on
// their own threads and read the cancel flag they are given.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace online {

class Workers {
 public:
  using Job = std::function<void(const std::atomic<bool>& cancel)>;

  explicit Workers(std::string threadName) : name_(std::move(threadName)) {}
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False (the job does not run) once stopped or when no thread can be made.
  bool Start(Job job);
  // Cancels the running jobs and waits for them; later Starts are refused.
  void Stop();
  // Waits up to `ms` milliseconds for the running jobs to end on their own.
  void WaitFor(long ms);

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapFinished();

  std::string name_;
  std::atomic<bool> cancel_{false};
  bool stopped_ = false;
  std::list<Running> running_;
};

}  // namespace online

// The library's own thread. List building (the purge, the query, the payload, its
// escaping and the call text) and the library commands of the main movie run here,
// one job after another, on a database connection this thread opened for itself. What
// a job has for the user-interface thread (calls to deliver, an error to report) goes
// back there as one task per job, so the answers arrive in the order of the requests.
//
// Threads: Submit, Drain and the destructor on the user-interface thread; jobs on
// the worker ("lx-library"); the UI actions a job leaves on the user-interface thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/LibraryDb.h"
#include "platform/EventLoop.h"

namespace library {

class LibraryWorker {
 public:
  using UiAction = std::function<void()>;
  // A job fills `ui` with what the user-interface thread is to do afterwards.
  using Job = std::function<void(LibraryDb& db, std::vector<UiAction>& ui)>;

  // Opens the worker's own connection to dbFile (absolute path); Ready() tells whether
  // that worked. The loop outlives the worker.
  LibraryWorker(const std::string& dbFile, platform::EventLoop& loop);
  // Jobs not started yet are dropped, the running one finishes; UI actions still
  // waiting in the loop do nothing.
  ~LibraryWorker();

  bool Ready() const { return ready_; }
  void Submit(const char* name, Job job);
  // Waits until every job given so far has run and posted its actions.
  void Drain();

 private:
  void Run(const std::string& dbFile);

  platform::EventLoop& loop_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<const char*, Job>> jobs_;
  bool running_ = false;
  bool stop_ = false;
  bool ready_ = false;
  bool opened_ = false;
  std::thread thread_;
};

}  // namespace library

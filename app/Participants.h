// The parts of the program that start and stop with an owner (the main window, the
// start-up object) at one fixed point of its sequence each. A part that needs another's
// services is added after it: starts run in the order added, stops in reverse, so a part
// stops while what it uses still runs. A stop that must come after all the others (the
// updater's hand-over at exit) is added first.
#pragma once

#include <functional>
#include <vector>

namespace app {

class Participants {
 public:
  // Either step may be empty. A stop also runs when StartAll has not (its owner's
  // start-up ended early), so it must be harmless before its start.
  void Add(std::function<void()> start, std::function<void()> stop) {
    steps_.push_back({std::move(start), std::move(stop)});
  }
  void StartAll() {
    for (auto& s : steps_)
      if (s.start) s.start();
  }
  void StopAll() {
    for (auto s = steps_.rbegin(); s != steps_.rend(); ++s)
      if (s->stop) s->stop();
  }
  bool empty() const { return steps_.empty(); }

 private:
  struct Step {
    std::function<void()> start;
    std::function<void()> stop;
  };
  std::vector<Step> steps_;
};

}  // namespace app

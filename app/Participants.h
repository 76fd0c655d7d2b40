// The parts of the program that start and stop with an owner (the main window, the
// start-up object) at one fixed point of its sequence each. Steps run in the order they
// were added, stops too; a part that needs another's services is added after it.
#pragma once

#include <functional>
#include <vector>

namespace app {

class Participants {
 public:
  // Either step may be empty.
  void Add(std::function<void()> start, std::function<void()> stop) {
    steps_.push_back({std::move(start), std::move(stop)});
  }
  void StartAll() {
    for (auto& s : steps_)
      if (s.start) s.start();
  }
  void StopAll() {
    for (auto& s : steps_)
      if (s.stop) s.stop();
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

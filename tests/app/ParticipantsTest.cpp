#include <gtest/gtest.h>

#include <string>

#include "app/Participants.h"

namespace {

// Starts in the order added, stops in reverse; empty steps are skipped, and the stops
// run also when nothing was started.
TEST(Participants, StartInOrderAndStopInReverse) {
  struct Part {
    const char* name;
    bool start;
    bool stop;
  };
  const Part parts[] = {{"a", true, true}, {"b", false, true}, {"c", true, false}, {"d", true, true}};
  std::string trace;
  app::Participants participants;
  for (const auto& p : parts) {
    std::function<void()> start, stop;
    if (p.start) start = [&trace, name = p.name] { trace += std::string("+") + name; };
    if (p.stop) stop = [&trace, name = p.name] { trace += std::string("-") + name; };
    participants.Add(std::move(start), std::move(stop));
  }
  participants.StartAll();
  participants.StopAll();
  EXPECT_EQ(trace, "+a+c+d-d-b-a");

  trace.clear();
  participants.StopAll();
  EXPECT_EQ(trace, "-d-b-a");
}

}  // namespace

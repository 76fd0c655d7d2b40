// Worker names: a name within the kernel's 15 bytes is kept, a longer one is cut
// rather than refused (which would leave the worker named after the program).
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>

#include "platform/Thread.h"

namespace {

std::string NameSeenInside(std::string_view name) {
  std::string seen;
  auto owned = std::make_unique<int>(7);  // a move-only callable is accepted
  std::thread t = platform::StartThread(name, [&seen, owned = std::move(owned)] {
    char buffer[64] = {};
    if (*owned == 7 && pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) seen = buffer;
  });
  t.join();
  return seen;
}

TEST(StartThread, NamesTheWorker) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"lx-search", "lx-search"},
      {"lx-signal-close", "lx-signal-close"},  // exactly 15
      {"lx-dl-1234567890123", "lx-dl-123456789"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(NameSeenInside(name), expected) << name;
}

}  // namespace

// Worker threads of the program. Every worker is started here so that each one
// carries a name in debuggers, `top -H` and crash reports: "lx-<what>", cut to the
// 15 bytes the kernel keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace platform {

inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread (cut to kThreadNameMax bytes).
void NameCurrentThread(std::string_view name);

// Starts `fn` on a new thread named `name`. Throws std::system_error, as std::thread
// does, when no thread can be created.
template <class Fn>
std::thread StartThread(std::string_view name, Fn&& fn) {
  return std::thread([name = std::string(name), fn = std::forward<Fn>(fn)]() mutable {
    NameCurrentThread(name);
    fn();
  });
}

}  // namespace platform

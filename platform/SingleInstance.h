// One running instance per user: a lock file held with flock and a Unix domain socket
// (mode 0600) through which a second instance hands over copy-data messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class EventLoop;

class SingleInstance {
 public:
  enum class Outcome { kOwned, kAnotherRuns, kFailed };
  // A message of another process: the tag (1 show, 2 store command, 4 open a book
  // file) and its bytes. The result is answered to the sender.
  using Handler = std::function<std::intptr_t(int tag, const std::string& data)>;

  // Takes the lock `name` (for example "Lexora_Mutex") in the runtime folder.
  static std::unique_ptr<SingleInstance> Acquire(const std::string& name, Outcome* outcome);

  // Sends one message to the running instance and returns its answer, or nothing
  // when no instance listens.
  static std::optional<std::intptr_t> SendToRunning(const std::string& name, int tag, const std::string& data);

  // The folder holding the lock and socket: $XDG_RUNTIME_DIR, or a private folder under /tmp.
  static std::string RuntimeFolder();

  virtual ~SingleInstance() = default;
  // Starts accepting messages; the handler runs on the user-interface thread.
  virtual void Listen(EventLoop& loop, Handler handler) = 0;
  // Stops listening and releases the lock.
  virtual void Release() = 0;
};

}  // namespace platform

// One running instance per user: a lock file held with flock and a Unix domain socket
// (mode 0600) through which a second instance hands over copy-data messages.
#pragma once

#include <cstddef>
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

  // Messages longer than this are refused by both sides.
  static constexpr std::size_t kMaxMessage = 16u << 20;

  // Takes the lock `name` (for example "Lexora_Mutex", a plain file name) in the
  // runtime folder and binds the socket, replacing one left by a crashed instance.
  // Null unless *outcome is kOwned. Messages sent before Listen wait in the socket's
  // backlog (each sender for a few seconds at most).
  static std::unique_ptr<SingleInstance> Acquire(const std::string& name, Outcome* outcome);

  // Any thread. Sends one message to the running instance and returns its answer;
  // nothing when no instance listens, it does not answer within a few seconds, or
  // the message is too long. Blocks the caller meanwhile.
  static std::optional<std::intptr_t> SendToRunning(const std::string& name, int tag, const std::string& data);

  // The folder holding the lock and socket, without a trailing '/': $XDG_RUNTIME_DIR
  // when it is ours with mode 0700; else /tmp/lexora-<uid> (made 0700) when it is ours;
  // else $XDG_CACHE_HOME/lexora/run (or ~/.cache/lexora/run). "" when none can be used.
  static std::string RuntimeFolder();

  // Destroying the object releases as Release does.
  virtual ~SingleInstance() = default;
  // User-interface thread, once. Starts accepting messages of processes of the same
  // user; the handler runs on the user-interface thread through loop.PostTask. The
  // loop and the handler must stay valid until Release.
  virtual void Listen(EventLoop& loop, Handler handler) = 0;
  // User-interface thread (the handler itself may call it). Stops listening, removes
  // the socket and releases the lock, so a new instance may start at once. Messages
  // still queued on the loop are dropped without calling the handler; their
  // senders get no answer.
  virtual void Release() = 0;
};

}  // namespace platform

// The user-interface thread's event loop: tasks and window messages posted from any
// thread, synchronous sends, timers and nested modal loops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Types.h"

namespace platform {

// Base of heap objects carried by a message. The receiver owns them; a message
// that cannot be delivered frees its payload.
struct MessagePayload {
  virtual ~MessagePayload() = default;
};

struct Message {
  std::uint32_t id = 0;
  std::intptr_t wparam = 0;
  std::intptr_t lparam = 0;
  std::unique_ptr<MessagePayload> payload;
};

// Standard message numbers the hosts use besides their private ones.
inline constexpr std::uint32_t kMsgClose = 0x10;
inline constexpr std::uint32_t kMsgCopyData = 0x4A;
inline constexpr std::uint32_t kMsgCommand = 0x111;  // wparam: menu command id
inline constexpr std::uint32_t kMsgSysCommand = 0x112;
inline constexpr std::uint32_t kMsgTimer = 0x113;  // wparam: timer id

// Something that receives window messages on the user-interface thread.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual std::intptr_t OnMessage(Message& msg) = 0;
};

class EventLoop {
 public:
  EventLoop();
  virtual ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread. Runs task on the user-interface thread later. `name` identifies the
  // task in logs and debuggers.
  virtual void PostTask(const char* name, std::function<void()> task) = 0;

  // Any thread. Delivers msg to the window later; dropped (payload freed) when the
  // window no longer exists at delivery time.
  void Post(WindowId window, Message msg);

  // Any thread. Delivers msg and returns the handler's result. On the user-interface
  // thread the handler runs at once; from a worker the caller waits. A window that
  // does not exist gives 0.
  std::intptr_t Send(WindowId window, Message msg);

  // User-interface thread: message routing. The handler must outlive the registration.
  void Attach(WindowId window, MessageHandler* handler);
  void Detach(WindowId window);
  bool IsWindow(WindowId window) const;

  // User-interface thread. Repeating timer delivering kMsgTimer with wparam = id to
  // the window every `ms` milliseconds until stopped or the window goes.
  void StartTimer(WindowId window, std::uint32_t id, unsigned ms);
  void StopTimer(WindowId window, std::uint32_t id);

  // User-interface thread. Runs a nested loop until EndModal(window, result) and
  // returns that result; returns at once with -1 if the window does not exist.
  int RunModal(WindowId window);
  void EndModal(WindowId window, int result);
  bool InModal(WindowId window) const;

  virtual bool IsUiThread() const = 0;

  // Runs a nested loop until done() is true (checked after every event).
  virtual void RunUntil(const std::function<bool()>& done) = 0;

 protected:
  // Backend timer primitive: calls fn every ms milliseconds on the UI thread until
  // CancelRepeating(handle).
  virtual std::uint64_t AddRepeating(unsigned ms, std::function<void()> fn) = 0;
  virtual void CancelRepeating(std::uint64_t handle) = 0;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform

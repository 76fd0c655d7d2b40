// Message routing, timers and modal loops on top of a backend's task queue.
#include "platform/EventLoop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace platform {

// Workers reach these maps only through tasks that Post and Send queue for the user-interface
// thread, so no lock guards them.
struct EventLoop::State {
  std::map<WindowId, MessageHandler*> handlers;
  // (window, timer id) -> backend handle
  std::map<std::pair<WindowId, std::uint32_t>, std::uint64_t> timers;
  // window -> result once EndModal ran
  std::map<WindowId, std::optional<int>> modal;
};

EventLoop::EventLoop() : state_(std::make_unique<State>()) {}
EventLoop::~EventLoop() = default;

void EventLoop::Attach(WindowId window, MessageHandler* handler) { state_->handlers[window] = handler; }

void EventLoop::Detach(WindowId window) {
  state_->handlers.erase(window);
  for (auto it = state_->timers.begin(); it != state_->timers.end();) {
    if (it->first.first == window) {
      CancelRepeating(it->second);
      it = state_->timers.erase(it);
    } else {
      ++it;
    }
  }
  // A modal loop on a destroyed window ends with -1.
  auto m = state_->modal.find(window);
  // Only an unset result becomes -1; one that EndModal has already stored is still returned by
  // RunModal.
  if (m != state_->modal.end() && !m->second) m->second = -1;
}

bool EventLoop::IsWindow(WindowId window) const { return state_->handlers.count(window) != 0; }

void EventLoop::Post(WindowId window, Message msg) {
  // A Message is move-only because of its payload, while std::function needs a copyable callable,
  // so the task holds it through a shared pointer.
  auto shared = std::make_shared<Message>(std::move(msg));
  PostTask("post-message", [this, window, shared] {
    // The window is looked up at delivery, since it may have been detached after the message was
    // queued.
    auto it = state_->handlers.find(window);
    if (it != state_->handlers.end()) it->second->OnMessage(*shared);
    // The payload is released with `shared` whether or not it was delivered.
  });
}

std::intptr_t EventLoop::Send(WindowId window, Message msg) {
  // Queuing and waiting here would block the very thread that has to run the task.
  if (IsUiThread()) {
    auto it = state_->handlers.find(window);
    return it == state_->handlers.end() ? 0 : it->second->OnMessage(msg);
  }
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::intptr_t result = 0;
  };
  // The task shares ownership, so the mutex outlives its unlock even if the woken caller has
  // already returned.
  auto waiter = std::make_shared<Waiter>();
  auto shared = std::make_shared<Message>(std::move(msg));
  PostTask("send-message", [this, window, shared, waiter] {
    std::intptr_t result = 0;
    auto it = state_->handlers.find(window);
    if (it != state_->handlers.end()) result = it->second->OnMessage(*shared);
    std::lock_guard lock(waiter->mutex);
    waiter->result = result;
    waiter->done = true;
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  // The predicate covers a task that finished before the wait began, as well as spurious wake-ups.
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->result;
}

void EventLoop::StartTimer(WindowId window, std::uint32_t id, unsigned ms) {
  // Without this, a restart under the same id would overwrite the old handle and leave that timer
  // firing with no way to cancel it.
  StopTimer(window, id);
  auto handle = AddRepeating(ms, [this, window, id] {
    auto it = state_->handlers.find(window);
    if (it == state_->handlers.end()) return;
    Message msg;
    msg.id = kMsgTimer;
    msg.wparam = static_cast<std::intptr_t>(id);
    it->second->OnMessage(msg);
  });
  state_->timers[{window, id}] = handle;
}

void EventLoop::StopTimer(WindowId window, std::uint32_t id) {
  auto it = state_->timers.find({window, id});
  if (it == state_->timers.end()) return;
  CancelRepeating(it->second);
  state_->timers.erase(it);
}

int EventLoop::RunModal(WindowId window) {
  if (!IsWindow(window)) return -1;
  // An entry without a value means the loop is running; a value means it should end.
  state_->modal[window] = std::nullopt;
  RunUntil([this, window] {
    auto it = state_->modal.find(window);
    return it == state_->modal.end() || it->second.has_value();
  });
  // Looked up again because handlers run inside the loop can change the map. A nested RunModal on
  // the same window erases the entry, and the outer call then returns -1.
  auto it = state_->modal.find(window);
  int result = (it != state_->modal.end() && it->second) ? *it->second : -1;
  state_->modal.erase(window);
  return result;
}

void EventLoop::EndModal(WindowId window, int result) {
  auto it = state_->modal.find(window);
  // The first result wins: after EndModal with 1, a second call with 2 changes nothing. Without a
  // running modal loop the call has no effect.
  if (it != state_->modal.end() && !it->second) it->second = result;
}

bool EventLoop::InModal(WindowId window) const {
  auto it = state_->modal.find(window);
  // Turns false once a result is stored, even before RunModal has returned.
  return it != state_->modal.end() && !it->second;
}

}  // namespace platform

// The sliding notice (CDlgPrompt) and ShowPrompt: a 201 x 116 movie window that rises
// from the bottom right corner of the work area (the screen without its panels), rests
// about three seconds and slides out again, unless the left button is held on it. It
// grows from zero height as it rises and shrinks as it falls, its bottom edge staying
// at its slot's bottom, so it never covers the slot below it or a panel.
//
// Slots: the work area's height / 201 (integer division) places, each 201 wide, ending
// one pixel left of the work area's right edge and 116 high; slot 0 ends at the work
// area's bottom, every later one at the previous one's top + 2. A notice takes the first
// free slot, or shares slot 0 when none is free.
//
// Threads: user-interface thread.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/FlashHost.h"

namespace online {

inline constexpr int kPromptWidth = 201;
inline constexpr int kPromptHeight = 116;
inline constexpr int kPromptStep = 16;  // pixels per tick, up and down
inline constexpr int kPromptRestTicks = 59;
inline constexpr unsigned kPromptTickMs = 50;
inline constexpr std::uint32_t kPromptTimer = 123;

class PromptSlots {
 public:
  // Built at the first notice from the work area; built again for a work area that has
  // changed (a panel added or moved) while no slot is taken.
  void Build(const platform::Rect& workArea);
  bool Built() const { return built_; }
  int Count() const { return static_cast<int>(slots_.size()); }
  // The first free slot (marked taken), or 0 when none is free; -1 without slots.
  int Take();
  void Free(int index);
  platform::Rect At(int index) const;
  bool Taken(int index) const;

 private:
  struct Slot {
    platform::Rect rect;
    bool taken = false;
  };
  bool built_ = false;
  platform::Rect area_;
  std::vector<Slot> slots_;
  mutable std::mutex mutex_;
};

class CDlgPrompt final : public bridge::FlashHost {
 public:
  enum class Phase { kRising, kResting, kFalling, kClosed };

  // onClosed runs once, from the loop, after the notice has closed: its owner then
  // destroys it.
  CDlgPrompt(platform::Backend& backend, PromptSlots& slots, std::u16string text, std::u16string moviePath,
             std::function<void(CDlgPrompt*)> onClosed);
  ~CDlgPrompt() override;

  // Takes a slot, makes the window at zero height on the slot's bottom edge and starts
  // the timer; the first tick shows it (without activating it). False when the window
  // cannot be made.
  bool Start();
  // One timer tick of the animation.
  void Tick();
  // Closes at once: timer stopped, slot freed, the owner told.
  void Close();

  Phase phase() const { return phase_; }
  int slot() const { return slot_; }
  // The part of the notice on screen (the window's rectangle); zero height before the
  // first tick and once it has slid out.
  platform::Rect current() const { return current_; }
  bool holding() const { return hold_; }
  const std::u16string& text() const { return text_; }

  // WindowDelegate
  std::intptr_t OnMessage(platform::Message& msg) override;
  void OnLeftButtonDown() override;
  void OnLeftButtonUp() override;
  void OnClose() override { Close(); }
  // The movie's pointer position relative to the notice decides (see OnLeftButtonDown).
  void LeftButtonDownAt(platform::Point client);

 protected:
  const bridge::CommandTable& Commands() const override { return commands_; }

 private:
  void Place();
  void GetInfo();

  PromptSlots& slots_;
  std::u16string text_;
  std::u16string moviePath_;
  std::function<void(CDlgPrompt*)> onClosed_;
  bridge::CommandTable commands_;
  platform::Rect current_;
  platform::Rect target_;
  int slot_ = -1;
  int pause_ = 0;
  bool hold_ = false;
  bool timerRunning_ = false;
  Phase phase_ = Phase::kRising;
  platform::Rect closeHot_;
  platform::Rect textHot_;
};

// The notices on screen. ShowPrompt is what downloads, updates and other parts call.
class PromptNotices {
 public:
  PromptNotices(platform::Backend& backend, std::u16string moviePath);
  ~PromptNotices();

  // Shows a new notice with this text; it goes away by itself.
  void ShowPrompt(const std::u16string& text);
  // Closes every notice (the program is stopping).
  void CloseAll();

  const std::list<std::unique_ptr<CDlgPrompt>>& Live() const { return live_; }
  PromptSlots& Slots() { return slots_; }

 private:
  void Forget(platform::WindowId id);

  platform::Backend& backend_;
  std::u16string moviePath_;
  PromptSlots slots_;
  std::list<std::unique_ptr<CDlgPrompt>> live_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace online

// In-memory controls: they only record what was done to them, for tests and for the
// headless backend's dialogs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/Control.h"

namespace platform {

class HeadlessControl final : public Control {
 public:
  explicit HeadlessControl(const Rect& rect = {}) : rect_(rect) {}

  void SetText(const std::u16string& text) override;
  std::u16string GetText() const override;
  void Enable(bool enable) override;
  bool IsEnabled() const override;
  void SetVisible(bool visible) override;
  bool IsVisible() const override;
  Rect GetRect() const override;
  void Move(const Rect& rect) override;
  void SetReadOnly(bool readOnly) override;
  bool IsReadOnly() const override;
  void SetTextLimit(int maxChars) override;
  int GetTextLimit() const override;

  // How often Move was called, so a caller can tell "not moved" from "moved in place".
  int MoveCount() const { return moves_; }

 private:
  std::u16string text_;
  Rect rect_;
  bool enabled_ = true;
  bool visible_ = true;
  bool readOnly_ = false;
  int limit_ = 0;
  int moves_ = 0;
};

class HeadlessControlParent final : public ControlParent {
 public:
  // Adds (or replaces) the control with that identifier and returns it; it lives as
  // long as this parent.
  HeadlessControl& Add(std::uint32_t id, const Rect& rect = {});
  Control* GetControl(std::uint32_t id) override;

 private:
  std::map<std::uint32_t, std::unique_ptr<HeadlessControl>> controls_;
};

}  // namespace platform

/*
 * Keeps what a caller sets in plain members and hands it back unchanged, with no native widget
 * behind it.
 */
#include "platform/headless/HeadlessControl.h"

namespace platform {

void HeadlessControl::SetText(const std::u16string& text) { text_ = text; }
std::u16string HeadlessControl::GetText() const { return text_; }
void HeadlessControl::Enable(bool enable) { enabled_ = enable; }
bool HeadlessControl::IsEnabled() const { return enabled_; }
void HeadlessControl::SetVisible(bool visible) { visible_ = visible; }
bool HeadlessControl::IsVisible() const { return visible_; }
Rect HeadlessControl::GetRect() const { return rect_; }
void HeadlessControl::Move(const Rect& rect) {
  rect_ = rect;
  // Counts even when the rectangle stays the same, so two moves to one place add two.
  ++moves_;
}
void HeadlessControl::SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
bool HeadlessControl::IsReadOnly() const { return readOnly_; }
// The limit is only stored; SetText keeps longer text whole.
void HeadlessControl::SetTextLimit(int maxChars) { limit_ = maxChars; }
int HeadlessControl::GetTextLimit() const { return limit_; }

// Reusing an identifier destroys the earlier control, so references and pointers to it dangle.
HeadlessControl& HeadlessControlParent::Add(std::uint32_t id, const Rect& rect) {
  auto& slot = controls_[id];
  slot = std::make_unique<HeadlessControl>(rect);
  return *slot;
}

// The parent keeps ownership, and an unknown identifier gives null.
Control* HeadlessControlParent::GetControl(std::uint32_t id) {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second.get();
}

}  // namespace platform

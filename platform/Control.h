// Child controls of a dialog (labels, buttons, edit fields), as far as the language
// library's control settings reach them. Used on the user-interface thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Types.h"

namespace platform {

class Control {
 public:
  virtual ~Control() = default;

  virtual void SetText(const std::u16string& text) = 0;
  virtual std::u16string GetText() const = 0;
  virtual void Enable(bool enable) = 0;
  virtual bool IsEnabled() const = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual bool IsVisible() const = 0;
  // Position and size in screen pixels; Move takes the same coordinates GetRect gives,
  // so a rectangle read, shifted and written back moves the control by the shift.
  virtual Rect GetRect() const = 0;
  virtual void Move(const Rect& rect) = 0;
  // Edit fields only; other controls ignore these.
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual bool IsReadOnly() const = 0;
  // Most characters the user may type; 0 means the toolkit's default.
  virtual void SetTextLimit(int maxChars) = 0;
  virtual int GetTextLimit() const = 0;
};

// A dialog as the owner of its controls, looked up by control identifier.
class ControlParent {
 public:
  virtual ~ControlParent() = default;
  // The control with that identifier, or null. The dialog keeps ownership.
  virtual Control* GetControl(std::uint32_t id) = 0;
};

}  // namespace platform

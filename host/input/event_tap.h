#pragma once

// Where the injector's synthetic events go: the X server's XTEST extension, reached through
// this narrow port so the injector's logic can be driven by a recording fake in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/input/keyboard_layout.h"

namespace velloro {

struct TapPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const TapPoint&) const = default;
};

// Owned by the main thread; every method is called there and the layout-change handler runs
// there. Events may be buffered until flush().
class EventTap {
 public:
  virtual ~EventTap() = default;

  // The root window's size, where the pointer can go.
  virtual TapPoint screenSize() = 0;
  // Where the pointer really is now; nothing when it cannot be read.
  virtual std::optional<TapPoint> pointerLocation() = 0;
  virtual void motion(TapPoint to) = 0;
  // X pointer button (1 primary, 3 secondary, 4 to 7 wheel).
  virtual void button(std::uint8_t button, bool down) = 0;
  virtual void key(std::uint8_t keycode, bool down) = 0;
  virtual void flush() = 0;

  // The current layout (keymap, group, locked modifiers), read again from the server when
  // `reread`; null when the server's keymap cannot be read.
  virtual std::shared_ptr<const KeyboardLayout> layout(bool reread) = 0;
  // Keycodes without symbols in the current keymap, which typing may map for a moment.
  virtual std::vector<std::uint8_t> spareKeycodes() = 0;
  // Gives a spare keycode these keysyms on its two levels (0: no symbol again).
  virtual void remap(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) = 0;
  // The WM_CLASS class of the window that has the keyboard focus (or of the top-level window
  // it lies in); empty when there is none or it cannot be read.
  virtual std::string focusedClass() = 0;
  // Called when the keymap (`keymapChanged`), its group or its locked modifiers changed, by
  // others than remap.
  virtual void setOnLayoutChange(std::function<void(bool keymapChanged)> handler) = 0;
};

}  // namespace velloro

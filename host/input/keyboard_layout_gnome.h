#pragma once

// GNOME's keyboard on Wayland. The keymap is the one Mutter hands its Wayland clients: it is
// what Mutter turns keycodes into characters with, set by GNOME Shell from the input sources,
// and Mutter's own default where no shell runs (where GNOME's settings change nothing). Which
// of its layouts is in use Mutter tells only the client with the focus, so that comes from the
// input source GNOME Shell last selected (org.gnome.desktop.input-sources "mru-sources").

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/input/keyboard_layout.h"

namespace asio {
class io_context;
}

namespace velloro {

// The XKB layouts, variants and current group of GNOME's input sources
// (org.gnome.desktop.input-sources); nothing when GNOME's settings name no XKB layout.
struct InputSources {
  std::string layouts;   // "us,de"
  std::string variants;  // ",nodeadkeys"
  std::string options;   // "grp:alt_shift_toggle"
  std::uint32_t group = 0;
  // The input source ids ("de+nodeadkeys"), in GNOME's order, and the most recently used
  // first (the order GNOME Shell's switcher steps through).
  std::vector<std::string> ids;
  std::vector<std::string> recent;
  bool operator==(const InputSources&) const = default;
};
std::optional<InputSources> gnomeInputSources();

// The accelerators of one of GNOME's window manager shortcuts
// (org.gnome.desktop.wm.keybindings), as GSettings has them: "<Super>Page_Up".
std::vector<std::string> gnomeKeybinding(const std::string& name);

// A shortcut in GNOME's accelerator syntax: evdev codes of the modifiers to hold, and the
// keysym of the key. Nothing for an empty or "disabled" entry or an unknown key name.
struct Accelerator {
  std::vector<std::uint32_t> modifiers;  // evdev codes, in the order the text names them
  std::uint32_t keysym = 0;
  bool operator==(const Accelerator&) const = default;
};
std::optional<Accelerator> parseAccelerator(const std::string& text);

// Owned by the main thread: made, called and destroyed there; its Wayland connection is read
// by the main loop.
class GnomeKeyboard {
 public:
  // Mutter on WAYLAND_DISPLAY; without it (or before its seat has a keyboard) the layout
  // comes from GNOME's settings, else the US one.
  static std::shared_ptr<GnomeKeyboard> create(asio::io_context& main);
  virtual ~GnomeKeyboard() = default;

  // The layout in use; asks Mutter again when `reread`, connecting anew after it went away.
  virtual std::shared_ptr<const KeyboardLayout> layout(bool reread) = 0;
  // The names of the keymap's layouts, in group order.
  virtual std::vector<std::string> layoutNames() = 0;
  // The evdev code of a key that types `keysym` without modifiers in the layout in use
  // (else in any layout or level); nothing when the keymap has none.
  virtual std::optional<std::uint32_t> keycodeFor(std::uint32_t keysym) = 0;
  // Called when the keymap (`keymapChanged`) or the layout in use changed.
  virtual void setOnChange(std::function<void(bool keymapChanged)> handler) = 0;
};

}  // namespace velloro

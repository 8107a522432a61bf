#pragma once

// The window manager's desktops (EWMH, or its own shortcuts) and the keyboard's layouts (XKB
// groups, or the desktop's input sources).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velloro {

// Owned by the main thread.
class DesktopControl {
 public:
  struct Desktops {
    std::uint32_t current = 0;
    std::uint32_t count = 0;
    bool operator==(const Desktops&) const = default;
  };
  struct Layouts {
    std::vector<std::string> names;  // in the keymap's group order
    std::uint32_t current = 0;
    bool operator==(const Layouts&) const = default;
  };

  // The X server on $DISPLAY; nothing without one.
  static std::unique_ptr<DesktopControl> create();

  DesktopControl() = default;
  virtual ~DesktopControl() = default;
  DesktopControl(const DesktopControl&) = delete;
  DesktopControl& operator=(const DesktopControl&) = delete;

  // Nothing when the window manager announces no desktops.
  virtual std::optional<Desktops> desktops() = 0;
  // Asks the window manager and waits a moment (a quarter second at most) until it has
  // done it; false when it did not.
  virtual bool switchDesktop(std::uint32_t index) = 0;
  // Nothing when the window manager cannot show the desktop.
  virtual std::optional<bool> showingDesktop() = 0;
  // As switchDesktop.
  virtual bool setShowingDesktop(bool showing) = 0;
  // Nothing without XKB.
  virtual std::optional<Layouts> layouts() = 0;
  virtual bool selectLayout(std::uint32_t group) = 0;

  // A window manager that tells no program its workspaces, but switches them on its own
  // shortcuts (GNOME on Wayland), is driven by those: one workspace left (-1) or right (+1),
  // and the desktop shown or hidden again. Nothing where the methods above serve.
  struct ShortcutOutcome {
    bool sent = false;
    std::string why;  // when not sent: for the phone
    bool operator==(const ShortcutOutcome&) const = default;
  };
  virtual std::optional<ShortcutOutcome> stepDesktopByShortcut(int step) {
    (void)step;
    return std::nullopt;
  }
  virtual std::optional<ShortcutOutcome> showDesktopByShortcut() { return std::nullopt; }
};

}  // namespace velloro

#pragma once

// The desktop the host serves, reached through one backend per kind of session: the backend
// makes every port through which the host sees and drives that desktop. host/app picks one at
// start; the server and the services see only the ports.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/apps/app_tracker.h"
#include "host/capture/capture_source.h"
#include "host/capture/screen_streamer.h"
#include "host/clipboard/pasteboard.h"
#include "host/display/darkening.h"
#include "host/display/display_power.h"
#include "host/display/virtual_display.h"
#include "host/input/desktop_control.h"
#include "host/input/event_tap.h"
#include "host/lock/lock_state.h"

namespace asio {
class io_context;
}

namespace velloro {

// Owned by the main thread (the core's io_context), which makes it, calls every method and
// destroys it after every port it made. Each port is owned by its
// caller from then on; a backend may share a connection or a session between its ports.
class DesktopBackend {
 public:
  // The backend for the session this process runs in (DISPLAY, WAYLAND_DISPLAY,
  // XDG_SESSION_TYPE); the X11 one when nothing else is recognised.
  static std::unique_ptr<DesktopBackend> forSession(asio::io_context& main);

  DesktopBackend() = default;
  virtual ~DesktopBackend() = default;
  DesktopBackend(const DesktopBackend&) = delete;
  DesktopBackend& operator=(const DesktopBackend&) = delete;

  // Which backend serves what, for the log: "X11 backend on :0".
  virtual std::string description() const = 0;

  // The source works on `queue` (the ".capture" queue), which owns it from its first call on.
  virtual std::unique_ptr<CaptureSource> makeCaptureSource(asio::io_context& queue) = 0;
  virtual std::unique_ptr<DisplayList> makeDisplayList() = 0;
  virtual std::unique_ptr<VirtualDisplay> makeVirtualDisplay() = 0;
  // The tap also reads the keyboard layout and tells when it changes.
  virtual std::unique_ptr<EventTap> makeEventTap() = 0;
  virtual std::unique_ptr<Pasteboard> makePasteboard() = 0;
  virtual std::unique_ptr<AppTracker> makeAppTracker() = 0;
  virtual std::unique_ptr<LockState> makeLockState() = 0;
  // These three are nothing when the session offers no such service.
  virtual std::unique_ptr<GammaControl> makeGammaControl() = 0;
  virtual std::unique_ptr<DisplayPower> makeDisplayPower() = 0;
  virtual std::unique_ptr<DesktopControl> makeDesktopControl() = 0;

  // Which of the gamma port's ids shows the virtual display `identity` describes, so that
  // darkening leaves it alone; nothing when none does.
  virtual std::optional<std::uint32_t> gammaOf(const VirtualDisplayIdentity& identity) const = 0;
};

// Today's desktop: the X server DISPLAY names (XCB, RandR, XTEST, XKB, EWMH, the CLIPBOARD
// selection), and the screen lock over D-Bus.
std::unique_ptr<DesktopBackend> makeX11Backend(asio::io_context& main);

// GNOME on Wayland: Mutter's screen cast (frames through PipeWire), remote desktop (input and
// the clipboard) and display configuration on the session bus; nothing when Mutter does not
// offer them there.
std::unique_ptr<DesktopBackend> makeGnomeBackend(asio::io_context& main);

}  // namespace velloro

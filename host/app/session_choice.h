#pragma once

// Which kind of desktop session this process runs in, and so which backend serves it.

#include <string>

namespace velloro {

struct SessionChoice {
  enum class Kind {
    x11,       // DISPLAY, or no desktop at all (a private one is started)
    gnome,     // GNOME on Wayland: Mutter's screen cast and remote desktop
    unserved,  // a Wayland session whose compositor offers nothing this host can use
  };
  Kind kind = Kind::x11;
  // One sentence for the log and the terminal: what was found.
  std::string why;
  bool operator==(const SessionChoice&) const = default;
};

// XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set.
bool isWaylandSession();

// A Wayland session whose compositor takes clients: WAYLAND_DISPLAY names a socket (in
// XDG_RUNTIME_DIR unless it is a full path) that accepts a connection.
bool waylandDisplayUsable();

// From XDG_SESSION_TYPE, WAYLAND_DISPLAY and DISPLAY, and on Wayland the names on the session
// bus; needs no event loop.
SessionChoice chooseSession();

// Plain guidance for a person at the terminal when the session cannot be served.
std::string unservedGuidance();

}  // namespace velloro

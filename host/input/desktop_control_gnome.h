#pragma once

// Workspaces, the desktop and the input sources of GNOME on Wayland. Mutter tells no program
// which workspace is current; it switches workspaces and shows the desktop on the user's own
// shortcuts (org.gnome.desktop.wm.keybindings), which go out here as keys of the
// remote-desktop session. Input sources are switched by GNOME Shell on its own shortcut;
// Mutter alone has no switcher and keeps the keymap it started with.

#include <memory>

#include "host/input/desktop_control.h"
#include "host/input/keyboard_layout_gnome.h"
#include "host/platform/dbus.h"
#include "host/platform/mutter_session.h"

namespace velloro {

// Owned by the main thread, like `bus`, `session` and `keyboard`.
std::unique_ptr<DesktopControl> makeGnomeDesktopControl(BusConnection& bus,
                                                        std::weak_ptr<MutterRemoteDesktop> session,
                                                        std::shared_ptr<GnomeKeyboard> keyboard);

}  // namespace velloro

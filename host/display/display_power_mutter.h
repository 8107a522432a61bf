#pragma once

// Display power on GNOME's Wayland session: Mutter's DisplayConfig PowerSaveMode.

#include <memory>

#include "host/display/display_power.h"
#include "host/platform/dbus.h"

namespace velloro {

// Owned by the main thread, like `bus`.
std::unique_ptr<DisplayPower> makeMutterDisplayPower(BusConnection& bus);

}  // namespace velloro

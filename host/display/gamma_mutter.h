#pragma once

// Gamma of GNOME's Wayland session: the CRTCs Mutter's DisplayConfig lists, whose ramps it
// takes as GNOME's own colour service sets them.

#include <memory>

#include "host/display/darkening.h"
#include "host/platform/dbus.h"

namespace velloro {

// Owned by the main thread, like `bus`.
std::unique_ptr<GammaControl> makeMutterGammaControl(BusConnection& bus);

}  // namespace velloro

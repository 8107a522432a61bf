#pragma once

// The virtual display on the X server's RandR extension. `VirtualDisplay::make` gives it
// with every way of making the display allowed; tests choose one.

#include <memory>

#include "host/display/virtual_display.h"

namespace velloro {

struct RandrDisplayWays {
  bool spareOutput = true;  // a spare output (DUMMYn, VIRTUALn) driven by a free CRTC
  bool monitor = true;      // an RandR 1.5 monitor over the main display's corner
};

// Puts back any layout an earlier run left changed before anything else happens.
std::unique_ptr<VirtualDisplay> makeRandrVirtualDisplay(asio::io_context& main,
                                                        RandrDisplayWays ways);

}  // namespace velloro

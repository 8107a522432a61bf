#pragma once

#include <xcb/xcb.h>

#include <vector>

#include "host/platform/displays.h"
#include "host/platform/x11/connection.h"

namespace velloro::x11 {

// The X screen's RandR monitors in the server's order. A monitor's id is the XID of
// its first output (the name atom for a monitor without outputs). Without RandR
// monitors the whole screen is one display with the root window's id.
std::vector<CaptureDisplay> readMonitors(xcb_connection_t* connection, const xcb_screen_t* screen);

}  // namespace velloro::x11

#pragma once

// DPMS and the screen saver on an X connection that other main-thread ports may share.

#include <memory>

#include "host/display/display_power.h"
#include "host/platform/x11/connection.h"

namespace velloro {

// Nothing when the connection is not usable (or lacks what the port needs).
std::unique_ptr<DisplayPower> makeX11DisplayPower(std::shared_ptr<x11::Connection> connection);

}  // namespace velloro

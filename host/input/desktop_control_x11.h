#pragma once

// EWMH desktops and XKB layouts on an X connection that other main-thread ports may share.

#include <memory>

#include "host/input/desktop_control.h"
#include "host/platform/x11/connection.h"

namespace velloro {

// Nothing when the connection is not usable (or lacks what the port needs).
std::unique_ptr<DesktopControl> makeX11DesktopControl(std::shared_ptr<x11::Connection> connection);

}  // namespace velloro

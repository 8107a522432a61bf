#pragma once

// The event tap on the X server DISPLAY names: XTEST for the events, XKB for the layout.

#include <memory>

#include "host/input/event_tap.h"

namespace asio {
class io_context;
}

namespace velloro {

// Without a usable server (or XTEST) the tap drops every event; the reason is logged once.
std::unique_ptr<EventTap> makeXTestEventTap(asio::io_context& main);

}  // namespace velloro

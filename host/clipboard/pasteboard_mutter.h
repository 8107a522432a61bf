#pragma once

// The clipboard of GNOME's Wayland session, through the running Mutter remote-desktop
// session's selection methods.

#include <memory>

#include "host/clipboard/pasteboard.h"
#include "host/platform/mutter_session.h"

namespace velloro {

// Owned by the main thread, like `session`, which it outlives or not.
std::unique_ptr<Pasteboard> makeMutterPasteboard(
    asio::io_context& main, const std::shared_ptr<MutterRemoteDesktop>& session);

}  // namespace velloro

#pragma once

// The phone's input on GNOME's Wayland session: the same injector, its events carried out by
// the running Mutter remote-desktop session.

#include <memory>

#include "host/input/event_tap.h"
#include "host/input/input_injector.h"
#include "host/input/keyboard_layout_gnome.h"
#include "host/platform/mutter_session.h"

namespace velloro {

// Owned by the main thread, like `bus`, `session` and `keyboard`.
std::unique_ptr<EventTap> makeMutterEventTap(BusConnection& bus,
                                             std::weak_ptr<MutterRemoteDesktop> session,
                                             std::shared_ptr<GnomeKeyboard> keyboard);
std::unique_ptr<InputInjector> makeMutterInputInjector(asio::io_context& main, BusConnection& bus,
                                                       std::weak_ptr<MutterRemoteDesktop> session,
                                                       const InputSettings& settings = {});

}  // namespace velloro

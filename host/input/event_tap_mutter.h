#pragma once

// The phone's input on GNOME's Wayland session: the same injector, its events carried out by
// the running Mutter remote-desktop session.

#include <memory>

#include "host/input/event_tap.h"
#include "host/input/input_injector.h"
#include "host/platform/mutter_session.h"

namespace velloro {

// Owned by the main thread, like `bus` and `session`.
std::unique_ptr<EventTap> makeMutterEventTap(BusConnection& bus,
                                             std::weak_ptr<MutterRemoteDesktop> session);
std::unique_ptr<InputInjector> makeMutterInputInjector(asio::io_context& main, BusConnection& bus,
                                                       std::weak_ptr<MutterRemoteDesktop> session,
                                                       const InputSettings& settings = {});

// The XKB layouts, variants and current group of GNOME's input sources
// (org.gnome.desktop.input-sources); nothing when GNOME's settings name no XKB layout.
struct InputSources {
  std::string layouts;   // "us,de"
  std::string variants;  // ",nodeadkeys"
  std::string options;   // "grp:alt_shift_toggle"
  std::uint32_t group = 0;
  bool operator==(const InputSources&) const = default;
};
std::optional<InputSources> gnomeInputSources();

}  // namespace velloro

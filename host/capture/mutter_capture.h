#pragma once

// Screens of GNOME's Wayland session: Mutter's monitors, and their capture (Mutter records
// the monitor with the pointer drawn in; its PipeWire stream carries a frame each time the
// monitor changed).

#include <memory>

#include "host/capture/capture_source.h"
#include "host/capture/screen_streamer.h"
#include "host/platform/mutter_session.h"

namespace velloro {

class MutterVirtualMonitor;

// Works on `queue` (the ".capture" queue); recordings are made through `recorder`, whose
// session lives on the main thread. The phone's display, when it is asked for, is read from
// the stream of `phone`, which made it.
std::unique_ptr<CaptureSource> makePipeWireCaptureSource(
    asio::io_context& queue, std::shared_ptr<MutterRecorder> recorder,
    std::weak_ptr<MutterVirtualMonitor> phone = {});

// Mutter's monitors through DisplayConfig on the main thread's `bus`; the virtual monitors
// that screen casts make are not listed.
std::unique_ptr<DisplayList> makeMutterDisplayList(BusConnection& bus);

}  // namespace velloro

#pragma once

// Screen capture on GNOME's Wayland session: Mutter records the monitor (the pointer drawn in)
// and its PipeWire stream carries a frame each time the monitor changed.

#include <memory>

#include "host/capture/capture_source.h"
#include "host/platform/mutter_session.h"

namespace velloro {

// Works on `queue` (the ".capture" queue); recordings are made through `recorder`, whose
// session lives on the main thread.
std::unique_ptr<CaptureSource> makePipeWireCaptureSource(asio::io_context& queue,
                                                         std::shared_ptr<MutterRecorder> recorder);

}  // namespace velloro

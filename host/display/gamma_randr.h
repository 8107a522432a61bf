#pragma once

// RandR gamma on an X connection that other main-thread ports may share.

#include <memory>

#include "host/display/darkening.h"
#include "host/platform/x11/connection.h"

namespace velloro {

// Nothing when the connection is not usable (or lacks what the port needs).
std::unique_ptr<GammaControl> makeRandrGamma(std::shared_ptr<x11::Connection> connection);

}  // namespace velloro

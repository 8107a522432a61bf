#pragma once

// The server with the services of this computer.

#include <cstdint>
#include <memory>
#include <string>

#include "host/server/host_server.h"

namespace velloro {

class DesktopBackend;

// Every desktop port comes from `backend`, which outlives the server.
std::shared_ptr<HostServer> makeHostServer(asio::io_context& io, DesktopBackend& backend,
                                           const DeviceKeys& keys, std::uint16_t port,
                                           const std::string& name, ServerEnvironment environment);

}  // namespace velloro

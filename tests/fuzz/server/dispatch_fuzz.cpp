// Messages of a session, decoded and carried out by a server whose desktop services
// are recording fakes. Nothing may crash, and no session state may appear without a
// session.

#include <cstddef>
#include <cstdint>

#include "tests/unit/host/server/fakes.h"

namespace {

struct World {
  World() {
    velloro::ServerEnvironment environment;
    environment.hostAddresses = [] { return std::vector<std::string>{"192.168.1.10"}; };
    environment.allowsSleep = [] { return true; };
    environment.usesVirtualDisplay = [] { return true; };
    environment.isHomeConnection = [](const velloro::TlsConnection&) { return true; };
    server = velloro::HostServer::create(io, {{"d1", velloro::Bytes(32, 7)}}, 0, "Desk",
                                         velloro::testing::makeFakeServices(io, journal, fakes),
                                         environment);
  }
  asio::io_context io;
  velloro::testing::Journal journal;
  velloro::testing::Fakes fakes;
  std::shared_ptr<velloro::HostServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  velloro::MessageParser parser;
  auto messages = parser.feed({data, size});
  if (!messages) return 0;
  for (const auto& message : *messages) world.server->handleSessionMessage(message);
  world.io.restart();
  world.io.poll();
  world.journal.clear();
  if (world.server->hasSession()) __builtin_trap();
  return 0;
}

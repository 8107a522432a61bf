// The server with the services of this computer: each room's implementation.

#include "host/files/file_manager.h"
#include "host/files/file_receiver.h"
#include "host/server/host_server.h"

namespace velloro {

std::shared_ptr<HostServer> makeHostServer(asio::io_context& io, const DeviceKeys& keys,
                                           std::uint16_t port, const std::string& name,
                                           ServerEnvironment environment) {
  ServerServices services;
  // "videoEncoder": "auto" (absent) tries hardware encoders first, "software" does not.
  const auto encoder =
      environment.textSetting ? environment.textSetting("videoEncoder") : std::nullopt;
  services.streamer = ScreenStreamer::create(io, encoder != "software");
  services.displays = DisplayList::create(io);
  services.pasteboard = Pasteboard::create(io);
  services.injector = InputInjector::create(io, environment.input, services.pasteboard.get());
  services.virtualDisplay = VirtualDisplay::make(io);
  services.apps = AppTracker::create(io);
  services.lockState = LockState::create(io);
  auto tools = std::make_unique<ProcessRunner>(io);
  SystemActionsSetup setup;
  setup.setting = environment.textSetting;
  setup.virtualCrtc = [display = services.virtualDisplay.get()]() -> std::optional<std::uint32_t> {
    auto identity = display->identity();
    if (!identity || identity->crtc == 0) return std::nullopt;
    return identity->crtc;
  };
  setup.screenLocked = [lock = services.lockState.get()] { return lock->isScreenLocked(); };
  services.system = SystemActions::create(io, *tools, *services.injector, std::move(setup));
  services.tools = std::move(tools);
  // Once per process, before any receiver exists: files a crash cut off.
  removeUnfinishedFiles(downloadsFolder());
  services.makeFileReceiver = [] { return FileReceiver::create(); };
  services.revealInFinder = makeFileManagerReveal(io);
  return HostServer::create(io, keys, port, name, std::move(services), std::move(environment));
}

}  // namespace velloro

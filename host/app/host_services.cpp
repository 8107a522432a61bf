// The server with the services of this computer: each port made by the session's backend.

#include <cstdlib>

#include "host/app/desktop_backend.h"
#include "host/app/host_services.h"
#include "host/capture/capture_streamer.h"
#include "host/files/file_manager.h"
#include "host/files/file_receiver.h"
#include "host/input/event_tap_injector.h"
#include "host/input/system_actions_desktop.h"
#include "host/platform/desktop_session.h"
#include "host/server/host_server.h"

namespace velloro {

// Assembles the server's parts and hands them to HostServer::create in one bundle. The desktop
// ports are made by `backend`, while the process runner, the desktop session, the file receivers
// and the reveal action are made without it. Order matters: the pasteboard, the virtual display
// and the lock state must exist before the injector and the callbacks that take raw pointers to
// them. `services` owns both sides, and moving it leaves the pointed-to objects at their
// addresses.
std::shared_ptr<HostServer> makeHostServer(asio::io_context& io, DesktopBackend& backend,
                                           const DeviceKeys& keys, std::uint16_t port,
                                           const std::string& name, ServerEnvironment environment) {
  ServerServices services;
  CaptureStreamerOptions capture;
  // "videoEncoder": "auto" (absent) tries hardware encoders first, "software" does not.
  const auto encoder =
      environment.textSetting ? environment.textSetting("videoEncoder") : std::nullopt;
  // An absent optional compares unequal to a string, so a missing setting, or no textSetting
  // function at all, gives true here just as "auto" does.
  capture.encoders = backendOrder(encoder != "software");
  capture.makeSource = [&backend](asio::io_context& queue) {
    return backend.makeCaptureSource(queue);
  };
  services.streamer = makeCaptureStreamer(io, std::move(capture));
  services.displays = backend.makeDisplayList();
  services.pasteboard = backend.makePasteboard();
  auto injector = std::make_unique<EventTapInjector>(io, backend.makeEventTap(), environment.input);
  injector->pasteThrough(services.pasteboard.get());
  services.injector = std::move(injector);
  services.virtualDisplay = backend.makeVirtualDisplay();
  services.apps = backend.makeAppTracker();
  services.lockState = backend.makeLockState();
  auto tools = std::make_unique<ProcessRunner>(io);
  SystemActionsSetup setup;
  setup.setting = environment.textSetting;
  // Asks for the identity at call time, not now; while the virtual display has none, the result is
  // nothing and the backend is not asked.
  setup.sparedGamma = [&backend,
                       display = services.virtualDisplay.get()]() -> std::optional<std::uint32_t> {
    auto identity = display->identity();
    if (!identity) return std::nullopt;
    return backend.gammaOf(*identity);
  };
  setup.screenLocked = [lock = services.lockState.get()] { return lock->isScreenLocked(); };
  SystemActionPorts ports;
  ports.desktop = backend.makeDesktopControl();
  ports.session = DesktopSession::create(io);
  ports.power = backend.makeDisplayPower();
  ports.gamma = backend.makeGammaControl();
  ports.gammaCopy = Darkening::standardCopy();
  if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) ports.currentDesktop = desktop;
  // Takes the runner by reference, so `tools` may move into `services` only after this line.
  services.system = std::make_unique<DesktopSystemActions>(io, *tools, *services.injector,
                                                           std::move(setup), std::move(ports));
  services.tools = std::move(tools);
  // Once per process, before any receiver exists: files a crash cut off.
  removeUnfinishedFiles(downloadsFolder());
  services.makeFileReceiver = [] { return FileReceiver::create(); };
  services.revealInFinder = makeFileManagerReveal(io);
  // `environment` is moved last because textSetting and input are read from it above.
  return HostServer::create(io, keys, port, name, std::move(services), std::move(environment));
}

}  // namespace velloro

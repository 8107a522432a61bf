// The system actions of an X11 desktop session.

#include <cstdlib>

#include "host/input/system_actions_desktop.h"

namespace velloro {

std::unique_ptr<SystemActions> SystemActions::create(asio::io_context& main, ToolRunner& tools,
                                                     InputInjector& injector,
                                                     SystemActionsSetup setup) {
  // The ports are moved into the new object, which owns them, while tools and injector go in by
  // reference and must outlive it.
  SystemActionPorts ports;
  ports.desktop = DesktopControl::create();
  ports.session = DesktopSession::create(main);
  ports.power = DisplayPower::create();
  ports.gamma = GammaControl::create();
  ports.gammaCopy = Darkening::standardCopy();
  // getenv gives null for an unset variable, which a string cannot take; the name then stays empty
  // and matches no desktop.
  if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) ports.currentDesktop = desktop;
  return std::make_unique<DesktopSystemActions>(main, tools, injector, std::move(setup),
                                                std::move(ports));
}

}  // namespace velloro

#include "host/app/desktop_backend.h"

#include "host/app/session_choice.h"
#include "host/platform/log.h"

namespace velloro {

std::unique_ptr<DesktopBackend> DesktopBackend::forSession(asio::io_context& main) {
  if (isWaylandSession()) {
    if (auto gnome = makeGnomeBackend(main)) return gnome;
    // The entry has refused a Wayland session that GNOME does not serve; Mutter went away
    // since it looked.
    hostLog("desktop: Mutter's services are gone from the session bus");
  }
  return makeX11Backend(main);
}

}  // namespace velloro

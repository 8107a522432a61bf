/*
 * Tells from the environment, and on Wayland from the session bus as well, which kind of desktop
 * there is to serve. chooseSession first settles X11 or Wayland with isWaylandSession, then looks
 * for Mutter's two names on the bus. waylandDisplayUsable is a separate test that really connects
 * to the compositor. Nothing is cached, so each call reads the environment anew.
 */
#include "host/app/session_choice.h"

#include <sdbus-c++/sdbus-c++.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/platform/mutter_session.h"

namespace velloro {
namespace {

// An unset variable comes back as an empty string, the same as one set to nothing, so callers need
// a single empty() test.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Asks the bus daemon itself, which answers without starting the service. A failed call counts as
// not owned, so chooseSession then reports the session as unserved.
bool ownedOnSessionBus(sdbus::IConnection& connection, const std::string& name) {
  try {
    auto proxy = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    proxy->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    return false;
  }
}

}  // namespace

bool isWaylandSession() {
  return variable("XDG_SESSION_TYPE") == "wayland" || !variable("WAYLAND_DISPLAY").empty();
}

bool waylandDisplayUsable() {
  const std::string name = variable("WAYLAND_DISPLAY");
  if (name.empty()) return false;
  const std::string runtime = variable("XDG_RUNTIME_DIR");
  if (name.front() != '/' && runtime.empty()) return false;
  // For example, wayland-0 with /run/user/1000 gives /run/user/1000/wayland-0.
  const std::string path = name.front() == '/' ? name : runtime + "/" + name;
  sockaddr_un address{};
  // The copy below includes the closing null, so the path must be shorter than sun_path; at equal
  // length it would write one byte past the end.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

SessionChoice chooseSession() {
  const std::string wayland = variable("WAYLAND_DISPLAY");
  if (!isWaylandSession()) {
    const std::string display = variable("DISPLAY");
    // Without DISPLAY the kind is still x11; the text in why tells the two cases apart.
    return {SessionChoice::Kind::x11,
            display.empty() ? "no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set)"
                            : "an X11 session on " + display};
  }
  const std::string where = wayland.empty() ? "a Wayland session" : "Wayland (" + wayland + ")";
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    bus = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error&) {
    return {SessionChoice::Kind::unserved, where + " without a session bus"};
  }
  // Mutter is GNOME's compositor; it offers both services only in its own session.
  if (ownedOnSessionBus(*bus, kMutterScreenCast) && ownedOnSessionBus(*bus, kMutterRemoteDesktop)) {
    return {
        SessionChoice::Kind::gnome,
        "GNOME on " + where + ": Mutter's screen cast and remote desktop are on the session bus"};
  }
  return {SessionChoice::Kind::unserved,
          where +
              " whose compositor offers no screen cast and remote desktop that this host can "
              "use (GNOME's Mutter offers them)"};
}

std::string unservedGuidance() {
  return "This computer's desktop cannot be shared from here: on Wayland, the host sees and "
         "controls GNOME sessions only. Log in to GNOME, or choose an X11 session (for example "
         "\"GNOME on Xorg\") on the login screen, then start the host again.";
}

}  // namespace velloro

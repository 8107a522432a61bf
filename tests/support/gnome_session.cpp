/*
 * Brings up a GNOME session process by process in one folder and tears it down again. The bus
 * comes first, then PipeWire and WirePlumber, then Mutter, and a step that fails leaves its reason
 * in problem_ and ends the start. Readiness is judged from outside, by socket files in the folder
 * and by names owned on the bus. Mutter can be stopped and started again while the other servers
 * keep running.
 */
#include "tests/support/gnome_session.h"

#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>

#include <fstream>

namespace velloro::test {

// The system's locale settings as systemd-localed serves them, for Mutter's keymap.
struct PrivateGnome::Locale {
  Locale(const std::string& address, const std::string& layout) {
    connection = sdbus::createSessionBusConnectionWithAddress(address);
    connection->requestName("org.freedesktop.locale1");
    object = sdbus::createObject(*connection, "/org/freedesktop/locale1");
    const char* kInterface = "org.freedesktop.locale1";
    // The getter runs later on the loop thread, so it holds its own copy of layout.
    object->registerProperty("X11Layout").onInterface(kInterface).withGetter([layout] {
      return layout;
    });
    for (const char* empty : {"X11Model", "X11Variant", "X11Options"}) {
      object->registerProperty(empty).onInterface(kInterface).withGetter([] {
        return std::string();
      });
    }
    object->finishRegistration();
    // Mutter waits 100 ms for the answer: served on a thread of its own.
    connection->enterEventLoopAsync();
  }
  // Ends the loop thread before the members go, object first and then the connection it was made
  // on.
  ~Locale() { connection->leaveEventLoop(); }
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> object;
};

PrivateGnome::PrivateGnome(const fs::path& folder, const std::string& monitor)
    : folder_(folder), monitor_(monitor) {
  fs::create_directories(folder_ / "home");
  fs::permissions(folder_, fs::perms::owner_all);
  std::ofstream(folder_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << (folder_ / "bus").string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  const auto env = serverEnvironment();
  bus_.start({"/usr/bin/dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(),
              "--nofork", "--nopidfile"},
             env, folder_ / "dbus.log");
  // The wait also ends when the daemon dies, so the socket is checked once more to tell success
  // from an early exit.
  if (!waitFor([&] { return fs::exists(folder_ / "bus") || !bus_.running(); }, 10s) ||
      !fs::exists(folder_ / "bus")) {
    problem_ = "no session bus: " + readFile(folder_ / "dbus.log");
    return;
  }
  pipewire_.start({"/usr/bin/pipewire"}, env, folder_ / "pipewire.log");
  if (!waitFor([&] { return fs::exists(folder_ / "pipewire-0") || !pipewire_.running(); }, 10s) ||
      !fs::exists(folder_ / "pipewire-0")) {
    problem_ = "no PipeWire: " + readFile(folder_ / "pipewire.log");
    return;
  }
  // Links a screen-cast stream to its consumer; without it no frame arrives.
  wireplumber_.start({"/usr/bin/wireplumber"}, env, folder_ / "wireplumber.log");
  // startMutter() has already set problem_ when it fails.
  if (!startMutter()) return;
}

PrivateGnome::~PrivateGnome() {
  // Clients stop before what they depend on, so the bus that all of them are pointed at goes last.
  mutter_.stop();
  locale_.reset();
  wireplumber_.stop();
  pipewire_.stop();
  bus_.stop();
}

std::vector<std::string> PrivateGnome::serverEnvironment() const {
  return {"HOME=" + (folder_ / "home").string(), "XDG_RUNTIME_DIR=" + folder_.string(),
          "XDG_CONFIG_HOME=" + (folder_ / "home" / ".config").string(),
          "XDG_STATE_HOME=" + (folder_ / "home" / ".local" / "state").string(),
          "XDG_DATA_HOME=" + (folder_ / "home" / ".local" / "share").string(),
          "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),
          // Settings stay in memory: nothing of a test outlives it.
          "GSETTINGS_BACKEND=memory", "PATH=/usr/bin:/bin"};
}

bool PrivateGnome::startMutter(const std::string& layout) {
  // A socket file left by an earlier Mutter would satisfy the check below before the new one
  // listens.
  fs::remove(folder_ / "wayland-0");
  auto env = serverEnvironment();
  // The earlier service gives up its bus name here, before a new one asks for the same name.
  locale_.reset();
  if (!layout.empty()) {
    try {
      locale_ = std::make_unique<Locale>(busAddress(), layout);
    } catch (const sdbus::Error& error) {
      problem_ = "no locale service: " + error.getMessage();
      return false;
    }
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress());
  }
  mutter_.start(
      {"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor_},
      env, folder_ / "mutter.log", Child::Options::appending());
  // True as well when Mutter has died, which saves waiting out the 30 seconds; hence the second
  // running() check after it. The socket alone is not enough, as the three D-Bus services may
  // appear later.
  const bool up = waitFor(
      [&] {
        return !mutter_.running() ||
               (fs::exists(folder_ / "wayland-0") && hasName("org.gnome.Mutter.ScreenCast") &&
                hasName("org.gnome.Mutter.RemoteDesktop") &&
                hasName("org.gnome.Mutter.DisplayConfig"));
      },
      30s);
  if (!up || !mutter_.running()) {
    problem_ = "no Mutter session: " + readFile(folder_ / "mutter.log");
    return false;
  }
  // Clears what an earlier failed start left behind.
  problem_.clear();
  return true;
}

void PrivateGnome::stopMutter() {
  mutter_.stop();
  // The names vanish only once the bus notices the closed connection. Without this wait, a
  // startMutter() right after could take the old owner for the new one.
  waitFor([&] { return !hasName("org.gnome.Mutter.ScreenCast"); }, 10s);
}

// Asks the bus itself over a fresh connection on each call. An error, such as a bus that no longer
// answers, counts as not owned, so polling callers simply try again.
bool PrivateGnome::hasName(const std::string& name) const {
  try {
    auto connection = sdbus::createSessionBusConnectionWithAddress(busAddress());
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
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

std::vector<std::string> PrivateGnome::environment() const {
  auto env = serverEnvironment();
  env.push_back("WAYLAND_DISPLAY=wayland-0");
  env.push_back("XDG_SESSION_TYPE=wayland");
  env.push_back("XDG_CURRENT_DESKTOP=GNOME");
  return env;
}

void PrivateGnome::select() const {
  for (const auto& entry : environment()) {
    // Splits at the first '=' only, because values may hold more:
    // "DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus" gives a name of 24 characters and the value
    // "unix:path=/x/bus". PATH is skipped so that this process keeps its own.
    const auto at = entry.find('=');
    if (entry.compare(0, at, "PATH") == 0) continue;
    ::setenv(entry.substr(0, at).c_str(), entry.substr(at + 1).c_str(), 1);
  }
  ::unsetenv("DISPLAY");
}

}  // namespace velloro::test

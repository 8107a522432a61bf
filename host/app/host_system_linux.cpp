// The desktop as the model sees it on Linux: the X server for the two permissions, XDG
// autostart for the login item, logind for keeping awake, freedesktop notifications, and the
// alert signal on the session bus.

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "host/app/host_system.h"
#include "host/app/session_choice.h"
#include "host/platform/dbus.h"
#include "host/platform/log.h"
#include "host/platform/mutter_session.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

namespace fs = std::filesystem;

fs::path configHome() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return {};
}

// A quoted Exec argument of a desktop entry: quote, backquote, dollar and backslash escaped,
// percent doubled.
std::string execField(const std::string& path) {
  std::string field = "\"";
  for (const char c : path) {
    // The quoting escape's backslash is itself escaped once more as a string value.
    if (c == '\\') {
      field += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') field += "\\\\";
    if (c == '%') field += '%';
    field += c;
  }
  return field + "\"";
}

// The screen counts as readable when the X server lets us copy a pixel of the root window.
bool canReadScreen(xcb_connection_t* connection) {
  const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (!screen) return false;
  auto reply = x11::take(xcb_get_image_reply(
      connection,
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u),
      nullptr));
  return reply != nullptr;
}

class InhibitorActivity final : public AwakeActivity {
 public:
  explicit InhibitorActivity(sdbus::UnixFd fd) : fd_(std::move(fd)) {}

 private:
  sdbus::UnixFd fd_;  // logind releases the lock when this closes
};

class AlertSubscription final : public AlertObservation {
 public:
  explicit AlertSubscription(sdbus::Slot slot) : slot_(std::move(slot)) {}

 private:
  sdbus::Slot slot_;
};

class LinuxHostSystem final : public HostSystem {
 public:
  explicit LinuxHostSystem(asio::io_context& io)
      : io_(io), session_(BusConnection::open(io, BusConnection::Bus::session)) {
    if (session_) {
      notifications_ = std::make_unique<DesktopNotifications>(*session_);
    } else {
      hostLog("dbus: no session bus, no notifications and no alerts from other programs");
    }
  }

  std::optional<std::string> hostName() override {
    owner_.check("LinuxHostSystem::hostName");
    std::ifstream info("/etc/machine-info");
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
      auto value = line.substr(16);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) return std::string(name);
    return std::nullopt;
  }

  // On GNOME's Wayland session the screen and the input are Mutter's to give, through its
  // screen cast and remote desktop; Xwayland would show X applications only.
  bool screenAccess() override {
    owner_.check("LinuxHostSystem::screenAccess");
    if (wayland_) return session_ && session_->hasService(kMutterScreenCast);
    x11::Connection* x = display();
    return x && canReadScreen(*x);
  }

  bool inputAccess() override {
    owner_.check("LinuxHostSystem::inputAccess");
    if (wayland_) return session_ && session_->hasService(kMutterRemoteDesktop);
    x11::Connection* x = display();
    if (!x) return false;
    // Present is not enough: the phone's input needs the extension to answer.
    auto version =
        x11::take(xcb_test_get_version_reply(*x, xcb_test_get_version(*x, 2, 2), nullptr));
    return version != nullptr;
  }

  bool loginItemEnabled() override {
    owner_.check("LinuxHostSystem::loginItemEnabled");
    std::error_code error;
    const auto file = autostartFile();
    return !file.empty() && fs::is_regular_file(file, error);
  }

  std::optional<std::string> setLoginItem(bool enabled) override {
    owner_.check("LinuxHostSystem::setLoginItem");
    const auto file = autostartFile();
    if (file.empty()) return "no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";
    std::error_code error;
    if (!enabled) {
      fs::remove(file, error);
      if (error) return error.message();
      return std::nullopt;
    }
    fs::create_directories(file.parent_path(), error);
    if (error) return error.message();
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return error.message();
    auto temp = file;
    temp += ".new";
    {
      std::ofstream out(temp, std::ios::trunc);
      out << "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Velloro Host\n"
             "Comment=Lets your paired phones see and control this computer\n"
             "Exec="
          // At login: this session or none, and no second host next to the systemd unit's.
          << execField(executable.string())
          << " --login\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n";
      if (!out.flush()) return std::string("could not write ") + temp.string();
    }
    fs::rename(temp, file, error);
    if (error) return error.message();
    return std::nullopt;
  }

  std::unique_ptr<AwakeActivity> beginAwakeActivity(const std::string& reason) override {
    owner_.check("LinuxHostSystem::beginAwakeActivity");
    if (!system_ && !systemTried_) {
      systemTried_ = true;
      system_ = BusConnection::open(io_, BusConnection::Bus::system);
    }
    if (!system_) {
      logOnce("awake: no system bus, this computer may still fall asleep");
      return nullptr;
    }
    std::string error;
    auto fd = logindInhibit(*system_, "sleep", reason, error);
    if (!fd) {
      logOnce("awake: logind refused the sleep inhibitor (" + error + ")");
      return nullptr;
    }
    return std::make_unique<InhibitorActivity>(std::move(*fd));
  }

  // The desktop has no authorization step for notifications; a notification server decides.
  void requestNotificationAuthorization() override {
    owner_.check("LinuxHostSystem::requestNotificationAuthorization");
  }

  void notificationsDenied(std::function<void(bool)> done) override {
    owner_.check("LinuxHostSystem::notificationsDenied");
    done(!notifications_ || !notifications_->available());
  }

  void postNotification(const std::string& identifier, const std::string& title,
                        const std::string& body) override {
    owner_.check("LinuxHostSystem::postNotification");
    if (notifications_) notifications_->post(identifier, title, body);
  }

  void removeNotifications(const std::string& prefix) override {
    owner_.check("LinuxHostSystem::removeNotifications");
    if (notifications_) notifications_->close(prefix);
  }

  std::unique_ptr<AlertObservation> observeAlerts(AlertHandler handler) override {
    owner_.check("LinuxHostSystem::observeAlerts");
    if (!session_) return nullptr;
    try {
      return std::make_unique<AlertSubscription>(session_->subscribeAlerts(std::move(handler)));
    } catch (const sdbus::Error& error) {
      hostLog("dbus: cannot receive alerts (" + error.getName() + ")");
      return nullptr;
    }
  }

 private:
  // One connection kept for the periodic checks, made again once it fails. A connection
  // made and dropped for each check would leave a server with no other client (a bare
  // Xvfb) resetting each time, and a connection that arrives during a reset is never
  // answered.
  x11::Connection* display() {
    if (!display_.usable()) display_ = x11::Connection::open();
    if (!display_.usable()) return nullptr;
    // Errors of the checks' requests arrive as events; nothing else is selected.
    while (x11::Event event{xcb_poll_for_event(display_)}) {
    }
    return &display_;
  }

  static fs::path autostartFile() {
    const auto base = configHome();
    if (base.empty()) return {};
    return base / "autostart" / "velloro-host.desktop";
  }

  void logOnce(const std::string& line) {
    if (awakeLogged_) return;
    awakeLogged_ = true;
    hostLog(line);
  }

  asio::io_context& io_;
  std::unique_ptr<BusConnection> session_;
  const bool wayland_ = isWaylandSession();
  std::unique_ptr<BusConnection> system_;
  bool systemTried_ = false;
  bool awakeLogged_ = false;
  std::unique_ptr<DesktopNotifications> notifications_;
  x11::Connection display_;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<HostSystem> HostSystem::create(asio::io_context& io) {
  return std::make_unique<LinuxHostSystem>(io);
}

}  // namespace velloro

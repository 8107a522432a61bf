#include <chrono>
#include <optional>

#include "host/platform/dbus.h"
#include "host/platform/desktop_session.h"
#include "host/platform/owner_thread.h"

namespace velloro {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kApplication = "Velloro Host";

class InhibitorLock final : public SessionHold {
 public:
  explicit InhibitorLock(sdbus::UnixFd fd) : fd_(std::move(fd)) {}

 private:
  sdbus::UnixFd fd_;  // logind drops the lock when the last copy of this descriptor closes
};

class ScreenSaverInhibition final : public SessionHold {
 public:
  ScreenSaverInhibition(BusConnection& bus, std::uint32_t cookie) : bus_(bus), cookie_(cookie) {}
  ~ScreenSaverInhibition() override {
    try {
      auto proxy = sdbus::createProxy(bus_.connection(), kScreenSaver, kScreenSaverPath);
      proxy->callMethod("UnInhibit").onInterface(kScreenSaver).withArguments(cookie_);
    } catch (const sdbus::Error&) {
      // The service is gone, and with it the inhibition.
    }
  }

 private:
  BusConnection& bus_;
  std::uint32_t cookie_;
};

class DBusDesktopSession final : public DesktopSession {
 public:
  explicit DBusDesktopSession(asio::io_context& io) : io_(io) {}

  bool lockSession(std::string& error) override {
    owner_.check("DBusDesktopSession::lockSession");
    auto* bus = systemBus(error);
    if (!bus) return false;
    try {
      // "auto": the session of this process, or else the user's graphical session (a host
      // started over ssh or as a service).
      auto proxy =
          sdbus::createProxy(bus->connection(), kLogin, "/org/freedesktop/login1/session/auto");
      proxy->callMethod("Lock").onInterface("org.freedesktop.login1.Session");
      return true;
    } catch (const sdbus::Error& failure) {
      error = failure.getName();
      return false;
    }
  }

  bool lockScreenSaver(std::string& error) override {
    owner_.check("DBusDesktopSession::lockScreenSaver");
    auto* bus = sessionBus();
    if (!bus) {
      error = "no session bus";
      return false;
    }
    try {
      auto proxy = sdbus::createProxy(bus->connection(), kScreenSaver, kScreenSaverPath);
      // A locker may take a moment to show; a bus that never answers must not hold us long.
      proxy->callMethod("Lock").onInterface(kScreenSaver).withTimeout(std::chrono::seconds(5));
      return true;
    } catch (const sdbus::Error& failure) {
      error = failure.getName();
      return false;
    }
  }

  bool suspend(std::string& error) override {
    owner_.check("DBusDesktopSession::suspend");
    auto* bus = systemBus(error);
    if (!bus) return false;
    try {
      auto manager = sdbus::createProxy(bus->connection(), kLogin, kLoginPath);
      manager->callMethod("Suspend").onInterface(kManager).withArguments(false);
      return true;
    } catch (const sdbus::Error& failure) {
      error = failure.getName();
      return false;
    }
  }

  std::unique_ptr<SessionHold> inhibit(const std::string& what, const std::string& why,
                                       std::string& error) override {
    owner_.check("DBusDesktopSession::inhibit");
    auto* bus = systemBus(error);
    if (!bus) return nullptr;
    auto fd = logindInhibit(*bus, what, why, error);
    if (!fd) return nullptr;
    return std::make_unique<InhibitorLock>(std::move(*fd));
  }

  std::unique_ptr<SessionHold> inhibitScreenSaver(const std::string& why) override {
    owner_.check("DBusDesktopSession::inhibitScreenSaver");
    auto* bus = sessionBus();
    if (!bus) return nullptr;
    try {
      auto proxy = sdbus::createProxy(bus->connection(), kScreenSaver, kScreenSaverPath);
      std::uint32_t cookie = 0;
      proxy->callMethod("Inhibit")
          .onInterface(kScreenSaver)
          .withArguments(std::string(kApplication), why)
          .storeResultsTo(cookie);
      return std::make_unique<ScreenSaverInhibition>(*bus, cookie);
    } catch (const sdbus::Error&) {
      return nullptr;
    }
  }

  bool simulateUserActivity() override {
    owner_.check("DBusDesktopSession::simulateUserActivity");
    auto* bus = sessionBus();
    if (!bus) return false;
    try {
      auto proxy = sdbus::createProxy(bus->connection(), kScreenSaver, kScreenSaverPath);
      proxy->callMethod("SimulateUserActivity").onInterface(kScreenSaver);
      return true;
    } catch (const sdbus::Error&) {
      return false;
    }
  }

 private:
  BusConnection* systemBus(std::string& error) {
    if (!system_) system_ = BusConnection::open(io_, BusConnection::Bus::system);
    if (!system_) error = "no system bus";
    return system_.get();
  }
  BusConnection* sessionBus() {
    if (!session_) session_ = BusConnection::open(io_, BusConnection::Bus::session);
    return session_.get();
  }

  asio::io_context& io_;
  std::unique_ptr<BusConnection> system_;
  std::unique_ptr<BusConnection> session_;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<DesktopSession> DesktopSession::create(asio::io_context& io) {
  return std::make_unique<DBusDesktopSession>(io);
}

}  // namespace velloro

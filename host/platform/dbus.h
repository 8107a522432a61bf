#pragma once

// D-Bus connections whose messages are handled on the main asio loop, and the few desktop
// services the host talks to over them: notifications, logind's inhibitor and the alert signal.

#include <sdbus-c++/sdbus-c++.h>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velloro {

inline constexpr const char* kAlertInterface = "app.velloro.host";
inline constexpr const char* kAlertMember = "alert";
inline constexpr const char* kAlertObjectPath = "/app/velloro/host";

// Owned by the main thread: incoming messages are dispatched there, and every call is made there.
class BusConnection {
 public:
  enum class Bus { session, system };

  // Nothing when that bus cannot be reached.
  static std::unique_ptr<BusConnection> open(asio::io_context& io, Bus bus);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // For calls on this connection. A synchronous call may read incoming messages into the
  // connection's queue while it waits for its reply; the loop looks at that queue once the
  // current handler has returned.
  sdbus::IConnection& connection();

  // Whether `name` has an owner now or can be started by the bus.
  bool hasService(const std::string& name);

  // Subscribes to the alert signal; `handler` gets title and text where they are strings.
  using AlertHandler = std::function<void(const std::optional<std::string>& title,
                                          const std::optional<std::string>& text)>;
  [[nodiscard]] sdbus::Slot subscribeAlerts(AlertHandler handler);

  // Handles what has arrived; normally run by the loop itself. False once the bus is gone.
  bool dispatch();

 private:
  BusConnection(asio::io_context& io, std::unique_ptr<sdbus::IConnection> connection);
  void arm();
  void recheckSoon();

  std::unique_ptr<sdbus::IConnection> connection_;
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer timeout_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Emits the alert signal on the session bus without a loop (the short-lived sender).
// False when no session bus could be reached or the signal could not be sent.
bool emitAlertSignal(const std::string& title, const std::string& text);

// org.freedesktop.Notifications, keeping the server's ids by our own identifiers.
// Owned by the main thread.
class DesktopNotifications {
 public:
  explicit DesktopNotifications(BusConnection& bus) : bus_(bus) {}
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  bool available() { return bus_.hasService(kService); }
  // False when the notification server did not take it.
  bool post(const std::string& identifier, const std::string& title, const std::string& body);
  // Closes every notification we posted whose identifier begins with `prefix`.
  void close(const std::string& prefix);
  const std::map<std::string, std::uint32_t>& shown() const { return shown_; }

  static constexpr const char* kService = "org.freedesktop.Notifications";

 private:
  BusConnection& bus_;
  std::map<std::string, std::uint32_t> shown_;
  sdbus::Slot closedSlot_;
  bool watching_ = false;
};

// A logind inhibitor lock; released when destroyed. Nothing when logind refuses or is absent,
// with `error` describing why.
std::optional<sdbus::UnixFd> logindInhibit(BusConnection& systemBus, const std::string& what,
                                           const std::string& why, std::string& error);

}  // namespace velloro

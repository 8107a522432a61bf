/*
 * Ties sdbus-c++ connections to the asio loop and builds alerts, notifications and logind
 * inhibitors on them. arm waits for the bus's descriptor and timeout; the wait handler dispatches
 * what has arrived and arms again. Code that uses the connection directly also calls recheckSoon,
 * because a blocking call may read messages the socket then no longer announces. Handlers share
 * alive_ and do nothing once the destructor has cleared it.
 */
#include "host/platform/dbus.h"

#include <poll.h>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <vector>

namespace velloro {
namespace {

// Three seconds, the longest a blocking call without a limit of its own may hold up its thread.
constexpr std::uint64_t kCallTimeoutMicros = 3'000'000;

}  // namespace

// Null when the bus cannot be reached, so callers must test the result before use.
std::unique_ptr<BusConnection> BusConnection::open(asio::io_context& io, Bus bus) {
  try {
    auto connection = bus == Bus::session ? sdbus::createSessionBusConnection()
                                          : sdbus::createSystemBusConnection();
    connection->setMethodCallTimeout(kCallTimeoutMicros);
    return std::unique_ptr<BusConnection>(new BusConnection(io, std::move(connection)));
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

BusConnection::BusConnection(asio::io_context& io, std::unique_ptr<sdbus::IConnection> connection)
    : connection_(std::move(connection)),
      descriptor_(io, connection_->getEventLoopPollData().fd),
      timeout_(io) {
  arm();
}

// The flag is cleared first: handlers already queued still run after this, and they read the
// shared flag before touching the object.
BusConnection::~BusConnection() {
  *alive_ = false;
  // The descriptor belongs to the bus connection, which closes it.
  descriptor_.release();
}

// The wake-up is only posted, so it runs when control is back in the loop, after the caller's
// blocking calls have filled the queue.
sdbus::IConnection& BusConnection::connection() {
  recheckSoon();
  return *connection_;
}

void BusConnection::recheckSoon() {
  // Messages already read sit in the queue and leave the socket quiet: wake the wait.
  asio::post(descriptor_.get_executor(), [this, alive = alive_] {
    if (*alive) descriptor_.cancel();
  });
}

// Handles messages until none is pending. False tells the wait handler not to arm again, which
// ends the watching of this connection.
bool BusConnection::dispatch() {
  try {
    while (connection_->processPendingRequest()) {
    }
    return true;
  } catch (const sdbus::Error&) {
    // The bus went away: stop watching a descriptor that would stay readable.
    return false;
  }
}

void BusConnection::arm() {
  // Asked anew for each wait, because the wanted events and the timeout change with what the bus
  // has queued.
  const auto data = connection_->getEventLoopPollData();
  const auto wait = (data.events & POLLOUT) ? asio::posix::descriptor_base::wait_write
                                            : asio::posix::descriptor_base::wait_read;
  descriptor_.async_wait(wait, [this, alive = alive_](const std::error_code& error) {
    // Aborted means the bus's own timeout fell due: dispatch then too.
    if (!*alive || (error && error != asio::error::operation_aborted)) return;
    // The timer belongs to the wait that just ended; left running, it would cancel the next one.
    timeout_.cancel();
    if (dispatch()) arm();
  });
  if (const auto relative = data.getRelativeTimeout()) {
    timeout_.expires_after(*relative);
    timeout_.async_wait([this, alive = alive_](const std::error_code& error) {
      if (!*alive || error) return;
      descriptor_.cancel();  // the wait handler dispatches and re-arms
    });
  }
}

// True when the name has an owner now or the bus can start its service on demand. A failed query
// counts as no service.
bool BusConnection::hasService(const std::string& name) {
  recheckSoon();
  try {
    auto proxy = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    proxy->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    if (owned) return true;
    std::vector<std::string> activatable;
    proxy->callMethod("ListActivatableNames")
        .onInterface("org.freedesktop.DBus")
        .storeResultsTo(activatable);
    for (const auto& entry : activatable) {
      if (entry == name) return true;
    }
  } catch (const sdbus::Error&) {
  }
  return false;
}

// The match lasts as long as the returned slot, so the caller has to keep it.
sdbus::Slot BusConnection::subscribeAlerts(AlertHandler handler) {
  recheckSoon();
  const std::string rule = std::string("type='signal',interface='") + kAlertInterface +
                           "',member='" + kAlertMember + "'";
  // Title and text are read in order, and each is set only after its own read succeeded. A signal
  // with one string gives a title and no text; a first argument of another type leaves both
  // absent.
  return connection_->addMatch(rule, [handler = std::move(handler)](sdbus::Message& message) {
    std::optional<std::string> title;
    std::optional<std::string> text;
    try {
      std::string value;
      message >> value;
      if (message) title = value;
      value.clear();
      message >> value;
      if (message) text = value;
    } catch (const sdbus::Error&) {
      // An argument that is not a string counts as absent.
    }
    handler(title, text);
  });
}

// Uses a connection of its own, so it needs no running loop. True means the signal was sent, not
// that anyone received it.
bool emitAlertSignal(const std::string& title, const std::string& text) {
  try {
    auto connection = sdbus::createSessionBusConnection();
    auto object = sdbus::createObject(*connection, kAlertObjectPath);
    auto signal = object->createSignal(kAlertInterface, kAlertMember);
    signal << title << text;
    object->emitSignal(signal);
    // Make sure the message has left before the connection goes.
    while (connection->processPendingRequest()) {
    }
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

bool DesktopNotifications::post(const std::string& identifier, const std::string& title,
                                const std::string& body) {
  try {
    // The watch is added with the first notification. If adding it throws, watching_ stays false
    // and the next post tries again.
    if (!watching_) {
      // Forget ids the server closed on its own, so they are not closed again later.
      closedSlot_ = bus_.connection().addMatch(
          "type='signal',interface='org.freedesktop.Notifications',member='NotificationClosed'",
          [this](sdbus::Message& message) {
            std::uint32_t id = 0;
            try {
              message >> id;
            } catch (const sdbus::Error&) {
              return;
            }
            std::erase_if(shown_, [id](const auto& entry) { return entry.second == id; });
          });
      watching_ = true;
    }
    auto proxy = sdbus::createProxy(bus_.connection(), kService, "/org/freedesktop/Notifications");
    std::uint32_t id = 0;
    std::map<std::string, sdbus::Variant> hints;
    // The installed desktop file and icon: app.velloro.host.desktop, app.velloro.host.png.
    hints.emplace("desktop-entry", sdbus::Variant(std::string("app.velloro.host")));
    hints.emplace("sound-name", sdbus::Variant(std::string("message-new-instant")));
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the expiry to the
    // server.
    proxy->callMethod("Notify")
        .onInterface(kService)
        .withArguments(std::string("Velloro Host"), std::uint32_t{0},
                       std::string("app.velloro.host"), title, body, std::vector<std::string>{},
                       hints, std::int32_t{-1})
        .storeResultsTo(id);
    // One id is kept per identifier, the latest; close finds it by the identifier's beginning.
    shown_[identifier] = id;
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

void DesktopNotifications::close(const std::string& prefix) {
  for (auto entry = shown_.begin(); entry != shown_.end();) {
    // Searching from position 0 only makes this a prefix test: "chat-" matches "chat-7" but not
    // "old-chat-7". An empty prefix matches all entries.
    if (entry->first.rfind(prefix, 0) != 0) {
      ++entry;
      continue;
    }
    try {
      auto proxy =
          sdbus::createProxy(bus_.connection(), kService, "/org/freedesktop/Notifications");
      proxy->callMethod("CloseNotification").onInterface(kService).withArguments(entry->second);
    } catch (const sdbus::Error&) {
      // Already gone, or no server any more: nothing is shown.
    }
    // Forgotten even when the call failed; erase returns the next entry, which keeps the loop
    // valid.
    entry = shown_.erase(entry);
  }
}

// The inhibitor lasts while the returned descriptor is open, so the caller holds it for as long as
// needed and closes it to release. error is written only on failure.
std::optional<sdbus::UnixFd> logindInhibit(BusConnection& systemBus, const std::string& what,
                                           const std::string& why, std::string& error) {
  try {
    auto proxy = sdbus::createProxy(systemBus.connection(), "org.freedesktop.login1",
                                    "/org/freedesktop/login1");
    sdbus::UnixFd fd;
    proxy->callMethod("Inhibit")
        .onInterface("org.freedesktop.login1.Manager")
        .withArguments(what, std::string("Velloro Host"), why, std::string("block"))
        .storeResultsTo(fd);
    if (!fd.isValid()) {
      error = "no lock returned";
      return std::nullopt;
    }
    return fd;
  } catch (const sdbus::Error& failure) {
    error = failure.getName();
    return std::nullopt;
  }
}

}  // namespace velloro

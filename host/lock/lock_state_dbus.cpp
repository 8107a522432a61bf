// The screen's lock state from logind's session, or from the screen saver when logind
// cannot answer.

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <chrono>
#include <string>

#include "host/lock/lock_state.h"
#include "host/platform/dbus.h"
#include "host/platform/owner_thread.h"

namespace velloro {
namespace {

// Polled every two seconds on the main thread: a bus that hangs must not stall it.
constexpr std::chrono::milliseconds kAnswerLimit{500};

class BusLockState final : public LockState {
 public:
  BusLockState(std::unique_ptr<BusConnection> system, std::unique_ptr<BusConnection> session)
      : system_(std::move(system)), session_(std::move(session)) {}

  bool isScreenLocked() override {
    owner_.check("BusLockState::isScreenLocked");
    if (auto hint = lockedHint()) return *hint;
    return screenSaverActive();
  }

 private:
  std::optional<bool> lockedHint() {
    if (!system_) return std::nullopt;
    try {
      // "auto": the session of this process, or the user's display session.
      auto proxy = sdbus::createProxy(system_->connection(), "org.freedesktop.login1",
                                      "/org/freedesktop/login1/session/auto");
      sdbus::Variant value;
      proxy->callMethod("Get")
          .onInterface("org.freedesktop.DBus.Properties")
          .withTimeout(kAnswerLimit)
          .withArguments(std::string("org.freedesktop.login1.Session"), std::string("LockedHint"))
          .storeResultsTo(value);
      if (!value.containsValueOfType<bool>()) return std::nullopt;
      return value.get<bool>();
    } catch (const sdbus::Error&) {
      return std::nullopt;
    }
  }

  // The freedesktop name first, then the desktops' own lockers, which often serve only theirs
  // (MATE, XFCE and Cinnamon without logind).
  bool screenSaverActive() {
    if (!session_) return false;
    for (const char* name :
         {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver", "org.mate.ScreenSaver",
          "org.xfce.ScreenSaver", "org.cinnamon.ScreenSaver"}) {
      std::string path = "/" + std::string(name);
      std::replace(path.begin(), path.end(), '.', '/');
      try {
        auto proxy = sdbus::createProxy(session_->connection(), name, path);
        bool active = false;
        proxy->callMethod("GetActive")
            .onInterface(name)
            .withTimeout(kAnswerLimit)
            .storeResultsTo(active);
        return active;
      } catch (const sdbus::Error&) {
        // Not this desktop's locker.
      }
    }
    return false;
  }

  std::unique_ptr<BusConnection> system_;
  std::unique_ptr<BusConnection> session_;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<LockState> LockState::create(asio::io_context& main) {
  return std::make_unique<BusLockState>(BusConnection::open(main, BusConnection::Bus::system),
                                        BusConnection::open(main, BusConnection::Bus::session));
}

}  // namespace velloro

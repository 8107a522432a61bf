#pragma once

// The login session's services over D-Bus: logind (lock, suspend, inhibitor locks) and the
// desktop's screen saver (inhibit, user activity).

#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace velloro {

// Something held for as long as this object lives (an inhibitor lock).
class SessionHold {
 public:
  SessionHold() = default;
  virtual ~SessionHold() = default;
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
};

// Owned by the main thread: every call is made there. Holds must go before this object.
class DesktopSession {
 public:
  // logind on the system bus and the screen saver on the session bus, each when reachable.
  static std::unique_ptr<DesktopSession> create(asio::io_context& io);

  DesktopSession() = default;
  virtual ~DesktopSession() = default;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Each failure leaves a short description in `error`.
  // logind's Lock of the login session this process belongs to.
  virtual bool lockSession(std::string& error) = 0;
  // org.freedesktop.ScreenSaver's Lock on the session bus.
  virtual bool lockScreenSaver(std::string& error) = 0;
  // logind's Suspend, without asking the user for authorisation.
  virtual bool suspend(std::string& error) = 0;
  // A logind inhibitor lock of `what` ("idle", "sleep", ...); nothing when refused.
  virtual std::unique_ptr<SessionHold> inhibit(const std::string& what, const std::string& why,
                                               std::string& error) = 0;
  // org.freedesktop.ScreenSaver's Inhibit; nothing when there is no such service.
  virtual std::unique_ptr<SessionHold> inhibitScreenSaver(const std::string& why) = 0;
  // org.freedesktop.ScreenSaver's SimulateUserActivity; false when there is no such service.
  virtual bool simulateUserActivity() = 0;
};

}  // namespace velloro

#pragma once

// What the host model needs from the desktop: permissions, the login item, keeping the
// machine awake, desktop notifications and the alert relay. The D-Bus and X implementation
// is made by HostSystem::create; tests use a recording fake.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace asio {
class io_context;
}

namespace velloro {

// A running keep-awake activity; ending it is destroying it.
class AwakeActivity {
 public:
  AwakeActivity() = default;
  virtual ~AwakeActivity() = default;
  AwakeActivity(const AwakeActivity&) = delete;
  AwakeActivity& operator=(const AwakeActivity&) = delete;
};

// A registration of the alert observer; removed when destroyed.
class AlertObservation {
 public:
  AlertObservation() = default;
  virtual ~AlertObservation() = default;
  AlertObservation(const AlertObservation&) = delete;
  AlertObservation& operator=(const AlertObservation&) = delete;
};

// Owned by the main thread: every method is called there and every handler runs there.
class HostSystem {
 public:
  // Title and text as they arrived; nothing where the sender gave no text.
  using AlertHandler = std::function<void(const std::optional<std::string>& title,
                                          const std::optional<std::string>& text)>;

  HostSystem() = default;
  virtual ~HostSystem() = default;
  HostSystem(const HostSystem&) = delete;
  HostSystem& operator=(const HostSystem&) = delete;

  static std::unique_ptr<HostSystem> create(asio::io_context& io);

  // The machine's name for people, or nothing.
  virtual std::optional<std::string> hostName() = 0;
  virtual bool screenAccess() = 0;
  virtual bool inputAccess() = 0;

  virtual bool loginItemEnabled() = 0;
  // The error's description when the login item could not be changed.
  virtual std::optional<std::string> setLoginItem(bool enabled) = 0;

  // Keeps the machine from idle sleep (the display may still sleep) while the result lives;
  // nothing when the system offers no way.
  virtual std::unique_ptr<AwakeActivity> beginAwakeActivity(const std::string& reason) = 0;

  virtual void requestNotificationAuthorization() = 0;
  // `done` learns whether notifications are denied.
  virtual void notificationsDenied(std::function<void(bool denied)> done) = 0;
  virtual void postNotification(const std::string& identifier, const std::string& title,
                                const std::string& body) = 0;
  // Closes every shown notification whose identifier begins with `prefix`.
  virtual void removeNotifications(const std::string& prefix) = 0;

  virtual std::unique_ptr<AlertObservation> observeAlerts(AlertHandler handler) = 0;
};

}  // namespace velloro

#pragma once

// One host per user. An exclusive lock on a file in the user's runtime folder decides which
// process is the host; the session bus name carries a second launch's "open your window"
// request to it. The lock works without a bus, so a headless host on a server is unique too.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velloro {

class BusConnection;

inline constexpr const char* kInstanceBusName = "app.velloro.host";
inline constexpr const char* kInstanceInterface = "app.velloro.host";
inline constexpr const char* kInstanceObjectPath = "/app/velloro/host";
inline constexpr const char* kOpenWindowMember = "openWindow";
inline constexpr const char* kAlertMethodMember = "deliverAlert";

// Held for the life of the process; the kernel releases it when the process ends, however it
// ends, so a crashed host never blocks the next one.
class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  friend struct InstanceClaim claimInstance(const std::filesystem::path& folder);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

struct InstanceClaim {
  std::unique_ptr<InstanceLock> lock;  // set: this process is the host
  std::optional<pid_t> holder;         // the running host's process id, when it could be read
  bool running = false;                // another host holds the lock
  std::string error;                   // neither: the lock could not be tried
};

// $XDG_RUNTIME_DIR, or a private folder of this user under /tmp when it is not set.
std::filesystem::path instanceFolder();

// Tries the lock in `folder` without waiting.
InstanceClaim claimInstance(const std::filesystem::path& folder);

// "Velloro Host is already running (pid N)."
std::string alreadyRunningText(std::optional<pid_t> holder);

// Asks the running host, over the session bus, to open its window. False when there is no
// bus, no host answering on it, or the host has no window to open.
bool requestOpenWindow();

enum class AlertDelivery {
  taken,     // the running host has it: sent, pushed or held for the next session
  notReady,  // a host runs but cannot pass alerts on yet (it has no pairing data)
  noHost,    // no host answers on the session bus
  noBus,     // no session bus
};

// Hands an alert to the running host over the session bus and learns whether it took it.
AlertDelivery deliverAlertToHost(const std::string& title, const std::string& text);

// The running host's end of these requests: owns the bus name and calls `open` (without one:
// a host with no window, whose callers are told so) or `alert` on the loop of `bus`. Nothing
// when the name could not be had.
class WindowRequests {
 public:
  using Alert = std::function<bool(const std::string& title, const std::string& text)>;
  static std::unique_ptr<WindowRequests> serve(BusConnection& bus, std::function<void()> open,
                                               Alert alert);
  ~WindowRequests();
  WindowRequests(const WindowRequests&) = delete;
  WindowRequests& operator=(const WindowRequests&) = delete;

 private:
  struct State;
  explicit WindowRequests(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velloro

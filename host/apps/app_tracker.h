#pragma once

// The desktop's running applications as the phone's app switcher shows them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/control.h"

namespace asio {
class io_context;
}

namespace velloro {

class BusConnection;

// Owned by the main thread; every method is called there and every callback runs there.
class AppTracker {
 public:
  using AppsHandler = std::function<void()>;
  using FrontHandler = std::function<void(const std::string& bundleID)>;
  using ActivateCompletion = std::function<void(std::optional<std::int64_t> pid)>;

  static std::unique_ptr<AppTracker> create(asio::io_context& main);

  AppTracker() = default;
  virtual ~AppTracker() = default;
  AppTracker(const AppTracker&) = delete;
  AppTracker& operator=(const AppTracker&) = delete;

  virtual void setOnApps(AppsHandler handler) = 0;
  virtual void setOnFront(FrontHandler handler) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Sorted by name, locale-aware and case-insensitive; icons are 64x64 PNG.
  virtual std::vector<AppInfo> currentApps() = 0;
  virtual std::optional<std::string> frontmost() = 0;
  // Brings the application to the front; `done` gets its process id, and is not
  // called when no running application has this id.
  virtual void activate(const std::string& bundleID, ActivateCompletion done) = 0;
  // Moves the application's main window onto the display, remembering where it was.
  virtual void fitWindow(std::int64_t pid, std::uint32_t displayID) = 0;
  virtual void restoreWindows() = 0;
  // Whether fitWindow moved windows that restoreWindows has yet to put back.
  virtual bool movedWindows() const = 0;
};

// GNOME on Wayland: the applications the session's systemd user manager runs in units of
// their own, with the X11 tracker's (Xwayland) applications. `bus` is the session bus and
// outlives the tracker.
std::unique_ptr<AppTracker> makeGnomeAppTracker(asio::io_context& main, BusConnection& bus);

}  // namespace velloro

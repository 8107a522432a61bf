#pragma once

// Desktop-wide actions the phone can ask for, power and display control.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace asio {
class io_context;
}

namespace velloro {

class InputInjector;
class ToolRunner;

// What the system actions need from the rest of the host.
struct SystemActionsSetup {
  // A text setting of the user ("missionControlCommand", ...), nothing when absent.
  std::function<std::optional<std::string>(const std::string& key)> setting;
  // The gamma port's id of our virtual display, which darkening leaves alone.
  std::function<std::optional<std::uint32_t>()> sparedGamma;
  // Whether the screen is locked now, to tell whether the lock shortcut did anything.
  std::function<bool()> screenLocked;
  // How long a locker reached by its shortcut may take to lock.
  std::chrono::milliseconds lockShortcutWait{5000};
};

// Owned by the main thread; every method is called there and returns at once. A returned
// text is the notice for the phone: the action could not be carried out, and why.
class SystemActions {
 public:
  using Notice = std::optional<std::string>;

  SystemActions() = default;
  virtual ~SystemActions() = default;
  SystemActions(const SystemActions&) = delete;
  SystemActions& operator=(const SystemActions&) = delete;

  virtual Notice missionControl() = 0;
  virtual Notice appWindows() = 0;
  virtual Notice showDesktop() = 0;
  virtual Notice spaceLeft() = 0;
  virtual Notice spaceRight() = 0;
  // Tries the ways of locking this desktop offers, in order, until one works; `done` runs later
  // on the main thread, with the notice when none could lock the screen. A request while one
  // is under way shares its outcome.
  using LockDone = std::function<void(Notice)>;
  virtual void lockScreen(LockDone done) = 0;
  // The next enabled keyboard layout; its name ("changed" when it has none), or
  // nothing when fewer than two layouts are enabled or the switch failed.
  virtual std::optional<std::string> selectNextInputSource() = 0;
  // The name of the layout in use now ("changed" when it has none); nothing without layouts.
  // Desktops with a layout per window switch it when the focus moves.
  virtual std::optional<std::string> currentInputSource() = 0;

  // Local user activity: wakes the display.
  virtual void declareUserActivity() = 0;
  // Asked before the session ends for display off: why the display cannot be turned off.
  virtual Notice displaySleepRefusal() = 0;
  virtual void displaySleepNow() = 0;
  virtual void sleepNow() = 0;

  // Keeps the machine from idling to sleep and the display from dimming until
  // endActivity; calling beginActivity while one is held changes nothing.
  virtual void beginActivity(const std::string& reason) = 0;
  virtual void endActivity() = 0;

  // Shows black on every physical display (never on the virtual one); a notice when no
  // display could be darkened. restoreDisplays puts back the colour settings of all displays.
  virtual Notice darkenDisplays() = 0;
  virtual void restoreDisplays() = 0;
};

}  // namespace velloro

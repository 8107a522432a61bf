#pragma once

// Desktop-wide actions the phone can ask for, power and display control.

#include <memory>
#include <optional>
#include <string>

namespace asio {
class io_context;
}

namespace velloro {

class ToolRunner;

// Owned by the main thread; every method is called there and returns at once.
class SystemActions {
 public:
  static std::unique_ptr<SystemActions> create(asio::io_context& main, ToolRunner& tools);

  SystemActions() = default;
  virtual ~SystemActions() = default;
  SystemActions(const SystemActions&) = delete;
  SystemActions& operator=(const SystemActions&) = delete;

  virtual void missionControl() = 0;
  virtual void appWindows() = 0;
  virtual void showDesktop() = 0;
  virtual void spaceLeft() = 0;
  virtual void spaceRight() = 0;
  virtual void lockScreen() = 0;
  // The next enabled keyboard layout; its name ("changed" when it has none), or
  // nothing when fewer than two layouts are enabled or the switch failed.
  virtual std::optional<std::string> selectNextInputSource() = 0;

  // Local user activity: wakes the display.
  virtual void declareUserActivity() = 0;
  virtual void displaySleepNow() = 0;
  virtual void sleepNow() = 0;

  // Keeps the machine from idling to sleep and the display from dimming until
  // endActivity; calling beginActivity while one is held changes nothing.
  virtual void beginActivity(const std::string& reason) = 0;
  virtual void endActivity() = 0;

  // Shows black on every physical display (never on the virtual one); restore
  // puts back the colour settings of all displays.
  virtual void darkenDisplays() = 0;
  virtual void restoreDisplays() = 0;
};

}  // namespace velloro

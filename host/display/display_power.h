#pragma once

// Turning the screens off and on (DPMS) and resetting the screen saver.

#include <memory>

namespace velloro {

// Owned by the main thread.
class DisplayPower {
 public:
  // DPMS and the screen saver of the X server on $DISPLAY; nothing without an X server.
  static std::unique_ptr<DisplayPower> create();

  DisplayPower() = default;
  virtual ~DisplayPower() = default;
  DisplayPower(const DisplayPower&) = delete;
  DisplayPower& operator=(const DisplayPower&) = delete;

  // Whether the X server can switch its screens off (it has DPMS and the screens can use it).
  virtual bool hasDpms() = 0;
  // Forces the screens on or off; false when the server did not take it.
  virtual bool forceDpms(bool on) = 0;
  // As after a key press: the screen saver ends and its timer starts again.
  virtual void resetScreenSaver() = 0;
};

}  // namespace velloro

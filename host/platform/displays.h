#pragma once

// What capture, the virtual display and input agree on about displays, whatever the desktop.

#include <cstdint>
#include <string>

namespace velloro {

// The name of the monitor that shows the virtual display; other services recognise it by
// this name (the phone's display list leaves it out).
inline constexpr const char* virtualDisplayName = "Velloro";

// Global position and size of one display in the desktop's coordinate space.
struct DisplayBounds {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const DisplayBounds&) const = default;
};

// One display the capture service can show, in desktop pixels.
struct CaptureDisplay {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool primary = false;
  bool operator==(const CaptureDisplay&) const = default;
};

}  // namespace velloro

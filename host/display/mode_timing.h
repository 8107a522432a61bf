#pragma once

// Video mode timings for modes the host adds to the X server.

#include <cstdint>

namespace velloro {

struct ModeTiming {
  std::uint32_t dotClock = 0;  // Hz
  std::uint16_t width = 0;
  std::uint16_t hSyncStart = 0;
  std::uint16_t hSyncEnd = 0;
  std::uint16_t hTotal = 0;
  std::uint16_t height = 0;
  std::uint16_t vSyncStart = 0;
  std::uint16_t vSyncEnd = 0;
  std::uint16_t vTotal = 0;
  bool operator==(const ModeTiming&) const = default;
};

// A VESA CVT timing (standard blanking, negative hsync, positive vsync) for width x height
// at `refresh` Hz. Widths that are not a multiple of 8 keep their exact width as the
// visible area, with the blanking of the next multiple of 8, so the display is exactly as
// wide as asked. Sizes outside 240..8192 give nothing usable (a zero clock).
ModeTiming cvtTiming(int width, int height, double refresh = 60.0);

}  // namespace velloro

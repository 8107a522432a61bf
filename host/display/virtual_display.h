#pragma once

// A display made in the phone's size that the physical displays mirror.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/displays.h"

namespace asio {
class io_context;
}

namespace velloro {

// What the live virtual display is made of, so that other services can leave it alone
// (darkening spares its CRTC).
struct VirtualDisplayIdentity {
  std::uint32_t displayID = 0;  // as the display list and the capture name it
  std::uint32_t output = 0;     // the RandR output showing it; 0 for a monitor without one
  std::uint32_t crtc = 0;       // the RandR CRTC driving it; 0 when none does
  std::string monitor;          // the RandR monitor's name
  bool operator==(const VirtualDisplayIdentity&) const = default;
};

// Owned by the main thread; every method is called there and completions run there.
class VirtualDisplay {
 public:
  using CreateCompletion = std::function<void(std::optional<std::uint32_t> displayID)>;

  // The platform's implementation (`create` is the display operation below).
  static std::unique_ptr<VirtualDisplay> make(asio::io_context& main);

  VirtualDisplay() = default;
  virtual ~VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Nothing when no display can be made here; the caller then streams the main display.
  virtual void create(std::int64_t width, std::int64_t height, bool mirror,
                      CreateCompletion done) = 0;
  // Removes the display (and the mirroring) if one exists; `done` always runs.
  virtual void remove(std::function<void()> done) = 0;
  virtual std::optional<std::uint32_t> displayID() const = 0;
  // Nothing while no virtual display exists.
  virtual std::optional<VirtualDisplayIdentity> identity() const = 0;
  // One sentence for a person at the terminal: how the last `create` made the display,
  // or why it could not.
  virtual std::string lastOutcome() const = 0;
};

}  // namespace velloro

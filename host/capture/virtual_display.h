#pragma once

// A display made in the phone's size that the physical displays mirror.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace asio {
class io_context;
}

namespace velloro {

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
};

}  // namespace velloro

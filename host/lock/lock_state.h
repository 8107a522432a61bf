#pragma once

#include <memory>

namespace asio {
class io_context;
}

namespace velloro {

// Whether the desktop session's screen is locked. Owned by the main thread.
class LockState {
 public:
  static std::unique_ptr<LockState> create(asio::io_context& main);

  LockState() = default;
  virtual ~LockState() = default;
  LockState(const LockState&) = delete;
  LockState& operator=(const LockState&) = delete;

  // False whenever the state cannot be read.
  virtual bool isScreenLocked() = 0;
};

}  // namespace velloro

#pragma once

// A consumer of one screen-cast node of PipeWire: its own loop, driven by whichever asio
// context it is attached to, so that the phone's display can be kept alive on the main
// thread and then read on the capture queue. The newest picture is copied out and its
// buffer handed back at once, so that Mutter never runs out of buffers and drops a change.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/expected.h"

namespace asio {
class io_context;
}

namespace velloro {

// Used by one thread at a time: the one whose context it is attached to.
class PipeWireFeed {
 public:
  struct Picture {
    const std::uint8_t* pixels = nullptr;  // rows of width * 4 bytes, no padding
    int width = 0;
    int height = 0;
    bool bgr = true;  // B, G, R, x in memory; else R, G, B, x
  };

  // Connects to `node` and attaches to `io`. With `size`, only that size is taken: a
  // virtual monitor is made in the size its consumer negotiates.
  static Expected<std::unique_ptr<PipeWireFeed>, std::string> connect(
      asio::io_context& io, std::uint32_t node, std::optional<std::pair<int, int>> size);
  ~PipeWireFeed();
  PipeWireFeed(const PipeWireFeed&) = delete;
  PipeWireFeed& operator=(const PipeWireFeed&) = delete;

  // Called on the attached context: a new picture arrived; the stream failed (once).
  void setHandlers(std::function<void()> onPicture, std::function<void(std::string)> onFailure);
  // Only on the thread of the context it is attached to.
  void detach();
  void attach(asio::io_context& io);

  // The picture size negotiated with the producer, once it is.
  std::optional<std::pair<int, int>> format() const;
  std::optional<Picture> picture() const;
  // Why the stream can no longer be used; empty while it can.
  const std::string& failure() const;

  struct State;

 private:
  PipeWireFeed();
  std::unique_ptr<State> state_;
};

}  // namespace velloro

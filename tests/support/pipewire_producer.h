#pragma once

// A video source of a test session's PipeWire (the one XDG_RUNTIME_DIR names): a node that
// offers one raw format at one size, and, once a consumer took it, a frame of one colour 30
// times a second. It runs on a PipeWire thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace velloro::test {

class PipeWireProducer {
 public:
  // `format`: a spa_video_format; `rgb` fills the frames of the 32-bit formats.
  PipeWireProducer(std::uint32_t format, int width, int height, std::uint32_t rgb);
  ~PipeWireProducer();
  PipeWireProducer(const PipeWireProducer&) = delete;
  PipeWireProducer& operator=(const PipeWireProducer&) = delete;

  // The node's id once PipeWire made it; 0 when it did not within `wait`.
  std::uint32_t node(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Frames handed to a consumer so far.
  int sent() const { return sent_; }
  // Disconnects the stream: its node goes away.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::atomic<int> sent_{0};
};

}  // namespace velloro::test

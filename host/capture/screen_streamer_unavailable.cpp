// The streamer of a build without screen capture: every start fails with
// "No display to share.", so a session ends with that status instead of hanging.

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>

#include "host/capture/screen_streamer.h"

namespace velloro {
namespace {

// Owned by the main thread.
class UnavailableScreenStreamer final : public ScreenStreamer {
 public:
  explicit UnavailableScreenStreamer(asio::io_context& main) : main_(main) {}

  void setOnFrame(FrameHandler) override {}
  void setOnAudio(AudioHandler) override {}
  void setOnStop(StopHandler) override {}
  void setCapturesAudio(bool on) override { capturesAudio_ = on; }
  bool capturesAudio() const override { return capturesAudio_; }

  void startStreaming(std::optional<std::uint32_t> display, StartCompletion done) override {
    current_ = StreamInfo{display.value_or(0), 0, 0};
    asio::post(main_, [done = std::move(done)] { done(unexpected(StreamError::noDisplay())); });
  }
  void stopStreaming(std::function<void()> done) override { asio::post(main_, std::move(done)); }
  void sendKeyframe() override {}
  void setWantedBitrate(std::int64_t bitsPerSecond) override { bitrate_ = bitsPerSecond; }
  std::int64_t wantedBitrate() const override { return bitrate_; }
  StreamInfo current() const override { return current_; }

 private:
  asio::io_context& main_;
  bool capturesAudio_ = false;
  std::atomic<std::int64_t> bitrate_{defaultBitrate};
  StreamInfo current_;
};

}  // namespace

std::unique_ptr<ScreenStreamer> ScreenStreamer::create(asio::io_context& main) {
  return std::make_unique<UnavailableScreenStreamer>(main);
}

}  // namespace velloro

#pragma once

// The screen-capture port the streamer drives: the list of displays that can be
// captured, and a running capture of one of them that delivers NV12 images.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/displays.h"
#include "kit/media/video_encoder.h"
#include "kit/media/video_image.h"
#include "kit/wire/expected.h"

namespace asio {
class io_context;
}

namespace velloro {

struct CaptureSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const CaptureSize&) const = default;
};

inline constexpr std::int64_t maxCaptureEdge = 2880;

// The native size with the longer edge brought down to maxCaptureEdge (integer
// arithmetic, truncated), then each edge rounded down to an even number.
constexpr CaptureSize captureSize(std::int64_t width, std::int64_t height) {
  const std::int64_t longer = width > height ? width : height;
  if (longer > maxCaptureEdge) {
    width = width * maxCaptureEdge / longer;
    height = height * maxCaptureEdge / longer;
  }
  return {width / 2 * 2, height / 2 * 2};
}

// An NV12 picture that owns its planes; handed out shared so the streamer can keep
// the last one while the source fills others.
struct CapturedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;

  void resize(int w, int h) {
    width = w;
    height = h;
    y.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    uv.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h / 2));
  }
  VideoImage view() const { return VideoImage{width, height, y.data(), width, uv.data(), width}; }
};

// Images go back to the pool once the encoder lets go of them, so a steady stream allocates
// nothing; three are kept (one being filled, one waiting, one being coded).
class CapturedImagePool {
 public:
  std::shared_ptr<CapturedImage> freeImage(int width, int height) {
    for (auto& image : pool_) {
      if (image.use_count() == 1 && image->width == width && image->height == height) return image;
    }
    auto image = std::make_shared<CapturedImage>();
    image->resize(width, height);
    if (pool_.size() < 3) {
      pool_.push_back(image);
    } else {
      std::replace_if(
          pool_.begin(), pool_.end(), [](const auto& i) { return i.use_count() == 1; }, image);
    }
    return image;
  }
  void clear() { pool_.clear(); }

 private:
  std::vector<std::shared_ptr<CapturedImage>> pool_;
};

// Why a capture ended without being asked to. `temporary`: the same start may work again
// later (the X server went away, a stream broke); otherwise it cannot (the display is gone).
struct CaptureStop {
  CaptureStop(std::string why, bool mayRecover = false)
      : reason(std::move(why)), temporary(mayRecover) {}
  CaptureStop(const char* why, bool mayRecover = false)
      : CaptureStop(std::string(why), mayRecover) {}
  std::string reason;
  bool temporary = false;
};

// Owned by the capture queue: every call is made there and every handler runs there. It
// may be made on another thread (the streamer makes it as it starts its queue).
class CaptureSource {
 public:
  using ImageHandler = std::function<void(std::shared_ptr<const CapturedImage>)>;
  // Told once when the capture ends without being asked to.
  using StopHandler = std::function<void(CaptureStop stop)>;

  static constexpr std::chrono::microseconds kMinFrameInterval{16'667};
  static constexpr std::chrono::microseconds kPacingSlack{4'000};

  // The desktop's implementation, working on `queue` (the ".capture" queue).
  static std::unique_ptr<CaptureSource> create(asio::io_context& queue);

  CaptureSource() = default;
  virtual ~CaptureSource() = default;
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;

  // The displays that can be captured now, in the window system's order; a reason
  // when the screen cannot be read at all.
  virtual Expected<std::vector<CaptureDisplay>, std::string> displays() = 0;

  // Starts delivering images of `display` scaled to `size`, with the pointer drawn
  // in, each time the display changed and at most once per kMinFrameInterval (on
  // average: one after a late one may come up to kPacingSlack sooner).
  // Stops a running capture first. A reason when it cannot start.
  virtual std::optional<std::string> start(const CaptureDisplay& display, CaptureSize size,
                                           ImageHandler onImage, StopHandler onStop) = 0;
  // No handler runs once this returns.
  virtual void stop() = 0;

  // How the consumer of the images is doing: an image is taken only when it can be
  // coded soon, so none waits long. Set before the first start.
  void setReadiness(std::function<EncoderReadiness()> probe) { readiness_ = std::move(probe); }
  // The consumer can take an image again.
  virtual void consumerReady() {}

 protected:
  EncoderReadiness consumer() const { return readiness_ ? readiness_() : EncoderReadiness{}; }

 private:
  std::function<EncoderReadiness()> readiness_;
};

}  // namespace velloro

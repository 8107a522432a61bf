#pragma once

// The screen streamer built on a CaptureSource, with the knobs tests need.

#include <chrono>
#include <functional>
#include <memory>

#include "host/capture/audio_capture.h"
#include "host/capture/capture_source.h"
#include "host/capture/screen_streamer.h"
#include "kit/media/video_backend.h"

namespace velloro {

struct CaptureStreamerOptions {
  // A display that was asked for by id may still be appearing (a new virtual
  // display): it is looked for this many times, with a wait this long after each miss.
  std::chrono::milliseconds retryDelay{200};
  int reads = 10;
  // How long a stream's first images wait for the keyframe request that follows its start
  // (the server's, after its hello) before they are coded anyway.
  std::chrono::milliseconds keyframeWait{250};
  // Called on the ".capture" queue.
  std::function<std::unique_ptr<CaptureSource>(asio::io_context& queue)> makeSource =
      CaptureSource::create;
  std::function<std::unique_ptr<AudioCapture>()> makeAudio = AudioCapture::create;
  // Told on the encoder's thread of each encoder session: codec name and size.
  std::function<void(const std::string& codec, int width, int height)> onEncoderSession;
  // The encoders tried, in order ("videoEncoder": "auto" tries hardware first).
  std::vector<VideoBackendMaker> encoders = backendOrder(true);
};

std::unique_ptr<ScreenStreamer> makeCaptureStreamer(asio::io_context& main,
                                                    CaptureStreamerOptions options = {});

// The host's monotonic clock in microseconds: the time stamp of every image.
std::int64_t monotonicMicros();

}  // namespace velloro

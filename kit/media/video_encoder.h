#pragma once

// HEVC compression of captured screen images for the phone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/media/encoded_frame.h"
#include "kit/media/video_image.h"
#include "kit/wire/bytes.h"

namespace asio {
class thread_pool;
}

namespace velloro {

struct VideoError {
  enum class Code { encoder, format, sample, noFormat };
  Code code = Code::encoder;
  std::int32_t status = 0;

  static VideoError encoder(std::int32_t status) { return {Code::encoder, status}; }
  bool operator==(const VideoError&) const = default;
};

// Threads: encodeFrame, invalidate and the session getters belong to one capture
// thread (the ".capture" queue). wantedBitrate, setWantedBitrate and requestKeyframe
// may be called from any thread. onFrame runs on the encoder's own output thread;
// onSession on the capture thread. Both handlers are set once, before the first
// frame, and must not call back into the encoder.
class VideoEncoder {
 public:
  using FrameHandler = std::function<void(EncodedFrame)>;
  // Told the name of the codec chosen for each session built, and its size.
  using SessionHandler = std::function<void(const std::string& codec, int width, int height)>;

  static constexpr std::int64_t kMaxKeyframeInterval = 36'000;
  static constexpr int kExpectedFrameRate = 60;

  explicit VideoEncoder(std::int64_t bitrate);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  FrameHandler onFrame;
  SessionHandler onSession;

  std::int64_t wantedBitrate() const;
  // Reaches the session with the next encoded frame.
  void setWantedBitrate(std::int64_t bitsPerSecond);
  // The next submitted frame becomes a keyframe (IDR).
  void requestKeyframe();

  // Submits one image; the result arrives later through onFrame. Builds a session
  // for the image's size first when there is none or the size changed. Nothing on
  // success. Blocks while the output thread is still busy with two earlier frames,
  // so a slow encoder slows the capture instead of queueing latency.
  std::optional<VideoError> encodeFrame(const VideoImage& image, std::int64_t ptsMicros);
  // Waits for frames in progress, then drops the session. The next frame builds a
  // new one.
  void invalidate();

  bool hasSession() const { return session_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::int64_t appliedBitrate() const { return appliedBitrate_; }
  // The codec of the live session ("libx265", "hevc_vaapi", ...); empty without one.
  std::string codecName() const;

  // The format of a run of Annex-B parameter-set NAL units (as an encoder emits
  // them in band or as extradata): VPS, SPS and PPS in that order, 4-byte lengths.
  // Nothing when the bytes hold no parameter set.
  static std::optional<VideoFormat> fromFormatDescription(BytesView annexB);

 private:
  struct Session;
  struct Slot;

  std::optional<VideoError> prepareSession(int width, int height);
  void drain();
  void output(const std::shared_ptr<Session>& session, Slot& slot);

  // Capture thread only.
  std::shared_ptr<Session> session_;
  int width_ = 0;
  int height_ = 0;
  std::int64_t appliedBitrate_ = 0;
  std::unique_ptr<Slot> slots_[2];
  int nextSlot_ = 0;

  // Guards wantedBitrate_ and keyframeWanted_ only.
  mutable std::mutex lock_;
  std::int64_t wantedBitrate_;
  bool keyframeWanted_ = true;

  // Frames handed to the output thread and not yet finished.
  std::atomic<int> pending_{0};
  std::unique_ptr<asio::thread_pool> outputThread_;
};

}  // namespace velloro

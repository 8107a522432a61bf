#pragma once

// HEVC compression of captured screen images for the phone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/media/encoded_frame.h"
#include "kit/media/rate_controller.h"
#include "kit/media/video_backend.h"
#include "kit/media/video_image.h"
#include "kit/wire/bytes.h"

namespace velloro {

struct VideoError {
  enum class Code { encoder, format, sample, noFormat };
  Code code = Code::encoder;
  std::int32_t status = 0;

  static VideoError encoder(std::int32_t status) { return {Code::encoder, status}; }
  bool operator==(const VideoError&) const = default;
};

struct VideoEncoderOptions {
  // Tried in this order; one that fails to open or on its first pictures is dropped for
  // the encoder's life and the next one is used.
  std::vector<VideoBackendMaker> backends = backendOrder(true);
  // A session kept by standBy() is closed after this long without a picture.
  std::chrono::milliseconds standByLife{20'000};
  // Once pictures stop, the last one is coded again this much later, at a fixed good
  // quantizer, when the rate control had coded it coarser than that (0: never).
  std::chrono::milliseconds refreshDelay{150};
  int refreshQp = 26;
};

// Whether the encoder can take an image now; read by the capture to pace itself.
struct EncoderReadiness {
  bool imageWaiting = false;  // one image is waiting behind the one being coded
  // While one is being coded: when it is expected to be done.
  std::optional<std::chrono::steady_clock::time_point> busyUntil;
};

// Threads: encodeFrame, invalidate, standBy and the session getters belong to one
// capture thread (the ".capture" queue). wantedBitrate, setWantedBitrate,
// requestKeyframe and readiness may be called from any thread. The pictures are coded
// on the encoder's own thread, which also calls onFrame, onSession, onBackendFailed and
// onReady. The handlers are set once, before the first frame, and must not call back into
// the encoder other than through readiness.
class VideoEncoder {
 public:
  using FrameHandler = std::function<void(EncodedFrame)>;
  // Told the name of the codec chosen for each session built, and its size.
  using SessionHandler = std::function<void(const std::string& codec, int width, int height)>;
  // Told once per backend that is given up, with the reason.
  using BackendFailureHandler =
      std::function<void(const std::string& backend, const std::string& reason)>;

  static constexpr std::int64_t kMaxKeyframeInterval = 36'000;
  static constexpr int kExpectedFrameRate = 60;

  explicit VideoEncoder(std::int64_t bitrate, VideoEncoderOptions options = {});
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  FrameHandler onFrame;
  SessionHandler onSession;
  BackendFailureHandler onBackendFailed;
  // The waiting place became free: the encoder can take another image.
  std::function<void()> onReady;

  std::int64_t wantedBitrate() const;
  // Reaches the session with the next coded picture.
  void setWantedBitrate(std::int64_t bitsPerSecond);
  // The next submitted frame becomes a keyframe (IDR).
  void requestKeyframe();

  // Hands one image over and returns at once; the result arrives later through onFrame.
  // At most one image waits while another is coded: a newer one takes a waiting one's
  // place (and its keyframe request), so what is coded next is always the newest image.
  // A session for the image's size is built first when there is none or the size changed.
  std::optional<VideoError> encodeFrame(const VideoImage& image, std::int64_t ptsMicros);
  // Waits for the picture being coded, forgets a waiting one and drops the session. The
  // next frame builds a new one.
  void invalidate();
  // Like invalidate, but keeps the session for a next stream of the same size, which
  // then starts with a keyframe; the session is closed after standByLife unused.
  void standBy();
  // Returns once nothing is waiting or being coded.
  void drain();

  EncoderReadiness readiness() const;

  // Of the live session, as last built on the encoder's thread.
  bool hasSession() const;
  int width() const;
  int height() const;
  std::int64_t appliedBitrate() const;
  // The codec of the live session ("libx265", "hevc_vaapi", ...); empty without one.
  std::string codecName() const;

  // The format of a run of Annex-B parameter-set NAL units (as an encoder emits
  // them in band or as extradata): VPS, SPS and PPS in that order, 4-byte lengths.
  // Nothing when the bytes hold no parameter set.
  static std::optional<VideoFormat> fromFormatDescription(BytesView annexB);

 private:
  struct Slot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, uv;
    std::int64_t pts = 0;
    bool keyframe = false;
    std::uint64_t serial = 0;
    // Measured on the capture thread against the image of `measuredAgainst` (0: none),
    // while the encoder codes that one; good if that is still the last coded one.
    std::optional<PictureMeasure> measure;
    std::uint64_t measuredAgainst = 0;
    VideoImage view() const { return VideoImage{width, height, y.data(), width, uv.data(), width}; }
  };

  void run();
  void code(Slot& slot, int forcedQp);
  bool ensureSession(int width, int height, std::int64_t bitrate);
  void closeSession();
  void returnMemory();

  VideoEncoderOptions options_;

  // Guards wantedBitrate_ and keyframeWanted_ only.
  mutable std::mutex lock_;
  std::int64_t wantedBitrate_;
  bool keyframeWanted_ = true;

  // Guards the hand-over between the capture thread and the encoder thread.
  mutable std::mutex slotsLock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Slot>> free_;
  std::shared_ptr<Slot> waiting_;
  bool coding_ = false;
  // The image being coded, then the last coded one: what the next image is measured
  // against. The capture thread only reads their pixels, which only it writes.
  std::shared_ptr<const Slot> codingSlot_;
  std::shared_ptr<Slot> last_;
  std::chrono::microseconds submitTime_{0};  // running average of encodeFrame's own work
  bool stopping_ = false;
  enum class Drop { none, session, standBy } drop_ = Drop::none;
  std::chrono::steady_clock::time_point codingSince_;
  std::chrono::microseconds codingTime_{0};  // running average of one picture
  // Of the live session, for the getters.
  std::string sessionName_;
  int sessionWidth_ = 0;
  int sessionHeight_ = 0;
  std::int64_t appliedBitrate_ = 0;

  // Capture thread only.
  std::uint64_t serials_ = 0;

  // Encoder thread only.
  std::vector<VideoBackendMaker> remaining_;
  std::unique_ptr<VideoBackend> backend_;
  std::string backendName_;
  bool proven_ = false;  // the backend has delivered a picture
  bool standingBy_ = false;
  std::chrono::steady_clock::time_point standBySince_;
  // The backend takes the rate control's quantizers, so images are measured when given.
  std::atomic<bool> measuresAhead_{false};
  int lastQp_ = 0;
  bool refreshed_ = true;
  // Chooses the quantizers of a backend that takes them.
  RateController rate_;
  std::chrono::steady_clock::time_point lastCodedAt_;

  std::thread thread_;
};

}  // namespace velloro

#include "host/capture/capture_streamer.h"

#include <time.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cctype>
#include <thread>

#include "host/platform/host_threads.h"
#include "host/platform/log.h"
#include "host/platform/owner_thread.h"
#include "kit/media/video_encoder.h"

namespace velloro {

std::int64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

namespace {

// "the display has no size" -> "The display has no size."
std::string sentence(std::string reason) {
  if (!reason.empty())
    reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
  if (reason.empty() || reason.back() != '.') reason += '.';
  return reason;
}

StreamError serviceError(std::string reason) {
  return StreamError{StreamError::Code::service, sentence(std::move(reason))};
}

// Public methods belong to the main thread and their completions are posted there.
// Capture, encoding and keyframe refresh run on `queue_` (the ".capture" thread);
// the encoder calls onFrame on its own output thread; sound arrives on the sound
// capture's ".audio" thread.
class CaptureStreamer final : public ScreenStreamer {
 public:
  CaptureStreamer(asio::io_context& main, CaptureStreamerOptions options)
      : main_(main),
        options_(std::move(options)),
        guard_(queue_.get_executor()),
        encoder_(defaultBitrate, encoderOptions(options_)),
        retryTimer_(queue_),
        holdTimer_(queue_) {
    encoder_.onSession = [this](const std::string& codec, int width, int height) {
      hostLog("stream: encoding with " + codec + " at " + std::to_string(width) + "x" +
              std::to_string(height));
      if (options_.onEncoderSession) options_.onEncoderSession(codec, width, height);
    };
    encoder_.onBackendFailed = [](const std::string& name, const std::string& reason) {
      hostLog("stream: encoder " + name + " not usable (" + reason + "), not tried again");
    };
    // The encoder took the waiting image: the capture may take the next one.
    encoder_.onReady = [this] {
      asio::post(queue_, [this] {
        if (source_) source_->consumerReady();
      });
    };
    source_ = options_.makeSource(queue_);
    source_->setReadiness([this] { return encoder_.readiness(); });
    thread_ = std::thread([this] {
      nameThisThread(threads::capture);
      queue_.run();
    });
  }

  ~CaptureStreamer() override {
    asio::post(queue_, [this] {
      stopOnQueue();
      source_.reset();
      queue_.stop();
    });
    thread_.join();
  }

  void setOnFrame(FrameHandler handler) override {
    owner_.check("CaptureStreamer::setOnFrame");
    encoder_.onFrame = std::move(handler);
  }
  void setOnAudio(AudioHandler handler) override {
    owner_.check("CaptureStreamer::setOnAudio");
    onAudio_ = std::move(handler);
  }
  void setOnStop(StopHandler handler) override {
    owner_.check("CaptureStreamer::setOnStop");
    onStop_ = std::move(handler);
  }
  void setCapturesAudio(bool on) override {
    owner_.check("CaptureStreamer::setCapturesAudio");
    capturesAudio_ = on;
  }
  bool capturesAudio() const override {
    owner_.check("CaptureStreamer::capturesAudio");
    return capturesAudio_;
  }

  void startStreaming(std::optional<std::uint32_t> display, StartCompletion done) override {
    owner_.check("CaptureStreamer::startStreaming");
    const bool withSound = capturesAudio_;
    asio::post(queue_, [this, display, withSound, done = std::move(done)]() mutable {
      attempt(display, withSound, 1, std::move(done));
    });
  }

  void stopStreaming(std::function<void()> done) override {
    // Only posts to the capture queue, so a stop racing a start may come from there.
    asio::post(queue_, [this, done = std::move(done)]() mutable {
      stopOnQueue();
      postMain(std::move(done));
    });
  }

  void sendKeyframe() override {
    owner_.check("CaptureStreamer::sendKeyframe");
    asio::post(queue_, [this] {
      encoder_.requestKeyframe();
      holding_ = false;
      holdTimer_.cancel();
      if (lastBuffer_) (void)encoder_.encodeFrame(lastBuffer_->view(), monotonicMicros());
    });
  }

  void setWantedBitrate(std::int64_t bitsPerSecond) override {
    encoder_.setWantedBitrate(bitsPerSecond);
  }
  std::int64_t wantedBitrate() const override { return encoder_.wantedBitrate(); }
  StreamInfo current() const override {
    owner_.check("CaptureStreamer::current");
    return current_;
  }

 private:
  static VideoEncoderOptions encoderOptions(const CaptureStreamerOptions& options) {
    VideoEncoderOptions result;
    result.backends = options.encoders;
    return result;
  }

  void postMain(std::function<void()> work) {
    std::weak_ptr<int> alive = alive_;
    asio::post(main_, [alive, work = std::move(work)] {
      if (!alive.expired() && work) work();
    });
  }

  void finish(StreamInfo info, Expected<StreamInfo, StreamError> result, StartCompletion done) {
    postMain([this, info, result = std::move(result), done = std::move(done)]() mutable {
      current_ = info;
      if (done) done(std::move(result));
    });
  }

  // Runs on the capture queue; `read` counts the looks at the display list.
  void attempt(std::optional<std::uint32_t> display, bool withSound, int read,
               StartCompletion done) {
    auto content = source_->displays();
    if (!content) {
      finish(StreamInfo{display.value_or(0), 0, 0}, unexpected(serviceError(content.error())),
             std::move(done));
      return;
    }
    const std::vector<CaptureDisplay>& displays = *content;
    auto mainDisplay = std::find_if(displays.begin(), displays.end(),
                                    [](const CaptureDisplay& d) { return d.primary; });
    if (mainDisplay == displays.end()) mainDisplay = displays.begin();
    const std::uint32_t target =
        display ? *display : (mainDisplay != displays.end() ? mainDisplay->id : 0);
    auto found = std::find_if(displays.begin(), displays.end(),
                              [&](const CaptureDisplay& d) { return d.id == target; });
    if (found == displays.end()) {
      if (!display) {
        if (displays.empty()) {
          finish(StreamInfo{target, 0, 0}, unexpected(StreamError::noDisplay()), std::move(done));
          return;
        }
        found = displays.begin();
      } else {
        // The last miss is followed by a wait too, so ten looks span about two
        // seconds. A stop during a wait cancels the start, even once the timer fired.
        retryTimer_.expires_after(options_.retryDelay);
        retryTimer_.async_wait([this, display, withSound, read, stream = streamID_,
                                done = std::move(done)](const std::error_code& ec) mutable {
          if (ec || stream != streamID_) {
            finish(StreamInfo{*display, 0, 0},
                   unexpected(serviceError("the wait for the display was cancelled")),
                   std::move(done));
            return;
          }
          if (read >= options_.reads) {
            finish(StreamInfo{*display, 0, 0}, unexpected(StreamError::noDisplay()),
                   std::move(done));
            return;
          }
          attempt(display, withSound, read + 1, std::move(done));
        });
        return;
      }
    }

    const CaptureDisplay chosen = *found;
    const CaptureSize size = captureSize(chosen.width, chosen.height);
    const StreamInfo info{chosen.id, size.width, size.height};
    const std::uint64_t stream = ++streamID_;
    // Images are kept, not coded, until the start has been told: the server then asks for
    // the keyframe that follows its hello, and the stream begins with that one keyframe
    // rather than one before the hello and another after it.
    holding_ = true;
    auto error = source_->start(
        chosen, size,
        [this](std::shared_ptr<const CapturedImage> image) {
          lastBuffer_ = std::move(image);
          if (!holding_) (void)encoder_.encodeFrame(lastBuffer_->view(), monotonicMicros());
        },
        [this, stream](CaptureStop stop) { stoppedByService(stream, std::move(stop)); });
    if (error) {
      holding_ = false;
      finish(info, unexpected(serviceError(*error)), std::move(done));
      return;
    }
    running_ = true;

    bool sound = false;
    if (withSound) {
      // A fresh capture (and with it a fresh sound encoder) for every stream.
      audio_ = options_.makeAudio ? options_.makeAudio() : nullptr;
      std::string whyNot = "no sound capture in this build";
      sound = audio_ && audio_->start(
                            [this](Bytes packet) {
                              if (onAudio_) onAudio_(std::move(packet));
                            },
                            whyNot);
      if (!sound) {
        audio_.reset();
        hostLog("stream: no sound (" + whyNot + ")");
      }
    }
    hostLog("stream: display " + std::to_string(info.displayID) + ", " +
            std::to_string(info.width) + "x" + std::to_string(info.height) +
            (sound ? ", with sound" : ""));
    // A caller that asks for no keyframe gets the images a moment later.
    holdTimer_.expires_after(options_.keyframeWait);
    holdTimer_.async_wait([this, stream](const std::error_code& ec) {
      if (ec || stream != streamID_ || !holding_) return;
      holding_ = false;
      if (lastBuffer_) (void)encoder_.encodeFrame(lastBuffer_->view(), monotonicMicros());
    });
    finish(info, info, std::move(done));
  }

  void stoppedByService(std::uint64_t stream, CaptureStop stop) {
    if (stream != streamID_ || !running_) return;
    running_ = false;
    if (audio_) {
      audio_->stop();
      audio_.reset();
    }
    StreamError error = serviceError(std::move(stop.reason));
    error.temporary = stop.temporary;
    hostLog("stream: stopped with error " + error.description);
    postMain([this, error] {
      if (onStop_) onStop_(error);
    });
  }

  void stopOnQueue() {
    retryTimer_.cancel();
    holdTimer_.cancel();
    ++streamID_;
    running_ = false;
    holding_ = false;
    if (source_) source_->stop();
    if (audio_) {
      audio_->stop();
      audio_.reset();
    }
    lastBuffer_.reset();
    // The session stays for a next stream of the same size (a takeover, a restart),
    // which then begins with a keyframe; an unused one is closed after a while.
    encoder_.standBy();
#if defined(__GLIBC__)
    // Capture and encoder buffers of this stream are freed now; give the memory back.
    malloc_trim(0);
#endif
  }

  asio::io_context& main_;
  CaptureStreamerOptions options_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  // Main thread.
  bool capturesAudio_ = false;
  StreamInfo current_;
  StopHandler onStop_;
  // Set once before the first start; read on the ".audio" thread.
  AudioHandler onAudio_;

  asio::io_context queue_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  VideoEncoder encoder_;

  // Capture queue.
  asio::steady_timer retryTimer_;
  asio::steady_timer holdTimer_;
  std::unique_ptr<CaptureSource> source_;
  std::unique_ptr<AudioCapture> audio_;
  std::shared_ptr<const CapturedImage> lastBuffer_;
  std::uint64_t streamID_ = 0;
  bool running_ = false;
  bool holding_ = false;  // the start is still being told: images wait

  std::thread thread_;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<ScreenStreamer> makeCaptureStreamer(asio::io_context& main,
                                                    CaptureStreamerOptions options) {
  return std::make_unique<CaptureStreamer>(main, std::move(options));
}

std::unique_ptr<ScreenStreamer> ScreenStreamer::create(asio::io_context& main, bool hardwareVideo) {
  CaptureStreamerOptions options;
  options.encoders = backendOrder(hardwareVideo);
  return makeCaptureStreamer(main, std::move(options));
}

}  // namespace velloro

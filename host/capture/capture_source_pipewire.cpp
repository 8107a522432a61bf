// Capture of a GNOME Wayland monitor: a Mutter screen cast (the pointer embedded: Mutter
// composites it into the frame it renders anyway, where a metadata cursor would make us keep
// the last frame, blend the bitmap ourselves and convert the whole picture again for each
// pointer move), read from PipeWire on the capture queue. Mutter sends a buffer only when
// the monitor changed; the newest picture is scaled and converted to NV12 when the encoder
// can take it. The phone's own display is read from the stream that made it, borrowed from
// the virtual monitor for as long as it is captured.

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "host/capture/frame_pacer.h"
#include "host/capture/mutter_capture.h"
#include "host/capture/pipewire_feed.h"
#include "host/capture/virtual_monitor_mutter.h"
#include "host/platform/log.h"

namespace velloro {
namespace {

constexpr auto kRecordWait = std::chrono::seconds(15);
constexpr auto kLendWait = std::chrono::seconds(5);
// A link whose formats do not meet fails inside PipeWire ("no more input formats") and tells
// the consumer's stream nothing: without a format by then, the stream is given up.
constexpr auto kFormatWait = std::chrono::seconds(10);

// Owned by the capture queue.
class PipeWireCaptureSource final : public CaptureSource {
 public:
  PipeWireCaptureSource(asio::io_context& queue, std::shared_ptr<MutterRecorder> recorder,
                        std::weak_ptr<MutterVirtualMonitor> phone)
      : queue_(queue),
        recorder_(std::move(recorder)),
        phone_(std::move(phone)),
        frameTimer_(queue),
        formatTimer_(queue),
        pacer_(kMinFrameInterval, kPacingSlack) {}

  ~PipeWireCaptureSource() override { stop(); }

  Expected<std::vector<CaptureDisplay>, std::string> displays() override {
    try {
      if (!bus_) bus_ = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error&) {
      return unexpected(std::string("the session bus cannot be reached"));
    }
    auto monitors = readMutterMonitors(*bus_);
    if (!monitors) {
      bus_.reset();  // a new connection next time, in case the bus itself went away
      return unexpected(monitors.error());
    }
    std::vector<CaptureDisplay> list;
    monitors_.clear();
    for (const auto& monitor : *monitors) {
      // The capture's size is the mode's pixels; its place is the logical layout's.
      list.push_back(CaptureDisplay{monitor.id(), monitor.displayName, monitor.x, monitor.y,
                                    monitor.modeWidth, monitor.modeHeight, monitor.primary});
      monitors_[monitor.id()] = monitor;
    }
    return list;
  }

  std::optional<std::string> start(const CaptureDisplay& display, CaptureSize size,
                                   ImageHandler onImage, StopHandler onStop) override {
    stop();
    if (size.width <= 0 || size.height <= 0) return std::string("the display has no size");
    auto monitor = monitors_.find(display.id);
    if (monitor == monitors_.end()) {
      if (!displays()) return std::string("Mutter's display configuration cannot be read");
      monitor = monitors_.find(display.id);
      if (monitor == monitors_.end()) return std::string("the display is not connected");
    }
    if (monitor->second.isVirtual) {
      // A second recording would end the one that keeps this monitor.
      feed_ = MutterVirtualMonitor::lend(recorder_->mainContext(), phone_, display.id,
                                         std::chrono::milliseconds(kLendWait));
      if (!feed_) return std::string("the phone's display is no longer there");
      borrowed_ = true;
      feed_->attach(queue_);
    } else {
      auto stream = recorder_->recordMonitor(
          monitor->second.connector,
          std::chrono::duration_cast<std::chrono::milliseconds>(kRecordWait));
      if (!stream) return stream.error();
      serial_ = stream->serial;
      auto feed = PipeWireFeed::connect(queue_, stream->node, std::nullopt);
      if (!feed) {
        teardown();
        return feed.error();
      }
      feed_ = std::move(*feed);
    }
    feed_->setHandlers([this] { pictureArrived(); },
                       [this](std::string reason) { fail(std::move(reason)); });
    size_ = size;
    onImage_ = std::move(onImage);
    onStop_ = std::move(onStop);
    running_ = true;
    damagePending_ = feed_->picture().has_value();  // one the phone's display already had
    frameArmed_ = false;
    pacer_.reset();
    schedule();
    if (!feed_->format()) {
      formatTimer_.expires_after(kFormatWait);
      formatTimer_.async_wait([this](const std::error_code& ec) {
        if (ec || !running_ || !feed_ || feed_->format()) return;
        fail("the screen cast offers no picture format the host can take");
      });
    }
    return std::nullopt;
  }

  void stop() override {
    if (!running_ && !feed_) return;
    running_ = false;
    onImage_ = nullptr;
    onStop_ = nullptr;
    teardown();
  }

  void consumerReady() override {
    if (running_) schedule();
  }

 private:
  void pictureArrived() {
    damagePending_ = true;
    schedule();
  }

  void schedule() {
    if (!running_ || !damagePending_ || !feed_ || !feed_->picture() || frameArmed_) return;
    const auto due = pacer_.due(consumer(), convertCost_);
    if (!due) return;  // consumerReady brings the next look
    if (*due <= std::chrono::steady_clock::now()) {
      deliver();
      return;
    }
    frameArmed_ = true;
    frameTimer_.expires_at(*due);
    frameTimer_.async_wait([this](const std::error_code& ec) {
      if (ec) return;
      frameArmed_ = false;
      schedule();
    });
  }

  void deliver() {
    const auto started = std::chrono::steady_clock::now();
    damagePending_ = false;
    pacer_.taken(started);
    const auto picture = *feed_->picture();
    std::shared_ptr<CapturedImage> out = freeImage();
    const int stride = picture.width * 4;
    const std::uint8_t* source = picture.pixels;
    int sourceStride = stride;
    if (size_.width != picture.width || size_.height != picture.height) {
      scaled_.resize(static_cast<std::size_t>(size_.width) *
                     static_cast<std::size_t>(size_.height) * 4);
      libyuv::ARGBScale(picture.pixels, stride, picture.width, picture.height, scaled_.data(),
                        static_cast<int>(size_.width) * 4, static_cast<int>(size_.width),
                        static_cast<int>(size_.height), libyuv::kFilterBilinear);
      source = scaled_.data();
      sourceStride = static_cast<int>(size_.width) * 4;
    }
    // libyuv names formats by their order in a 32-bit word: its ARGB is BGRA in memory.
    (picture.bgr ? libyuv::ARGBToNV12 : libyuv::ABGRToNV12)(source, sourceStride, out->y.data(),
                                                            out->width, out->uv.data(), out->width,
                                                            out->width, out->height);
    const auto took = std::chrono::steady_clock::now() - started;
    convertCost_ = convertCost_.count() == 0 ? took : (convertCost_ * 7 + took) / 8;
    if (onImage_) onImage_(std::move(out));
  }

  std::shared_ptr<CapturedImage> freeImage() {
    return pool_.freeImage(static_cast<int>(size_.width), static_cast<int>(size_.height));
  }

  // From the feed's own handler, which touches nothing once this returns.
  void fail(std::string reason) {
    if (!running_) return;
    StopHandler onStop = std::move(onStop_);
    running_ = false;
    onImage_ = nullptr;
    teardown();
    hostLog("screen: " + reason);
    if (onStop) onStop(std::move(reason));
  }

  void teardown() {
    frameTimer_.cancel();
    frameArmed_ = false;
    formatTimer_.cancel();
    if (feed_) {
      feed_->setHandlers(nullptr, nullptr);
      feed_->detach();
      if (borrowed_) {
        MutterVirtualMonitor::giveBack(recorder_->mainContext(), phone_, std::move(feed_));
      }
      feed_.reset();
    }
    borrowed_ = false;
    if (serial_) recorder_->stop(serial_);
    serial_ = 0;
    pool_.clear();
    std::vector<std::uint8_t>().swap(scaled_);
  }

  asio::io_context& queue_;
  std::shared_ptr<MutterRecorder> recorder_;
  std::weak_ptr<MutterVirtualMonitor> phone_;
  std::unique_ptr<sdbus::IConnection> bus_;  // the capture queue's own, for the monitor list
  std::map<std::uint32_t, MutterMonitor> monitors_;

  std::unique_ptr<PipeWireFeed> feed_;
  bool borrowed_ = false;  // the phone's display's own stream, which goes back to it
  std::uint64_t serial_ = 0;

  bool running_ = false;
  CaptureSize size_;
  ImageHandler onImage_;
  StopHandler onStop_;
  bool damagePending_ = false;

  asio::steady_timer frameTimer_;
  bool frameArmed_ = false;
  asio::steady_timer formatTimer_;
  FramePacer pacer_;
  std::chrono::steady_clock::duration convertCost_{0};
  CapturedImagePool pool_;
  std::vector<std::uint8_t> scaled_;
};

}  // namespace

std::unique_ptr<CaptureSource> makePipeWireCaptureSource(
    asio::io_context& queue, std::shared_ptr<MutterRecorder> recorder,
    std::weak_ptr<MutterVirtualMonitor> phone) {
  return std::make_unique<PipeWireCaptureSource>(queue, std::move(recorder), std::move(phone));
}

}  // namespace velloro

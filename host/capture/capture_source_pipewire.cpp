// Capture of a GNOME Wayland monitor: a Mutter screen cast (the pointer embedded: Mutter
// composites it into the frame it renders anyway, where a metadata cursor would make us keep
// the last frame, blend the bitmap ourselves and convert the whole picture again for each
// pointer move), read from PipeWire on the capture queue. Mutter sends a buffer only when
// the monitor changed; the newest one is copied out and handed back at once, so that Mutter
// never runs out of buffers and drops a change, then scaled and converted to NV12 when the
// encoder can take it.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <mutex>

#include "host/capture/frame_pacer.h"
#include "host/capture/mutter_capture.h"
#include "host/platform/log.h"

namespace velloro {
namespace {

constexpr auto kRecordWait = std::chrono::seconds(15);

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Owned by the capture queue.
class PipeWireCaptureSource final : public CaptureSource {
 public:
  PipeWireCaptureSource(asio::io_context& queue, std::shared_ptr<MutterRecorder> recorder)
      : queue_(queue),
        recorder_(std::move(recorder)),
        frameTimer_(queue),
        pacer_(kMinFrameInterval, kPacingSlack) {
    initPipeWire();
  }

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
    connectors_.clear();
    for (const auto& monitor : *monitors) {
      // The capture's size is the mode's pixels; its place is the logical layout's.
      list.push_back(CaptureDisplay{monitor.id(), monitor.displayName, monitor.x, monitor.y,
                                    monitor.modeWidth, monitor.modeHeight, monitor.primary});
      connectors_[monitor.id()] = monitor.connector;
    }
    return list;
  }

  std::optional<std::string> start(const CaptureDisplay& display, CaptureSize size,
                                   ImageHandler onImage, StopHandler onStop) override {
    stop();
    if (size.width <= 0 || size.height <= 0) return std::string("the display has no size");
    auto connector = connectors_.find(display.id);
    if (connector == connectors_.end()) {
      if (!displays()) return std::string("Mutter's display configuration cannot be read");
      connector = connectors_.find(display.id);
      if (connector == connectors_.end()) return std::string("the display is not connected");
    }
    auto stream = recorder_->recordMonitor(
        connector->second, std::chrono::duration_cast<std::chrono::milliseconds>(kRecordWait));
    if (!stream) return stream.error();
    serial_ = stream->serial;
    size_ = size;
    auto error = connect(stream->node);
    // What PipeWire refused while the stream was being connected (a format we cannot take).
    if (!error && !failure_.empty()) error = failure_;
    if (error) {
      teardown();
      return error;
    }
    onImage_ = std::move(onImage);
    onStop_ = std::move(onStop);
    running_ = true;
    haveFrame_ = false;
    damagePending_ = false;
    frameArmed_ = false;
    pacer_.reset();
    return std::nullopt;
  }

  void stop() override {
    if (!running_ && !loop_) return;
    running_ = false;
    onImage_ = nullptr;
    onStop_ = nullptr;
    teardown();
  }

  void consumerReady() override {
    if (running_) schedule();
  }

 private:
  std::optional<std::string> connect(std::uint32_t node) {
    loop_ = pw_loop_new(nullptr);
    if (!loop_) return std::string("PipeWire cannot make a loop");
    pw_loop_enter(loop_);
    context_ = pw_context_new(loop_, nullptr, 0);
    if (!context_) return std::string("PipeWire cannot make a context");
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) return std::string("the PipeWire server cannot be reached");
    static const pw_core_events coreEvents = [] {
      pw_core_events events{};
      events.version = PW_VERSION_CORE_EVENTS;
      events.error = [](void* data, std::uint32_t id, int, int result, const char* message) {
        auto* self = static_cast<PipeWireCaptureSource*>(data);
        if (id == PW_ID_CORE && result == -EPIPE) {
          self->failSoon("the connection to PipeWire was lost");
        } else if (id == PW_ID_CORE) {
          self->failSoon(std::string("PipeWire: ") + (message ? message : "error"));
        }
      };
      return events;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

    stream_ = pw_stream_new(core_, "Velloro Host screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return std::string("PipeWire cannot make a stream");
    static const pw_stream_events streamEvents = [] {
      pw_stream_events events{};
      events.version = PW_VERSION_STREAM_EVENTS;
      events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                                const char* error) {
        static_cast<PipeWireCaptureSource*>(data)->stateChanged(state, error);
      };
      events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireCaptureSource*>(data)->paramChanged(id, param);
      };
      events.process = [](void* data) { static_cast<PipeWireCaptureSource*>(data)->process(); };
      return events;
    }();
    pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {formats(builder)};
    if (pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1) < 0) {
      return std::string("the screen cast's PipeWire stream cannot be connected");
    }
    descriptor_ = std::make_unique<asio::posix::stream_descriptor>(queue_, pw_loop_get_fd(loop_));
    token_ = std::make_shared<int>(0);
    iterate();
    waitForEvents();
    return std::nullopt;
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  // 32-bit RGB in any of the orders libyuv converts; any size; at most 60 per second.
  static const spa_pod* formats(spa_pod_builder& builder) {
    spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    spa_rectangle usual = SPA_RECTANGLE(1920, 1080);
    spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
    spa_fraction none = SPA_FRACTION(0, 1);
    spa_fraction most = SPA_FRACTION(60, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&most, &none, &most)));
  }

  void paramChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
      failSoon("the screen cast offers no picture format the host can take");
      return;
    }
    format_ = info.format;
    frameWidth_ = static_cast<int>(info.size.width);
    frameHeight_ = static_cast<int>(info.size.height);
    haveFrame_ = false;
    // Memory this process can read: shared memory, or plain memory. DMA-BUF is not asked
    // for: Mutter offers it only with a GPU, and a GPU's buffers need not be mappable.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
    pw_stream_update_params(stream_, params, 1);
  }
#pragma GCC diagnostic pop

  void stateChanged(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
      failSoon(std::string("the screen cast stream failed: ") + (error ? error : "error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && running_) {
      failSoon("the screen cast stream ended");
    } else if (state == PW_STREAM_STATE_PAUSED && streamed_) {
      // Mutter's node went away (Mutter stopped, or the monitor was removed).
      failSoon("the screen cast stream stopped");
    } else if (state == PW_STREAM_STATE_STREAMING) {
      streamed_ = true;
    }
  }

  void process() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
      if (usable(next)) {
        if (newest) pw_stream_queue_buffer(stream_, newest);
        newest = next;
      } else {
        pw_stream_queue_buffer(stream_, next);
      }
    }
    if (!newest) return;
    const spa_data& data = newest->buffer->datas[0];
    const int stride = data.chunk->stride > 0 ? data.chunk->stride : frameWidth_ * 4;
    const auto* pixels = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
    const std::size_t row = static_cast<std::size_t>(frameWidth_) * 4;
    frame_.resize(row * static_cast<std::size_t>(frameHeight_));
    for (int y = 0; y < frameHeight_; ++y) {
      std::memcpy(frame_.data() + row * static_cast<std::size_t>(y),
                  pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
    }
    pw_stream_queue_buffer(stream_, newest);
    haveFrame_ = true;
    damagePending_ = true;
    schedule();
  }

  bool usable(const pw_buffer* buffer) const {
    if (!buffer->buffer || buffer->buffer->n_datas < 1) return false;
    const spa_data& data = buffer->buffer->datas[0];
    if (!data.data || !data.chunk || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    if (frameWidth_ <= 0 || frameHeight_ <= 0) return false;
    const std::int64_t stride = data.chunk->stride > 0 ? data.chunk->stride : frameWidth_ * 4;
    if (stride < frameWidth_ * 4) return false;
    // An empty chunk brings no picture (a cursor-only update, or nothing new).
    const std::uint64_t needed = static_cast<std::uint64_t>(stride) * (frameHeight_ - 1) +
                                 static_cast<std::uint64_t>(frameWidth_) * 4;
    return data.chunk->size >= needed && data.chunk->offset + needed <= data.maxsize;
  }

  void schedule() {
    if (!running_ || !damagePending_ || !haveFrame_ || frameArmed_) return;
    const auto due = pacer_.due(consumer(), convertCost_);
    if (!due) return;  // consumerReady brings the next look
    if (*due <= std::chrono::steady_clock::now()) {
      deliver();
      return;
    }
    frameArmed_ = true;
    std::weak_ptr<int> token = token_;
    frameTimer_.expires_at(*due);
    frameTimer_.async_wait([this, token](const std::error_code& ec) {
      if (token.expired() || ec) return;
      frameArmed_ = false;
      schedule();
    });
  }

  void deliver() {
    const auto started = std::chrono::steady_clock::now();
    damagePending_ = false;
    pacer_.taken(started);
    std::shared_ptr<CapturedImage> out = freeImage();
    const int stride = frameWidth_ * 4;
    const std::uint8_t* source = frame_.data();
    int sourceStride = stride;
    if (size_.width != frameWidth_ || size_.height != frameHeight_) {
      scaled_.resize(static_cast<std::size_t>(size_.width) *
                     static_cast<std::size_t>(size_.height) * 4);
      libyuv::ARGBScale(frame_.data(), stride, frameWidth_, frameHeight_, scaled_.data(),
                        static_cast<int>(size_.width) * 4, static_cast<int>(size_.width),
                        static_cast<int>(size_.height), libyuv::kFilterBilinear);
      source = scaled_.data();
      sourceStride = static_cast<int>(size_.width) * 4;
    }
    // libyuv names formats by their order in a 32-bit word: its ARGB is BGRA in memory.
    const bool bgr = format_ == SPA_VIDEO_FORMAT_BGRx || format_ == SPA_VIDEO_FORMAT_BGRA;
    (bgr ? libyuv::ARGBToNV12 : libyuv::ABGRToNV12)(source, sourceStride, out->y.data(), out->width,
                                                    out->uv.data(), out->width, out->width,
                                                    out->height);
    const auto took = std::chrono::steady_clock::now() - started;
    convertCost_ = convertCost_.count() == 0 ? took : (convertCost_ * 7 + took) / 8;
    if (onImage_) onImage_(std::move(out));
  }

  std::shared_ptr<CapturedImage> freeImage() {
    return pool_.freeImage(static_cast<int>(size_.width), static_cast<int>(size_.height));
  }

  void waitForEvents() {
    std::weak_ptr<int> token = token_;
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [this, token](const std::error_code& ec) {
                              if (token.expired() || ec) return;
                              iterate();
                              if (!loop_ || token.expired()) return;
                              waitForEvents();
                            });
    // The reactor is edge-triggered: what arrived before the wait was armed raises no
    // readiness of its own. Look once more now.
    asio::post(queue_, [this, token] {
      if (!token.expired() && loop_) iterate();
    });
  }

  void iterate() {
    for (int turns = 0; turns < 64 && loop_ && pw_loop_iterate(loop_, 0) > 0; ++turns) {
    }
    if (!failure_.empty()) fail();
  }

  // PipeWire's handlers must not tear the stream down under themselves.
  void failSoon(std::string reason) {
    if (failure_.empty()) failure_ = std::move(reason);
  }

  void fail() {
    std::string reason = std::move(failure_);
    failure_.clear();
    if (!running_) return;
    StopHandler onStop = std::move(onStop_);
    running_ = false;
    onImage_ = nullptr;
    teardown();
    hostLog("screen: " + reason);
    if (onStop) onStop(std::move(reason));
  }

  void teardown() {
    token_.reset();
    frameTimer_.cancel();
    frameArmed_ = false;
    if (descriptor_) {
      descriptor_->cancel();
      descriptor_->release();  // the loop owns its descriptor
      descriptor_.reset();
    }
    if (stream_) {
      spa_hook_remove(&streamListener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_) {
      spa_hook_remove(&coreListener_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    if (context_) {
      pw_context_destroy(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pw_loop_leave(loop_);
      pw_loop_destroy(loop_);
      loop_ = nullptr;
    }
    if (serial_) recorder_->stop(serial_);
    serial_ = 0;
    streamed_ = false;
    failure_.clear();
    pool_.clear();
    std::vector<std::uint8_t>().swap(frame_);
    std::vector<std::uint8_t>().swap(scaled_);
  }

  asio::io_context& queue_;
  std::shared_ptr<MutterRecorder> recorder_;
  std::unique_ptr<sdbus::IConnection> bus_;  // the capture queue's own, for the monitor list
  std::map<std::uint32_t, std::string> connectors_;

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook coreListener_{};
  spa_hook streamListener_{};
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
  std::shared_ptr<int> token_;
  std::uint64_t serial_ = 0;
  bool streamed_ = false;
  std::string failure_;

  bool running_ = false;
  CaptureSize size_;
  ImageHandler onImage_;
  StopHandler onStop_;
  std::uint32_t format_ = SPA_VIDEO_FORMAT_BGRx;
  int frameWidth_ = 0;
  int frameHeight_ = 0;
  std::vector<std::uint8_t> frame_;
  bool haveFrame_ = false;
  bool damagePending_ = false;

  asio::steady_timer frameTimer_;
  bool frameArmed_ = false;
  FramePacer pacer_;
  std::chrono::steady_clock::duration convertCost_{0};
  CapturedImagePool pool_;
  std::vector<std::uint8_t> scaled_;
};

}  // namespace

std::unique_ptr<CaptureSource> makePipeWireCaptureSource(asio::io_context& queue,
                                                         std::shared_ptr<MutterRecorder> recorder) {
  return std::make_unique<PipeWireCaptureSource>(queue, std::move(recorder));
}

}  // namespace velloro

#include "host/capture/pipewire_feed.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <mutex>

namespace velloro {
namespace {

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct PipeWireFeed::State {
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  asio::io_context* io = nullptr;
  std::shared_ptr<int> token;  // gone when detached: handlers of the old context stop

  std::optional<std::pair<int, int>> wanted;
  std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> frame;
  bool haveFrame = false;
  bool streamed = false;
  std::string failure;
  bool told = false;
  std::function<void()> onPicture;
  std::function<void(std::string)> onFailure;

  ~State() {
    dropDescriptor();
    // PipeWire waits for its loop's owner in some of these calls: this thread becomes it.
    if (loop && !entered) {
      pw_loop_enter(loop);
      entered = true;
    }
    if (stream) {
      spa_hook_remove(&streamListener);
      pw_stream_destroy(stream);
    }
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    if (loop) {
      pw_loop_leave(loop);
      pw_loop_destroy(loop);
    }
  }

  void releaseDescriptor() {
    dropDescriptor();
    if (entered) {
      pw_loop_leave(loop);
      entered = false;
    }
  }

  void dropDescriptor() {
    token.reset();
    if (descriptor) {
      descriptor->cancel();
      descriptor->release();  // the loop owns its descriptor
      descriptor.reset();
    }
    io = nullptr;
  }

  // PipeWire's handlers must not tear the stream down under themselves.
  void failSoon(std::string reason) {
    if (failure.empty()) failure = std::move(reason);
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  // 32-bit RGB in any of the orders libyuv converts; any size unless one is wanted; at most
  // 60 per second.
  const spa_pod* formats(spa_pod_builder& builder) const {
    spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    spa_rectangle usual = SPA_RECTANGLE(1920, 1080);
    spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
    spa_fraction none = SPA_FRACTION(0, 1);
    spa_fraction most = SPA_FRACTION(60, 1);
    spa_pod_frame object;
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        0);
    if (wanted) {
      spa_rectangle size = SPA_RECTANGLE(static_cast<std::uint32_t>(wanted->first),
                                         static_cast<std::uint32_t>(wanted->second));
      spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
    } else {
      spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size,
                          SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest), 0);
    }
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none),
                        SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&most, &none, &most), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
  }

  void paramChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
      failSoon("the screen cast offers no picture format the host can take");
      return;
    }
    format = info.format;
    width = static_cast<int>(info.size.width);
    height = static_cast<int>(info.size.height);
    haveFrame = false;
    // Memory this process can read: shared memory, or plain memory. DMA-BUF is not asked
    // for: Mutter offers it only with a GPU, and a GPU's buffers need not be mappable.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
    pw_stream_update_params(stream, params, 1);
  }
#pragma GCC diagnostic pop

  void stateChanged(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
      failSoon(std::string("the screen cast stream failed: ") + (error ? error : "error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      failSoon("the screen cast stream ended");
    } else if (state == PW_STREAM_STATE_PAUSED && streamed) {
      // Mutter's node went away (Mutter stopped, or the monitor was removed).
      failSoon("the screen cast stream stopped");
    } else if (state == PW_STREAM_STATE_STREAMING) {
      streamed = true;
    }
  }

  bool usable(const pw_buffer* buffer) const {
    if (!buffer->buffer || buffer->buffer->n_datas < 1) return false;
    const spa_data& data = buffer->buffer->datas[0];
    if (!data.data || !data.chunk || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    if (width <= 0 || height <= 0) return false;
    const std::int64_t stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
    if (stride < width * 4) return false;
    // An empty chunk brings no picture (a cursor-only update, or nothing new).
    const std::uint64_t needed =
        static_cast<std::uint64_t>(stride) * (height - 1) + static_cast<std::uint64_t>(width) * 4;
    return data.chunk->size >= needed && data.chunk->offset + needed <= data.maxsize;
  }

  // True when a new picture was copied out.
  bool process() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
      if (usable(next)) {
        if (newest) pw_stream_queue_buffer(stream, newest);
        newest = next;
      } else {
        pw_stream_queue_buffer(stream, next);
      }
    }
    if (!newest) return false;
    const spa_data& data = newest->buffer->datas[0];
    const int stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
    const auto* pixels = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    frame.resize(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
      std::memcpy(frame.data() + row * static_cast<std::size_t>(y),
                  pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
    }
    pw_stream_queue_buffer(stream, newest);
    haveFrame = true;
    return true;
  }

  // Runs what PipeWire has for us; may end with the owner deleting the feed (a failure told),
  // so callers look at their token before touching anything.
  void iterate() {
    pictures = false;
    for (int turns = 0; turns < 64 && pw_loop_iterate(loop, 0) > 0; ++turns) {
    }
    // Copies: a handler may drop the handlers, or the whole feed.
    if (!failure.empty() && !told) {
      told = true;
      if (auto handler = onFailure) handler(failure);
      return;
    }
    if (!pictures) return;
    if (auto handler = onPicture) handler();
  }

  void waitForEvents() {
    std::weak_ptr<int> alive = token;
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, alive](const std::error_code& ec) {
                             if (alive.expired() || ec) return;
                             iterate();
                             if (alive.expired()) return;
                             waitForEvents();
                           });
    // The reactor is edge-triggered: what arrived before the wait was armed raises no
    // readiness of its own. Look once more now.
    asio::post(*io, [this, alive] {
      if (!alive.expired()) iterate();
    });
  }

  void attach(asio::io_context& context) {
    releaseDescriptor();
    pw_loop_enter(loop);
    entered = true;
    io = &context;
    descriptor = std::make_unique<asio::posix::stream_descriptor>(context, pw_loop_get_fd(loop));
    token = std::make_shared<int>(0);
    waitForEvents();
  }

  bool pictures = false;
  bool entered = false;  // by the thread that runs it now
};

PipeWireFeed::PipeWireFeed() : state_(std::make_unique<State>()) {}

PipeWireFeed::~PipeWireFeed() = default;

Expected<std::unique_ptr<PipeWireFeed>, std::string> PipeWireFeed::connect(
    asio::io_context& io, std::uint32_t node, std::optional<std::pair<int, int>> size) {
  initPipeWire();
  std::unique_ptr<PipeWireFeed> feed(new PipeWireFeed());
  State& s = *feed->state_;
  s.wanted = size;
  s.loop = pw_loop_new(nullptr);
  if (!s.loop) return unexpected(std::string("PipeWire cannot make a loop"));
  pw_loop_enter(s.loop);
  s.entered = true;
  s.context = pw_context_new(s.loop, nullptr, 0);
  if (!s.context) return unexpected(std::string("PipeWire cannot make a context"));
  s.core = pw_context_connect(s.context, nullptr, 0);
  if (!s.core) return unexpected(std::string("the PipeWire server cannot be reached"));
  static const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = [](void* data, std::uint32_t id, int, int result, const char* message) {
      auto* state = static_cast<State*>(data);
      if (id == PW_ID_CORE && result == -EPIPE) {
        state->failSoon("the connection to PipeWire was lost");
      } else if (id == PW_ID_CORE) {
        state->failSoon(std::string("PipeWire: ") + (message ? message : "error"));
      }
    };
    return events;
  }();
  pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);

  s.stream = pw_stream_new(s.core, "Velloro Host screen",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s.stream) return unexpected(std::string("PipeWire cannot make a stream"));
  static const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                              const char* error) {
      static_cast<State*>(data)->stateChanged(state, error);
    };
    events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
      static_cast<State*>(data)->paramChanged(id, param);
    };
    events.process = [](void* data) {
      auto* state = static_cast<State*>(data);
      if (state->process()) state->pictures = true;
    };
    return events;
  }();
  pw_stream_add_listener(s.stream, &s.streamListener, &streamEvents, &s);

  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {s.formats(builder)};
  if (pw_stream_connect(
          s.stream, PW_DIRECTION_INPUT, node,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
          params, 1) < 0) {
    return unexpected(std::string("the screen cast's PipeWire stream cannot be connected"));
  }
  s.attach(io);  // on this same thread
  // What PipeWire refused while the stream was being connected (a format we cannot take).
  for (int turns = 0; turns < 64 && pw_loop_iterate(s.loop, 0) > 0; ++turns) {
  }
  if (!s.failure.empty()) return unexpected(s.failure);
  return feed;
}

void PipeWireFeed::setHandlers(std::function<void()> onPicture,
                               std::function<void(std::string)> onFailure) {
  state_->onPicture = std::move(onPicture);
  state_->onFailure = std::move(onFailure);
}

void PipeWireFeed::detach() {
  state_->releaseDescriptor();
}

void PipeWireFeed::attach(asio::io_context& io) {
  state_->attach(io);
}

std::optional<std::pair<int, int>> PipeWireFeed::format() const {
  if (state_->width <= 0 || state_->height <= 0) return std::nullopt;
  return std::pair{state_->width, state_->height};
}

std::optional<PipeWireFeed::Picture> PipeWireFeed::picture() const {
  if (!state_->haveFrame) return std::nullopt;
  return Picture{
      state_->frame.data(), state_->width, state_->height,
      state_->format == SPA_VIDEO_FORMAT_BGRx || state_->format == SPA_VIDEO_FORMAT_BGRA};
}

const std::string& PipeWireFeed::failure() const {
  return state_->failure;
}

}  // namespace velloro

/*
 * Publishes a video node through a PipeWire stream and paints one solid colour into each buffer it
 * gets to fill. The constructor builds loop, context, core and stream in that order, and starts
 * the thread only when all is connected. From then on a timer triggers the graph, PipeWire calls
 * process() for a buffer, and paramChanged() answers a chosen format with the buffer layout. The
 * callbacks work on the State behind the producer, and calls from the test's thread take the
 * loop's lock before touching the stream.
 */
#include "tests/support/pipewire_producer.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace velloro::test {

// Holds what the callbacks need, reached through the plain data pointer they are given. A PipeWire
// pointer stays null when its step of the construction failed or was not reached; a null stream
// makes node() return 0 and stop() do nothing.
struct PipeWireProducer::State {
  PipeWireProducer* owner = nullptr;
  std::uint32_t format = 0;
  int width = 0;
  int height = 0;
  std::uint32_t rgb = 0;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  bool negotiated = false;

  // Four bytes a pixel, rows without padding: a width of 640 gives 2560.
  int stride() const { return width * 4; }
  void paramChanged(std::uint32_t id, const spa_pod* param);
  void process();
};

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The returned pod lies in the builder's buffer, so that buffer has to outlive its use. Format and
// size are single values, which leaves a consumer nothing to choose but the maximum rate.
const spa_pod* offer(spa_pod_builder& builder, std::uint32_t format, int width, int height) {
  spa_rectangle size =
      SPA_RECTANGLE(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  // A variable rate of at most 30, as a screen cast sends what changed.
  spa_fraction none = SPA_FRACTION(0, 1);
  spa_fraction most = SPA_FRACTION(30, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&most, &none, &most)));
}
#pragma GCC diagnostic pop

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
// PipeWire also reports other parameters here, and a null one when the format is cleared; neither
// calls for buffers.
void PipeWireProducer::State::paramChanged(std::uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || !param) return;
  negotiated = true;
  // The size of one whole frame: 640 by 480 gives 2560 * 480 = 1228800 bytes.
  const int size = stride() * height;
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // Asks for four buffers but accepts two to eight, each a single block of plain memory, since
  // process() writes through a pointer to datas[0] only.
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride()),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemPtr)))};
  pw_stream_update_params(stream, params, 1);
}
#pragma GCC diagnostic pop

// Runs once for each cycle the timer triggers. With no buffer free the frame is skipped, not
// waited for.
void PipeWireProducer::State::process() {
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
  if (!buffer) return;
  spa_data& data = buffer->buffer->datas[0];
  if (data.data && data.maxsize >= static_cast<std::uint32_t>(stride() * height)) {
    // With rgb 0x112233 the word is 0xff112233, which lies in memory as 33 22 11 ff.
    auto* pixels = static_cast<std::uint32_t*>(data.data);
    // BGRx in memory is 0xXXRRGGBB in a little-endian word.
    std::fill_n(pixels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                0xff000000u | rgb);
    // The chunk tells the consumer which part of the block holds the picture.
    data.chunk->offset = 0;
    data.chunk->stride = stride();
    data.chunk->size = static_cast<std::uint32_t>(stride() * height);
    ++owner->sent_;
  }
  // A buffer that was not filled goes back too, uncounted; keeping it would leave the stream one
  // buffer short.
  pw_stream_queue_buffer(stream, buffer);
}

PipeWireProducer::PipeWireProducer(std::uint32_t format, int width, int height, std::uint32_t rgb)
    : state_(std::make_unique<State>()) {
  static std::once_flag once;
  // Once per process, however many producers a test makes.
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  State& s = *state_;
  s.owner = this;
  s.format = format;
  s.width = width;
  s.height = height;
  s.rgb = rgb;
  s.loop = pw_thread_loop_new("velloro-test-producer", nullptr);
  if (!s.loop) return;
  pw_thread_loop_lock(s.loop);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  s.core = s.context ? pw_context_connect(s.context, nullptr, 0) : nullptr;
  if (s.core) {
    // A stream's own media class ("Stream/Output/Video"), as a screen cast's node has.
    s.stream = pw_stream_new(s.core, "velloro test producer", nullptr);
  }
  if (s.stream) {
    // Static because the listener keeps a pointer to this table for as long as the stream lives.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<State*>(data)->paramChanged(id, param);
      };
      e.process = [](void* data) { static_cast<State*>(data)->process(); };
      return e;
    }();
    pw_stream_add_listener(s.stream, &s.listener, &events, &s);
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {offer(builder, format, width, height)};
    // As the driver, the stream starts each graph cycle itself; mapped buffers are what give
    // process() a data pointer to write to.
    pw_stream_connect(
        s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    // A driver paces itself.
    s.timer = pw_loop_add_timer(
        pw_thread_loop_get_loop(s.loop),
        [](void* data, std::uint64_t) {
          auto* state = static_cast<State*>(data);
          // The timer runs from the start, so ticks before a consumer is connected, or after
          // stop(), pass without effect.
          if (state->stream &&
              pw_stream_get_state(state->stream, nullptr) == PW_STREAM_STATE_STREAMING) {
            pw_stream_trigger_process(state->stream);
          }
        },
        &s);
    // The first expiry is one nanosecond because zero would disarm the timer; after it, 33333333
    // ns apart makes 30 ticks a second.
    timespec first{0, 1}, interval{0, 33'333'333};
    pw_loop_update_timer(pw_thread_loop_get_loop(s.loop), s.timer, &first, &interval, false);
  }
  pw_thread_loop_unlock(s.loop);
  pw_thread_loop_start(s.loop);
}

PipeWireProducer::~PipeWireProducer() {
  State& s = *state_;
  if (!s.loop) return;
  // The thread stops first, so that no callback can run while its objects are taken down. The rest
  // goes in reverse order of creation, with the loop last because the others hang on it.
  pw_thread_loop_stop(s.loop);
  if (s.timer) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.timer);
  if (s.stream) {
    spa_hook_remove(&s.listener);
    pw_stream_destroy(s.stream);
  }
  if (s.core) pw_core_disconnect(s.core);
  if (s.context) pw_context_destroy(s.context);
  pw_thread_loop_destroy(s.loop);
}

// The server assigns the id some time after the connect, so this polls every 10 ms. The lock is
// held just for the query, which lets the loop thread handle the server's answer in between.
std::uint32_t PipeWireProducer::node(std::chrono::milliseconds wait) {
  if (!state_->stream) return 0;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pw_thread_loop_lock(state_->loop);
    const std::uint32_t id = pw_stream_get_node_id(state_->stream);
    pw_thread_loop_unlock(state_->loop);
    if (id != SPA_ID_INVALID) return id;
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The stream object itself stays until the destructor, so sent() keeps its count.
void PipeWireProducer::stop() {
  if (!state_->stream) return;
  pw_thread_loop_lock(state_->loop);
  pw_stream_disconnect(state_->stream);
  pw_thread_loop_unlock(state_->loop);
}

}  // namespace velloro::test

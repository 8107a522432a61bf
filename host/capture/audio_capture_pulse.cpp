/*
 * Records what the default sink plays and turns it into encoded packets on a PulseAudio loop
 * thread. start builds the loop and encoder, then holds the loop's lock while connect brings up
 * first the context and then the stream, sleeping until a callback signals a change. From then on
 * each read callback drains the stream through the encoder into the packet handler. stop takes
 * everything down in the reverse order and also cleans up after a start that failed halfway.
 */
#include "host/capture/audio_capture.h"

#include <pulse/pulseaudio.h>

#include <cassert>
#include <cstring>

#include "host/platform/host_threads.h"
#include "kit/media/audio_encoder.h"

namespace velloro {

namespace {

// A sound server that accepts the connection but never answers must not hold up
// the start of a stream.
constexpr pa_usec_t kAnswerTimeout = 3 * PA_USEC_PER_SEC;
// About 10 ms of sound per read keeps packets flowing steadily.
constexpr std::uint32_t kFragmentFrames = 480;

// Must describe the same samples as the pa_sample_spec in connect, since drain labels the server's
// bytes with it unconverted.
const PcmFormat kRecordFormat{SampleFormat::float32, static_cast<int>(AudioWire::sampleRate),
                              AudioWire::channels, true};

// Records the monitor of the default sink through PulseAudio (or PipeWire's pulse
// server). The threaded main loop's own thread is the ".audio" queue: every
// callback, the encoder and onPacket run there, under the loop's lock.
class PulseAudioCapture final : public AudioCapture {
 public:
  PulseAudioCapture() = default;
  // The callbacks hold a raw pointer to this object, so the loop's thread has to end before the
  // object does.
  ~PulseAudioCapture() override { stop(); }

  bool start(PacketHandler onPacket, std::string& whyNot) override {
    stop();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
      whyNot = "sound capture could not start";
      return false;
    }
    pa_threaded_mainloop_set_name(loop_, threads::audio.threadName());
    encoder_ = std::make_unique<AudioEncoder>();
    // A start that timed out leaves this true; uncleared, the next one would give up at its first
    // wait.
    expired_ = false;
    onPacket_ = std::move(onPacket);

    // Taken before connect starts the thread, so no callback can run until connect waits and
    // thereby releases the lock.
    pa_threaded_mainloop_lock(loop_);
    const bool ok = connect(whyNot);
    pa_threaded_mainloop_unlock(loop_);
    // Only after the unlock: stop joins the loop's thread, which may need the lock to finish.
    if (!ok) stop();
    return ok;
  }

  void stop() override {
    if (!loop_) return;
    // The loop cannot be stopped from its own thread.
    assert(!pa_threaded_mainloop_in_thread(loop_));
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      // Callbacks go first, so that disconnecting does not call back into this object.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Still set only when start failed before the stream was ready.
    if (deadline_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
      deadline_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    // drain uses the encoder and the handler, so both outlive the thread that runs it.
    encoder_.reset();
    onPacket_ = nullptr;
  }

 private:
  // Runs with the loop locked; waits for the server and the recording stream.
  bool connect(std::string& whyNot) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Velloro Host");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.velloro");
    context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Velloro Host", props);
    // The context keeps its own copy, so the list is freed whether or not the context was made.
    pa_proplist_free(props);
    if (!context_) {
      whyNot = "sound capture could not start";
      return false;
    }
    pa_context_set_state_callback(context_, &PulseAudioCapture::wake, this);
    // Never start a sound server of our own: no server means no sound.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      whyNot = std::string("no sound server: ") + pa_strerror(pa_context_errno(context_));
      return false;
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      whyNot = "sound capture could not start";
      return false;
    }
    // One deadline covers both waits below: if the context takes 2 s to become ready, the stream
    // has 1 s left.
    deadline_ = pa_context_rttime_new(context_, pa_rtclock_now() + kAnswerTimeout,
                                      &PulseAudioCapture::timedOut, this);

    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        whyNot = std::string("no sound server: ") + pa_strerror(pa_context_errno(context_));
        return false;
      }
      if (expired_) {
        whyNot = "no sound server: it did not answer";
        return false;
      }
      // Releases the lock while asleep and holds it again on return. A wake-up says only that
      // something changed, so the loop reads the state again, and does so before expired_: a
      // server that became ready just in time still counts.
      pa_threaded_mainloop_wait(loop_);
    }

    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE,
                                static_cast<std::uint32_t>(AudioWire::sampleRate),
                                static_cast<std::uint8_t>(AudioWire::channels)};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(context_, "Desktop sound", &format, &map);
    if (!stream_) {
      whyNot = std::string("no desktop sound: ") + pa_strerror(pa_context_errno(context_));
      return false;
    }
    pa_stream_set_state_callback(stream_, &PulseAudioCapture::wake, this);
    pa_stream_set_read_callback(stream_, &PulseAudioCapture::readable, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // server defaults, except for the fragment
    // A stereo frame of 32-bit floats is 8 bytes, so a fragment is 8 * 480 = 3840 bytes.
    // PA_STREAM_ADJUST_LATENCY asks the server to fit the source's latency to that size.
    attr.fragsize = static_cast<std::uint32_t>(pa_frame_size(&format)) * kFragmentFrames;
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) <
        0) {
      whyNot = std::string("no desktop sound: ") + pa_strerror(pa_context_errno(context_));
      return false;
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        whyNot = std::string("no desktop sound: ") + pa_strerror(pa_context_errno(context_));
        return false;
      }
      if (expired_) {
        whyNot = "no desktop sound: the sound server did not answer";
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    // The deadline guards the start alone. Clearing the pointer keeps stop from freeing the event
    // a second time.
    pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
    deadline_ = nullptr;
    return true;
  }

  // A template because the context's and the stream's state callbacks differ only in the type of
  // their first argument.
  template <class T>
  static void wake(T*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioCapture*>(self)->loop_, 0);
  }

  // Only sets the flag and wakes connect, which picks the reason according to what it was waiting
  // for.
  static void timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    capture->expired_ = true;
    pa_threaded_mainloop_signal(capture->loop_, 0);
  }

  static void readable(pa_stream* stream, std::size_t, void* self) {
    static_cast<PulseAudioCapture*>(self)->drain(stream);
  }

  // Empties the stream fragment by fragment. A peek that returned a size needs its pa_stream_drop,
  // even for a hole, or the next peek would return the same fragment. Size 0 means there is
  // nothing to drop.
  void drain(pa_stream* stream) {
    const std::size_t frameBytes = pcmPlaneSize(kRecordFormat, 1);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
      // A hole (no data for this stretch) is skipped, like a dropped sample.
      const int frames = static_cast<int>(size / frameBytes);
      if (data && frames > 0) {
        PcmBuffer buffer;
        buffer.format = kRecordFormat;
        buffer.frameCount = frames;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // Copied because the fragment's memory is valid only until the drop below. The division
        // above rounds down, so bytes short of a whole frame are left out.
        buffer.planes.emplace_back(bytes, bytes + static_cast<std::size_t>(frames) * frameBytes);
        for (Bytes& packet : encoder_->encodeBuffer(buffer)) {
          if (onPacket_) onPacket_(std::move(packet));
        }
      }
      pa_stream_drop(stream);
    }
  }

  // Non-null from the moment start has made the loop until stop has freed it; stop uses it to tell
  // whether there is anything to undo.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* deadline_ = nullptr;
  // Needs no atomic: once the thread runs, it is written and read under the loop's lock.
  bool expired_ = false;
  std::unique_ptr<AudioEncoder> encoder_;
  PacketHandler onPacket_;
};

}  // namespace

// Contacts no server yet; a missing one shows up as a failed start.
std::unique_ptr<AudioCapture> AudioCapture::create() {
  return std::make_unique<PulseAudioCapture>();
}

}  // namespace velloro

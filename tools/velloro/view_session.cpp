/*
 * Runs the viewing side of a remote session: it connects to a paired host, shows its video, plays
 * its sound and saves the files it sends. start() races connections; the winner goes to onReady(),
 * which sends the opening bytes and commands, then starts the receive loop and the one-second
 * tick. Received messages pass through handle(), which feeds video to the decoder, sound to the
 * player thread and file parts to the download. Decoded pictures reach the display through a slot
 * that holds one picture, so a slow display skips pictures instead of falling behind. finish()
 * ends a session from whichever side, and finished_ makes late callbacks harmless.
 */
#include "tools/velloro/view_session.h"

#include <fcntl.h>
#include <libyuv.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include "kit/client/quick_link.h"
#include "kit/media/audio_wire.h"
#include "kit/security/addresses.h"
#include "kit/wire/date.h"
#include "tools/velloro/commands.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

namespace velloro::tool {
namespace {

// tick() uses this as a divisor counted in one-second ticks, so it has to stay at one second or
// more.
constexpr std::chrono::seconds kPingInterval{5};
constexpr int kSoundWait = 3;  // seconds of stream without sound before saying so

// Puts a four-byte start code before the unit, so a 3-byte unit adds 7 bytes to `out`. Callers
// append units in decoding order.
void appendAnnexB(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), data, data + size);
}

}  // namespace

// Replaces whatever picture is waiting. True means the slot was empty, so the reader needs a new
// signal; false means an untaken picture was overwritten and its signal is still outstanding.
// decodeFrame() relies on this to choose between pictureReady and the dropped count.
bool PictureSlot::put(Picture picture) {
  std::lock_guard guard(lock_);
  const bool wasEmpty = !picture_;
  picture_ = std::move(picture);
  return wasEmpty;
}

// Empties the slot under the lock, so the next put() reports it empty and signals again. Gives
// nullopt when nothing is waiting.
std::optional<Picture> PictureSlot::take() {
  std::lock_guard guard(lock_);
  return std::exchange(picture_, std::nullopt);
}

// HEVC to BGRX: VAAPI when a render node takes it, else software; a hardware decoder that
// fails is dropped for the session.
struct ViewSession::Decoder {
  // Null when no decoder could be opened; decode() checks for that and reports failure.
  AVCodecContext* context = nullptr;
  AVBufferRef* device = nullptr;
  AVFrame* frame = nullptr;
  // Holds the copy of a VAAPI picture in ordinary memory, since libyuv cannot read a hardware
  // surface.
  AVFrame* transferred = nullptr;
  AVPacket* packet = nullptr;
  bool hardware = false;

  Decoder() {
    frame = av_frame_alloc();
    transferred = av_frame_alloc();
    packet = av_packet_alloc();
    // Setting this variable to any value, even an empty one, skips VAAPI.
    if (std::getenv("VELLORO_VIEW_SOFTWARE") == nullptr &&
        av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) == 0) {
      hardware = open(true);
    }
    // Reached when VAAPI is switched off, has no device, or has a device but the decoder would not
    // open on it.
    if (!hardware) open(false);
  }

  ~Decoder() {
    avcodec_free_context(&context);
    av_buffer_unref(&device);
    av_frame_free(&frame);
    av_frame_free(&transferred);
    av_packet_free(&packet);
  }

  // FFmpeg calls this with the formats it can output, in a list ended by AV_PIX_FMT_NONE. Without
  // a VAAPI entry the first one offered is taken.
  static AVPixelFormat pickVaapi(AVCodecContext*, const AVPixelFormat* formats) {
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
      if (*f == AV_PIX_FMT_VAAPI) return *f;
    }
    return formats[0];
  }

  // Frees the previous context first, so it can be called again to swap decoders in mid-session.
  // On failure `context` stays null. The `hardware` flag is left to the callers.
  bool open(bool withHardware) {
    avcodec_free_context(&context);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) return false;
    context = avcodec_alloc_context3(codec);
    if (!context) return false;
    // Each picture out as soon as it is decoded: no reordering wait, and slice threads only
    // (frame threads hold a picture back for every thread).
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    // Zero lets FFmpeg choose the number of threads.
    context->thread_count = 0;
    if (withHardware) {
      // The context gets its own reference, which it releases when freed, so `device` can be
      // unreferenced separately.
      context->hw_device_ctx = av_buffer_ref(device);
      context->get_format = pickVaapi;
    }
    if (avcodec_open2(context, codec, nullptr) < 0) {
      avcodec_free_context(&context);
      return false;
    }
    return true;
  }

  // The software decoder starts without any reference pictures, so the next usable frame is a
  // keyframe. Both callers therefore report failure, which makes decodeFrame() ask for one.
  void dropHardware() {
    say("hardware decoding failed; decoding in software from now on");
    hardware = false;
    av_buffer_unref(&device);
    open(false);
  }

  struct Decoded {
    bool failed = false;
    std::optional<Picture> newest;  // the last picture the packet completed, if any
  };

  // A packet may complete no picture yet (the decoder waits for more) or several; only a
  // decoding error spoils what follows.
  Decoded decode(const std::vector<std::uint8_t>& annexB, std::int64_t pts) {
    Decoded out;
    if (!context) return {true, std::nullopt};
    // av_new_packet adds the zeroed padding that FFmpeg's bitstream readers need past the end,
    // which the vector does not have.
    if (av_new_packet(packet, static_cast<int>(annexB.size())) < 0) return {true, std::nullopt};
    std::copy(annexB.begin(), annexB.end(), packet->data);
    // The decoder carries this time through to the picture it belongs to, even if that picture
    // comes out with a later packet.
    packet->pts = pts;
    int sent = avcodec_send_packet(context, packet);
    if (sent == AVERROR(EAGAIN)) {
      // Full: take what is ready, then the packet goes in.
      receiveAll(out);
      sent = avcodec_send_packet(context, packet);
    }
    // The decoder keeps its own reference to what it accepted, so the packet can be emptied for
    // reuse whether or not sending worked.
    av_packet_unref(packet);
    if (sent < 0) {
      if (hardware) dropHardware();
      return {true, std::nullopt};
    }
    receiveAll(out);
    return out;
  }

  // Drains the decoder until it asks for more input. Stopping at the first failure also matters
  // because convert() may have replaced `context` by then.
  void receiveAll(Decoded& out) {
    while (!out.failed) {
      const int received = avcodec_receive_frame(context, frame);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) {
        out.failed = true;
        return;
      }
      auto picture = convert();
      if (!picture) {
        out.failed = true;
        return;
      }
      out.newest = std::move(picture);
    }
  }

  // The decoded frame as BGRX; unrefs it.
  std::optional<Picture> convert() {
    AVFrame* source = frame;
    if (frame->format == AV_PIX_FMT_VAAPI) {
      // The target must be empty, so that the transfer allocates buffers of the right size and
      // format itself.
      av_frame_unref(transferred);
      if (av_hwframe_transfer_data(transferred, frame, 0) < 0) {
        av_frame_unref(frame);
        dropHardware();
        return std::nullopt;
      }
      source = transferred;
    }
    Picture picture;
    picture.width = source->width;
    picture.height = source->height;
    // Read from `frame` and not `source`: the transfer copies pixels but not the timestamp.
    picture.ptsMicros = frame->pts;
    // Widening the first factor makes the whole product size_t. A 1920×1080 picture takes
    // 8,294,400 bytes, with a stride of 7,680.
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    const int stride = picture.width * 4;
    // Stays -1 for a pixel format not handled below, so such a picture counts as a failure and is
    // never shown with unset pixels.
    int converted = -1;
    switch (source->format) {
      case AV_PIX_FMT_YUV420P:
      case AV_PIX_FMT_YUVJ420P:
        // libyuv's "ARGB" is B, G, R, A in memory: what QImage's RGB32 reads on this end.
        converted =
            libyuv::I420ToARGB(source->data[0], source->linesize[0], source->data[1],
                               source->linesize[1], source->data[2], source->linesize[2],
                               picture.pixels.data(), stride, picture.width, picture.height);
        break;
      case AV_PIX_FMT_NV12:
        converted = libyuv::NV12ToARGB(source->data[0], source->linesize[0], source->data[1],
                                       source->linesize[1], picture.pixels.data(), stride,
                                       picture.width, picture.height);
        break;
      default:
        break;
    }
    av_frame_unref(frame);
    av_frame_unref(transferred);
    if (converted != 0) return std::nullopt;
    return picture;
  }
};

// AAC to PulseAudio. The network thread hands over decoded sound; the player thread writes
// it. At most `kMostQueued` stays waiting, so a stall never turns into seconds of delay.
struct ViewSession::Sound {
  // Works out to 19,200 samples, or 9,600 left and right pairs. It must stay even, or trimming
  // would swap the two channels.
  static constexpr std::size_t kMostQueued = 48'000 / 5 * 2;  // 200 ms of stereo samples

  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  pa_simple* stream = nullptr;
  std::thread player;
  // Guards `queued` and `stopping`, which both threads use. The codec objects belong to the
  // feeding thread alone.
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::int16_t> queued;
  bool stopping = false;
  // Empty when sound is ready. Otherwise it says why not, and onReady() shows it and discards the
  // object.
  std::string problem;

  Sound() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context) {
      problem = "this computer has no AAC decoder";
      return;
    }
    static constexpr std::uint8_t kConfig[] = {0x11, 0x90};  // AAC-LC, 48 kHz, stereo
    // Allocated with FFmpeg's own allocator because avcodec_free_context frees it. The zeroed
    // padding after the two bytes is required by the decoder.
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(sizeof kConfig + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(std::begin(kConfig), std::end(kConfig), context->extradata);
    context->extradata_size = sizeof kConfig;
    context->sample_rate = static_cast<int>(AudioWire::sampleRate);
    av_channel_layout_default(&context->ch_layout, AudioWire::channels);
    if (avcodec_open2(context, codec, nullptr) < 0) {
      problem = "this computer's AAC decoder did not open";
      return;
    }
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(AudioWire::sampleRate),
                          static_cast<std::uint8_t>(AudioWire::channels)};
    // A small target buffer: a jitter buffer of about 60 ms.
    pa_buffer_attr attributes{};
    // The value -1 leaves a setting to the sound server; only the target length is fixed here. At
    // 48 kHz, 16-bit stereo, 60 ms is 2,880 frames or 11,520 bytes.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(60'000, &format));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    int error = 0;
    stream = pa_simple_new(nullptr, "velloro view", PA_STREAM_PLAYBACK, nullptr, "host sound",
                           &format, nullptr, &attributes, &error);
    if (!stream) {
      problem = std::string("this computer has no sound server (") + pa_strerror(error) + ")";
      return;
    }
    // Started last, when the stream it writes to exists. Every earlier return leaves the thread
    // unstarted, which the destructor allows for.
    player = std::thread([this] { play(); });
  }

  ~Sound() {
    {
      std::lock_guard guard(lock);
      // Set under the lock so the player cannot miss it between testing its condition and going to
      // sleep.
      stopping = true;
    }
    wake.notify_all();
    // The player may still be inside a write, so it has to end before the stream is freed.
    if (player.joinable()) player.join();
    if (stream) pa_simple_free(stream);
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }

  // Decodes one AAC unit to 16-bit stereo and queues it. A unit that the decoder refuses is
  // skipped without ending the sound.
  void feed(BytesView accessUnit) {
    if (!stream || accessUnit.empty()) return;
    if (av_new_packet(packet, static_cast<int>(accessUnit.size())) < 0) return;
    std::copy(accessUnit.begin(), accessUnit.end(), packet->data);
    const int sent = avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    if (sent < 0) return;
    while (avcodec_receive_frame(context, frame) == 0) {
      std::vector<std::int16_t> samples;
      const int channels = frame->ch_layout.nb_channels;
      samples.reserve(static_cast<std::size_t>(frame->nb_samples) * 2);
      for (int i = 0; i < frame->nb_samples; ++i) {
        for (int c = 0; c < 2; ++c) {
          // Mono is copied to both sides: with one channel, the right side's index 1 becomes 0. Of
          // more than two channels, the first two are used.
          const int from = std::min(c, channels - 1);
          float value = 0;
          // Planar sound keeps each channel in its own array; packed sound interleaves them, so in
          // stereo the right sample of frame 10 is at 10 * 2 + 1 = 21. Any other format leaves the
          // value at 0, which is silence of the same length.
          if (frame->format == AV_SAMPLE_FMT_FLTP) {
            value = reinterpret_cast<const float*>(frame->data[from])[i];
          } else if (frame->format == AV_SAMPLE_FMT_FLT) {
            value = reinterpret_cast<const float*>(frame->data[0])[i * channels + from];
          }
          // Clamping comes first because a decoded value can pass 1.0, and the product would then
          // not fit in 16 bits. A value of 0.5 becomes 16,383.
          samples.push_back(static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767));
        }
      }
      av_frame_unref(frame);
      {
        std::lock_guard guard(lock);
        queued.insert(queued.end(), samples.begin(), samples.end());
        // Late sound is worse than a gap: the oldest goes.
        while (queued.size() > kMostQueued) queued.pop_front();
      }
      wake.notify_one();
    }
  }

  // Takes the whole queue at once and writes it with the lock released, so a blocking write never
  // holds up feed(). Stopping is tested before the queue, so sound still waiting at the end is
  // discarded.
  void play() {
    std::vector<std::int16_t> chunk;
    while (true) {
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return stopping || !queued.empty(); });
        if (stopping) return;
        chunk.assign(queued.begin(), queued.end());
        queued.clear();
      }
      int error = 0;
      if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(std::int16_t), &error) < 0)
        return;
    }
  }
};

// A file the host sends (requestFiles), written under a hidden name and renamed when whole.
struct ViewSession::Download {
  std::filesystem::path folder;
  std::filesystem::path partial;
  std::filesystem::path final;
  std::string name;
  std::int64_t size = 0;
  std::int64_t written = 0;
  // Zero or more exactly while a transfer is open. handle() ignores file data and file ends
  // otherwise.
  int fd = -1;

  ~Download() { abandon(); }

  // Removes the partial file only while a transfer is open, so calling it after end() cannot touch
  // a finished file.
  void abandon() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
    }
  }

  // The header's name is the host's: only its last part is used, never a path.
  bool start(const FileHeader& header, std::string& problem) {
    // A new header while a file is still open means the earlier one will not be completed.
    abandon();
    // "a/b/photo.jpg" becomes "photo.jpg", and "a/" becomes empty and is refused below.
    name = std::filesystem::path(header.name).filename().string();
    if (name.empty() || name == "." || name == ".." || header.size < 0) {
      problem = "the host sent a file without a usable name";
      return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    final = folder / name;
    // Picks a free name so an existing file is kept: if "photo.jpg" is there, "photo 2.jpg" is
    // tried, then "photo 3.jpg". `name` keeps the plain form for messages.
    for (int n = 2; std::filesystem::exists(final); ++n) {
      const auto stem = std::filesystem::path(name).stem().string();
      const auto extension = std::filesystem::path(name).extension().string();
      final = folder / (stem + " " + std::to_string(n) + extension);
    }
    // In the same folder as the final name, so the rename in end() stays within one directory.
    partial = folder / ("." + name + ".part");
    // O_TRUNC clears what an earlier transfer may have left, and O_NOFOLLOW makes the open fail if
    // a symbolic link has this name. Mode 0600 keeps the file to its owner.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      problem = "cannot write " + partial.string() + ": " + std::strerror(errno);
      return false;
    }
    size = header.size;
    written = 0;
    return true;
  }

  // ::write may take only part of the data, so it loops until the chunk is stored. `written` grows
  // only after a complete chunk.
  bool write(BytesView data) {
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
      const auto n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    written += static_cast<std::int64_t>(data.size());
    return true;
  }

  bool end() {
    if (fd < 0) return false;
    // The byte count must match the header exactly; one byte too many fails as well. The sync
    // comes before the rename, so the final name appears only after the contents are flushed.
    const bool whole = written == size && ::fsync(fd) == 0;
    ::close(fd);
    fd = -1;
    std::error_code ec;
    if (!whole) {
      std::filesystem::remove(partial, ec);
      return false;
    }
    std::filesystem::rename(partial, final, ec);
    return !ec;
  }
};

ViewSession::ViewSession(asio::io_context& io, Options options, PictureSlot& slot,
                         ViewEvents events)
    : io_(io),
      options_(std::move(options)),
      slot_(slot),
      events_(std::move(events)),
      tickTimer_(io),
      decoder_(std::make_unique<Decoder>()) {}

// Defaulted here because Decoder, Sound and Download are complete types only in this file, and
// destroying their unique_ptrs needs that.
ViewSession::~ViewSession() = default;

// The session must already be owned by a shared_ptr. Each callback holds `self`, which keeps the
// session alive until the callback has run.
void ViewSession::start() {
  events_.state("Connecting to " + options_.pairing.name + "…");
  auto self = shared_from_this();
  QuickLink::race(io_, options_.pairing, QuickLink::Timeout(options_.timeout), {},
                  [self](QuickLink::RaceResult result) {
                    // stop() may have been called while the race was running; a late winner is
                    // then ignored.
                    if (self->finished_) return;
                    if (!result.winner) {
                      const NoConnection why =
                          noConnection(result.attempts, QuickLink::Timeout(self->options_.timeout),
                                       self->options_.pairing);
                      return self->finish(why.code, why.message);
                    }
                    self->onReady(result.winner);
                  });
}

void ViewSession::stop() {
  finish(0, {});
}

void ViewSession::onReady(std::shared_ptr<TlsConnection> connection) {
  // Set before the commands below, since sendCommand() drops everything while there is no
  // connection.
  connection_ = std::move(connection);
  const bool home =
      HostKind::isHomeConnection(connection_->localEndpoint(), connection_->remoteEndpoint());
  // The opening bytes must precede the first command on the connection.
  connection_->send(QuickLink::openingBytes(options_.pairing, !home, false));
  sendCommand(cmd::Display{options_.width, options_.height});
  if (options_.display) sendCommand(cmd::ShowDisplay{options_.display});
  sendCommand(cmd::ClipboardSync{true});
  if (options_.audio) {
    // The host is asked for sound only once the local decoder and stream are known to work.
    sound_ = std::make_unique<Sound>();
    if (!sound_->problem.empty()) {
      events_.notice("No sound: " + sound_->problem + ", so the host's sound cannot play here.");
      sound_.reset();
    } else {
      sendCommand(cmd::Audio{true});
    }
  }
  events_.state("Connected to " + options_.pairing.name);
  receiveNext();
  tick();
}

// Waits one second, reports the figures gathered in that time and arms itself again. finish()
// cancels the timer, and the finished_ test covers a wait that had already completed.
void ViewSession::tick() {
  auto self = shared_from_this();
  tickTimer_.expires_after(std::chrono::seconds(1));
  tickTimer_.async_wait([self](std::error_code ec) {
    if (ec || self->finished_) return;
    ViewFigures figures;
    figures.frames = self->frames_;
    // Counts video payloads only. 1,250,000 bytes in the interval shows as 10 megabits.
    figures.megabits = static_cast<double>(self->bytes_) * 8 / 1e6;
    figures.dropped = self->dropped_;
    if (!self->latencies_.empty()) {
      std::sort(self->latencies_.begin(), self->latencies_.end());
      // The middle value, so one slow picture does not distort the figure. With four entries it is
      // the third smallest.
      figures.latencyMs = self->latencies_[self->latencies_.size() / 2];
    }
    self->frames_ = 0;
    self->bytes_ = 0;
    self->dropped_ = 0;
    self->latencies_.clear();
    self->events_.figures(figures);
    // A host that captures sound sends it all the time, silence included.
    if (self->sound_ && !self->soundHeard_ && !self->saidNoSound_ && self->streamSeconds_ >= 0 &&
        ++self->streamSeconds_ > kSoundWait) {
      self->saidNoSound_ = true;
      self->events_.notice(
          "No sound: the host computer sends none (it may have no sound server; its log says "
          "why).");
    }
    // A ping every five seconds keeps the session's idle check away.
    if (++self->ticks_ % static_cast<int>(kPingInterval.count()) == 0 && self->connection_) {
      self->connection_->send(encode(MessageType::ping, {}));
    }
    self->tick();
  });
}

// Asks for the next chunk only after every message in this one is handled, which keeps messages in
// order. A message can end the session, so finished_ is tested after each.
void ViewSession::receiveNext() {
  auto self = shared_from_this();
  connection_->receive([self](std::error_code ec, Bytes chunk) {
    if (self->finished_) return;
    if (ec) return self->finish(6, "the connection to " + self->options_.pairing.name + " closed.");
    auto messages = self->parser_.feed(chunk);
    if (!messages) return self->finish(6, "the host sent a malformed frame.");
    for (const Message& message : *messages) {
      self->handle(message);
      if (self->finished_) return;
    }
    self->receiveNext();
  });
}

void ViewSession::handle(const Message& message) {
  switch (message.type) {
    case MessageType::hello:
      if (auto info = decodeHostInfo(message.payload)) {
        // Only the first hello starts the count; a repeated one leaves it running.
        if (streamSeconds_ < 0) streamSeconds_ = 0;
        events_.hello(info->name, info->width, info->height);
        events_.state("Connected to " + info->name + " (" + std::to_string(info->width) + "×" +
                      std::to_string(info->height) + ")");
      }
      return;
    case MessageType::videoFormat:
      if (auto format = decodeVideoFormat(message.payload)) format_ = std::move(*format);
      return;
    case MessageType::videoFrame:
      if (auto frame = decodeVideoFrame(message.payload)) {
        // Counted on arrival, so frames skipped while waiting for a keyframe are included.
        ++frames_;
        bytes_ += static_cast<std::int64_t>(message.payload.size());
        decodeFrame(*frame);
      }
      return;
    case MessageType::audio:
      soundHeard_ = true;
      if (sound_) sound_->feed(message.payload);
      return;
    case MessageType::reply:
      if (auto reply = decodeHostReply(message.payload)) handleReply(*reply);
      return;
    case MessageType::fileStart:
      if (auto header = decodeFileHeader(message.payload)) {
        // One Download serves the whole session; start() resets it for each file.
        if (!download_) {
          download_ = std::make_unique<Download>();
          download_->folder = options_.downloads;
        }
        std::string problem;
        if (!download_->start(*header, problem)) events_.notice(problem);
      }
      return;
    case MessageType::fileData:
      if (download_ && download_->fd >= 0) {
        if (!download_->write(message.payload)) {
          events_.notice("Could not save " + download_->name + ": " + std::strerror(errno) + ".");
          download_->abandon();
        } else {
          events_.fileProgress(download_->name, static_cast<std::uintmax_t>(download_->written),
                               static_cast<std::uintmax_t>(download_->size));
        }
      }
      return;
    case MessageType::fileEnd:
      if (download_ && download_->fd >= 0) {
        if (download_->end()) {
          events_.notice("Saved " + download_->final.string() + ".");
        } else {
          events_.notice("Could not save " + download_->name + " (it arrived incomplete).");
        }
      }
      return;
    default:
      return;
  }
}

// Session-ending replies are tested first, and the rest go to their matching event. Access that is
// not refused, like a kind not listed here, passes through without effect.
void ViewSession::handleReply(const HostReply& reply) {
  if (auto* access = std::get_if<reply::Access>(&reply); access && access->refused) {
    return finish(4, "the host does not allow this device from away.");
  }
  if (std::holds_alternative<reply::Replaced>(reply)) {
    return finish(7, "another phone took over the session.");
  }
  if (auto* text = std::get_if<reply::Clipboard>(&reply)) return events_.clipboard(text->value);
  if (auto* text = std::get_if<reply::ClipboardSync>(&reply)) return events_.clipboard(text->value);
  if (auto* notice = std::get_if<reply::Notice>(&reply)) return events_.notice(notice->text);
  if (auto* alert = std::get_if<reply::Alert>(&reply)) {
    return events_.notice(alert->title + (alert->text.empty() ? "" : ": " + alert->text));
  }
  if (auto* apps = std::get_if<reply::Apps>(&reply)) return events_.apps(apps->list);
  if (auto* keyboard = std::get_if<reply::Keyboard>(&reply))
    return events_.keyboard(keyboard->labels);
  if (auto* displays = std::get_if<reply::Displays>(&reply)) {
    return events_.displays(displays->list, displays->current);
  }
}

// Rebuilds the frame from length-prefixed units into start-code form, decodes it and hands over
// the result. Nothing can be decoded before a video format has arrived.
void ViewSession::decodeFrame(const VideoFrame& frame) {
  if (!format_) return;
  if (waitingForKeyframe_ && !frame.isKeyframe) return;
  std::vector<std::uint8_t> annexB;
  if (frame.isKeyframe) {
    // Parameter sets go ahead of each keyframe, so a fresh decoder, such as the software one after
    // a hardware failure, can start there.
    for (const Bytes& set : format_->parameterSets) appendAnnexB(annexB, set.data(), set.size());
  }
  const auto lengthSize = static_cast<std::size_t>(format_->nalLengthSize);
  std::size_t at = 0;
  while (lengthSize > 0 && at + lengthSize <= frame.data.size()) {
    std::size_t length = 0;
    // The length is big-endian: bytes 0, 0, 1, 2 give 258.
    for (std::size_t i = 0; i < lengthSize; ++i) length = (length << 8) | frame.data[at + i];
    at += lengthSize;
    // A length running past the end stops the loop; the units before it are still decoded.
    if (at + length > frame.data.size()) break;
    appendAnnexB(annexB, frame.data.data() + at, length);
    at += length;
  }
  auto decoded = decoder_->decode(annexB, frame.ptsMicros);
  if (decoded.failed) {
    // A picture that does not decode spoils the ones after it: start over at a keyframe.
    waitingForKeyframe_ = true;
    if (connection_) connection_->send(encode(MessageType::keyframeRequest, {}));
    return;
  }
  waitingForKeyframe_ = false;
  // The decoder took the packet but has no picture ready yet, which is not an error.
  if (!decoded.newest) return;
  latencies_.push_back(static_cast<double>(monotonicMicros() - decoded.newest->ptsMicros) / 1000.0);
  if (slot_.put(std::move(*decoded.newest))) {
    events_.pictureReady();
  } else {
    ++dropped_;
  }
}

// Input made before the connection is ready or after the session has ended is dropped, not kept
// for later.
void ViewSession::sendInput(const InputEvent& event) {
  if (connection_ && !finished_) connection_->send(encode(MessageType::input, encodeJSON(event)));
}

void ViewSession::sendCommand(const HostCommand& command) {
  if (connection_ && !finished_)
    connection_->send(encode(MessageType::command, encodeJSON(command)));
}

// Goes through QuickLink with the pairing and not over connection_, so it does not depend on the
// session's own connection. Both callbacks share `names`, whose order matches `files`, so the
// progress index finds the right name.
void ViewSession::sendFiles(std::vector<std::filesystem::path> files) {
  auto self = shared_from_this();
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& file : files) names->push_back(file.filename().string());
  QuickLink::sendFiles(
      io_, options_.pairing, files, QuickLink::Timeout(options_.timeout),
      [self, names](FilesOutcome outcome) {
        if (outcome.sent) {
          self->events_.notice("Sent " + std::to_string(names->size()) +
                               (names->size() == 1 ? " file." : " files."));
        } else {
          self->events_.notice(outcome.problem);
        }
      },
      QuickLink::Network::system(),
      [self, names](std::size_t index, std::uintmax_t sent, std::uintmax_t size) {
        if (index < names->size()) self->events_.fileProgress((*names)[index], sent, size);
      });
}

// Only the first call has an effect, so `ended` is reported once. finished_ is set before anything
// is torn down, so callbacks that run afterwards return early. Resetting the sound joins its
// thread, and resetting the download removes an incomplete file.
void ViewSession::finish(int code, std::string reason) {
  if (finished_) return;
  finished_ = true;
  tickTimer_.cancel();
  if (connection_) connection_->cancel();
  sound_.reset();
  download_.reset();
  events_.ended(code, std::move(reason));
}

}  // namespace velloro::tool

// `velloro watch`: open a session, ask for the screen and report on the video stream,
// optionally recording it into a Matroska or MP4 file.

#include <time.h>

#include <algorithm>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "kit/media/audio_wire.h"
#include "kit/security/addresses.h"
#include "kit/wire/control.h"
#include "kit/wire/session.h"
#include "tools/velloro/commands.h"

namespace velloro::tool {
namespace {

// Everything runs on one thread inside the io_ loop of Watch: run() starts the connection race,
// and onRace() sends the requests and then keeps a receive, a ping timer and a status timer going.
// Incoming chunks pass through the parser to handle(), which counts frames and sound packets for
// the status line and passes their payloads to the Recorder if there is one. A video format
// message is kept only until the next frame, which carries it into the recording. finish() is the
// one way to end: it stores the exit code and cancels the pending work so that the loop runs dry.
// Only after that does run() close the recording, so the last picture can be stretched to the end.
constexpr std::string_view kHelp =
    R"(usage: velloro watch [--host-id ID] [--timeout S] [--seconds N] [--size WxH] [--audio] [--record FILE]

Opens a session with the host, asks for the screen in the given size (default 1170x2532, a
phone's) and prints one status line per second: frames, keyframes, bit rate and latency
(from the frame's capture time stamp to its arrival; meaningful when the host runs on this
machine, since both read the same monotonic clock).

--seconds N    stop after N seconds (default: until interrupted or the host ends the session)
--audio        also ask for the computer's sound; the status line then counts its packets,
               and a host that sends none within 3 s is said to send no sound
--record FILE  also write the stream into FILE; the name's ending picks the container
               (.mkv Matroska, .mp4 MP4). Recording starts at the first keyframe; with
               --audio the file also holds the sound as an AAC track.
Exit codes: 0 done (after --seconds, or interrupted), 4 the host turned this device down,
5 no answer within --timeout (default 10), 6 no connection, or the connection closed,
7 another phone took over the session.
)";

constexpr std::chrono::seconds kPingInterval{5};
// Counted from the first hello message, not from the start of the connection.
constexpr std::chrono::seconds kSoundWait{3};

// Puts a four-byte start code before the unit and copies its bytes unchanged. It appends, so
// calling it repeatedly on one buffer builds a whole access unit or a whole list of parameter
// sets.
void appendAnnexB(Bytes& out, BytesView nal) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), nal.begin(), nal.end());
}

// Writes the stream through libavformat. The muxers build the hvcC record from the
// parameter sets (given as Annex-B) and store samples length-prefixed.
class Recorder {
 public:
  // Touches no file yet: the container is opened by the first write() that has both a keyframe and
  // a format, so a watch that never gets one leaves no file behind.
  Recorder(std::string path, bool withAudio) : path_(std::move(path)), withAudio_(withAudio) {}
  ~Recorder() { close(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool failed() const { return failed_; }

  // Takes a frame whose units are length-prefixed, rewrites it with start codes, gives it a
  // strictly growing time stamp and keeps it as the held packet. The file receives it when the
  // next frame or close() supplies its duration.
  void write(const VideoFrame& frame, const std::optional<VideoFormat>& format, std::int64_t width,
             std::int64_t height) {
    if (failed_) return;
    if (!context_) {
      // A decoder can start only at a keyframe, and the header written by open() needs the
      // parameter sets, so earlier frames are dropped without a message.
      if (!frame.isKeyframe || !format) return;
      if (!open(*format, width, height)) return;
      // Two origins are kept because they may come from different clocks: firstPts_ is the host's
      // capture stamp and becomes time zero for the frames, while firstArrival_ is read here and
      // lets close() measure how long the recording ran.
      firstPts_ = frame.ptsMicros;
      firstArrival_ = monotonicMicros();
    }
    Bytes data;
    // Parameter sets also go in band on keyframes, so a later session's new sets
    // reach the decoder.
    if (frame.isKeyframe && format) {
      for (const Bytes& set : format->parameterSets) appendAnnexB(data, set);
    }
    std::size_t at = 0;
    // Each unit follows a four-byte big-endian length: 00 00 01 02 announces 258 bytes. A length
    // that runs past the end drops the whole frame before any time stamp state has changed; one to
    // three stray bytes at the end are ignored.
    while (at + 4 <= frame.data.size()) {
      const std::size_t length = (std::size_t{frame.data[at]} << 24) |
                                 (std::size_t{frame.data[at + 1]} << 16) |
                                 (std::size_t{frame.data[at + 2]} << 8) | frame.data[at + 3];
      at += 4;
      if (at + length > frame.data.size()) return;
      appendAnnexB(data, BytesView(frame.data).subspan(at, length));
      at += length;
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(data.size())) < 0) {
      av_packet_free(&packet);
      return;
    }
    std::copy(data.begin(), data.end(), packet->data);
    // Time stamps must grow: a frame that does not move time forward gets one tick more.
    std::int64_t pts = std::max<std::int64_t>(frame.ptsMicros - firstPts_, lastPts_ + 1);
    lastPts_ = pts;
    packet->pts = packet->dts = pts;
    packet->stream_index = 0;
    if (frame.isKeyframe) packet->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(packet, AVRational{1, 1'000'000}, context_->streams[0]->time_base);
    // The container's clock may be coarser (Matroska counts milliseconds): two frames in
    // one tick would break the decoder's ordering.
    if (packet->dts <= lastStreamPts_) packet->pts = packet->dts = lastStreamPts_ + 1;
    lastStreamPts_ = packet->dts;
    // A picture lasts until the next one: held back until its duration is known, so a still
    // screen at the end still fills the watched time.
    writeHeld(packet->pts);
    held_ = packet;
  }

  // Sound packets carry no time stamps: the first one after the recording opened is
  // placed at its arrival time on the video's clock, the rest follow back to back.
  void writeAudio(BytesView accessUnit) {
    // Sound that arrives before the first recorded keyframe is dropped, since there is no open
    // file and no time zero to place it against.
    if (failed_ || !context_ || audioStream_ < 0 || accessUnit.empty()) return;
    if (audioPackets_ == 0) {
      // The offset is clamped at zero so that sound never starts before the first picture. An
      // offset of 250,000 microseconds at 48 kHz becomes a start at sample 12,000.
      const std::int64_t offsetMicros = std::max<std::int64_t>(0, monotonicMicros() - firstPts_);
      audioStart_ = av_rescale_q(offsetMicros, AVRational{1, 1'000'000},
                                 AVRational{1, static_cast<int>(AudioWire::sampleRate)});
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(accessUnit.size())) < 0) {
      av_packet_free(&packet);
      return;
    }
    std::copy(accessUnit.begin(), accessUnit.end(), packet->data);
    // Counted in samples from the packets written so far, not from arrival times, so network
    // jitter leaves no gaps or overlaps in the track.
    packet->pts = packet->dts = audioStart_ + audioPackets_ * AudioWire::framesPerPacket;
    packet->duration = AudioWire::framesPerPacket;
    packet->stream_index = audioStream_;
    packet->flags |= AV_PKT_FLAG_KEY;
    ++audioPackets_;
    av_packet_rescale_ts(packet, AVRational{1, static_cast<int>(AudioWire::sampleRate)},
                         context_->streams[audioStream_]->time_base);
    // The interleaving call sorts sound and video packets by time and takes over the packet's
    // data, even on failure; only the empty packet itself remains to be freed here.
    if (av_interleaved_write_frame(context_, packet) < 0)
      fail("a sound packet could not be written");
    av_packet_free(&packet);
  }

  // Ends the file at the time the watch ended; true when something was recorded.
  bool close() {
    if (!context_) return false;
    const AVRational base = context_->streams[0]->time_base;
    const std::int64_t end =
        av_rescale_q(std::max<std::int64_t>(0, monotonicMicros() - firstArrival_),
                     AVRational{1, 1'000'000}, base);
    // The last picture lasts until now on the local clock. If 10 s have passed since the first
    // recorded frame and the held one sits at 9,200 ms, it gets 800 ms. The lower bound of one
    // tick matters when the host's stamps ran ahead of the local clock.
    if (held_) writeHeld(std::max<std::int64_t>(end, held_->pts + 1));
    recordedSeconds_ = static_cast<double>(end) * av_q2d(base);
    // The trailer completes the file and still needs the open output, so it comes before closing
    // the output, and the context is freed last.
    av_write_trailer(context_);
    avio_closep(&context_->pb);
    avformat_free_context(context_);
    context_ = nullptr;
    return !failed_;
  }

  double recordedSeconds() const { return recordedSeconds_; }
  const std::string& path() const { return path_; }

 private:
  // Gives the held packet its duration, at least one tick, and hands it to the muxer. When writing
  // fails, fail() has already freed held_ and set it to null, so the free below is harmless.
  void writeHeld(std::int64_t nextPts) {
    if (!held_) return;
    held_->duration = std::max<std::int64_t>(1, nextPts - held_->pts);
    if (context_ && av_interleaved_write_frame(context_, held_) < 0)
      fail("a frame could not be written");
    av_packet_free(&held_);
  }

  // Builds the container up to its header. Each failure goes through fail(), which frees the
  // half-built context and sets failed_, so later frames do not try to open the file again.
  bool open(const VideoFormat& format, std::int64_t width, std::int64_t height) {
    if (avformat_alloc_output_context2(&context_, nullptr, nullptr, path_.c_str()) < 0 ||
        !context_) {
      context_ = nullptr;
      fail("the file name's ending names no container format (try .mkv or .mp4)");
      return false;
    }
    // The video stream must be created first: write() and close() address it as stream 0.
    AVStream* stream = avformat_new_stream(context_, nullptr);
    if (!stream) return fail("no stream could be made"), false;
    // Only a wish: writing the header may replace it with the container's own unit, which is why
    // write() rescales to the stream's time base afterwards.
    stream->time_base = AVRational{1, 1'000'000};
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_HEVC;
    // Zero lets the muxer choose the tag that suits its container.
    par->codec_tag = 0;
    par->width = static_cast<int>(width);
    par->height = static_cast<int>(height);
    Bytes extradata;
    for (const Bytes& set : format.parameterSets) appendAnnexB(extradata, set);
    // libavcodec requires zeroed padding after the extradata, and the buffer must come from
    // FFmpeg's allocator because the stream's parameters own it and free it with the context.
    par->extradata =
        static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return fail("out of memory"), false;
    std::copy(extradata.begin(), extradata.end(), par->extradata);
    par->extradata_size = static_cast<int>(extradata.size());
    if (withAudio_ && !addAudioStream()) return false;
    // Some formats do their own output and must not be given an opened file.
    if (!(context_->oformat->flags & AVFMT_NOFILE) &&
        avio_open(&context_->pb, path_.c_str(), AVIO_FLAG_WRITE) < 0) {
      return fail("the file cannot be written"), false;
    }
    if (avformat_write_header(context_, nullptr) < 0)
      return fail("the container refused the stream"), false;
    return true;
  }

  // AAC-LC, 48 kHz, stereo: the AudioSpecificConfig the phone's decoder assumes.
  bool addAudioStream() {
    AVStream* stream = avformat_new_stream(context_, nullptr);
    if (!stream) return fail("no sound track could be made"), false;
    stream->time_base = AVRational{1, static_cast<int>(AudioWire::sampleRate)};
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->profile = FF_PROFILE_AAC_LOW;
    par->sample_rate = static_cast<int>(AudioWire::sampleRate);
    av_channel_layout_default(&par->ch_layout, AudioWire::channels);
    par->frame_size = AudioWire::framesPerPacket;
    par->bit_rate = AudioWire::bitRate;
    static constexpr std::uint8_t kConfig[] = {0x11, 0x90};
    par->extradata =
        static_cast<std::uint8_t*>(av_mallocz(sizeof kConfig + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return fail("out of memory"), false;
    std::copy(std::begin(kConfig), std::end(kConfig), par->extradata);
    par->extradata_size = sizeof kConfig;
    // Set last, so audioStream_ stays -1, and writeAudio() drops its packets, unless the track was
    // set up completely.
    audioStream_ = stream->index;
    return true;
  }

  // Ends the recording for good but not the watch: status lines go on. The reason is printed only
  // the first time. The output is closed separately because freeing the context does not close it,
  // and no trailer is written.
  void fail(const std::string& why) {
    if (!failed_) say("recording into " + path_ + " stopped: " + why);
    failed_ = true;
    av_packet_free(&held_);
    if (context_) {
      if (context_->pb) avio_closep(&context_->pb);
      avformat_free_context(context_);
      context_ = nullptr;
    }
  }

  std::string path_;
  bool withAudio_ = false;
  int audioStream_ = -1;
  std::int64_t audioStart_ = 0;
  std::int64_t audioPackets_ = 0;
  AVFormatContext* context_ = nullptr;
  std::int64_t firstPts_ = 0;
  std::int64_t lastPts_ = -1;
  std::int64_t lastStreamPts_ = INT64_MIN;
  std::int64_t firstArrival_ = 0;
  // Owned here until writeHeld() passes it on or fail() frees it; null when no frame is waiting.
  AVPacket* held_ = nullptr;
  double recordedSeconds_ = 0;
  bool failed_ = false;
};

// One run of the command, good for a single run() call. The handlers capture a plain this pointer,
// so the object must outlive the loop, which holds because run() blocks until the loop is done.
class Watch {
 public:
  Watch(Pairing pairing, double timeout, std::optional<double> seconds, std::int64_t width,
        std::int64_t height, bool audio, std::optional<std::string> record)
      : pairing_(std::move(pairing)),
        timeout_(timeout),
        seconds_(seconds),
        width_(width),
        height_(height),
        audio_(audio),
        pingTimer_(io_),
        statusTimer_(io_),
        endTimer_(io_),
        signals_(io_, SIGINT, SIGTERM) {
    if (record) recorder_ = std::make_unique<Recorder>(*record, audio);
  }

  int run() {
    // An interrupt counts as a normal end, so the recording is still completed. When finish()
    // cancels this wait, the handler is called with an error and does nothing.
    signals_.async_wait([this](std::error_code ec, int) {
      if (!ec) finish(exitOk, {});
    });
    QuickLink::race(io_, pairing_, QuickLink::Timeout(timeout_), {},
                    [this](QuickLink::RaceResult result) { onRace(std::move(result)); });
    // Returns when no handler is pending any more, which finish() brings about by cancelling the
    // timers, the signal wait and the connection.
    io_.run();
    if (recorder_ && recorder_->close()) {
      std::printf("recorded %.1f s to %s\n", recorder_->recordedSeconds(),
                  recorder_->path().c_str());
    }
    // A negative code means the loop ran out of work without finish() being called; that is
    // reported as a lost connection.
    return exitCode_ < 0 ? exitConnectionLost : exitCode_;
  }

 private:
  void onRace(QuickLink::RaceResult result) {
    // A signal may have ended the watch while the race was still going; its result is then
    // ignored, so no session is opened.
    if (exitCode_ >= 0) return;
    if (!result.winner) {
      const NoConnection why =
          noConnection(result.attempts, QuickLink::Timeout(timeout_), pairing_);
      return finish(why.code, why.message);
    }
    connection_ = result.winner;
    const bool home =
        HostKind::isHomeConnection(connection_->localEndpoint(), connection_->remoteEndpoint());
    // The opening bytes must be the first thing sent, ahead of the commands below. The second
    // argument is true when the two endpoints do not look like a home connection.
    connection_->send(QuickLink::openingBytes(pairing_, !home, false));
    // Built as text, for example {"display":{"width":1170,"height":2532}}, and passed through the
    // regular command decoder. If the decoder rejects it, no display command is sent and the watch
    // goes on.
    const std::string display = R"({"display":{"width":)" + std::to_string(width_) +
                                R"(,"height":)" + std::to_string(height_) + "}}";
    if (auto command = decodeHostCommand(toBytes(display))) {
      connection_->send(encode(MessageType::command, encodeJSON(*command)));
    }
    if (audio_)
      connection_->send(encode(MessageType::command, encodeJSON(HostCommand{cmd::Audio{true}})));
    receiveNext();
    schedulePing();
    scheduleStatus();
    if (seconds_) {
      // The time limit starts once connected, so time spent on the race does not count. Going
      // through a double keeps fractions: 2.5 means two and a half seconds.
      endTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(*seconds_)));
      endTimer_.async_wait([this](std::error_code ec) {
        if (!ec) finish(exitOk, {});
      });
    }
  }

  // Keeps one receive outstanding and asks for more only after the chunk is handled. A chunk need
  // not match message borders: feed() may return several messages or none.
  void receiveNext() {
    connection_->receive([this](std::error_code ec, Bytes chunk) {
      if (exitCode_ >= 0) return;
      if (ec) return finish(exitConnectionLost, "the connection to the host closed.");
      auto messages = parser_.feed(chunk);
      if (!messages) return finish(exitConnectionLost, "the host sent a malformed frame.");
      for (const Message& message : *messages) {
        handle(message);
        // handle() may have called finish(), after which the rest of the chunk must not be
        // processed and no new receive started.
        if (exitCode_ >= 0) return;
      }
      receiveNext();
    });
  }

  void handle(const Message& message) {
    switch (message.type) {
      case MessageType::hello:
        if (auto info = decodeHostInfo(message.payload)) {
          // A later hello updates the size but not the start time, so the wait for sound is not
          // restarted.
          if (!streamStarted_) streamStarted_ = std::chrono::steady_clock::now();
          streamWidth_ = info->width;
          streamHeight_ = info->height;
          std::cout << "stream " << info->width << "x" << info->height << " from " << info->name
                    << std::endl;
        }
        return;
      case MessageType::videoFormat:
        if (auto format = decodeVideoFormat(message.payload)) pendingFormat_ = std::move(*format);
        return;
      case MessageType::videoFrame: {
        auto frame = decodeVideoFrame(message.payload);
        if (!frame) return;
        ++frames_;
        if (frame->isKeyframe) ++keyframes_;
        bytes_ += static_cast<std::int64_t>(message.payload.size());
        // Microseconds to milliseconds: a frame stamped 35,000 microseconds ago adds 35.0.
        latenciesMs_.push_back(static_cast<double>(monotonicMicros() - frame->ptsMicros) / 1000.0);
        if (recorder_) recorder_->write(*frame, pendingFormat_, streamWidth_, streamHeight_);
        // A format belongs to the frame right after it. Clearing it here keeps old parameter sets
        // from being written again before later keyframes.
        pendingFormat_.reset();
        return;
      }
      case MessageType::audio:
        ++audioPackets_;
        // Two counters on purpose: audioPackets_ is reset with every status line, while
        // audioTotal_ keeps growing so that sayIfNoSound() can tell whether any sound ever came.
        ++audioTotal_;
        if (recorder_) recorder_->writeAudio(message.payload);
        return;
      case MessageType::reply: {
        auto reply = decodeHostReply(message.payload);
        if (!reply) return;
        if (auto* access = std::get_if<reply::Access>(&*reply); access && access->refused) {
          return finish(exitRefused, "the host refused this device from away.");
        }
        if (std::holds_alternative<reply::Replaced>(*reply)) {
          return finish(exitReplaced, "another phone took over the session.");
        }
        return;
      }
      default:
        return;
    }
  }

  void scheduleStatus() {
    // Re-armed after printing, so the interval is one second plus the handling time. The figures
    // are totals since the last line and are not divided by the time that really passed.
    statusTimer_.expires_after(std::chrono::seconds(1));
    statusTimer_.async_wait([this](std::error_code ec) {
      if (ec || exitCode_ >= 0) return;
      printStatus();
      scheduleStatus();
    });
  }

  void printStatus() {
    char line[200];
    if (latenciesMs_.empty()) {
      std::snprintf(line, sizeof line, "frames %3d  keyframes %d  %6.2f Mbit/s", frames_,
                    keyframes_, static_cast<double>(bytes_) * 8 / 1e6);
    } else {
      std::sort(latenciesMs_.begin(), latenciesMs_.end());
      // With an even count this takes the upper of the two middle values: 10, 12, 20 and 90 ms
      // give 20 as the median, and the sorted list's last value, 90, as the maximum.
      const double median = latenciesMs_[latenciesMs_.size() / 2];
      std::snprintf(line, sizeof line,
                    "frames %3d  keyframes %d  %6.2f Mbit/s  latency %6.1f ms (max %6.1f ms)",
                    frames_, keyframes_, static_cast<double>(bytes_) * 8 / 1e6, median,
                    latenciesMs_.back());
    }
    std::cout << line;
    if (audio_) std::cout << "  audio " << audioPackets_ << " packets";
    std::cout << std::endl;
    sayIfNoSound();
    audioPackets_ = 0;
    frames_ = keyframes_ = 0;
    bytes_ = 0;
    latenciesMs_.clear();
  }

  void schedulePing() {
    pingTimer_.expires_after(kPingInterval);
    pingTimer_.async_wait([this](std::error_code ec) {
      if (ec || exitCode_ >= 0) return;
      connection_->send(encode(MessageType::ping, {}));
      schedulePing();
    });
  }

  // A host that captures sound sends packets all the time, silence included: none at all means
  // it captures none.
  void sayIfNoSound() {
    // Speaks at most once, and only after the stream has started, so a slow connection is not
    // mistaken for missing sound.
    if (!audio_ || audioTotal_ > 0 || saidNoSound_ || !streamStarted_) return;
    if (std::chrono::steady_clock::now() - *streamStarted_ < kSoundWait) return;
    saidNoSound_ = true;
    say("the host sends no sound: none arrived in the stream's first " +
        std::to_string(kSoundWait.count()) +
        " s, and a host that captures sound sends it all the time, silence included (the host "
        "computer may have no sound server; the host's log says why).");
  }

  // The first call decides the exit code and later ones are ignored. exitCode_ is set before
  // anything is cancelled, so the handlers that then wake up see that the watch is over and stay
  // quiet.
  void finish(int code, std::string_view message) {
    if (exitCode_ >= 0) return;
    if (code == exitOk) sayIfNoSound();
    exitCode_ = code;
    if (!message.empty()) say(message);
    if (connection_) connection_->cancel();
    pingTimer_.cancel();
    statusTimer_.cancel();
    endTimer_.cancel();
    signals_.cancel();
  }

  Pairing pairing_;
  double timeout_;
  std::optional<double> seconds_;
  std::int64_t width_;
  std::int64_t height_;
  bool audio_;
  // Declared before the timers, the signal set and the connection: they are built on it and must
  // be destroyed before it.
  asio::io_context io_;
  asio::steady_timer pingTimer_;
  asio::steady_timer statusTimer_;
  asio::steady_timer endTimer_;
  asio::signal_set signals_;
  std::shared_ptr<TlsConnection> connection_;
  MessageParser parser_;
  std::unique_ptr<Recorder> recorder_;
  std::optional<VideoFormat> pendingFormat_;
  std::int64_t streamWidth_ = 0;
  std::int64_t streamHeight_ = 0;
  int frames_ = 0;
  int keyframes_ = 0;
  int audioPackets_ = 0;
  std::int64_t audioTotal_ = 0;
  bool saidNoSound_ = false;
  std::optional<std::chrono::steady_clock::time_point> streamStarted_;
  std::int64_t bytes_ = 0;
  std::vector<double> latenciesMs_;
  // -1 while the watch is running; any value from zero up means it has ended.
  int exitCode_ = -1;
};

}  // namespace

// Checks the whole command line before choosing a pairing, so a mistyped option is reported
// without touching the network.
int watch(const Args& args) {
  Parsed p =
      parse(args, {"--host-id", "--timeout", "--seconds", "--size", "--record"}, {"--audio"});
  if (p.help) {
    std::cout << kHelp;
    return exitOk;
  }
  if (!p.error.empty() || !p.positional.empty()) {
    return usageError("watch", p.error.empty() ? "takes no arguments" : p.error);
  }
  auto timeout = timeoutOf(p);
  if (!timeout) return exitUsage;
  std::optional<double> seconds;
  if (auto text = p.value("--seconds")) {
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    // Rejects empty text and trailing characters such as "10s". Writing !(value > 0) also catches
    // "nan", which fails every comparison, and the upper limit of one day catches "inf".
    if (end == text->c_str() || *end != '\0' || !(value > 0) || value > 86400) {
      return usageError("watch", "--seconds needs a positive number of seconds");
    }
    seconds = value;
  }
  std::int64_t width = 1170, height = 2532;
  if (auto text = p.value("--size")) {
    const auto size = sizeOf(*text);
    if (!size) return usageError("watch", "--size needs WIDTHxHEIGHT, for example 1170x2532");
    width = size->width;
    height = size->height;
  }
  int code = exitOk;
  auto pairing = choosePairing(p, code);
  if (!pairing) return code;
  Watch watch(*pairing, *timeout, seconds, width, height, p.has("--audio"), p.value("--record"));
  return watch.run();
}

}  // namespace velloro::tool

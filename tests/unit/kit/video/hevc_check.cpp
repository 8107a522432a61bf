/*
 * Decodes one coded HEVC frame at a time with FFmpeg and copies out its planes, so that tests can
 * look at real pictures. Frames come with length-prefixed NAL units; decode() rewrites them with
 * start codes, puts the parameter sets in front when the frame brings them, and remembers the
 * format for the frames after it. Frames must therefore be passed in coding order, beginning with
 * one that has a format. References to absent pictures are noticed through FFmpeg's log, which is
 * shared by the whole process, while nalTypes() only walks the units without decoding.
 */
#include "tests/unit/kit/video/hevc_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cstring>
#include <mutex>

namespace velloro::test {
namespace {

// FFmpeg's HEVC decoder says so in its log when a frame refers to a picture it lacks.
std::atomic<int> missingSeen{0};

// Matches FFmpeg's wording, so a change of that message would leave the count at zero. Every line
// is still passed on to the default callback.
void watchLog(void* context, int level, const char* format, va_list arguments) {
  if (format && std::strstr(format, "Could not find ref with POC")) ++missingSeen;
  av_log_default_callback(context, level, format, arguments);
}

}  // namespace

// Empty data gives an empty list; a cut-off prefix, a zero length or a unit running past the end
// gives nullopt.
std::optional<std::vector<int>> nalTypes(const Bytes& data, int lengthSize) {
  std::vector<int> types;
  std::size_t at = 0;
  while (at < data.size()) {
    if (at + static_cast<std::size_t>(lengthSize) > data.size()) return std::nullopt;
    std::size_t length = 0;
    for (int i = 0; i < lengthSize; ++i)
      length = (length << 8) | data[at + static_cast<std::size_t>(i)];
    at += static_cast<std::size_t>(lengthSize);
    if (length == 0 || at + length > data.size()) return std::nullopt;
    // The type is the six bits after the top one: a first byte of 0x26 gives 19, an IDR picture.
    types.push_back((data[at] >> 1) & 0x3f);
    at += length;
  }
  return types;
}

struct HevcDecoder::State {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~State() {
    avcodec_free_context(&ctx);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

HevcDecoder::HevcDecoder() : state_(std::make_unique<State>()) {
  static std::once_flag once;
  // The log callback belongs to the process, not to a decoder, so it is set once however many
  // decoders are made.
  std::call_once(once, [] { av_log_set_callback(watchLog); });
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  state_->ctx = avcodec_alloc_context3(codec);
  // With frame threads FFmpeg would hold pictures back; one thread lets each packet's picture come
  // out right after it is sent.
  state_->ctx->thread_count = 1;
  state_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(state_->ctx, codec, nullptr);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

// Defined here, where State is complete, as the unique_ptr needs to delete it.
HevcDecoder::~HevcDecoder() = default;

std::optional<DecodedPicture> HevcDecoder::decode(const EncodedFrame& encoded) {
  if (encoded.format) format_ = encoded.format;
  if (!format_) return std::nullopt;

  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  Bytes stream;
  if (encoded.format) {
    for (const Bytes& set : encoded.format->parameterSets) {
      stream.insert(stream.end(), std::begin(kStart), std::end(kStart));
      stream.insert(stream.end(), set.begin(), set.end());
    }
  }
  const Bytes& data = encoded.frame.data;
  const auto size = static_cast<std::size_t>(format_->nalLengthSize);
  std::size_t at = 0;
  while (at + size <= data.size()) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < size; ++i) length = (length << 8) | data[at + i];
    at += size;
    if (at + length > data.size()) return std::nullopt;
    stream.insert(stream.end(), std::begin(kStart), std::end(kStart));
    stream.insert(stream.end(), data.begin() + static_cast<long>(at),
                  data.begin() + static_cast<long>(at + length));
    at += length;
  }

  if (av_new_packet(state_->packet, static_cast<int>(stream.size())) < 0) return std::nullopt;
  std::copy(stream.begin(), stream.end(), state_->packet->data);
  state_->packet->pts = encoded.frame.ptsMicros;
  const int missingBefore = missingSeen.load();
  const int sent = avcodec_send_packet(state_->ctx, state_->packet);
  // Adds one per frame, however many references it lacks, even if the decoder then refuses the
  // packet.
  if (missingSeen.load() != missingBefore) ++missingReferences_;
  av_packet_unref(state_->packet);
  if (sent < 0) return std::nullopt;
  if (avcodec_receive_frame(state_->ctx, state_->frame) < 0) return std::nullopt;

  AVFrame* f = state_->frame;
  if (f->format != AV_PIX_FMT_YUV420P) {
    av_frame_unref(f);
    return std::nullopt;
  }
  DecodedPicture picture;
  picture.width = f->width;
  picture.height = f->height;
  picture.keyframe = f->key_frame != 0;
  // Copies row by row because linesize may be wider than the picture; the result is packed without
  // padding.
  auto copyPlane = [&](int plane, int w, int h, std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int row = 0; row < h; ++row) {
      const std::uint8_t* src =
          f->data[plane] + static_cast<std::ptrdiff_t>(row) * f->linesize[plane];
      std::copy(src, src + w, out.begin() + static_cast<long>(row) * w);
    }
  };
  copyPlane(0, f->width, f->height, picture.y);
  copyPlane(1, f->width / 2, f->height / 2, picture.u);
  copyPlane(2, f->width / 2, f->height / 2, picture.v);
  av_frame_unref(f);
  return picture;
}

}  // namespace velloro::test

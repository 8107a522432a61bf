// Hardware HEVC encoders through libavcodec: VAAPI on a DRM render node, NVENC, Quick Sync.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <libyuv/planar_functions.h>

#include "kit/media/annex_b.h"
#include "kit/media/codec_library.h"
#include "kit/media/video_backend.h"

namespace velloro::codecs {
namespace {

// Runs hardware HEVC sessions of libavcodec behind the `VideoBackend` interface. `open` builds the
// codec context plus one reusable NV12 frame and packet, and for VAAPI also a device and a pool of
// GPU surfaces. `encode` copies the picture into that frame, uploads it when there is a pool, then
// drains the encoder and sorts the NAL units: parameter sets go to `sets_`, the rest goes
// length-prefixed to the sink. `open` and `fail` both go through `close`, so a session is either
// whole or gone, and `encode` refuses to run without one.
constexpr std::uint8_t kFirstDroppedType = 35;  // AUD, EOS, EOB, filler, SEI ...
constexpr std::uint8_t kLastDroppedType = 40;

// The log level is global to libav, so setting it once, when the first backend is constructed, is
// enough for the process.
void quietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string describe(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof(text));
  return text;
}

enum class Kind { vaapi, nvenc, qsv };

// `takesQuantizers` keeps its default of false, so the encoder holds the bit rate itself and
// `encode` ignores the forced quantizer.
class LavcBackend final : public VideoBackend {
 public:
  LavcBackend(Kind kind, std::string node) : kind_(kind), node_(std::move(node)) { quietLibav(); }
  ~LavcBackend() override { close(); }

  // Also the key by which `open` looks the encoder up in libavcodec, so these strings must stay
  // FFmpeg's own names.
  std::string name() const override {
    switch (kind_) {
      case Kind::vaapi:
        return "hevc_vaapi";
      case Kind::nvenc:
        return "hevc_nvenc";
      case Kind::qsv:
        return "hevc_qsv";
    }
    return {};
  }

  std::optional<std::string> open(int width, int height, std::int64_t bitrate) override {
    close();
    const AVCodec* codec = avcodec_find_encoder_by_name(name().c_str());
    if (!codec) return std::string("not in this FFmpeg");
    int status = 0;
    if (kind_ == Kind::vaapi) {
      status = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, node_.c_str(), nullptr, 0);
      if (status < 0) return fail(status);
      frames_ = av_hwframe_ctx_alloc(device_);
      if (!frames_) return fail(AVERROR(ENOMEM));
      auto* framesCtx = reinterpret_cast<AVHWFramesContext*>(frames_->data);
      framesCtx->format = AV_PIX_FMT_VAAPI;
      framesCtx->sw_format = AV_PIX_FMT_NV12;
      framesCtx->width = width;
      framesCtx->height = height;
      framesCtx->initial_pool_size = 8;
      status = av_hwframe_ctx_init(frames_);
      if (status < 0) return fail(status);
    }
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return fail(AVERROR(ENOMEM));
    ctx_->width = width;
    ctx_->height = height;
    // Time stamps pass through unscaled, in microseconds: a pts of 1'500'000 is 1.5 s.
    ctx_->time_base = AVRational{1, 1'000'000};
    ctx_->framerate = AVRational{60, 1};
    ctx_->bit_rate = bitrate;
    // Ten minutes of pictures at 60 a second; keyframes before that are asked for through
    // `encode`.
    ctx_->gop_size = 36'000;
    // A B-picture would have to wait for a later one, which delays output.
    ctx_->max_b_frames = 0;
    ctx_->profile = FF_PROFILE_HEVC_MAIN;
    // The same colour description as the libx265 backend writes, so a change of backend does not
    // change how colours are read.
    ctx_->colorspace = AVCOL_SPC_SMPTE170M;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_IEC61966_2_1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (kind_ == Kind::vaapi) {
      ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
      // The context gets a reference of its own; `frames_` stays ours, for `encode` to draw
      // surfaces from and `close` to release.
      ctx_->hw_frames_ctx = av_buffer_ref(frames_);
      av_opt_set(ctx_->priv_data, "async_depth", "1", 0);
    } else if (kind_ == Kind::nvenc) {
      ctx_->pix_fmt = AV_PIX_FMT_NV12;
      av_opt_set(ctx_->priv_data, "preset", "p1", 0);
      av_opt_set(ctx_->priv_data, "tune", "ull", 0);
      av_opt_set(ctx_->priv_data, "zerolatency", "1", 0);
      av_opt_set(ctx_->priv_data, "delay", "0", 0);
      av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
    } else {
      ctx_->pix_fmt = AV_PIX_FMT_NV12;
      av_opt_set(ctx_->priv_data, "async_depth", "1", 0);
      av_opt_set(ctx_->priv_data, "forced_idr", "1", 0);
      av_opt_set(ctx_->priv_data, "preset", "veryfast", 0);
    }
    status = avcodec_open2(ctx_, codec, nullptr);
    if (status < 0) return fail(status);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return fail(AVERROR(ENOMEM));
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = width;
    frame_->height = height;
    // Allocates the planes from the format and size set just above, so those must come first.
    status = av_frame_get_buffer(frame_, 0);
    if (status < 0) return fail(status);
    sets_.clear();
    // An encoder that gives no extradata leaves `sets_` empty until a packet brings the sets
    // in-band.
    if (ctx_->extradata_size > 0)
      collectSets(BytesView(ctx_->extradata, static_cast<std::size_t>(ctx_->extradata_size)));
    return std::nullopt;
  }

  void close() override {
    // Each of these calls also nulls its pointer, so closing twice, or after an `open` that
    // stopped halfway, does no harm.
    avcodec_free_context(&ctx_);
    av_buffer_unref(&frames_);
    av_buffer_unref(&device_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  std::vector<Bytes> parameterSets() const override { return sets_; }

  std::optional<std::string> encode(const VideoImage& image, std::int64_t pts, bool keyframe, int,
                                    const PacketSink& out) override {
    if (!ctx_) return std::string("no session");
    // The encoder may still hold the last picture's buffer; this then gives the frame a new one,
    // so that the copy below does not overwrite a picture in use.
    int status = av_frame_make_writable(frame_);
    if (status < 0) return describe(status);
    libyuv::CopyPlane(image.y, image.yStride, frame_->data[0], frame_->linesize[0], image.width,
                      image.height);
    // Interleaved chroma takes two bytes per pair of pixels, rounded up: a 1365 × 767 picture has
    // 1366 bytes in each of 384 rows.
    libyuv::CopyPlane(image.uv, image.uvStride, frame_->data[1], frame_->linesize[1],
                      (image.width + 1) / 2 * 2, (image.height + 1) / 2);
    frame_->pts = pts;
    frame_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (frames_) {
      AVFrame* hw = av_frame_alloc();
      if (!hw) return std::string("no memory");
      status = av_hwframe_get_buffer(frames_, hw, 0);
      if (status >= 0) status = av_hwframe_transfer_data(hw, frame_, 0);
      // The upload moves pixels only; the time stamp and the forced picture type reach the surface
      // here.
      if (status >= 0) status = av_frame_copy_props(hw, frame_);
      if (status >= 0) status = avcodec_send_frame(ctx_, hw);
      // The encoder keeps its own reference to a surface it accepted, so ours is dropped on
      // success and failure alike.
      av_frame_free(&hw);
    } else {
      status = avcodec_send_frame(ctx_, frame_);
    }
    if (status < 0) return describe(status);
    while ((status = avcodec_receive_packet(ctx_, packet_)) >= 0) {
      // `qp` stays 0, since the quantizer is not read back here.
      BackendPacket packet;
      packet.pts = packet_->pts;
      packet.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      Bytes inBand;  // sets repeated in the stream replace the session's, all at once
      forEachNal(BytesView(packet_->data, static_cast<std::size_t>(packet_->size)),
                 [&](BytesView nal) {
                   const std::uint8_t type = nalType(nal);
                   if (type >= kNalVps && type <= kNalPps) {
                     // `collectSets` parses an Annex-B run, so each set gets a start code again.
                     inBand.insert(inBand.end(), {0, 0, 1});
                     inBand.insert(inBand.end(), nal.begin(), nal.end());
                   } else if (type < kFirstDroppedType || type > kLastDroppedType) {
                     // Types 16 to 23 are HEVC's random access range, so such a unit marks a
                     // keyframe even when the packet's flag does not.
                     if (type >= 16 && type <= 23) packet.keyframe = true;
                     appendWithLength(packet.data, nal);
                   }
                 });
      // Done before `out` is called, so that `parameterSets` already matches the picture being
      // handed over.
      if (!inBand.empty()) collectSets(inBand);
      av_packet_unref(packet_);
      if (!packet.data.empty()) out(std::move(packet));
    }
    // EAGAIN is the normal end of the loop: the encoder wants another picture before it gives
    // more.
    if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) return describe(status);
    return std::nullopt;
  }

  bool setBitrate(std::int64_t bitrate) override {
    // NVENC reconfigures its rate control between pictures; the others need a new session.
    if (kind_ != Kind::nvenc || !ctx_) return false;
    ctx_->bit_rate = bitrate;
    return true;
  }

 private:
  std::optional<std::string> fail(int status) {
    close();
    return describe(status);
  }

  // Keeps the sets of one run of parameter-set NAL units in VPS, SPS, PPS order.
  void collectSets(BytesView annexB) {
    // A run that yields no sets leaves the earlier ones in place.
    if (auto sets = parameterSetsOf(annexB); !sets.empty()) sets_ = std::move(sets);
  }

  Kind kind_;
  std::string node_;
  AVBufferRef* device_ = nullptr;
  // Set for VAAPI alone; `encode` takes it as the sign that pictures must be uploaded first.
  AVBufferRef* frames_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<Bytes> sets_;
};

}  // namespace

// `node` matters to VAAPI only, as the DRM device to open; the other kinds never read it.
std::unique_ptr<VideoBackend> makeHardwareBackend(HardwareEncoder kind, const std::string& node) {
  switch (kind) {
    case HardwareEncoder::vaapi:
      return std::make_unique<LavcBackend>(Kind::vaapi, node);
    case HardwareEncoder::nvenc:
      return std::make_unique<LavcBackend>(Kind::nvenc, node);
    case HardwareEncoder::qsv:
      return std::make_unique<LavcBackend>(Kind::qsv, node);
  }
  return nullptr;
}

}  // namespace velloro::codecs

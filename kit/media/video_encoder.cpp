#include "kit/media/video_encoder.h"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

namespace velloro {
namespace {

constexpr std::uint8_t kVps = 32;
constexpr std::uint8_t kSps = 33;
constexpr std::uint8_t kPps = 34;
constexpr std::uint8_t kFirstDroppedType = 35;  // AUD, EOS, EOB, filler, SEI ...
constexpr std::uint8_t kLastDroppedType = 40;

std::uint8_t nalType(BytesView nal) { return nal.empty() ? 0xff : (nal[0] >> 1) & 0x3f; }

// Calls `visit` with each NAL unit of an Annex-B byte stream, start codes and
// trailing zero bytes removed.
template <class Visit>
void forEachNal(BytesView stream, Visit&& visit) {
  const std::size_t n = stream.size();
  std::size_t i = 0;
  auto startCodeAt = [&](std::size_t at) {
    return at + 2 < n && stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1;
  };
  while (i < n && !startCodeAt(i)) ++i;
  while (i < n) {
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < n && !startCodeAt(end)) ++end;
    std::size_t last = end;
    while (last > begin && stream[last - 1] == 0) --last;
    if (last > begin) visit(stream.subspan(begin, last - begin));
    i = end;
  }
}

void appendLengthPrefixed(Bytes& out, BytesView nal) {
  const auto size = static_cast<std::uint32_t>(nal.size());
  out.push_back(static_cast<std::uint8_t>(size >> 24));
  out.push_back(static_cast<std::uint8_t>(size >> 16));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  out.push_back(static_cast<std::uint8_t>(size));
  out.insert(out.end(), nal.begin(), nal.end());
}

// VPS, SPS, PPS in that order; sets of one kind keep the stream's order.
std::vector<Bytes> orderedSets(std::vector<std::pair<std::uint8_t, Bytes>> sets) {
  std::stable_sort(sets.begin(), sets.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Bytes> result;
  for (auto& [type, bytes] : sets) result.push_back(std::move(bytes));
  return result;
}

enum class Backend { vaapi, nvenc, qsv, x265 };

// Hardware encoders that failed to open once are not tried again in this process:
// each attempt costs a device probe on every session build.
std::atomic<unsigned> failedHardware{0};

unsigned bit(Backend b) { return 1u << static_cast<unsigned>(b); }

void quietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::vector<std::string> renderNodes() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0) nodes.push_back(entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

void setOption(AVCodecContext* ctx, const char* name, const char* value) {
  av_opt_set(ctx->priv_data, name, value, 0);
}

}  // namespace

struct VideoEncoder::Session {
  AVCodecContext* ctx = nullptr;
  AVBufferRef* device = nullptr;
  AVBufferRef* hwFrames = nullptr;
  AVPacket* packet = nullptr;
  AVPixelFormat inputFormat = AV_PIX_FMT_NONE;
  std::string name;
  bool liveBitrate = false;
  std::vector<Bytes> lastSets;  // output thread only

  ~Session() {
    avcodec_free_context(&ctx);
    av_buffer_unref(&hwFrames);
    av_buffer_unref(&device);
    av_packet_free(&packet);
  }
};

struct VideoEncoder::Slot {
  AVFrame* frame = nullptr;
  std::int64_t bitrate = 0;
  ~Slot() { av_frame_free(&frame); }
};

namespace {

struct Opened {
  AVCodecContext* ctx = nullptr;
  AVBufferRef* device = nullptr;
  AVBufferRef* hwFrames = nullptr;
  AVPixelFormat inputFormat = AV_PIX_FMT_NONE;
  int status = 0;
};

AVCodecContext* baseContext(const AVCodec* codec, int width, int height, std::int64_t bitrate) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = AVRational{1, 1'000'000};
  ctx->framerate = AVRational{VideoEncoder::kExpectedFrameRate, 1};
  ctx->bit_rate = bitrate;
  ctx->gop_size = static_cast<int>(VideoEncoder::kMaxKeyframeInterval);
  ctx->max_b_frames = 0;
  ctx->profile = FF_PROFILE_HEVC_MAIN;
  // What the capture's RGB to NV12 conversion produces: BT.601 matrix, video range,
  // sRGB primaries and transfer.
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  return ctx;
}

Opened openX265(int width, int height, std::int64_t bitrate) {
  Opened result;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (!codec) {
    result.status = AVERROR_ENCODER_NOT_FOUND;
    return result;
  }
  AVCodecContext* ctx = baseContext(codec, width, height, bitrate);
  if (!ctx) {
    result.status = AVERROR(ENOMEM);
    return result;
  }
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // One frame thread: each extra frame thread delays output by a frame. Rows of a
  // picture still run in parallel (wavefront) on the pool.
  ctx->thread_count = 1;
  setOption(ctx, "preset", "ultrafast");
  setOption(ctx, "tune", "zerolatency");
  setOption(ctx, "forced-idr", "1");
  setOption(ctx, "x265-params",
            "log-level=error:info=0:aud=0:hrd=0:repeat-headers=1:annexb=1:bframes=0:"
            "b-adapt=0:rc-lookahead=0:scenecut=0:open-gop=0:keyint=36000:min-keyint=1:"
            "frame-threads=1:wpp=1");
  result.status = avcodec_open2(ctx, codec, nullptr);
  if (result.status < 0) {
    avcodec_free_context(&ctx);
    return result;
  }
  result.ctx = ctx;
  result.inputFormat = AV_PIX_FMT_YUV420P;
  return result;
}

Opened openSoftwareFed(const char* name, int width, int height, std::int64_t bitrate) {
  Opened result;
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) {
    result.status = AVERROR_ENCODER_NOT_FOUND;
    return result;
  }
  AVCodecContext* ctx = baseContext(codec, width, height, bitrate);
  if (!ctx) {
    result.status = AVERROR(ENOMEM);
    return result;
  }
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  if (std::string_view(name) == "hevc_nvenc") {
    setOption(ctx, "preset", "p1");
    setOption(ctx, "tune", "ull");
    setOption(ctx, "zerolatency", "1");
    setOption(ctx, "delay", "0");
    setOption(ctx, "forced-idr", "1");
  } else {
    setOption(ctx, "async_depth", "1");
    setOption(ctx, "forced_idr", "1");
    setOption(ctx, "preset", "veryfast");
  }
  result.status = avcodec_open2(ctx, codec, nullptr);
  if (result.status < 0) {
    avcodec_free_context(&ctx);
    return result;
  }
  result.ctx = ctx;
  result.inputFormat = AV_PIX_FMT_NV12;
  return result;
}

Opened openVaapi(const std::string& node, int width, int height, std::int64_t bitrate) {
  Opened result;
  const AVCodec* codec = avcodec_find_encoder_by_name("hevc_vaapi");
  if (!codec) {
    result.status = AVERROR_ENCODER_NOT_FOUND;
    return result;
  }
  AVBufferRef* device = nullptr;
  result.status = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
  if (result.status < 0) return result;
  AVBufferRef* frames = av_hwframe_ctx_alloc(device);
  if (!frames) {
    av_buffer_unref(&device);
    result.status = AVERROR(ENOMEM);
    return result;
  }
  auto* framesCtx = reinterpret_cast<AVHWFramesContext*>(frames->data);
  framesCtx->format = AV_PIX_FMT_VAAPI;
  framesCtx->sw_format = AV_PIX_FMT_NV12;
  framesCtx->width = width;
  framesCtx->height = height;
  framesCtx->initial_pool_size = 8;
  result.status = av_hwframe_ctx_init(frames);
  AVCodecContext* ctx = result.status < 0 ? nullptr : baseContext(codec, width, height, bitrate);
  if (ctx) {
    ctx->pix_fmt = AV_PIX_FMT_VAAPI;
    ctx->hw_frames_ctx = av_buffer_ref(frames);
    setOption(ctx, "async_depth", "1");
    result.status = avcodec_open2(ctx, codec, nullptr);
    if (result.status < 0) avcodec_free_context(&ctx);
  } else if (result.status >= 0) {
    result.status = AVERROR(ENOMEM);
  }
  if (!ctx) {
    av_buffer_unref(&frames);
    av_buffer_unref(&device);
    return result;
  }
  result.ctx = ctx;
  result.device = device;
  result.hwFrames = frames;
  result.inputFormat = AV_PIX_FMT_NV12;
  return result;
}

}  // namespace

VideoEncoder::VideoEncoder(std::int64_t bitrate)
    : wantedBitrate_(bitrate), outputThread_(std::make_unique<asio::thread_pool>(1)) {
  quietLibav();
}

VideoEncoder::~VideoEncoder() {
  drain();
  outputThread_->join();
}

std::int64_t VideoEncoder::wantedBitrate() const {
  std::lock_guard guard(lock_);
  return wantedBitrate_;
}

void VideoEncoder::setWantedBitrate(std::int64_t bitsPerSecond) {
  std::lock_guard guard(lock_);
  wantedBitrate_ = bitsPerSecond;
}

void VideoEncoder::requestKeyframe() {
  std::lock_guard guard(lock_);
  keyframeWanted_ = true;
}

std::string VideoEncoder::codecName() const { return session_ ? session_->name : std::string(); }

void VideoEncoder::drain() {
  for (int n = pending_.load(std::memory_order_acquire); n != 0;
       n = pending_.load(std::memory_order_acquire)) {
    pending_.wait(n, std::memory_order_acquire);
  }
}

void VideoEncoder::invalidate() {
  drain();
  session_.reset();
  slots_[0].reset();
  slots_[1].reset();
  width_ = 0;
  height_ = 0;
}

std::optional<VideoError> VideoEncoder::prepareSession(int width, int height) {
  invalidate();
  const std::int64_t bitrate = wantedBitrate();

  Opened opened;
  std::string name;
  Backend backend = Backend::x265;
  if (!(failedHardware.load() & bit(Backend::vaapi))) {
    for (const std::string& node : renderNodes()) {
      opened = openVaapi(node, width, height, bitrate);
      if (opened.ctx) break;
    }
    if (opened.ctx) {
      name = "hevc_vaapi";
      backend = Backend::vaapi;
    } else {
      failedHardware.fetch_or(bit(Backend::vaapi));
    }
  }
  for (Backend hw : {Backend::nvenc, Backend::qsv}) {
    if (opened.ctx || (failedHardware.load() & bit(hw))) continue;
    const char* codec = hw == Backend::nvenc ? "hevc_nvenc" : "hevc_qsv";
    opened = openSoftwareFed(codec, width, height, bitrate);
    if (opened.ctx) {
      name = codec;
      backend = hw;
    } else {
      failedHardware.fetch_or(bit(hw));
    }
  }
  if (!opened.ctx) {
    opened = openX265(width, height, bitrate);
    name = "libx265";
    backend = Backend::x265;
  }
  if (!opened.ctx) return VideoError::encoder(opened.status);

  auto session = std::make_shared<Session>();
  session->ctx = opened.ctx;
  session->device = opened.device;
  session->hwFrames = opened.hwFrames;
  session->inputFormat = opened.inputFormat;
  session->name = name;
  // NVENC reconfigures its rate control between frames; the others need a new
  // session for a new bit rate.
  session->liveBitrate = backend == Backend::nvenc;
  session->packet = av_packet_alloc();
  if (!session->packet) return VideoError::encoder(AVERROR(ENOMEM));
  if (opened.ctx->extradata_size > 0) {
    if (auto format = fromFormatDescription(
            BytesView(opened.ctx->extradata, static_cast<std::size_t>(opened.ctx->extradata_size)))) {
      session->lastSets = format->parameterSets;
    }
  }

  for (auto& slot : slots_) {
    slot = std::make_unique<Slot>();
    slot->frame = av_frame_alloc();
    if (!slot->frame) return VideoError::encoder(AVERROR(ENOMEM));
    slot->frame->format = session->inputFormat;
    slot->frame->width = width;
    slot->frame->height = height;
    const int status = av_frame_get_buffer(slot->frame, 0);
    if (status < 0) return VideoError::encoder(status);
  }
  nextSlot_ = 0;

  session_ = std::move(session);
  width_ = width;
  height_ = height;
  appliedBitrate_ = bitrate;
  requestKeyframe();
  if (onSession) onSession(name, width, height);
  return std::nullopt;
}

std::optional<VideoError> VideoEncoder::encodeFrame(const VideoImage& image, std::int64_t ptsMicros) {
  if (!image.y || !image.uv || image.width <= 0 || image.height <= 0) {
    return VideoError::encoder(AVERROR(EINVAL));
  }
  if (!session_ || image.width != width_ || image.height != height_) {
    if (auto error = prepareSession(image.width, image.height)) return error;
    if (!session_) return std::nullopt;
  }
  if (!session_->liveBitrate && wantedBitrate() != appliedBitrate_) {
    if (auto error = prepareSession(image.width, image.height)) return error;
  }

  bool keyframe = false;
  std::int64_t bitrate = 0;
  {
    std::lock_guard guard(lock_);
    keyframe = keyframeWanted_;
    keyframeWanted_ = false;
    bitrate = wantedBitrate_;
  }
  appliedBitrate_ = bitrate;

  // At most one frame is still being encoded once this returns, so the other slot
  // is free.
  for (int n = pending_.load(std::memory_order_acquire); n >= 2;
       n = pending_.load(std::memory_order_acquire)) {
    pending_.wait(n, std::memory_order_acquire);
  }
  Slot& slot = *slots_[nextSlot_];
  nextSlot_ ^= 1;
  AVFrame* frame = slot.frame;
  if (const int status = av_frame_make_writable(frame); status < 0) {
    return VideoError::encoder(status);
  }
  if (session_->inputFormat == AV_PIX_FMT_YUV420P) {
    libyuv::NV12ToI420(image.y, image.yStride, image.uv, image.uvStride, frame->data[0],
                       frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                       frame->linesize[2], image.width, image.height);
  } else {
    libyuv::CopyPlane(image.y, image.yStride, frame->data[0], frame->linesize[0], image.width,
                      image.height);
    libyuv::CopyPlane(image.uv, image.uvStride, frame->data[1], frame->linesize[1],
                      (image.width + 1) / 2 * 2, (image.height + 1) / 2);
  }
  frame->pts = ptsMicros;
  frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  slot.bitrate = bitrate;

  pending_.fetch_add(1, std::memory_order_acq_rel);
  asio::post(*outputThread_, [this, session = session_, &slot] {
    output(session, slot);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    pending_.notify_all();
  });
  return std::nullopt;
}

void VideoEncoder::output(const std::shared_ptr<Session>& session, Slot& slot) {
  AVCodecContext* ctx = session->ctx;
  if (session->liveBitrate && ctx->bit_rate != slot.bitrate) ctx->bit_rate = slot.bitrate;

  int status = 0;
  if (session->hwFrames) {
    AVFrame* hw = av_frame_alloc();
    if (!hw) return;
    status = av_hwframe_get_buffer(session->hwFrames, hw, 0);
    if (status >= 0) status = av_hwframe_transfer_data(hw, slot.frame, 0);
    if (status >= 0) status = av_frame_copy_props(hw, slot.frame);
    if (status >= 0) status = avcodec_send_frame(ctx, hw);
    av_frame_free(&hw);
  } else {
    status = avcodec_send_frame(ctx, slot.frame);
  }
  if (status < 0) return;

  AVPacket* packet = session->packet;
  while (avcodec_receive_packet(ctx, packet) >= 0) {
    BytesView stream(packet->data, static_cast<std::size_t>(packet->size));
    Bytes data;
    data.reserve(stream.size());
    std::vector<std::pair<std::uint8_t, Bytes>> sets;
    bool irap = false;
    forEachNal(stream, [&](BytesView nal) {
      const std::uint8_t type = nalType(nal);
      if (type == kVps || type == kSps || type == kPps) {
        sets.emplace_back(type, Bytes(nal.begin(), nal.end()));
      } else if (type < kFirstDroppedType || type > kLastDroppedType) {
        if (type >= 16 && type <= 23) irap = true;
        appendLengthPrefixed(data, nal);
      }
    });
    const bool keyframe = irap || (packet->flags & AV_PKT_FLAG_KEY);
    EncodedFrame encoded;
    encoded.frame.isKeyframe = keyframe;
    encoded.frame.ptsMicros = packet->pts;
    encoded.frame.data = std::move(data);
    if (!sets.empty()) session->lastSets = orderedSets(std::move(sets));
    if (keyframe) encoded.format = VideoFormat{4, session->lastSets};
    av_packet_unref(packet);
    if (onFrame && !encoded.frame.data.empty()) onFrame(std::move(encoded));
  }
}

std::optional<VideoFormat> VideoEncoder::fromFormatDescription(BytesView annexB) {
  std::vector<std::pair<std::uint8_t, Bytes>> sets;
  forEachNal(annexB, [&](BytesView nal) {
    const std::uint8_t type = nalType(nal);
    if (type == kVps || type == kSps || type == kPps) sets.emplace_back(type, Bytes(nal.begin(), nal.end()));
  });
  if (sets.empty()) return std::nullopt;
  return VideoFormat{4, orderedSets(std::move(sets))};
}

}  // namespace velloro

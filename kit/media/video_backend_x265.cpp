// libx265 through its own API: worker pools sized to our CPUs and kept on them, every
// picture at the quantizer the encoder's rate control chose.

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x265.h>

#include <libyuv/convert.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "kit/media/annex_b.h"
#include "kit/media/codec_library.h"
#include "kit/media/video_backend.h"
#include "kit/media/x265_settings.h"

namespace velloro {
namespace {

int cpusOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

constexpr int kPlannedRate = 60;  // a hint in the stream; the rate is kept outside

// libx265's workers take the affinity of their whole NUMA node when they start, which
// escapes a `taskset` (a cpuset still holds them), and lower their own priority (nice 10),
// which starves the encoder on a busy machine. Put every thread of the process that strayed
// back on the CPUs the process was given, and back to its priority where the system lets
// us (RLIMIT_NICE; root).
void confineThreads(const cpu_set_t& allowed) {
  const int nice = getpriority(PRIO_PROCESS, 0);
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  while (dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (tid <= 0) continue;
    cpu_set_t current;
    CPU_ZERO(&current);
    if (sched_getaffinity(tid, sizeof(current), &current) != 0) continue;
    if (!CPU_EQUAL(&current, &allowed)) sched_setaffinity(tid, sizeof(allowed), &allowed);
    if (getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) > nice)
      setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
  }
  closedir(tasks);
}

// libx265's payloads come with their Annex-B start code.
BytesView payloadOf(const x265_nal& nal) {
  BytesView payload(nal.payload, nal.sizeBytes);
  std::size_t skip = 0;
  while (skip < payload.size() && payload[skip] == 0) ++skip;
  return skip < payload.size() && payload[skip] == 1 ? payload.subspan(skip + 1) : payload;
}

// libx265 keeps motion cost tables for every quantizer it has coded with (half a megabyte
// each) until x265_cleanup, which may run only while no encoder is open: the last one to
// close calls it, so that an idle host holds none of them.
std::mutex openEncodersLock;
int openEncoders = 0;

x265_encoder* openEncoder(x265_param* param) {
  std::lock_guard guard(openEncodersLock);
  x265_encoder* encoder = x265_encoder_open(param);
  if (encoder) ++openEncoders;
  return encoder;
}

void closeEncoder(x265_encoder* encoder) {
  std::lock_guard guard(openEncodersLock);
  x265_encoder_close(encoder);
  if (--openEncoders == 0) x265_cleanup();
}

class X265Backend final : public VideoBackend {
 public:
  X265Backend() {
    CPU_ZERO(&allowed_);
    sched_getaffinity(0, sizeof(allowed_), &allowed_);
  }
  ~X265Backend() override { close(); }

  std::string name() const override { return "libx265"; }

  std::optional<std::string> open(int width, int height, std::int64_t bitrate) override {
    close();
    param_ = x265_param_alloc();
    if (!param_) return std::string("no memory");
    pools_ = std::to_string(cpusOfThisProcess());
    if (auto refused = configureX265(param_, width, height, bitrate, pools_.c_str())) {
      close();
      return refused;
    }
    encoder_ = openEncoder(param_);
    if (!encoder_) {
      close();
      return std::string("the encoder did not open");
    }
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (x265_encoder_headers(encoder_, &nals, &count) < 0) {
      close();
      return std::string("the encoder gave no headers");
    }
    sets_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      if (nals[i].type == NAL_UNIT_VPS || nals[i].type == NAL_UNIT_SPS ||
          nals[i].type == NAL_UNIT_PPS) {
        const BytesView set = payloadOf(nals[i]);
        sets_.emplace_back(set.begin(), set.end());
      }
    }
    picture_ = x265_picture_alloc();
    x265_picture_init(param_, picture_);
    planes_[0].resize(static_cast<std::size_t>(width) * height);
    planes_[1].resize(static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2));
    planes_[2].resize(planes_[1].size());
    for (int i = 0; i < 3; ++i) {
      picture_->planes[i] = planes_[i].data();
      picture_->stride[i] = i == 0 ? width : (width + 1) / 2;
    }
    confined_ = 0;
    confineThreads(allowed_);
    return std::nullopt;
  }

  void close() override {
    if (picture_) x265_picture_free(picture_);
    picture_ = nullptr;
    if (encoder_) closeEncoder(encoder_);
    encoder_ = nullptr;
    if (param_) x265_param_free(param_);
    param_ = nullptr;
    for (auto& plane : planes_) std::vector<std::uint8_t>().swap(plane);
  }

  std::vector<Bytes> parameterSets() const override { return sets_; }

  std::optional<std::string> encode(const VideoImage& image, std::int64_t pts, bool keyframe,
                                    int forcedQp, const PacketSink& out) override {
    if (!encoder_) return std::string("no session");
    const int w = param_->sourceWidth, h = param_->sourceHeight;
    libyuv::NV12ToI420(image.y, image.yStride, image.uv, image.uvStride, planes_[0].data(),
                       picture_->stride[0], planes_[1].data(), picture_->stride[1],
                       planes_[2].data(), picture_->stride[2], w, h);
    picture_->pts = pts;
    picture_->sliceType = keyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    // libx265 codes a forced picture at one less than it is given.
    picture_->forceqp = forcedQp > 0 ? forcedQp + 1 : 0;
    x265_picture output;
    x265_picture_init(param_, &output);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    const int produced = x265_encoder_encode(encoder_, &nals, &count, picture_, &output);
    if (produced < 0) return std::string("the picture was refused");
    // The workers have all run by now; the first ones may have started after open.
    if (confined_ < 2) {
      ++confined_;
      confineThreads(allowed_);
    }
    if (produced == 0) return std::nullopt;
    BackendPacket packet;
    packet.pts = output.pts;
    packet.keyframe = output.sliceType == X265_TYPE_IDR || output.sliceType == X265_TYPE_I;
    packet.qp = static_cast<int>(std::lround(output.frameData.qp));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t type = nals[i].type;
      if (type == NAL_UNIT_VPS || type == NAL_UNIT_SPS || type == NAL_UNIT_PPS) continue;
      if (type >= NAL_UNIT_ACCESS_UNIT_DELIMITER && type <= NAL_UNIT_SUFFIX_SEI) continue;
      if (type >= NAL_UNIT_CODED_SLICE_BLA_W_LP && type <= NAL_UNIT_CODED_SLICE_CRA)
        packet.keyframe = true;
      appendWithLength(packet.data, payloadOf(nals[i]));
    }
    if (!packet.data.empty()) out(std::move(packet));
    return std::nullopt;
  }

  bool takesQuantizers() const override { return true; }
  // The encoder's rate control takes the new rate; libx265's own (which ignores one
  // given through x265_encoder_reconfig) does not choose quantizers here.
  bool setBitrate(std::int64_t) override { return true; }

 private:
  cpu_set_t allowed_;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* picture_ = nullptr;
  std::string pools_;
  std::vector<std::uint8_t> planes_[3];
  std::vector<Bytes> sets_;
  int confined_ = 0;
};

}  // namespace

std::optional<std::string> configureX265(x265_param* param, int width, int height,
                                         std::int64_t bitrate, const char* pools) {
  if (x265_param_default_preset(param, "ultrafast", "zerolatency") < 0)
    return std::string("the preset is unknown");
  param->numaPools = pools;
  param->frameNumThreads = 1;  // each extra frame thread holds a picture back
  param->bEnableWavefront = 1;
  param->lookaheadSlices = 0;
  param->logLevel = X265_LOG_NONE;
  param->sourceWidth = width;
  param->sourceHeight = height;
  param->internalCsp = X265_CSP_I420;
  param->fpsNum = kPlannedRate;
  param->fpsDenom = 1;
  param->bRepeatHeaders = 0;
  param->bAnnexB = 1;
  param->bEmitInfoSEI = 0;
  param->bEmitHRDSEI = 0;
  param->bEnableAccessUnitDelimiters = 0;
  param->bframes = 0;
  param->bOpenGOP = 0;
  param->lookaheadDepth = 0;
  param->scenecutThreshold = 0;
  param->keyframeMax = 36'000;
  param->keyframeMin = 1;
  // Every picture comes with its quantizer. The constant-quantizer mode skips the cost
  // estimate the average-rate mode makes before each picture (a sixth of a full-motion
  // picture's time), but without it the motion search lacks that estimate's vectors: the
  // wider search finds a scrolling page on its own, for fewer bits than before.
  param->rc.rateControlMode = X265_RC_CQP;
  param->rc.qp = 26;
  param->rc.bitrate = static_cast<int>(std::clamp<std::int64_t>(bitrate / 1000, 1, 1'000'000));
  param->searchMethod = X265_UMH_SEARCH;
  param->searchRange = 24;
  // Keeping the energy of textures costs 4-11 % of libx265's time; screens are mostly
  // flat (a scroll coded coarsely loses a little detail).
  param->psyRd = 0;
  // What the capture's RGB to NV12 conversion produces: BT.601 matrix, video range,
  // sRGB primaries and transfer.
  param->vui.bEnableVideoSignalTypePresentFlag = 1;
  param->vui.videoFormat = 5;
  param->vui.bEnableVideoFullRangeFlag = 0;
  param->vui.bEnableColorDescriptionPresentFlag = 1;
  param->vui.colorPrimaries = 1;
  param->vui.transferCharacteristics = 13;
  param->vui.matrixCoeffs = 6;
  if (x265_param_apply_profile(param, "main") < 0)
    return std::string("the main profile cannot be applied");
  return std::nullopt;
}

namespace codecs {

std::unique_ptr<VideoBackend> makeX265Backend() {
  return std::make_unique<X265Backend>();
}

}  // namespace codecs

}  // namespace velloro

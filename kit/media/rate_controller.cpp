#include "kit/media/rate_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velloro {
namespace {

constexpr double kFirstShare = 1.0 / 60;  // a first picture's share of time
constexpr double kMinShare = 1.0 / 120;
constexpr double kMaxShare = 0.25;
constexpr double kHorizon = 0.5;     // seconds over which an overspend is paid back
constexpr double kCredit = 0.1;      // seconds of unspent rate kept for later
constexpr double kMaxPicture = 0.1;  // seconds of rate one picture may take: its time on the link
constexpr double kKeyframeShare = 0.15;  // seconds of rate a keyframe may take
constexpr double kQpPerDoubling =
    4.6;  // bits ∝ qscale^-1.3; other curves are corrected by feedback
constexpr double kComplexityFloor = 0.5;  // a picture costs something even when nothing changed
constexpr int kGrid = 4;                  // every 4th pixel of every 4th row

double seconds(std::int64_t micros) {
  return static_cast<double>(micros) / 1e6;
}

}  // namespace

RateController::RateController(std::int64_t bitsPerSecond)
    : bitrate_(std::max<std::int64_t>(1, bitsPerSecond)) {}

void RateController::setBitrate(std::int64_t bitsPerSecond) {
  bitrate_ = std::max<std::int64_t>(1, bitsPerSecond);
}

void RateController::setPictureSize(int pixels) {
  if (pixels == pixels_) return;
  pixels_ = pixels;
  intra_ = {};
  inter_ = {};
}

double RateController::targetBits(std::int64_t ptsMicros, bool keyframe) const {
  const double rate = static_cast<double>(bitrate_);
  const double share =
      lastPts_ ? std::clamp(seconds(ptsMicros - *lastPts_), kMinShare, kMaxShare) : kFirstShare;
  double target = rate * share - level_ * std::min(1.0, share / kHorizon);
  target = std::max(target, 0.25 * rate * share);
  if (keyframe) return std::max(target, rate * kKeyframeShare);
  return std::min(target, rate * kMaxPicture);
}

namespace {

double weight(double complexity) {
  return std::pow(complexity + kComplexityFloor, 0.75);
}

}  // namespace

int RateController::choose(std::int64_t ptsMicros, bool keyframe, double complexity) const {
  const double target = targetBits(ptsMicros, keyframe);
  const Model& own = keyframe ? intra_ : inter_;
  const Model& other = keyframe ? inter_ : intra_;
  const Model& model = own.known ? own : other;
  double qp = 0;
  if (model.known) {
    qp = kQpPerDoubling * std::log2(std::max(model.coeff * weight(complexity), 1.0) / target);
    if (own.known) {
      const double change = (complexity + kComplexityFloor) / (own.complexity + kComplexityFloor);
      if (change > 0.5 && change < 2 && std::abs(qp - own.qp) <= 4) {
        // Much the same content, near its quantizer: half the step, so that the quantizer
        // settles rather than swinging around the rate (a flicker in detail).
        qp = own.qp + (qp - own.qp) / 2;
      } else {
        // New content: down slowly, up fast; an overshoot costs latency, an undershoot
        // only detail.
        qp = std::clamp(qp, own.qp - 4, own.qp + 20);
      }
    }
  } else {
    // Before anything is learnt: a 1080p picture of detail 20 takes about 1.5 Mbit at
    // quantizer 30. A flat screen then starts fine, a busy one no coarser than 40.
    const double prior = 1.5e6 * (pixels_ > 0 ? pixels_ / (1920.0 * 1080.0) : 1.0) *
                         std::exp2(30 / kQpPerDoubling) / weight(20);
    qp = std::min(40.0, kQpPerDoubling * std::log2(prior * weight(complexity) / target));
  }
  return std::clamp(static_cast<int>(std::lround(qp)), kMinQp, kMaxQp);
}

int RateController::affordableQp(int finest, double detail) const {
  double qp = finest;
  if (intra_.known) {
    const double budget = static_cast<double>(bitrate_) * kMaxPicture;
    qp = std::max(
        qp, kQpPerDoubling * std::log2(std::max(intra_.coeff * weight(detail), 1.0) / budget));
  }
  return std::clamp(static_cast<int>(std::lround(qp)), kMinQp, kMaxQp);
}

void RateController::coded(std::int64_t ptsMicros, bool keyframe, int qp, double complexity,
                           std::size_t bits, bool learn) {
  const double rate = static_cast<double>(bitrate_);
  const double elapsed =
      lastPts_ ? std::clamp(seconds(ptsMicros - *lastPts_), 0.0, kMaxShare) : kFirstShare;
  level_ = std::max(level_ + static_cast<double>(bits) - rate * elapsed, -rate * kCredit);
  // Later pictures move the clock on; one from much earlier starts a new time line.
  if (!lastPts_ || ptsMicros > *lastPts_ || *lastPts_ - ptsMicros > 1'000'000) lastPts_ = ptsMicros;
  if (!learn) return;
  Model& model = keyframe ? intra_ : inter_;
  const double coeff = std::max(1.0, static_cast<double>(bits)) * std::exp2(qp / kQpPerDoubling) /
                       weight(complexity);
  model.coeff = model.known ? (model.coeff + coeff) / 2 : coeff;
  model.qp = qp;
  model.complexity = complexity;
  model.known = true;
}

double RateController::changeBetween(const VideoImage& now, const VideoImage& before) {
  if (now.width != before.width || now.height != before.height || !now.y || !before.y)
    return detailOf(now);
  std::uint64_t sum = 0, count = 0;
  for (int row = kGrid / 2; row < now.height; row += kGrid) {
    const std::uint8_t* a = now.y + static_cast<std::ptrdiff_t>(row) * now.yStride;
    const std::uint8_t* b = before.y + static_cast<std::ptrdiff_t>(row) * before.yStride;
    for (int col = kGrid / 2; col < now.width; col += kGrid) {
      sum += static_cast<std::uint64_t>(std::abs(a[col] - b[col]));
      ++count;
    }
  }
  return count ? static_cast<double>(sum) / static_cast<double>(count) : 0;
}

double RateController::detailOf(const VideoImage& image) {
  if (!image.y) return 0;
  std::uint64_t sum = 0, count = 0;
  for (int row = kGrid / 2; row < image.height; row += kGrid) {
    const std::uint8_t* line = image.y + static_cast<std::ptrdiff_t>(row) * image.yStride;
    const std::uint8_t* above = line - image.yStride;
    for (int col = kGrid / 2; col < image.width; col += kGrid) {
      sum += static_cast<std::uint64_t>(std::abs(line[col] - line[col - 1]) +
                                        std::abs(line[col] - above[col]));
      ++count;
    }
  }
  return count ? static_cast<double>(sum) / static_cast<double>(count) : 0;
}

}  // namespace velloro

#include "kit/media/rate_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace velloro {
namespace {

constexpr double kFirstShare = 1.0 / 60;  // a first picture's share of time
constexpr double kMinShare = 1.0 / 120;
constexpr double kMaxShare = 0.25;
constexpr double kHorizon = 0.25;    // seconds over which an overspend is mostly paid back
constexpr double kLeast = 0.1;       // of its time's rate, a picture's least while paying back
constexpr double kCredit = 0.1;      // seconds of unspent rate kept for later
constexpr double kMaxPicture = 0.1;  // seconds of rate one picture may take: its time on the link
constexpr double kCapSlack = 0.01;   // seconds of unspent rate a picture may add to that
constexpr double kKeyframeShare = 0.15;  // seconds of rate a keyframe may take
constexpr double kNearCap = 0.25;        // of the cap, a picture that says what room it needs
constexpr double kMostRoom = 4;          // at most this much below the cap
constexpr double kForget = 0.8;          // of the room kept for the next picture
constexpr double kMostShare = 8;         // of the sharpening estimate, the most a picture pays
// Seconds of rate a wholesale change may take (a few pictures' worth, paid back after):
// coded at one picture's share, it would be a blur that the next pictures sharpen at
// more cost.
constexpr double kFreshShare = 0.05;
constexpr double kQpPerDoubling =
    4.6;  // bits ∝ qscale^-1.3; other curves are corrected by feedback
constexpr double kComplexityFloor = 0.5;  // a picture costs something even when nothing changed
constexpr int kGrid = 4;                  // every 4th pixel of every 4th row
// Below this mean difference a picture is a small change, whatever its detail.
constexpr double kWholesaleChange = 4;
constexpr int kMaxScroll = 128;  // pixels a scroll between two pictures is looked for
constexpr int kProfileStep = 8;  // rows (columns) summed into a column (row) profile
// What was learnt of a kind of picture is believed for pictures of up to this many times
// its complexity; beyond, it says little (a flat screen's keyframe of a film's).
constexpr double kFar = 3;

double seconds(std::int64_t micros) {
  return static_cast<double>(micros) / 1e6;
}

double weight(double complexity) {
  return std::pow(complexity + kComplexityFloor, 0.75);
}

// New content (a keyframe, a wholesale change) costs about in proportion to its detail:
// fine grain is dearer than the moved content's curve says.
double freshWeight(double detail) {
  return detail + kComplexityFloor;
}

double scaleAt(double qp) {
  return std::exp2(-qp / kQpPerDoubling);
}

// Sums of luma down each column (`columns`) or along each row, over every kProfileStep-th
// line: a scroll moves them as it moves the picture.
std::vector<std::int32_t> profile(const VideoImage& image, bool columns) {
  std::vector<std::int32_t> sums(static_cast<std::size_t>(columns ? image.width : image.height));
  for (int row = 0; row < image.height; row += columns ? kProfileStep : 1) {
    const std::uint8_t* line = image.y + static_cast<std::ptrdiff_t>(row) * image.yStride;
    if (columns) {
      for (int col = 0; col < image.width; ++col) sums[static_cast<std::size_t>(col)] += line[col];
    } else {
      std::int32_t sum = 0;
      for (int col = 0; col < image.width; col += kProfileStep) sum += line[col];
      sums[static_cast<std::size_t>(row)] = sum;
    }
  }
  return sums;
}

// The shift of `now` against `before` that matches their profiles best (0: none better).
int bestShift(const std::vector<std::int32_t>& now, const std::vector<std::int32_t>& before) {
  const int size = static_cast<int>(now.size());
  const int range = std::min(kMaxScroll, size / 4);
  int best = 0;
  double bestCost = -1;
  for (int shift = -range; shift <= range; ++shift) {
    std::int64_t sum = 0;
    const int from = std::max(0, shift), to = std::min(size, size + shift);
    for (int i = from; i < to; ++i)
      sum +=
          std::abs(now[static_cast<std::size_t>(i)] - before[static_cast<std::size_t>(i - shift)]);
    const double cost = to > from ? static_cast<double>(sum) / (to - from) : 0;
    if (bestCost < 0 || cost < bestCost || (cost == bestCost && std::abs(shift) < std::abs(best))) {
      bestCost = cost;
      best = shift;
    }
  }
  return best;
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
  fresh_ = {};
  inter_ = {};
  lastQp_.reset();
  sharpenShare_.reset();
  underestimate_ = 1;
}

RateController::Kind RateController::kindOf(bool keyframe, const PictureMeasure& picture) {
  return keyframe ? Kind::key : picture.wholesale ? Kind::fresh : Kind::inter;
}

double RateController::targetBits(std::int64_t ptsMicros, Kind kind) const {
  const double rate = static_cast<double>(bitrate_);
  if (kind == Kind::key) return rate * kKeyframeShare;
  const double share =
      lastPts_ ? std::clamp(seconds(ptsMicros - *lastPts_), kMinShare, kMaxShare) : kFirstShare;
  double target = rate * share - level_ * std::min(1.0, share / kHorizon);
  target = std::max(target, kLeast * rate * share);
  if (kind == Kind::fresh) target = std::max(target, rate * kFreshShare);
  return std::min(target, pictureCap());
}

double RateController::pictureCap() const {
  const double rate = static_cast<double>(bitrate_);
  return rate * kMaxPicture + std::clamp(-level_, 0.0, kCapSlack * rate);
}

bool RateController::near(const Model& model, double complexity) {
  return model.known &&
         complexity + kComplexityFloor <= kFar * (model.complexity + kComplexityFloor);
}

double RateController::keyframeBits(double detail, double qp) const {
  const double learnt = intra_.known ? intra_.coeff * freshWeight(detail) * scaleAt(qp) : 0;
  if (near(intra_, detail)) return learnt;
  // Nothing learnt of such detail: a 1080p picture of detail 20 takes about 2 Mbit at
  // quantizer 30, and fine grain more than in proportion. Never less than was learnt.
  const double pixels = pixels_ > 0 ? pixels_ / (1920.0 * 1080.0) : 1.0;
  const double prior =
      2e6 * pixels * scaleAt(qp - 30) * std::pow(freshWeight(detail) / freshWeight(20), 1.5);
  return std::max(learnt, prior);
}

double RateController::sharpening(const PictureMeasure& picture, double qp) const {
  if (!lastQp_ || qp >= *lastQp_) return 0;
  return std::max(0.0, keyframeBits(picture.detail, qp) - keyframeBits(picture.detail, *lastQp_));
}

double RateController::predict(Kind kind, const PictureMeasure& picture, double qp) const {
  switch (kind) {
    case Kind::key:
      return keyframeBits(picture.detail, qp);
    case Kind::fresh: {
      const double learnt =
          fresh_.known ? fresh_.coeff * freshWeight(picture.change) * scaleAt(qp) : 0;
      const double bits = near(fresh_, picture.change)
                              ? learnt
                              : std::max(learnt, keyframeBits(picture.detail, qp));
      // Finer than the picture before, it pays for the detail that one left out too (grain
      // right after its coarser keyframe took five times what new content alone costs).
      return bits + sharpening(picture, qp);
    }
    case Kind::inter:
      break;
  }
  // Beyond what was learnt (typing, then a film): at least what new content of this
  // change would cost.
  const double learnt = inter_.known ? inter_.coeff * weight(picture.change) * scaleAt(qp) : 0;
  const double moved =
      near(inter_, picture.change) ? learnt : std::max(learnt, keyframeBits(picture.change, qp));
  return moved + sharpeningPaid(picture, qp);
}

double RateController::sharpeningPaid(const PictureMeasure& picture, double qp) const {
  // No picture costs much more than coding it afresh, whatever it refines: grain paid half
  // as much again as the sharpening estimate, text a fraction of it.
  if (sharpenShare_)
    return std::min(*sharpenShare_ * sharpening(picture, qp), keyframeBits(picture.detail, qp));
  // Until a picture has shown what sharpening costs, a step of one quantizer is taken as
  // free (else none would be taken to learn it), and more as the dearest it could be (grain
  // sharpened by six steps right after its keyframe took more than twice the cap).
  return lastQp_ && qp < *lastQp_ - 1 ? keyframeBits(picture.detail, qp) : 0;
}

int RateController::choose(std::int64_t ptsMicros, bool keyframe,
                           const PictureMeasure& picture) const {
  const Kind kind = kindOf(keyframe, picture);
  const double rate = static_cast<double>(bitrate_);
  // Where most of the screen changed, finer than the moving minimum is not seen and costs
  // libx265 a quarter more CPU (a full-motion picture at 16 rather than 22), so pictures
  // came later. It is still finer than a still screen is refreshed to.
  const int finest = !keyframe && picture.change >= kWholesaleChange ? kMovingMinQp : kMinQp;
  // The finest quantizer at which the picture is expected to take no more than `bits`.
  const auto fitting = [&](double bits) {
    double fine = finest, coarse = kMaxQp;
    if (predict(kind, picture, fine) <= bits) return fine;
    if (predict(kind, picture, coarse) > bits) return coarse;
    for (int step = 0; step < 16; ++step) {
      const double middle = (fine + coarse) / 2;
      (predict(kind, picture, middle) > bits ? fine : coarse) = middle;
    }
    return coarse;
  };
  double qp = fitting(targetBits(ptsMicros, kind));
  const Model& own = kind == Kind::key ? intra_ : kind == Kind::fresh ? fresh_ : inter_;
  const double complexity = kind == Kind::key ? picture.detail : picture.change;
  if (own.known) {
    const double change = (complexity + kComplexityFloor) / (own.complexity + kComplexityFloor);
    if (change > 0.5 && change < 2 && std::abs(qp - own.qp) <= 4) {
      // Much the same content, near its quantizer: half the step, so that the quantizer
      // settles rather than swinging around the rate (a flicker in detail).
      // A step that would round to none is taken whole: a rate between two quantizers
      // is then carried by alternating them.
      const double step = (qp - own.qp) / 2;
      qp = own.qp + (std::abs(step) < 0.5 && std::abs(qp - own.qp) >= 0.5 ? qp - own.qp : step);
    } else {
      // New content: down slowly, up fast; an overshoot costs latency, an undershoot
      // only detail.
      qp = std::clamp(qp, own.qp - 4, own.qp + 20);
    }
  } else if (kind == Kind::key && !intra_.known) {
    // Nothing learnt: a flat screen starts fine, a busy one no coarser than 40.
    qp = std::min(qp, 40.0);
  }
  // Whatever the steps: no picture expected to hold the link longer than its cap. Where
  // the link has been idle, a picture may take a little of that time too: content that
  // needs the whole rate at 10 pictures a second then alternates two quantizers rather
  // than staying at the coarser one, a seventh below the rate.
  qp = std::max(qp,
                fitting(kind == Kind::key ? rate * kKeyframeShare : pictureCap() / underestimate_));
  return std::clamp(static_cast<int>(std::lround(qp)), finest, kMaxQp);
}

int RateController::affordableQp(int finest, double detail) const {
  double qp = finest;
  if (intra_.known) {
    const double budget = static_cast<double>(bitrate_) * kMaxPicture;
    qp = std::max(
        qp, kQpPerDoubling * std::log2(std::max(intra_.coeff * freshWeight(detail), 1.0) / budget));
  }
  return std::clamp(static_cast<int>(std::lround(qp)), kMinQp, kMaxQp);
}

void RateController::coded(std::int64_t ptsMicros, bool keyframe, int qp,
                           const PictureMeasure& picture, std::size_t bits, bool learn) {
  const double rate = static_cast<double>(bitrate_);
  const double elapsed =
      lastPts_ ? std::clamp(seconds(ptsMicros - *lastPts_), 0.0, kMaxShare) : kFirstShare;
  level_ = std::max(level_ + static_cast<double>(bits) - rate * elapsed, -rate * kCredit);
  // Later pictures move the clock on; one from much earlier starts a new time line.
  if (!lastPts_ || ptsMicros > *lastPts_ || *lastPts_ - ptsMicros > 1'000'000) lastPts_ = ptsMicros;
  const Kind kind = kindOf(keyframe, picture);
  if (learn && kind != Kind::key) {
    // Only pictures near the cap say how much room it needs: a small one may be twice its
    // estimate and still far from it. Believed at once, forgotten over a few pictures.
    const double expected = predict(kind, picture, qp);
    const double eased = 1 + (underestimate_ - 1) * kForget;
    underestimate_ =
        static_cast<double>(bits) > kNearCap * pictureCap() && expected > 0
            ? std::max(eased, std::min(static_cast<double>(bits) / expected, kMostRoom))
            : eased;
  }
  double spent = static_cast<double>(bits);
  if (kind == Kind::inter) {
    // What went into sharpening the picture before is not what this content costs. How
    // much of the expected sharpening a picture pays depends on how much of the screen
    // stood still: learnt from what came beyond the content's own cost.
    const double sharpen = sharpening(picture, qp);
    if (learn && inter_.known && sharpen > 0.05 * spent) {
      const double moved = inter_.coeff * weight(picture.change) * scaleAt(qp);
      const double share = std::clamp((spent - moved) / sharpen, 0.0, kMostShare);
      sharpenShare_ = sharpenShare_ ? (*sharpenShare_ + share) / 2 : share;
    }
    spent = std::max(0.25 * spent, spent - (sharpenShare_ ? sharpeningPaid(picture, qp) : sharpen));
  } else if (kind == Kind::fresh) {
    spent = std::max(0.25 * spent, spent - sharpening(picture, qp));
  }
  lastQp_ = qp;
  // A keyframe starts a session or follows a loss, maybe of other content: what
  // sharpening cost (text a hundredth of the estimate, grain several times it) is learnt
  // again.
  if (kind == Kind::key) sharpenShare_.reset();
  if (!learn) return;
  Model& model = kind == Kind::key ? intra_ : kind == Kind::fresh ? fresh_ : inter_;
  const double complexity = kind == Kind::key ? picture.detail : picture.change;
  const double coeff = std::max(1.0, spent) / scaleAt(qp) /
                       (kind == Kind::inter ? weight(complexity) : freshWeight(complexity));
  // A picture far dearer than expected is believed at once: the next one of the kind would
  // overshoot its cap too.
  model.coeff = model.known && coeff < 1.5 * model.coeff ? (model.coeff + coeff) / 2 : coeff;
  model.qp = qp;
  model.complexity = complexity;
  model.known = true;
}

PictureMeasure RateController::measure(const VideoImage& now, const VideoImage* before) {
  PictureMeasure picture;
  picture.detail = detailOf(now);
  if (!before || before->width != now.width || before->height != now.height || !before->y ||
      !now.y) {
    picture.change = picture.detail;
    picture.wholesale = true;
    return picture;
  }
  picture.change = changeBetween(now, *before);
  if (picture.change < kWholesaleChange) return picture;
  // Content that scrolled is predicted from where it was.
  const int dx = bestShift(profile(now, true), profile(*before, true));
  const int dy = bestShift(profile(now, false), profile(*before, false));
  for (const auto& [x, y] : {std::pair{dx, 0}, std::pair{0, dy}, std::pair{dx, dy}}) {
    if (x != 0 || y != 0)
      picture.change = std::min(picture.change, changeBetween(now, *before, x, y));
  }
  // What differs by more than the picture's own detail was not there before.
  picture.wholesale = picture.change >= kWholesaleChange && picture.change > picture.detail;
  return picture;
}

double RateController::changeBetween(const VideoImage& now, const VideoImage& before, int dx,
                                     int dy) {
  if (now.width != before.width || now.height != before.height || !now.y || !before.y)
    return detailOf(now);
  std::uint64_t sum = 0, count = 0;
  const int top = std::max(kGrid / 2, dy + kGrid / 2),
            bottom = std::min(now.height, now.height + dy);
  const int left = std::max(kGrid / 2, dx + kGrid / 2), right = std::min(now.width, now.width + dx);
  for (int row = top; row < bottom; row += kGrid) {
    const std::uint8_t* a = now.y + static_cast<std::ptrdiff_t>(row) * now.yStride;
    const std::uint8_t* b = before.y + static_cast<std::ptrdiff_t>(row - dy) * before.yStride;
    for (int col = left; col < right; col += kGrid) {
      sum += static_cast<std::uint64_t>(std::abs(a[col] - b[col - dx]));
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

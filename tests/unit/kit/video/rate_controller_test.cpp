#include "kit/media/rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace velloro {
namespace {

// A stand-in for the encoder: what a picture of some complexity costs at a quantizer,
// with a curve that need not be the one the controller assumes.
struct Coder {
  double qpPerDoubling = 4.6;
  double exponent = 0.75;
  // A picture of complexity 40 at quantizer 33 takes a million bits: the rate is within
  // reach between the finest and the coarsest quantizer at every frame rate below.
  std::size_t bits(int qp, double complexity) const {
    const double relative =
        std::pow((complexity + 0.5) / 40.5, exponent) * std::exp2((33 - qp) / qpPerDoubling);
    return static_cast<std::size_t>(1e6 * relative + 200);
  }
};

struct Stream {
  RateController rate{12'000'000};
  std::int64_t pts = 0;
  std::vector<std::size_t> sizes;
  std::vector<int> qps;

  // Codes `count` pictures `interval` apart; returns the bits they took.
  double code(const Coder& coder, int count, std::int64_t interval, double complexity) {
    double total = 0;
    for (int i = 0; i < count; ++i) {
      pts += interval;
      const bool keyframe = sizes.empty();
      const auto picture = PictureMeasure::of(complexity);
      const int qp = rate.choose(pts, keyframe, picture);
      const std::size_t bits = coder.bits(qp, complexity);
      rate.coded(pts, keyframe, qp, picture, bits);
      sizes.push_back(bits);
      qps.push_back(qp);
      total += static_cast<double>(bits);
    }
    return total;
  }
};

// Content that needs more than the rate, coming at 10 to 60 pictures a second (below
// that, one picture is held to a tenth of a second on the link), with an encoder
// whose costs follow another curve than the model's: after the first second, each second
// carries the wanted rate.
TEST(RateController, CarriesTheWantedRateAtAnyFrameRate) {
  for (const std::int64_t interval : {16'667, 33'333, 50'000, 100'000}) {
    for (const double perDoubling : {3.0, 4.6, 7.0}) {
      for (const double exponent : {0.5, 1.0}) {
        SCOPED_TRACE(testing::Message() << "interval " << interval << " qp/doubling " << perDoubling
                                        << " exponent " << exponent);
        Coder coder{perDoubling, exponent};
        Stream run;
        const int perSecond = static_cast<int>(1'000'000 / interval);
        run.code(coder, perSecond, interval, 40);
        for (int second = 0; second < 3; ++second) {
          const double bits = run.code(coder, perSecond, interval, 40);
          const double rate = bits * 1e6 / static_cast<double>(perSecond * interval);
          EXPECT_NEAR(rate, 12e6, 1.2e6) << "second " << second + 2;
        }
      }
    }
  }
}

TEST(RateController, ANewRateHoldsWithinASecond) {
  Coder coder;
  Stream run;
  run.code(coder, 120, 16'667, 40);
  for (const std::int64_t wanted : {6'000'000, 20'000'000, 12'000'000}) {
    SCOPED_TRACE(wanted);
    run.rate.setBitrate(wanted);
    run.code(coder, 30, 16'667, 40);
    const double bits = run.code(coder, 60, 16'667, 40);
    EXPECT_NEAR(bits / (60 * 0.016667), static_cast<double>(wanted),
                0.1 * static_cast<double>(wanted));
  }
}

TEST(RateController, ATimeLineThatStartsAgainKeepsTheRate) {
  Coder coder;
  Stream run;
  run.pts = 50'000'000;
  run.code(coder, 120, 16'667, 40);
  run.pts = 0;
  run.code(coder, 60, 16'667, 40);
  const double bits = run.code(coder, 60, 16'667, 40);
  EXPECT_NEAR(bits / (60 * 0.016667), 12e6, 1.2e6);
}

// A coder closer to a real one on screen content: a keyframe, or a picture whose content
// is new, costs what its detail costs at its quantizer; a picture that moves known content
// costs a share of that for what moved, plus what it takes to sharpen the picture before
// where that was coded coarser. Its curve is not the controller's.
struct ScreenCoder {
  double qpPerDoubling = 4.0;
  double exponent = 0.9;
  double movedShare = 0.01;
  double scale = 1e6;  // bits of new content of complexity 40 at quantizer 33
  std::optional<int> lastQp;
  // What the measure takes for new content is moved content to the coder (grain moved
  // farther than the measure looks).
  bool movedFresh = false;
  // Sharpening at least this share of what coding the picture afresh costs (grain: the
  // coarser picture before predicts none of its detail).
  double sharpenFresh = 0;

  double fresh(int qp, double complexity) const {
    return scale * std::pow((complexity + 0.5) / 40.5, exponent) *
           std::exp2((33 - qp) / qpPerDoubling);
  }
  std::size_t bits(int qp, bool keyframe, const PictureMeasure& picture) {
    double bits = fresh(qp, picture.detail);
    if (!keyframe && (!picture.wholesale || movedFresh)) {
      bits = movedShare * fresh(qp, picture.change);
      if (lastQp && qp < *lastQp)
        bits += std::max(fresh(qp, picture.detail) - fresh(*lastQp, picture.detail),
                         sharpenFresh * fresh(qp, picture.detail));
    }
    lastQp = qp;
    return static_cast<std::size_t>(bits + 200);
  }
};

struct ScreenStream {
  RateController rate{12'000'000};
  ScreenCoder coder;
  std::int64_t pts = 0;
  std::vector<std::size_t> sizes;

  std::size_t code(const PictureMeasure& picture, bool keyframe = false) {
    pts += 16'667;
    const int qp = rate.choose(pts, keyframe, picture);
    const std::size_t bits = coder.bits(qp, keyframe, picture);
    rate.coded(pts, keyframe, qp, picture, bits);
    sizes.push_back(bits);
    return bits;
  }
};

// Of 12 Mbit/s: the controller's caps, a tenth of a second for a picture and 0.15 s for a
// keyframe; the largest picture in steady streaming may miss the first by what the
// controller's model misjudges of this coder, but not the second.
constexpr std::size_t kPictureCap = 1'200'000;
constexpr std::size_t kKeyframeCap = 1'800'000;

// A session's first picture is its one keyframe, within its cap, and the pictures that
// sharpen it within theirs, whether the host has coded before or not.
TEST(RateController, ASessionStartsWithinTheCaps) {
  const PictureMeasure scroll{6, 30, false};
  ScreenStream run;
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    run.coder.lastQp.reset();
    run.pts += 5'000'000;
    EXPECT_LE(run.code({30, 30, true}, true), kKeyframeCap);
    for (int i = 0; i < 60; ++i) EXPECT_LE(run.code(scroll), kPictureCap) << "picture " << i;
  }
}

// A film after a still screen, on a coder fitted to libx265's costs of both: a flat
// keyframe and nearly free pictures, then grain, whose cost grows faster than its detail
// and whose pictures hardly predict one another. What the still screen taught does not
// hold for the film: its keyframe and the pictures after it stay within their caps.
TEST(RateController, GrainAfterAStillScreenStaysWithinTheCaps) {
  ScreenStream run;
  run.coder = {6.0, 1.13, 0.01, 2.9e6, std::nullopt};
  run.code({3, 3, true}, true);
  for (int i = 0; i < 30; ++i) run.code({0.5, 3, false});
  run.pts += 5'000'000;
  run.coder.lastQp.reset();
  run.coder.movedShare = 0.5;
  EXPECT_LE(run.code({25, 25, true}, true), kKeyframeCap);
  for (int i = 0; i < 60; ++i) EXPECT_LE(run.code({20, 25, false}), kPictureCap) << "picture " << i;
}

// After pages of a document (a big change of little detail, cheap new content), grain and
// its coarse keyframe: the pictures after it are new content to the measure, but the coder
// predicts them from the keyframe and pays for every step finer than it. They stay within
// the cap.
TEST(RateController, MovedGrainAfterItsKeyframeStaysWithinTheCap) {
  ScreenStream run;
  run.coder = {6.0, 1.13, 0.01, 2.9e6, std::nullopt};
  run.code({3, 3, true}, true);
  for (int i = 0; i < 60; ++i)
    run.code(i % 10 ? PictureMeasure{0.5, 3, false} : PictureMeasure{30, 3, true});
  run.pts += 5'000'000;
  run.coder.lastQp.reset();
  run.coder.movedShare = 0.2;
  run.coder.movedFresh = true;
  EXPECT_LE(run.code({25, 25, true}, true), kKeyframeCap);
  for (int i = 0; i < 30; ++i) EXPECT_LE(run.code({27, 25, true}), kPictureCap) << "picture " << i;
}

// A film whose frames now and then come twice (or are caught half drawn) right after its
// keyframe, after the link was idle: the repeat measures as a small
// change, but any step finer than the picture before costs the coder about a fresh
// picture, far beyond what sharpening is estimated at. The pictures after the keyframe
// stay within the cap.
TEST(RateController, GrainThatCostsAFreshPictureToSharpenStaysWithinTheCap) {
  ScreenStream run;
  run.coder = {4.6, 1.0, 0.2, 2.9e6, std::nullopt};
  run.coder.sharpenFresh = 1;
  run.pts += 5'000'000;
  run.code({25, 25, true}, true);
  for (int i = 0; i < 10; ++i) {
    const PictureMeasure picture =
        i % 3 == 2 ? PictureMeasure{1.5, 25, false} : PictureMeasure{30, 25, true};
    run.pts += 83'333;  // ten pictures a second
    EXPECT_LE(run.code(picture), kPictureCap) << "picture " << i;
  }
}

// The screen jumps to unrelated content (a page jump, a window switch) in the middle of a
// scroll: predicted as new content, the jump and the pictures after it stay within the
// cap, and what the jump took beyond the rate is paid back within half a second.
TEST(RateController, AWholesaleChangeStaysWithinTheCap) {
  const PictureMeasure scroll{6, 30, false};
  ScreenStream run;
  run.code({30, 30, true}, true);
  for (int i = 0; i < 120; ++i) run.code(scroll);
  for (const double detail : {30.0, 60.0}) {
    SCOPED_TRACE(detail);
    const double before = run.rate.level();
    const std::size_t jump = run.code({60, detail, true});
    EXPECT_LE(jump, kKeyframeCap);
    double spent = static_cast<double>(jump);
    for (int i = 0; i < 30; ++i) {
      const std::size_t bits = run.code({6, detail, false});
      EXPECT_LE(bits, kPictureCap) << "picture " << i << " after the jump";
      spent += static_cast<double>(bits);
    }
    // Half a second and one picture of the rate, and what was owed before.
    EXPECT_LE(spent, 12e6 * 31 / 60 + std::max(0.0, -before) + 0.05 * 12e6);
    for (int i = 0; i < 60; ++i) run.code({6, detail, false});
  }
}

// Easy content stays at the finest quantizer and below the rate; the unspent rate is not
// saved up, so when the whole screen starts moving, no picture bursts far past its share.
TEST(RateController, StillScreensSaveNothingForABurst) {
  Coder coder;
  Stream run;
  run.code(coder, 5, 250'000, 0.02);
  run.code(coder, 20, 250'000, 0.02);
  EXPECT_EQ(run.qps.back(), RateController::kMinQp);
  EXPECT_GE(run.rate.level(), -0.1 * 12e6 - 1);
  const std::size_t before = run.sizes.size();
  run.pts += 5'000'000;  // nothing changes for five seconds
  run.code(coder, 30, 16'667, 60);
  for (std::size_t i = before; i < run.sizes.size(); ++i) {
    // A frame's share is 200,000 bits; no picture holds the link for more than a tenth
    // of a second.
    EXPECT_LT(run.sizes[i], 1'300'000u) << "picture " << i - before;
  }
  const double lastHalf = [&] {
    double sum = 0;
    for (std::size_t i = run.sizes.size() - 15; i < run.sizes.size(); ++i)
      sum += static_cast<double>(run.sizes[i]);
    return sum / 15;
  }();
  EXPECT_NEAR(lastHalf, 200'000, 40'000);
}

// Cheap content: where most of the screen changes (full motion) no finer than the moving
// minimum, while a keyframe and small changes of the same screen reach the finest.
TEST(RateController, FullMotionStopsAtTheMovingMinimum) {
  ScreenStream run;
  run.coder.scale = 1e5;  // full motion at 22 takes a sixth of the rate
  EXPECT_EQ(run.rate.choose(run.pts, true, {1, 1, true}), RateController::kMinQp);
  run.code({1, 1, true}, true);
  for (int i = 0; i < 30; ++i) run.code({12, 1, true});
  EXPECT_EQ(run.rate.choose(run.pts + 16'667, false, {12, 1, true}), RateController::kMovingMinQp);
  EXPECT_EQ(run.rate.choose(run.pts + 16'667, false, {1, 1, false}), RateController::kMinQp);
}

// All blocks skipped at the top quantizers: a picture that costs nearly nothing must not
// swing the next one to a far finer quantizer.
TEST(RateController, AnOddCheapPictureDoesNotSwingTheNext) {
  Coder coder;
  Stream run;
  run.code(coder, 60, 16'667, 40);
  const int settled = run.qps.back();
  run.pts += 16'667;
  run.rate.coded(run.pts, false, settled, PictureMeasure::of(40), 300);
  const int next = run.rate.choose(run.pts + 16'667, false, PictureMeasure::of(40));
  EXPECT_GE(next, settled - 4);
}

// Sharpening a still screen: as fine as wanted where the rate carries it in a tenth of a
// second, coarser where it does not.
TEST(RateController, RefreshIsAsFineAsTheLinkCarries) {
  Coder coder;
  Stream run;
  run.code(coder, 30, 16'667, 5);
  // A keyframe of this content takes about 0.65 Mbit at quantizer 26.
  EXPECT_EQ(run.rate.affordableQp(26, 5), 26);
  run.rate.setBitrate(500'000);
  const int low = run.rate.affordableQp(26, 5);
  EXPECT_GT(low, 26);
  EXPECT_LE(coder.bits(low, 5), 60'000u);
  EXPECT_GT(coder.bits(low - 2, 5), 50'000u);
  // Nothing learnt yet: the wanted quantizer.
  EXPECT_EQ(RateController(500'000).affordableQp(26, 5), 26);
}

TEST(RateController, ComplexityOfPictures) {
  std::vector<std::uint8_t> flat(64 * 48, 100), other(64 * 48, 110), stripes(64 * 48);
  for (std::size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i % 2) ? 200 : 0;
  auto image = [](std::vector<std::uint8_t>& y) {
    return VideoImage{64, 48, y.data(), 64, y.data(), 64};
  };
  EXPECT_DOUBLE_EQ(RateController::changeBetween(image(flat), image(flat)), 0);
  EXPECT_DOUBLE_EQ(RateController::changeBetween(image(other), image(flat)), 10);
  EXPECT_DOUBLE_EQ(RateController::detailOf(image(flat)), 0);
  EXPECT_DOUBLE_EQ(RateController::detailOf(image(stripes)), 200);
  // Pictures of different sizes are not compared: the newer one counts as all new.
  VideoImage smaller{32, 24, flat.data(), 32, flat.data(), 32};
  EXPECT_DOUBLE_EQ(RateController::changeBetween(image(stripes), smaller), 200);
}

}  // namespace
}  // namespace velloro

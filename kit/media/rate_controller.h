#pragma once

// Quantizers for libx265 chosen here rather than by its own rate control, which budgets
// each picture at a fixed 60 a second and cannot take a new rate mid-stream: a screen
// that changes 20 times a second would get a third of the wanted rate, and a `quality`
// change would cost a new session and a keyframe.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/media/video_image.h"

namespace velloro {

// What is known of a picture before it is coded.
struct PictureMeasure {
  // `changeBetween` the picture and the one coded before it (along the screen's scroll, when
  // it scrolled); for a keyframe or a first picture, its detail.
  double change = 0;
  double detail = 0;  // `detailOf` the picture
  // Not predictable from the picture before (a jump to another page, a window switch, a
  // film cut, every pixel changing): it costs about what a keyframe of it would.
  bool wholesale = false;

  static PictureMeasure of(double complexity) { return {complexity, complexity, false}; }
};

// Picks each picture's quantizer so that the stream carries the wanted bit rate over real
// time (the pictures' time stamps), whatever the rate at which pictures come. Bits not
// spent while the screen is still are not saved up for a burst later. Not thread-safe: the
// encoder's thread owns it.
class RateController {
 public:
  static constexpr int kMinQp = 16;  // finer than this costs bits nobody sees
  // The finest for a picture of which most changed (full motion, a film): in motion,
  // finer than a still screen's refresh is not seen.
  static constexpr int kMovingMinQp = 22;
  static constexpr int kMaxQp = 51;

  explicit RateController(std::int64_t bitsPerSecond);

  void setBitrate(std::int64_t bitsPerSecond);
  // The pictures' size; at another size, what was learnt of picture costs no longer holds.
  void setPictureSize(int pixels);

  // The quantizer for the picture taken at `ptsMicros`: the finest that keeps to the rate,
  // and never one at which the picture is expected to hold the link longer than its cap.
  int choose(std::int64_t ptsMicros, bool keyframe, const PictureMeasure& picture) const;
  // What a picture cost. `learn` is false for a picture whose quantizer was not chosen
  // here (its cost still counts against the rate).
  void coded(std::int64_t ptsMicros, bool keyframe, int qp, const PictureMeasure& picture,
             std::size_t bits, bool learn = true);

  // The finest quantizer, no finer than `finest`, at which a picture of this detail takes
  // no more than a tenth of a second of the rate (judged by what keyframes cost, which is
  // more than a picture that only sharpens the last one).
  int affordableQp(int finest, double detail) const;

  // Measures `now` against `before` (null: nothing to predict from).
  static PictureMeasure measure(const VideoImage& now, const VideoImage* before);
  // Mean absolute luma difference over a sparse grid, `now` taken `dx`, `dy` pixels on
  // from `before` (its content moved by that much): cheap next to coding, and enough to
  // tell a still screen from a moving one from noise.
  static double changeBetween(const VideoImage& now, const VideoImage& before, int dx = 0,
                              int dy = 0);
  // Mean absolute luma gradient over the same grid.
  static double detailOf(const VideoImage& image);

  // Bits spent beyond the plan so far (negative: under it); for tests.
  double level() const { return level_; }

 private:
  // bits ≈ coeff × complexity^0.75 × 2^(-qp / kQpPerDoubling), the coefficient averaged
  // over the last pictures of the kind, so that one odd picture (all blocks skipped at
  // the top quantizers) does not swing the next one to the other extreme.
  struct Model {
    bool known = false;
    double coeff = 0;
    double qp = 0;          // of the last picture of the kind
    double complexity = 0;  // of the last picture of the kind
  };
  enum class Kind { key, fresh, inter };

  static Kind kindOf(bool keyframe, const PictureMeasure& picture);
  // Whether what `model` learnt holds for a picture of this complexity.
  static bool near(const Model& model, double complexity);
  double targetBits(std::int64_t ptsMicros, Kind kind) const;
  // The most a picture other than a keyframe is to take.
  double pictureCap() const;
  // What a keyframe of this detail costs at `qp`, from what keyframes cost, or before
  // any, from a prior.
  double keyframeBits(double detail, double qp) const;
  // The expected cost of a picture at `qp`.
  double predict(Kind kind, const PictureMeasure& picture, double qp) const;
  // What a picture at `qp` would spend sharpening all of what the picture before it left
  // coarser.
  double sharpening(const PictureMeasure& picture, double qp) const;
  // What a picture at `qp` is expected to pay of that, from what pictures have paid.
  double sharpeningPaid(const PictureMeasure& picture, double qp) const;

  std::int64_t bitrate_;
  int pixels_ = 0;  // none yet: priors as for 1080p
  double level_ = 0;
  std::optional<std::int64_t> lastPts_;
  Model intra_, fresh_, inter_;
  std::optional<double> lastQp_;        // of the picture coded last, which the next one refines
  std::optional<double> sharpenShare_;  // of `sharpening` that pictures have paid
  // How much dearer than expected the last large pictures came out (1: no dearer); the cap
  // is kept with that much room.
  double underestimate_ = 1;
};

}  // namespace velloro

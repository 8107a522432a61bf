#pragma once

// When the capture takes its next image: as soon as a change is known, at most once per
// frame interval on average, and only when the encoder can take the image.

#include <algorithm>
#include <chrono>
#include <optional>

#include "kit/media/video_encoder.h"

namespace velloro {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `slack`: how much sooner than one interval after a late image the next may come, so
  // that the capture falls back into step with a screen that changes at the frame rate
  // instead of lagging it by a constant part of an interval. Over any stretch of time
  // images stay at most one per interval (plus one).
  FramePacer(Clock::duration interval, Clock::duration slack)
      : interval_(interval), slack_(slack) {}

  // When a change that is waiting should be taken; nothing while the encoder still has an
  // image waiting (its readiness brings the next look). While it codes one, the image is
  // taken so that it is ready just as the encoder is.
  std::optional<Clock::time_point> due(const EncoderReadiness& encoder,
                                       Clock::duration grabCost) const {
    if (encoder.imageWaiting) return std::nullopt;
    Clock::time_point at = started_ ? next_ : Clock::time_point::min();
    if (encoder.busyUntil) at = std::max(at, *encoder.busyUntil - grabCost);
    return at;
  }

  // An image was taken at `at`.
  void taken(Clock::time_point at) {
    next_ = started_ ? std::max(next_ + interval_, at + interval_ - slack_) : at + interval_;
    started_ = true;
  }

  void reset() { started_ = false; }

 private:
  Clock::duration interval_;
  Clock::duration slack_;
  bool started_ = false;
  Clock::time_point next_{};  // once started: the earliest time for the next image
};

}  // namespace velloro

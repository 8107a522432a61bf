// When the capture takes an image: from the change, within the frame rate, and as the encoder
// becomes free.

#include "host/capture/frame_pacer.h"

#include <gtest/gtest.h>

namespace velloro {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

TEST(FramePacer, TakesChangesAtOnceWithinTheRateAndAsTheEncoderFrees) {
  const Clock::time_point t0 = Clock::now();
  FramePacer pacer(16ms, 4ms);
  const EncoderReadiness idle;

  // The first change is taken at once.
  EXPECT_LE(*pacer.due(idle, 3ms), t0);
  pacer.taken(t0);
  // The next no sooner than one interval on.
  EXPECT_EQ(*pacer.due(idle, 3ms), t0 + 16ms);
  // An image taken late (a change that came late) lets the next come up to the slack sooner,
  // so the capture falls into step with the changes...
  pacer.taken(t0 + 26ms);
  EXPECT_EQ(*pacer.due(idle, 3ms), t0 + 38ms);
  // ...but an image on time keeps the interval.
  pacer.taken(t0 + 38ms);
  EXPECT_EQ(*pacer.due(idle, 3ms), t0 + 54ms);

  // While the encoder codes, the image is taken so that it is ready just as the encoder is.
  EncoderReadiness busy;
  busy.busyUntil = t0 + 70ms;
  EXPECT_EQ(*pacer.due(busy, 3ms), t0 + 67ms);
  busy.busyUntil = t0 + 50ms;
  EXPECT_EQ(*pacer.due(busy, 3ms), t0 + 54ms);
  // With an image already waiting, none is taken: the encoder's readiness brings the next look.
  EncoderReadiness full;
  full.imageWaiting = true;
  EXPECT_FALSE(pacer.due(full, 3ms).has_value());

  // A new stream starts afresh.
  pacer.reset();
  EXPECT_LE(*pacer.due(idle, 3ms), t0);
}

TEST(FramePacer, NoMoreThanOneImagePerIntervalOverTime) {
  // However late each change comes, images over a second stay within one per interval, plus one.
  FramePacer pacer(16'667us, 4ms);
  const EncoderReadiness idle;
  Clock::time_point at = Clock::now();
  const Clock::time_point start = at;
  int taken = 0;
  for (int i = 0; i < 1000 && at - start < 1s; ++i) {
    at = std::max(at + std::chrono::microseconds(500 + (i * 7919) % 9000), *pacer.due(idle, 0ms));
    if (at - start >= 1s) break;
    pacer.taken(at);
    ++taken;
  }
  EXPECT_LE(taken, 61);
  EXPECT_GE(taken, 55);
}

}  // namespace
}  // namespace velloro

/*
 * Feeds synthetic NV12 pictures to a video encoder and judges what comes out by its NAL structure,
 * time stamps, sizes and decoded pixels. A picture is drawn into an Nv12, goes through submit to
 * the encoder, and its coded frame reaches the Sink by callback; await then hands the collected
 * frames to expectCleanFrame and an HevcDecoder. The Sink has to be attached before the first
 * submit, or early frames are not collected. Frames are decoded in the order they were coded,
 * because the ones between keyframes refer to earlier pictures. The last test needs no encoder
 * session and checks only how parameter sets are cut out of a start-code stream.
 */
#include "kit/media/video_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "tests/unit/kit/video/hevc_check.h"
#include "tests/unit/kit/video/x265_leaks.h"

namespace velloro {
namespace {

using test::HevcDecoder;
using test::nalTypes;

// Both planes are packed, so each stride equals the width. The chroma plane holds one interleaved
// Cb/Cr pair for every 2x2 block of pixels, which is why the sizes used here are even.
struct Nv12 {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, uv;

  Nv12(int w, int h)
      : width(w),
        height(h),
        y(static_cast<std::size_t>(w) * h),
        uv(static_cast<std::size_t>(w) * (h / 2)) {}

  // Cb goes to the even bytes and Cr to the odd ones, the order NV12 prescribes.
  void fill(std::uint8_t luma, std::uint8_t cb, std::uint8_t cr) {
    std::fill(y.begin(), y.end(), luma);
    for (std::size_t i = 0; i + 1 < uv.size(); i += 2) {
      uv[i] = cb;
      uv[i + 1] = cr;
    }
  }
  // A picture no encoder can squeeze much: every frame different noise.
  void noise(std::mt19937& random) {
    // Luma stays within 16 to 235 and chroma within 16 to 239, the limited video range.
    for (auto& b : y) b = static_cast<std::uint8_t>(16 + random() % 220);
    for (auto& b : uv) b = static_cast<std::uint8_t>(16 + random() % 224);
  }
  // A bright square on grey whose position moves with `step`.
  void square(int step) {
    fill(100, 128, 128);
    const int side = std::min(width, height) / 4;
    // The modulo keeps the square inside the picture and lets it wrap: at 320x240 the side is 60,
    // so step 33 gives 264 % 260 = 4.
    const int x0 = (step * 8) % (width - side);
    for (int row = height / 4; row < height / 4 + side; ++row)
      for (int col = x0; col < x0 + side; ++col)
        y[static_cast<std::size_t>(row) * width + col] = 220;
  }
  // The image only points into the two vectors, so it is valid as long as this picture lives, and
  // drawing again changes what it shows.
  VideoImage image() const { return VideoImage{width, height, y.data(), width, uv.data(), width}; }
};

// Collects what the encoder's output thread hands out.
class Sink {
 public:
  explicit Sink(VideoEncoder& encoder) {
    // The callback keeps a pointer to this sink and runs on another thread, so the mutex guards
    // the frames and no frame may be delivered once the sink is gone.
    encoder.onFrame = [this](EncodedFrame frame) {
      std::lock_guard guard(mutex_);
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    };
  }
  // Waits until `count` frames arrived in all; a missing frame fails the test.
  std::vector<EncodedFrame> await(std::size_t count) {
    std::unique_lock guard(mutex_);
    // The predicate also covers frames that came before the wait began. On a timeout the wait
    // simply ends, and the count check below reports the shortage.
    changed_.wait_for(guard, std::chrono::seconds(20), [&] { return frames_.size() >= count; });
    // The count is of all frames since the sink was made, not since the last call; a surplus fails
    // too. The check does not stop the test, so the caller still gets whatever arrived.
    EXPECT_EQ(frames_.size(), count);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EncodedFrame> frames_;
};

// Every image coded: each is handed over once the previous one is done, and the still-screen
// refresh is off.
VideoEncoderOptions everyImage() {
  VideoEncoderOptions options;
  options.backends = backendOrder(false);
  options.refreshQp = 0;
  return options;
}

// An empty result means the image was accepted. Draining after each image keeps one from being
// handed over while the previous one is still being coded.
std::optional<VideoError> submit(VideoEncoder& encoder, const VideoImage& image, std::int64_t pts) {
  auto result = encoder.encodeFrame(image, pts);
  encoder.drain();
  return result;
}

// The fatal checks leave only this function, so the calling test goes on with its own checks after
// a failure here.
void expectCleanFrame(const EncodedFrame& frame) {
  const auto types = nalTypes(frame.frame.data);
  ASSERT_TRUE(types.has_value()) << "lengths do not add up";
  ASSERT_FALSE(types->empty());
  for (int type : *types) {
    EXPECT_LT(type, 32) << "parameter set, AUD or SEI inside frame data";
  }
  if (frame.frame.isKeyframe) {
    ASSERT_TRUE(frame.format.has_value());
    EXPECT_EQ(frame.format->nalLengthSize, 4);
    ASSERT_EQ(frame.format->parameterSets.size(), 3u);
    const int expected[] = {32, 33, 34};
    for (int i = 0; i < 3; ++i) {
      // The NAL type sits in bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS), 0x42 gives
      // 33 (SPS) and 0x44 gives 34 (PPS).
      EXPECT_EQ((frame.format->parameterSets[static_cast<std::size_t>(i)][0] >> 1) & 0x3f,
                expected[i]);
    }
    // Types 19 and 20 are the two IDR kinds. A CRA picture, type 21, is also a random access point
    // but would fail here.
    for (int type : *types)
      EXPECT_TRUE(type == 19 || type == 20) << "keyframe is not IDR: " << type;
  } else {
    EXPECT_FALSE(frame.format.has_value());
  }
}

TEST(VideoEncoder, FramesDecodeWithTheirSizeTimesAndKeyframes) {
  VideoEncoder encoder(4'000'000, everyImage());
  Sink sink(encoder);
  std::vector<std::string> sessions;
  encoder.onSession = [&](const std::string& codec, int w, int h) {
    sessions.push_back(codec + " " + std::to_string(w) + "x" + std::to_string(h));
  };
  Nv12 picture(320, 240);
  // A negative time, a huge jump and a step backwards must all come out unchanged, and none of
  // them may cause a keyframe or a new session.
  const std::int64_t times[] = {-5, 0, 16'667, 33'334, 1'000'000'000'000LL, 7};
  int step = 0;
  for (std::int64_t pts : times) {
    picture.square(step++);
    ASSERT_FALSE(submit(encoder, picture.image(), pts).has_value());
  }
  const auto frames = sink.await(std::size(times));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" 320x240"), std::string::npos);
  EXPECT_EQ(encoder.codecName() + " 320x240", sessions[0]);

  HevcDecoder decoder;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    expectCleanFrame(frames[i]);
    EXPECT_EQ(frames[i].frame.ptsMicros, times[i]);
    EXPECT_EQ(frames[i].frame.isKeyframe, i == 0);
    const auto decoded = decoder.decode(frames[i]);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 320);
    EXPECT_EQ(decoded->height, 240);
  }
}

TEST(VideoEncoder, RequestedKeyframeIsExactlyTheNextFrame) {
  VideoEncoder encoder(2'000'000, everyImage());
  Sink sink(encoder);
  Nv12 picture(256, 144);
  // Which frames are preceded by requests (two requests before frame 5 still give
  // one keyframe).
  const int requestsBefore[] = {0, 0, 1, 0, 0, 2, 0, 0};
  // Keyframes are expected at 0, where the session starts, and at 2 and 5, where requests came
  // first.
  for (std::size_t i = 0; i < std::size(requestsBefore); ++i) {
    for (int r = 0; r < requestsBefore[i]; ++r) encoder.requestKeyframe();
    picture.square(static_cast<int>(i));
    ASSERT_FALSE(submit(encoder, picture.image(), static_cast<std::int64_t>(i)).has_value());
  }
  const auto frames = sink.await(std::size(requestsBefore));
  HevcDecoder decoder;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    expectCleanFrame(frames[i]);
    EXPECT_EQ(frames[i].frame.isKeyframe, i == 0 || requestsBefore[i] > 0);
    ASSERT_TRUE(decoder.decode(frames[i]).has_value());
  }
  // A keyframe decodes on its own, without anything before it.
  HevcDecoder fresh;
  // Frame 5 carries its own format, so a decoder that has seen nothing can start with it.
  const auto alone = fresh.decode(frames[5]);
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->keyframe);
}

// The judge the stream tests rely on: a decoder that did not get a frame says so.
TEST(VideoEncoder, ADecoderToldOfAFrameItNeverGot) {
  VideoEncoder encoder(2'000'000, everyImage());
  Sink sink(encoder);
  Nv12 picture(256, 144);
  for (int i = 0; i < 4; ++i) {
    picture.square(i);
    ASSERT_FALSE(submit(encoder, picture.image(), i).has_value());
  }
  const auto frames = sink.await(4);
  HevcDecoder whole, gapped;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    whole.decode(frames[i]);
    // Frame 3 refers to the skipped frame 2. It is also the last one, so the gap is counted
    // exactly once.
    if (i != 2) gapped.decode(frames[i]);
  }
  EXPECT_EQ(whole.missingReferences(), 0);
  EXPECT_EQ(gapped.missingReferences(), 1);
}

TEST(VideoEncoder, SizeChangeAndInvalidateStartNewSessionsWithKeyframes) {
  VideoEncoder encoder(2'000'000, everyImage());
  Sink sink(encoder);
  int sessions = 0;
  encoder.onSession = [&](const std::string&, int, int) { ++sessions; };
  struct Step {
    int width, height;
    bool invalidateFirst;
    bool keyframe;
  };
  // Keyframes fall on steps 0, 2, 4 and 5, one for each of the four sessions: the start, a width
  // change of just two pixels, an invalidate at the same size, and a smaller picture.
  const Step steps[] = {
      {320, 240, false, true},  {320, 240, false, false}, {322, 240, false, true},
      {322, 240, false, false}, {322, 240, true, true},   {160, 90, false, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].invalidateFirst) {
      encoder.invalidate();
      EXPECT_FALSE(encoder.hasSession());
    }
    Nv12 picture(steps[i].width, steps[i].height);
    picture.square(static_cast<int>(i));
    ASSERT_FALSE(submit(encoder, picture.image(), static_cast<std::int64_t>(i) * 1000).has_value());
    EXPECT_EQ(encoder.width(), steps[i].width);
  }
  const auto frames = sink.await(std::size(steps));
  EXPECT_EQ(sessions, 4);
  // One decoder runs across all the sessions, which works because each new size arrives with a
  // keyframe and its parameter sets.
  HevcDecoder decoder;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    expectCleanFrame(frames[i]);
    EXPECT_EQ(frames[i].frame.isKeyframe, steps[i].keyframe);
    const auto decoded = decoder.decode(frames[i]);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, steps[i].width);
    EXPECT_EQ(decoded->height, steps[i].height);
  }
  // The SPS holds the picture size, so 320 and 322 pixels of width cannot share a format.
  EXPECT_NE(frames[0].format, frames[2].format);
}

TEST(VideoEncoder, BitrateChangeShowsInFrameSizesWithoutANewSession) {
  VideoEncoder encoder(8'000'000, everyImage());
  Sink sink(encoder);
  int sessions = 0;
  encoder.onSession = [&](const std::string&, int, int) { ++sessions; };
  Nv12 picture(320, 240);
  // The fixed seed makes the same noise in every run, so the frame sizes can be compared with
  // fixed bounds.
  std::mt19937 random(7);
  constexpr int kPerRate = 40;
  for (int i = 0; i < 2 * kPerRate; ++i) {
    if (i == 5) encoder.setWantedBitrate(8'000'000);  // already applied: nothing changes
    if (i == kPerRate) {
      encoder.setWantedBitrate(3'000'000);
      encoder.setWantedBitrate(1'500'000);  // only the last value counts
    }
    picture.noise(random);
    ASSERT_FALSE(submit(encoder, picture.image(), i * 16'667).has_value());
    // A wanted bitrate is applied by the time the next image has been coded, so it is checked
    // right after that submit.
    if (i == kPerRate) {
      EXPECT_EQ(encoder.appliedBitrate(), 1'500'000);
    }
  }
  EXPECT_EQ(encoder.wantedBitrate(), 1'500'000);
  const auto frames = sink.await(2 * kPerRate);
  EXPECT_EQ(sessions, 1);
  // Only the first frame may be a keyframe: a rate change must not cost one.
  for (int i = 1; i < 2 * kPerRate; ++i) {
    EXPECT_FALSE(frames[static_cast<std::size_t>(i)].frame.isKeyframe) << i;
  }
  // Skip the first frames at each rate, where rate control settles.
  std::size_t high = 0, low = 0;
  for (int i = 10; i < kPerRate; ++i) high += frames[static_cast<std::size_t>(i)].frame.data.size();
  for (int i = kPerRate + 10; i < 2 * kPerRate; ++i)
    low += frames[static_cast<std::size_t>(i)].frame.data.size();
  // The rates differ by a factor of 8 / 1.5, about 5.3, so asking for more than 3 leaves room for
  // rate control to miss somewhat.
  EXPECT_GT(high, 3 * low) << "high " << high << " low " << low;
  // 8 Mbit/s at 60 frames per second is about 16,700 bytes a frame.
  EXPECT_GT(high / (kPerRate - 10), 12'000u);
  EXPECT_LT(high / (kPerRate - 10), 21'000u);
  HevcDecoder decoder;
  for (const auto& frame : frames) ASSERT_TRUE(decoder.decode(frame).has_value());
}

// The produced rate is judged over the stream's own time: the frames' time stamps, with
// every byte the phone would receive, for a screen that changes 60, 30 and 10 times a
// second.
TEST(VideoEncoder, ChangingContentComesOutNearTheWantedRate) {
  constexpr std::int64_t kWanted = 1'500'000;
  constexpr std::int64_t kSpan = 3'000'000;
  for (const std::int64_t interval : {16'667, 33'333, 100'000}) {
    SCOPED_TRACE(interval);
    const int count = static_cast<int>(kSpan / interval);
    VideoEncoder encoder(kWanted, everyImage());
    Sink sink(encoder);
    Nv12 picture(320, 240);
    std::mt19937 random(11);
    // The texture is twice as wide as the picture, so a row copied from the largest offset, 319,
    // ends at column 639 and stays within its row.
    std::vector<std::uint8_t> texture(static_cast<std::size_t>(picture.width) * 2 * picture.height);
    for (int row = 0; row < picture.height; ++row) {
      for (int col = 0; col < picture.width * 2; ++col) {
        texture[static_cast<std::size_t>(row) * picture.width * 2 + col] =
            static_cast<std::uint8_t>(60 + (col * 3 + row) % 97 + random() % 40);
      }
    }
    for (int i = 0; i < count; ++i) {
      // A texture that scrolls, with a patch that is new in every frame: more than the
      // rate carries at any of the three frame rates.
      const int offset = (i * 5) % picture.width;
      for (int row = 0; row < picture.height; ++row) {
        std::copy_n(texture.begin() + static_cast<std::ptrdiff_t>(row) * picture.width * 2 + offset,
                    picture.width,
                    picture.y.begin() + static_cast<std::ptrdiff_t>(row) * picture.width);
      }
      // The patch is 192x160, or 40% of the luma samples, and cannot be predicted from the frame
      // before.
      for (int row = 40; row < 200; ++row)
        for (int col = 64; col < 256; ++col)
          picture.y[static_cast<std::size_t>(row) * picture.width + col] =
              static_cast<std::uint8_t>(16 + random() % 220);
      ASSERT_FALSE(submit(encoder, picture.image(), i * interval).has_value());
    }
    const auto frames = sink.await(static_cast<std::size_t>(count));
    std::size_t bytes = 0;
    for (const auto& frame : frames) {
      bytes += frame.frame.data.size();
      if (frame.format) {
        for (const auto& set : frame.format->parameterSets) bytes += set.size();
      }
    }
    // Time is count times interval rather than kSpan, since the division rounds down: at 16,667
    // only 179 frames fit. The opening keyframe is included, with no settling time left out.
    const double rate =
        static_cast<double>(bytes) * 8 / (static_cast<double>(count * interval) / 1e6);
    EXPECT_GT(rate, 0.9 * kWanted) << rate;
    EXPECT_LT(rate, 1.1 * kWanted) << rate;
  }
}

TEST(VideoEncoder, ColoursSurviveTheRoundTrip) {
  struct Colour {
    std::uint8_t y, cb, cr;
  };
  const Colour colours[] = {
      {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}, {16, 128, 128}};
  // A new encoder for each colour makes every picture a session's first frame, so nothing is
  // predicted from the colour before.
  for (const Colour& c : colours) {
    VideoEncoder encoder(4'000'000, everyImage());
    Sink sink(encoder);
    Nv12 picture(192, 108);
    picture.fill(c.y, c.cb, c.cr);
    ASSERT_FALSE(submit(encoder, picture.image(), 1).has_value());
    const auto frames = sink.await(1);
    HevcDecoder decoder;
    const auto decoded = decoder.decode(frames.at(0));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_NEAR(decoded->lumaAt(96, 54), c.y, 3);
    // Checking Cb and Cr apart catches swapped chroma: the first colour would be off by 150, far
    // beyond the tolerance of 3 left for coding loss.
    EXPECT_NEAR(decoded->cbAt(96, 54), c.cb, 3);
    EXPECT_NEAR(decoded->crAt(96, 54), c.cr, 3);
  }
}

TEST(VideoEncoder, RefusesAnImageWithoutPlanes) {
  VideoEncoder encoder(1'000'000, everyImage());
  const auto error = encoder.encodeFrame(VideoImage{}, 0);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, VideoError::Code::encoder);
  // The refusal must come without a session being opened for the empty image.
  EXPECT_FALSE(encoder.hasSession());
}

TEST(VideoEncoderFormat, ParameterSetsComeOutInOrderWithFourByteLengths) {
  // PPS, VPS, SPS behind mixed start codes, an AUD and a slice that are not sets,
  // and a trailing zero byte.
  const Bytes stream = {0,    0,    0,    1,    0x44, 0x01, 0xc1, 0,    0,    1,    0x40,
                        0x01, 0x0c, 0,    0,    0,    1,    0x42, 0x01, 0x01, 0,    0,
                        1,    0x46, 0x01, 0x50, 0,    0,    1,    0x26, 0x01, 0xaf, 0};
  const auto format = VideoEncoder::fromFormatDescription(stream);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->nalLengthSize, 4);
  // The sets come out as VPS, SPS, PPS whatever their order in the stream, without start codes.
  // The first zero of the four-byte code after the VPS must not be taken for its last byte.
  const std::vector<Bytes> expected = {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}};
  EXPECT_EQ(format->parameterSets, expected);

  // A stream with only a slice, like an empty one, gives no format at all rather than one with an
  // empty list.
  const Bytes noSets = {0, 0, 1, 0x26, 0x01, 0xaf};
  EXPECT_FALSE(VideoEncoder::fromFormatDescription(noSets).has_value());
  EXPECT_FALSE(VideoEncoder::fromFormatDescription(Bytes{}).has_value());
}

}  // namespace
}  // namespace velloro

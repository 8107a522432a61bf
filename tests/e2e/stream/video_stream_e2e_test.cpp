// The screen of a private X server, streamed by the real velloro-host to a test phone over
// loopback TLS, judged by FFmpeg's HEVC decoder: the greeting, the format, keyframes on
// request, changes on screen, and a phone that stops reading for a while.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>

#include "tests/e2e/stream/stream_harness.h"
#include "tests/unit/kit/video/hevc_check.h"

namespace velloro::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kBlue = 0x0000ff;

struct Colour {
  int y = 0, cb = 0, cr = 0;
};

// Mean of a 16 × 16 square away from the pointer, which the capture draws in.
Colour colourAt(const test::DecodedPicture& picture, int x, int y) {
  long sy = 0, scb = 0, scr = 0;
  for (int j = y; j < y + 16; ++j) {
    for (int i = x; i < x + 16; ++i) {
      sy += picture.lumaAt(i, j);
      scb += picture.cbAt(i, j);
      scr += picture.crAt(i, j);
    }
  }
  return {static_cast<int>(sy / 256), static_cast<int>(scb / 256), static_cast<int>(scr / 256)};
}
// Matrix-independent: pure red has Cr near the top and Cb below the middle; blue the other way.
bool looksRed(const Colour& c) { return c.cr > 200 && c.cb < 128; }
bool looksBlue(const Colour& c) { return c.cb > 200 && c.cr < 140; }

// Decodes a phone's video in arrival order, the way the phone's own decoder sees it.
class Viewer {
 public:
  // Decodes what arrived since the last call; false when some frame did not decode.
  bool catchUp(Phone& phone) {
    const auto all = phone.arrivals();
    const auto video = videoOf(all);
    bool good = true;
    for (const VideoArrival& v : video) {
      if (v.index < next_) continue;
      next_ = v.index + 1;
      ++frames_;
      auto picture = decoder_.decode(v.encoded);
      if (!picture) {
        good = false;
        ++failures_;
        continue;
      }
      last_ = std::move(*picture);
    }
    return good;
  }
  const std::optional<test::DecodedPicture>& last() const { return last_; }
  int frames() const { return frames_; }
  int failures() const { return failures_; }

 private:
  test::HevcDecoder decoder_;
  std::size_t next_ = 0;
  int frames_ = 0;
  int failures_ = 0;
  std::optional<test::DecodedPicture> last_;
};

std::optional<HostInfo> helloIn(std::span<const Arrival> arrivals) {
  for (const Arrival& a : arrivals) {
    if (a.message.type != MessageType::hello) continue;
    auto info = decodeHostInfo(a.message.payload);
    if (info) return *info;
  }
  return std::nullopt;
}

bool hasKeyframe(std::span<const Arrival> arrivals) {
  for (const VideoArrival& v : videoOf(arrivals)) {
    if (v.encoded.frame.isKeyframe) return true;
  }
  return false;
}

class VideoStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running()) << "Xvfb did not start";
    char pattern[] = "/tmp/velloro-stream-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    phone_.reset();
    host_.stop();
    if (HasFailure()) std::cerr << "host log:\n" << host_.log();
    fs::remove_all(root_);
  }

  // A paired phone with an open, admitted session.
  void startSession() {
    const std::string problem = host_.start(root_ / "host", x_.name());
    ASSERT_TRUE(problem.empty()) << problem;
    phone_ = std::make_unique<Phone>();
    auto pairing = phone_->pair(host_.pairingPort, host_.code);
    ASSERT_TRUE(pairing) << "enrollment failed";
    ASSERT_TRUE(phone_->open(*pairing));
    ASSERT_TRUE(phone_->waitUntil(0, [](std::span<const Arrival> in) {
      for (const Arrival& a : in) {
        if (a.message.type != MessageType::reply) continue;
        auto reply = decodeHostReply(a.message.payload);
        if (reply && std::holds_alternative<reply::Access>(*reply)) return true;
      }
      return false;
    }, 10s)) << "no access reply";
  }

  PrivateX x_;
  fs::path root_;
  Host host_;
  std::unique_ptr<Phone> phone_;
};

TEST_F(VideoStream, ShowsTheScreenFollowsChangesAndSendsKeyframesOnRequest) {
  Painter painter(x_.name());
  ASSERT_TRUE(painter.connected());
  painter.fillScreen(kRed);
  startSession();
  if (HasFatalFailure()) return;

  phone_->command(cmd::Display{1170, 2532});
  ASSERT_TRUE(phone_->waitUntil(0, [](std::span<const Arrival> in) {
    return helloIn(in) && hasKeyframe(in);
  }, 15s)) << "no hello and keyframe";
  const std::vector<Arrival> first = phone_->arrivals();
  const HostInfo hello = *helloIn(first);
  EXPECT_EQ(hello.version, 3);
  EXPECT_TRUE(hello.hosts) << "the host always sends its addresses";
  // Xvfb has no output to spare for a phone-sized display, so the main display is streamed.
  EXPECT_EQ(hello.width, painter.width());
  EXPECT_EQ(hello.height, painter.height());
  const std::string started = "stream: display [0-9]+, " + std::to_string(hello.width) + "x" +
                              std::to_string(hello.height) + "\n";
  EXPECT_TRUE(std::regex_search(host_.log(), std::regex(started))) << "no line " << started;

  // The first video the phone gets is a keyframe behind its format, after the hello.
  const auto video = videoOf(first);
  ASSERT_FALSE(video.empty());
  const VideoArrival& opening = video.front();
  EXPECT_TRUE(opening.encoded.frame.isKeyframe);
  ASSERT_TRUE(opening.encoded.format);
  EXPECT_EQ(opening.encoded.format->nalLengthSize, 4);
  std::vector<int> setTypes;
  for (const Bytes& set : opening.encoded.format->parameterSets) {
    ASSERT_FALSE(set.empty());
    setTypes.push_back((set[0] >> 1) & 0x3f);
  }
  EXPECT_EQ(setTypes, (std::vector<int>{32, 33, 34})) << "VPS, SPS, PPS";
  const auto helloAt = std::find_if(first.begin(), first.end(), [](const Arrival& a) {
    return a.message.type == MessageType::hello;
  });
  EXPECT_LT(static_cast<std::size_t>(helloAt - first.begin()), opening.index);

  Viewer viewer;
  EXPECT_TRUE(viewer.catchUp(*phone_));
  ASSERT_TRUE(viewer.last());
  EXPECT_EQ(viewer.last()->width, hello.width);
  EXPECT_EQ(viewer.last()->height, hello.height);
  EXPECT_TRUE(looksRed(colourAt(*viewer.last(), 100, 100)));

  // A change on screen reaches the phone.
  painter.fillScreen(kBlue);
  EXPECT_TRUE(waitFor([&] {
    viewer.catchUp(*phone_);
    return viewer.last() && looksBlue(colourAt(*viewer.last(), 100, 100)) &&
           looksBlue(colourAt(*viewer.last(), hello.width - 120, hello.height - 120));
  }, 5s)) << "the blue screen never arrived";

  // Once the stream is quiet, a request brings a keyframe of the still screen.
  ASSERT_TRUE(waitFor([&, seen = phone_->countOf(MessageType::videoFrame), since = Clock::now()]() mutable {
    const std::size_t now = phone_->countOf(MessageType::videoFrame);
    if (now != seen) {
      seen = now;
      since = Clock::now();
    }
    return Clock::now() - since > 600ms;
  }, 10s)) << "the still screen kept sending frames";
  const std::size_t before = phone_->count();
  phone_->send(MessageType::keyframeRequest);
  ASSERT_TRUE(phone_->waitUntil(before, [](std::span<const Arrival> in) { return hasKeyframe(in); }, 3s))
      << "no keyframe after keyframeRequest";
  const auto requested = videoOf(phone_->arrivals(before));
  const auto keyframe = std::find_if(requested.begin(), requested.end(),
                                     [](const VideoArrival& v) { return v.encoded.frame.isKeyframe; });
  EXPECT_TRUE(keyframe->encoded.format) << "a keyframe comes behind its format";
  test::HevcDecoder fresh;  // a phone that starts over decodes from this keyframe alone
  auto picture = fresh.decode(keyframe->encoded);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(looksBlue(colourAt(*picture, 100, 100)));

  EXPECT_TRUE(viewer.catchUp(*phone_));
  EXPECT_EQ(viewer.failures(), 0) << "of " << viewer.frames() << " frames";
  // Presentation times only grow.
  const auto all = videoOf(phone_->arrivals());
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_GT(all[i].encoded.frame.ptsMicros, all[i - 1].encoded.frame.ptsMicros) << "frame " << i;
  }
  EXPECT_TRUE(host_.running());
}

TEST_F(VideoStream, StalledPhoneLosesFramesThenResumesWithAKeyframe) {
  Animator animator(x_.name());
  startSession();
  if (HasFatalFailure()) return;
  phone_->command(cmd::Display{1170, 2532});
  ASSERT_TRUE(phone_->waitUntil(0, [](std::span<const Arrival> in) { return helloIn(in) && hasKeyframe(in); },
                                15s))
      << "no stream";
  // The highest bit rate fills the socket buffers soonest.
  phone_->command(cmd::Quality{30'000'000});
  // Let the stream settle into its running state before the stall.
  std::this_thread::sleep_for(1s);
  const long residentBefore = host_.residentKiB();
  ASSERT_GT(residentBefore, 0);

  phone_->pauseReading();
  const std::size_t stalledAt = phone_->count();
  const auto stallStart = Clock::now();
  long residentPeak = residentBefore;
  // The host's writes back up into the socket buffers at both ends; once those stop growing,
  // the host can only hold frames or drop them. Stay stalled a while after that.
  std::size_t queued = 0;
  auto grewAt = Clock::now();
  while (Clock::now() - stallStart < 10s && Clock::now() - grewAt < 1500ms) {
    residentPeak = std::max(residentPeak, host_.residentKiB());
    if (const std::size_t now = phone_->queuedBytes(); now > queued + 65'536) {
      queued = now;
      grewAt = Clock::now();
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stallStart);
  phone_->resumeReading();
  std::this_thread::sleep_for(2s);
  residentPeak = std::max(residentPeak, host_.residentKiB());

  const auto video = videoOf(phone_->arrivals());
  int gaps = 0;
  for (std::size_t i = 1; i < video.size(); ++i) {
    if (video[i].index < stalledAt) continue;
    const auto gap = video[i].encoded.frame.ptsMicros - video[i - 1].encoded.frame.ptsMicros;
    if (gap < 500'000) continue;
    // Frames were captured and dropped here: what follows must stand on its own.
    ++gaps;
    std::size_t key = i;
    while (key < video.size() && !video[key].encoded.frame.isKeyframe) ++key;
    EXPECT_EQ(key, i) << key - i << " frames that need dropped ones came after a gap of " << gap
                      << " µs, before the keyframe";
    if (key < video.size()) {
      EXPECT_TRUE(video[key].encoded.format) << "a keyframe comes behind its format";
    }
  }
  EXPECT_GT(gaps, 0) << "a stall of " << stall.count() << " ms with " << queued
                     << " bytes queued never made the host drop frames";
  EXPECT_LT(residentPeak - residentBefore, 64 * 1024)
      << "KiB grown across the stall, from " << residentBefore << " KiB";

  Viewer viewer;
  viewer.catchUp(*phone_);
  EXPECT_EQ(viewer.failures(), 0) << "of " << viewer.frames() << " frames";
  EXPECT_TRUE(host_.running());
}

}  // namespace
}  // namespace velloro::e2e

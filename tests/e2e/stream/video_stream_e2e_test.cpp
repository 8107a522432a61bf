// The screen of a private X server, streamed by the real velloro-host to a test phone over
// loopback TLS, judged by FFmpeg's HEVC decoder: the greeting, the format, keyframes on
// request, changes on screen, and a phone that stops reading for a while.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/x_server.h"
#include "tests/unit/kit/video/hevc_check.h"

namespace velloro::test {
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
bool looksRed(const Colour& c) {
  return c.cr > 200 && c.cb < 128;
}
bool looksBlue(const Colour& c) {
  return c.cb > 200 && c.cr < 140;
}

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
  int missingReferences() const { return decoder_.missingReferences(); }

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

// 8 × 8 blocks whose mean luma differs by more than `tolerance` between a decoded picture and
// a screenshot (blue, green, red, unused), converted the way the capture converts; blocks that
// touch `skip` (the pointer, which the capture draws in) are left out.
struct Mismatch {
  int blocks = 0;
  int worst = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};
Mismatch compareWithScreen(const test::DecodedPicture& picture,
                           const std::vector<std::uint8_t>& shot, int tolerance, int skipX,
                           int skipY, int skipSize) {
  Mismatch result;
  result.left = picture.width;
  result.top = picture.height;
  constexpr int kBlock = 8;
  for (int by = 0; by + kBlock <= picture.height; by += kBlock) {
    for (int bx = 0; bx + kBlock <= picture.width; bx += kBlock) {
      if (bx + kBlock > skipX && bx < skipX + skipSize && by + kBlock > skipY &&
          by < skipY + skipSize)
        continue;
      int decoded = 0, screen = 0;
      for (int y = by; y < by + kBlock; ++y) {
        for (int x = bx; x < bx + kBlock; ++x) {
          decoded += picture.lumaAt(x, y);
          const std::uint8_t* p = &shot[(static_cast<std::size_t>(y) * picture.width + x) * 4];
          screen += ((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16;
        }
      }
      const int diff = std::abs(decoded - screen) / (kBlock * kBlock);
      if (diff <= tolerance) continue;
      ++result.blocks;
      result.worst = std::max(result.worst, diff);
      result.left = std::min(result.left, bx);
      result.top = std::min(result.top, by);
      result.right = std::max(result.right, bx + kBlock);
      result.bottom = std::max(result.bottom, by + kBlock);
    }
  }
  return result;
}

// Waits until no video frame has come for `quiet`; false when frames kept coming for `limit`.
bool waitForQuiet(Phone& phone, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  return waitFor(
      [&, seen = phone.countOf(MessageType::videoFrame), since = Clock::now()]() mutable {
        const std::size_t now = phone.countOf(MessageType::videoFrame);
        if (now != seen) {
          seen = now;
          since = Clock::now();
        }
        return Clock::now() - since > quiet;
      },
      limit);
}

bool hasKeyframe(std::span<const Arrival> arrivals) {
  for (const VideoArrival& v : videoOf(arrivals)) {
    if (v.encoded.frame.isKeyframe) return true;
  }
  return false;
}

class VideoStream : public ::testing::Test {
 protected:
  explicit VideoStream(const std::string& screen = "1280x720x24") : x_(screen) {}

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
    pairing_ = phone_->pair(host_.pairingPort, host_.code);
    auto& pairing = pairing_;
    ASSERT_TRUE(pairing) << "enrollment failed";
    ASSERT_TRUE(phone_->open(*pairing));
    ASSERT_TRUE(phone_->waitUntil(
        0,
        [](std::span<const Arrival> in) {
          for (const Arrival& a : in) {
            if (a.message.type != MessageType::reply) continue;
            auto reply = decodeHostReply(a.message.payload);
            if (reply && std::holds_alternative<reply::Access>(*reply)) return true;
          }
          return false;
        },
        10s))
        << "no access reply";
  }

  PrivateX x_;
  fs::path root_;
  Host host_;
  std::unique_ptr<Phone> phone_;
  std::optional<Pairing> pairing_;
};

TEST_F(VideoStream, ShowsTheScreenFollowsChangesAndSendsKeyframesOnRequest) {
  Painter painter(x_.name());
  ASSERT_TRUE(painter.connected());
  painter.fillScreen(kRed);
  startSession();
  if (HasFatalFailure()) return;

  phone_->command(cmd::Display{1170, 2532});
  ASSERT_TRUE(phone_->waitUntil(
      0, [](std::span<const Arrival> in) { return helloIn(in) && hasKeyframe(in); }, 15s))
      << "no hello and keyframe";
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
  EXPECT_TRUE(waitFor(
      [&] {
        viewer.catchUp(*phone_);
        return viewer.last() && looksBlue(colourAt(*viewer.last(), 100, 100)) &&
               looksBlue(colourAt(*viewer.last(), hello.width - 120, hello.height - 120));
      },
      5s))
      << "the blue screen never arrived";

  // Once the stream is quiet, a request brings a keyframe of the still screen.
  ASSERT_TRUE(waitFor(
      [&, seen = phone_->countOf(MessageType::videoFrame), since = Clock::now()]() mutable {
        const std::size_t now = phone_->countOf(MessageType::videoFrame);
        if (now != seen) {
          seen = now;
          since = Clock::now();
        }
        return Clock::now() - since > 600ms;
      },
      10s))
      << "the still screen kept sending frames";
  const std::size_t before = phone_->count();
  phone_->send(MessageType::keyframeRequest);
  ASSERT_TRUE(phone_->waitUntil(
      before, [](std::span<const Arrival> in) { return hasKeyframe(in); }, 3s))
      << "no keyframe after keyframeRequest";
  const auto requested = videoOf(phone_->arrivals(before));
  const auto keyframe = std::find_if(requested.begin(), requested.end(), [](const VideoArrival& v) {
    return v.encoded.frame.isKeyframe;
  });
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

// Typing into a terminal, fast and slow: once the screen is still, the last picture the phone
// decoded is the screen, every time.
TEST_F(VideoStream, AfterTypingStopsThePhoneShowsWhatTheScreenShows) {
  Painter painter(x_.name());
  ASSERT_TRUE(painter.connected());
  painter.fillScreen(0x000000);
  const std::vector<std::string> environment = {"DISPLAY=" + x_.name(), "PATH=/usr/bin:/bin",
                                                "HOME=" + root_.string()};
  Child terminal;
  ASSERT_TRUE(terminal.start({"/usr/bin/xterm", "-geometry", "100x16+0+0", "-bg", "white", "-fg",
                              "black", "-e", "/bin/cat"},
                             environment, root_ / "xterm.log"));
  auto xdotool = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/xdotool");
    Child run;
    return run.run(arguments, environment, root_ / "xdotool.log", 30s);
  };
  ASSERT_EQ(
      xdotool({"search", "--sync", "--onlyvisible", "--class", "xterm", "windowfocus", "--sync"}),
      0)
      << readFile(root_ / "xdotool.log");
  const int pointerX = painter.width() - 100, pointerY = painter.height() - 100;
  ASSERT_EQ(xdotool({"mousemove", std::to_string(pointerX), std::to_string(pointerY)}), 0);

  startSession();
  if (HasFatalFailure()) return;
  phone_->command(cmd::Display{1170, 2532});
  ASSERT_TRUE(phone_->waitUntil(
      0, [](std::span<const Arrival> in) { return helloIn(in) && hasKeyframe(in); }, 15s))
      << "no stream";

  Viewer viewer;
  int round = 0;
  for (const char* delay : {"20", "80", "1", "40"}) {
    SCOPED_TRACE(std::string("typing delay ") + delay + " ms");
    const std::string text =
        "round " + std::to_string(++round) + " abcdefghijklmnopqrstuvwxyz END ";
    ASSERT_EQ(xdotool({"type", "--delay", delay, text}), 0) << readFile(root_ / "xdotool.log");
    ASSERT_TRUE(waitForQuiet(*phone_, 800ms, 10s)) << "the stream never went quiet";
    EXPECT_TRUE(viewer.catchUp(*phone_));
    ASSERT_TRUE(viewer.last());
    const std::vector<std::uint8_t> shot = painter.screenshot();
    ASSERT_EQ(shot.size(),
              static_cast<std::size_t>(viewer.last()->width) * viewer.last()->height * 4);
    const Mismatch m =
        compareWithScreen(*viewer.last(), shot, 16, pointerX - 24, pointerY - 24, 72);
    EXPECT_EQ(m.blocks, 0) << "blocks differ up to " << m.worst << " in " << m.left << "," << m.top
                           << " - " << m.right << "," << m.bottom << " after " << viewer.frames()
                           << " frames";
  }
  EXPECT_EQ(viewer.failures(), 0);
  EXPECT_EQ(viewer.missingReferences(), 0);
}

// Each takeover starts a stream of the same size: the encoder session is kept for it and the
// memory of what was freed goes back, so the host does not grow with the number of takeovers.
TEST_F(VideoStream, TakeoversDoNotGrowTheHost) {
  Painter painter(x_.name());
  ASSERT_TRUE(painter.connected());
  painter.fillScreen(kBlue);
  startSession();
  if (HasFatalFailure()) return;
  auto takeOver = [&](int round) {
    painter.fill(round % 2 ? kRed : kBlue, 0, 0, 200, 200);
    auto phone = std::make_unique<Phone>();
    ASSERT_TRUE(phone->open(*pairing_));
    phone->command(cmd::Display{1170, 2532});
    ASSERT_TRUE(phone->waitUntil(
        0, [](std::span<const Arrival> in) { return helloIn(in) && hasKeyframe(in); }, 15s))
        << "no stream after takeover " << round;
    phone_ = std::move(phone);
  };
  for (int round = 0; round < 5; ++round) {
    takeOver(round);
    if (HasFatalFailure()) return;
  }
  const long early = host_.residentKiB();
  for (int round = 5; round < 20; ++round) {
    takeOver(round);
    if (HasFatalFailure()) return;
  }
  const long late = host_.residentKiB();
  EXPECT_LT(late - early, 40 * 1024) << "KiB after 5 takeovers " << early << ", after 20 " << late;
  const std::string log = host_.log();
  std::size_t sessions = 0;
  for (std::size_t at = log.find("stream: encoding with"); at != std::string::npos;
       at = log.find("stream: encoding with", at + 1)) {
    ++sessions;
  }
  EXPECT_EQ(sessions, 1u) << "every takeover of the same size reuses the encoder session";
}

// A small screen: cheap frames keep coming even when the machine is saturated, so a stall
// always backs the host up.
class StalledStream : public VideoStream {
 protected:
  StalledStream() : VideoStream("480x270x24") {}
};

TEST_F(StalledStream, StalledPhoneLosesFramesThenResumesWithAKeyframe) {
  Animator animator(x_.name());
  startSession();
  if (HasFatalFailure()) return;
  // A small window: the host backs up after a few frames even when a busy machine lets it
  // make only a few.
  ASSERT_TRUE(phone_->limitReceiveBuffer(32 * 1024));
  phone_->command(cmd::Display{1170, 2532});
  ASSERT_TRUE(phone_->waitUntil(
      0, [](std::span<const Arrival> in) { return helloIn(in) && hasKeyframe(in); }, 15s))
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
  // the host can only hold frames or drop them. Stay stalled a while after that. A busy
  // machine makes fewer frames, so filling the buffers may take a while.
  std::size_t queued = 0;
  auto grewAt = Clock::now();
  while (Clock::now() - stallStart < 60s &&
         (Clock::now() - stallStart < 4s || Clock::now() - grewAt < 1500ms)) {
    residentPeak = std::max(residentPeak, host_.residentKiB());
    if (const std::size_t now = phone_->queuedBytes(); now > queued + 65'536) {
      queued = now;
      grewAt = Clock::now();
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto stall =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stallStart);
  phone_->resumeReading();
  // The small window drains the backlog slowly; the stream after the drop comes behind it.
  EXPECT_TRUE(waitFor([&] { return phone_->queuedBytes() < 100'000; }, 60s))
      << "the backlog never drained";
  std::this_thread::sleep_for(2s);
  residentPeak = std::max(residentPeak, host_.residentKiB());

  // Frames were captured and dropped during the stall: the longest gap in time stamps after
  // it began. What follows it must stand on its own, whatever else a busy machine delays.
  const auto video = videoOf(phone_->arrivals());
  std::size_t after = 0;
  std::int64_t longest = 0;
  for (std::size_t i = 1; i < video.size(); ++i) {
    if (video[i].index < stalledAt) continue;
    const auto gap = video[i].encoded.frame.ptsMicros - video[i - 1].encoded.frame.ptsMicros;
    if (gap > longest) {
      longest = gap;
      after = i;
    }
  }
  ASSERT_GT(longest, 500'000) << "a stall of " << stall.count() << " ms with " << queued
                              << " bytes queued never made the host drop frames";
  auto around = [&] {
    std::ostringstream text;
    text << "\n  " << video.size() << " frames, stall began at arrival " << stalledAt;
    for (std::size_t i = after >= 3 ? after - 3 : 0; i < std::min(video.size(), after + 4); ++i) {
      text << "\n  frame " << i << " pts " << video[i].encoded.frame.ptsMicros
           << (video[i].encoded.frame.isKeyframe ? " key" : "") << " bytes "
           << video[i].encoded.frame.data.size() << " arrival " << video[i].index;
    }
    return text.str();
  };
  EXPECT_TRUE(video[after].encoded.frame.isKeyframe)
      << "after a gap of " << longest << " µs" << around();
  EXPECT_TRUE(video[after].encoded.format) << "a keyframe comes behind its format";
  EXPECT_LT(residentPeak - residentBefore, 64 * 1024)
      << "KiB grown across the stall, from " << residentBefore << " KiB";

  // FFmpeg's decoder, fed everything in arrival order, never meets a frame that refers to
  // one it did not get.
  Viewer viewer;
  viewer.catchUp(*phone_);
  EXPECT_EQ(viewer.failures(), 0) << "of " << viewer.frames() << " frames";
  EXPECT_EQ(viewer.missingReferences(), 0) << "of " << viewer.frames() << " frames";
  EXPECT_TRUE(host_.running());
}

}  // namespace
}  // namespace velloro::test

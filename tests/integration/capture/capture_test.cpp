/*
 * Runs the screen streamer against private X servers, decodes the HEVC it produces and compares
 * pixels with what was painted. A Painter changes the screen, the encoder's output thread puts
 * frames into a locked list, and the test thread waits for them by index and decodes them in
 * order, since later frames build on earlier ones. Start, stop and error callbacks are awaited by
 * running the `main` loop in short slices. One server is shared by the suite; tests that need a
 * different or dying server start their own, select it before starting the stream and select the
 * shared one again at the end.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "host/capture/capture_streamer.h"
#include "tests/support/x_server.h"
#include "tests/unit/kit/video/hevc_check.h"
#include "tests/unit/kit/video/x265_leaks.h"

namespace velloro {

namespace {
// Guards logLines, as lines can be logged from one thread while the test thread searches them.
std::mutex logMutex;
// Kept for the whole process and not cleared between tests, so logged() also finds lines from
// earlier tests.
std::vector<std::string> logLines;
}  // namespace

// The executable's log library is not linked here: the lines are kept for the tests.
void hostLog(std::string message) {
  std::lock_guard guard(logMutex);
  logLines.push_back(std::move(message));
}
// Nothing to do: hostLog() stores each line before it returns.
void flushLog() {}

namespace {

using namespace std::chrono_literals;
using test::DecodedPicture;
using test::HevcDecoder;
using test::Painter;
using test::PrivateX;

// Matches whole lines only; a part of a line is not found.
bool logged(const std::string& line) {
  std::lock_guard guard(logMutex);
  return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
}

struct Yuv {
  int y, cb, cr;
};
// What the capture's conversion makes of an sRGB colour (BT.601, video range).
Yuv expected(std::uint32_t rgb) {
  // In integers, grey 0x808080 gives y = 16 + 28288 / 256 = 126 and cb = cr = 128, while red
  // 0xd02020 gives 89, 102 and 205. Division drops the fraction, so a value can be one off from a
  // rounding converter.
  const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  return {16 + (66 * r + 129 * g + 25 * b + 128) / 256, 128 + (-38 * r - 74 * g + 112 * b) / 256,
          128 + (112 * r - 94 * g - 18 * b) / 256};
}

// The tolerance of 6 leaves room for rounding and encoding loss. Sample points should lie well
// inside a painted area, away from edges that the encoder may blur.
void expectColour(const DecodedPicture& picture, int x, int y, std::uint32_t rgb) {
  const Yuv want = expected(rgb);
  EXPECT_NEAR(picture.lumaAt(x, y), want.y, 6) << "at " << x << "," << y;
  EXPECT_NEAR(picture.cbAt(x, y), want.cb, 6) << "at " << x << "," << y;
  EXPECT_NEAR(picture.crAt(x, y), want.cr, 6) << "at " << x << "," << y;
}

// Collects the encoder's frames (its output thread) for the test thread.
class Frames {
 public:
  void add(EncodedFrame frame) {
    std::lock_guard guard(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return frames_.size();
  }
  // The frame numbered `index`, waiting for it up to `limit`.
  std::optional<EncodedFrame> wait(std::size_t index, std::chrono::milliseconds limit = 5s) {
    std::unique_lock guard(mutex_);
    // The wait's result is ignored and the size is checked again below. The frame is returned as a
    // copy and stays in the list, because the vector may grow and move its elements once the lock
    // is released.
    changed_.wait_for(guard, limit, [&] { return frames_.size() > index; });
    if (frames_.size() <= index) return std::nullopt;
    return frames_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EncodedFrame> frames_;
};

// Tests call start() and then read `frames` by index, where 0 is the first frame of the stream.
// Callbacks capture `this` and locals by reference, so each asynchronous call is waited for before
// those go away.
class CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new PrivateX("1920x1080x24"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server->running()) << "Xvfb did not start";
    // The streamer is given no server name, so the one selected when it starts is the one it
    // captures.
    server->select();
    painter = std::make_unique<Painter>(server->name());
    painter->fillScreen(0x808080);
    // The pointer is part of the image, so it is parked in a corner where no test samples a
    // colour.
    painter->movePointer(1900, 1060);
    CaptureStreamerOptions options;
    // Short retries let a failing start answer well within the five seconds that start() waits.
    options.retryDelay = 5ms;
    streamer = makeCaptureStreamer(main, options);
    streamer->setOnFrame([this](EncodedFrame frame) { frames.add(std::move(frame)); });
    streamer->setOnStop([this](std::optional<StreamError> error) {
      stopped = true;
      stopError = error;
    });
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp failed, and then there may be no streamer yet.
    if (!streamer) return;
    bool done = false;
    // Also runs after tests whose stream has already stopped, so the completion has to come then
    // too.
    streamer->stopStreaming([&] { done = true; });
    runUntil([&] { return done; });
    // `frames` is declared after `streamer` and would be destroyed first, while the frame callback
    // still uses it; the streamer therefore goes here.
    streamer.reset();
  }

  // Runs `main` in slices of 10 ms, looking at the condition between them, so a change made on
  // another thread is noticed as well. False means that the limit passed first.
  template <class Condition>
  bool runUntil(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end) {
      // run_for() leaves the context stopped when it runs out of work, and a stopped context would
      // run nothing in the next slice.
      main.restart();
      main.run_for(10ms);
    }
    return condition();
  }

  Expected<StreamInfo, StreamError> start(std::optional<std::uint32_t> display = std::nullopt) {
    // The outer optional tells "no answer yet" from an answer that is an error; a timeout becomes
    // the service error below.
    std::optional<Expected<StreamInfo, StreamError>> result;
    streamer->startStreaming(display,
                             [&](Expected<StreamInfo, StreamError> r) { result = std::move(r); });
    runUntil([&] { return result.has_value(); });
    if (!result) return unexpected(StreamError{StreamError::Code::service, "no answer"});
    return *result;
  }

  static PrivateX* server;
  asio::io_context main;
  std::unique_ptr<Painter> painter;
  std::unique_ptr<ScreenStreamer> streamer;
  Frames frames;
  bool stopped = false;
  std::optional<StreamError> stopError;
};

PrivateX* CaptureTest::server = nullptr;

TEST_F(CaptureTest, MainDisplayIsCapturedAndFramesFollowChanges) {
  const auto info = start();
  ASSERT_TRUE(info.has_value()) << info.error().description;
  EXPECT_EQ(info->width, 1920);
  EXPECT_EQ(info->height, 1080);
  EXPECT_EQ(streamer->current(), *info);
  EXPECT_TRUE(logged("stream: display " + std::to_string(info->displayID) + ", 1920x1080"));

  HevcDecoder decoder;
  const auto first = frames.wait(0);
  ASSERT_TRUE(first.has_value());
  // A decoder can only begin at a keyframe, and it needs the format that comes with it.
  EXPECT_TRUE(first->frame.isKeyframe);
  ASSERT_TRUE(first->format.has_value());
  auto picture = decoder.decode(*first);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 1920);
  EXPECT_EQ(picture->height, 1080);
  expectColour(*picture, 200, 200, 0x808080);

  // A still screen gives nothing new.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames.count(), 1u);

  // Each change is seen, in its colours.
  const std::uint32_t colours[] = {0xd02020, 0x20c040, 0x3050e0};
  // Index 0 is already decoded. `next` moves on with every frame taken, so none is skipped and the
  // decoder's references stay intact.
  std::size_t next = 1;
  // The order matters to the luma check below: the corner goes from 126 (grey) to 89, 127 and 91,
  // each step far more than 6. Green straight after grey would differ by only 1.
  for (std::uint32_t colour : colours) {
    painter->fill(colour, 100, 100, 800, 600);
    std::optional<DecodedPicture> latest;
    // The paint may land in two images when it races the capture; wait for the one
    // that shows all of it.
    for (int tries = 0; tries < 3; ++tries) {
      const auto frame = frames.wait(next);
      ASSERT_TRUE(frame.has_value()) << "no frame after a change";
      ++next;
      EXPECT_FALSE(frame->frame.isKeyframe);
      latest = decoder.decode(*frame);
      ASSERT_TRUE(latest.has_value());
      // The point (850, 650) is near the far corner of the rectangle, which ends at (899, 699), so
      // it tells whether the whole paint has arrived.
      if (std::abs(latest->lumaAt(850, 650) - expected(colour).y) < 6) break;
    }
    expectColour(*latest, 150, 150, colour);
    expectColour(*latest, 850, 650, colour);
    expectColour(*latest, 1500, 900, 0x808080);
  }
}

TEST_F(CaptureTest, KeyframeIsSentForAStillScreen) {
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(frames.wait(0).has_value());
  // Gives a late frame time to land, so that index `before` belongs to the requested keyframe.
  std::this_thread::sleep_for(100ms);
  const std::size_t before = frames.count();
  streamer->sendKeyframe();
  const auto keyframe = frames.wait(before);
  ASSERT_TRUE(keyframe.has_value());
  EXPECT_TRUE(keyframe->frame.isKeyframe);
  ASSERT_TRUE(keyframe->format.has_value());
  // A new decoder has seen none of the earlier frames, so success shows that the keyframe stands
  // alone.
  HevcDecoder fresh;
  const auto picture = fresh.decode(*keyframe);
  ASSERT_TRUE(picture.has_value());
  expectColour(*picture, 960, 540, 0x808080);
}

// Small changes are read and converted alone into the last image: each shows, at the
// screen's edges and on odd rows too, and every earlier one stays.
TEST_F(CaptureTest, SmallChangesAddUpOnTheScreen) {
  ASSERT_TRUE(start().has_value());
  HevcDecoder decoder;
  auto frame = frames.wait(0);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(decoder.decode(*frame).has_value());
  struct Patch {
    std::uint32_t colour;
    int x, y, width, height;
  };
  // The first patch touches the top row and the third ends on the last one (1071 + 9 = 1080).
  // Others start on odd rows, and the white one is a single row high. None overlaps another, so
  // each must stay visible to the end.
  const Patch patches[] = {{0xd02020, 10, 0, 64, 9},       {0x20c040, 300, 101, 64, 17},
                           {0x3050e0, 1700, 1071, 100, 9}, {0xe0e020, 900, 539, 12, 11},
                           {0xffffff, 500, 777, 200, 1},   {0x20d0d0, 1200, 200, 40, 40}};
  std::size_t next = 1;
  for (std::size_t done = 0; done < std::size(patches); ++done) {
    const Patch& patch = patches[done];
    SCOPED_TRACE(done);
    painter->fill(patch.colour, patch.x, patch.y, patch.width, patch.height);
    const int cx = patch.x + patch.width / 2, cy = patch.y + patch.height / 2;
    std::optional<DecodedPicture> latest;
    for (int tries = 0; tries < 3; ++tries) {
      frame = frames.wait(next);
      ASSERT_TRUE(frame.has_value()) << "no frame after a change";
      ++next;
      latest = decoder.decode(*frame);
      ASSERT_TRUE(latest.has_value());
      if (std::abs(latest->lumaAt(cx, cy) - expected(patch.colour).y) < 20) break;
    }
    // Goes back over all patches so far: a partial update that damaged an older one would show
    // here.
    for (std::size_t i = 0; i <= done; ++i) {
      const Patch& shown = patches[i];
      const int x = shown.x + shown.width / 2, y = shown.y + shown.height / 2;
      // A one-row line would share subsampled chroma with the grey row beside it, so only its luma
      // is compared, with a wider tolerance.
      if (shown.height >= 8) {
        expectColour(*latest, x, y, shown.colour);
      } else {
        EXPECT_NEAR(latest->lumaAt(x, y), expected(shown.colour).y, 20) << "line " << i;
      }
    }
    expectColour(*latest, 700, 300, 0x808080);
    expectColour(*latest, 1500, 900, 0x808080);
  }
}

TEST_F(CaptureTest, PointerIsDrawnIn) {
  // White has a luma of 235, so pixels below 128 can only come from the pointer.
  painter->fillScreen(0xffffff);
  painter->movePointer(600, 400);
  ASSERT_TRUE(start().has_value());
  HevcDecoder decoder;
  auto frame = frames.wait(0);
  ASSERT_TRUE(frame.has_value());
  auto picture = decoder.decode(*frame);
  ASSERT_TRUE(picture.has_value());
  // Counts dark pixels in a square of 25 by 25 around the point, 625 in all.
  auto darkNear = [&](const DecodedPicture& p, int cx, int cy) {
    int dark = 0;
    for (int y = cy - 12; y <= cy + 12; ++y)
      for (int x = cx - 12; x <= cx + 12; ++x) dark += p.lumaAt(x, y) < 128;
    return dark;
  };
  EXPECT_GT(darkNear(*picture, 600, 400), 10);
  EXPECT_EQ(darkNear(*picture, 300, 700), 0);

  // Moving only the pointer is a change too.
  painter->movePointer(300, 700);
  std::optional<DecodedPicture> moved;
  // Looks at up to five frames, as the first after the move may not show the pointer at its new
  // place yet. If none does, the count below fails.
  for (std::size_t i = 1; i < 6 && (!moved || darkNear(*moved, 300, 700) == 0); ++i) {
    frame = frames.wait(i);
    ASSERT_TRUE(frame.has_value()) << "no frame after the pointer moved";
    moved = decoder.decode(*frame);
    ASSERT_TRUE(moved.has_value());
  }
  EXPECT_GT(darkNear(*moved, 300, 700), 10);
  // The old place must be white again, so the area the pointer left has to be updated too.
  EXPECT_EQ(darkNear(*moved, 600, 400), 0);
}

TEST_F(CaptureTest, DisplayThatNeverAppearsIsNoDisplay) {
  // An id that no monitor of this server has.
  const auto result = start(0x7fff'fff0u);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), StreamError::noDisplay());
  EXPECT_EQ(result.error().description, "No display to share.");
  EXPECT_EQ(frames.count(), 0u);
}

TEST_F(CaptureTest, NamedDisplayIsCaptured) {
  const auto list = DisplayList::create(main)->listMonitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].width, 1920);
  EXPECT_EQ(list[0].height, 1080);
  const auto bounds = DisplayList::create(main)->bounds(list[0].id);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(*bounds, (DisplayBounds{0, 0, 1920, 1080}));
  // An id that is not in the list gives no bounds, rather than those of some other display.
  EXPECT_FALSE(DisplayList::create(main)->bounds(list[0].id + 12345).has_value());

  const auto info = start(list[0].id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->displayID, list[0].id);
  ASSERT_TRUE(frames.wait(0).has_value());
}

// Works on the selected server and returns 0 on success. Output is discarded, and a missing xrandr
// gives a nonzero result too.
int xrandr(const std::string& arguments) {
  return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str());
}

TEST_F(CaptureTest, OneMonitorOfSeveralIsCapturedUntilItGoesAway) {
  // Defines a 640x480 monitor at (100, 100) that belongs to no output. It is listed beside the
  // full-screen one, hence two entries below.
  ASSERT_EQ(xrandr("--setmonitor part 640/100x480/100+100+100 none"), 0);
  const auto list = DisplayList::create(main)->listMonitors();
  auto part =
      std::find_if(list.begin(), list.end(), [](const DisplayInfo& d) { return d.name == "part"; });
  ASSERT_NE(part, list.end());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(part->width, 640);

  painter->fill(0x2040d0, 100, 100, 640, 480);
  const auto info = start(part->id);
  ASSERT_TRUE(info.has_value()) << info.error().description;
  EXPECT_EQ(*info, (StreamInfo{part->id, 640, 480}));
  HevcDecoder decoder;
  auto frame = frames.wait(0);
  ASSERT_TRUE(frame.has_value());
  auto picture = decoder.decode(*frame);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 640);
  // Picture coordinates start at the monitor's corner: (10, 10) is (110, 110) on the screen and
  // (630, 470) is (730, 570), both inside the blue area.
  expectColour(*picture, 10, 10, 0x2040d0);
  expectColour(*picture, 630, 470, 0x2040d0);

  // Changes elsewhere on the screen are not this display's.
  painter->fill(0xe0e020, 1000, 700, 300, 300);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames.count(), 1u);
  // Straddles the monitor's corner: of the screen area from (700, 500), the part up to (739, 579)
  // is visible, which is (600, 400) to (639, 479) in the picture. So (620, 460) turns yellow and
  // (300, 200) stays blue.
  painter->fill(0xe0e020, 700, 500, 200, 200);
  frame = frames.wait(1);
  ASSERT_TRUE(frame.has_value());
  picture = decoder.decode(*frame);
  ASSERT_TRUE(picture.has_value());
  expectColour(*picture, 620, 460, 0xe0e020);
  expectColour(*picture, 300, 200, 0x2040d0);

  ASSERT_EQ(xrandr("--delmonitor part"), 0);
  // The removal is noticed while `main` runs, so the stop has to be waited for.
  ASSERT_TRUE(runUntil([&] { return stopped; }));
  ASSERT_TRUE(stopError.has_value());
  EXPECT_EQ(stopError->description, "The display is no longer connected.");
}

// Without MIT-SHM the images come in GetImage replies, and without DAMAGE a comparison of
// the screen on the pacer's timer finds the changes: frames still follow the screen.
TEST_F(CaptureTest, WithoutSharedMemoryOrDamageFramesStillFollowChanges) {
  // A server of its own, because extensions are switched off when it starts.
  PrivateX own("640x480x24", {"-extension", "MIT-SHM", "-extension", "DAMAGE"});
  ASSERT_TRUE(own.running());
  own.select();
  Painter paint(own.name());
  ASSERT_TRUE(paint.connected());
  paint.fillScreen(0x808080);
  paint.sync();
  const auto info = start();
  ASSERT_TRUE(info.has_value()) << info.error().description;
  EXPECT_TRUE(logged("capture: the X server has no MIT-SHM, images come in GetImage replies"));
  EXPECT_TRUE(logged(
      "capture: the X server has no DAMAGE, the screen is compared for changes at most every 16 "
      "ms"));
  // XFIXES was left on, so the pointer is still expected in the picture.
  EXPECT_FALSE(logged("capture: the X server has no XFIXES, the pointer is not drawn in"));

  HevcDecoder decoder;
  const auto first = frames.wait(0);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(decoder.decode(*first).has_value());

  // The comparison finds a still screen unchanged.
  std::this_thread::sleep_for(300ms);
  // At one comparison every 16 ms at most, 300 ms allow about 18 of them, and none may produce a
  // frame.
  EXPECT_EQ(frames.count(), 1u);

  std::size_t next = 1;
  for (std::uint32_t colour : {0xd02020u, 0x20c040u}) {
    paint.fill(colour, 100, 100, 400, 300);
    std::optional<DecodedPicture> latest;
    for (int tries = 0; tries < 3; ++tries) {
      const auto frame = frames.wait(next);
      ASSERT_TRUE(frame.has_value()) << "no frame after a change";
      ++next;
      latest = decoder.decode(*frame);
      ASSERT_TRUE(latest.has_value());
      if (std::abs(latest->lumaAt(450, 350) - expected(colour).y) < 6) break;
    }
    expectColour(*latest, 150, 150, colour);
    expectColour(*latest, 450, 350, colour);
    expectColour(*latest, 600, 450, 0x808080);
  }

  bool done = false;
  // Stopped here and not in TearDown, since `own` ends with this function and the stream would
  // otherwise lose its server first.
  streamer->stopStreaming([&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  server->select();
}

TEST_F(CaptureTest, LosingTheXServerStopsTheStream) {
  PrivateX own("640x480x24");
  ASSERT_TRUE(own.running());
  own.select();
  const auto info = start();
  ASSERT_TRUE(info.has_value()) << info.error().description;
  // The width of 640 shows that the stream is on `own` and not on the shared server, which is 1920
  // wide.
  EXPECT_EQ(info->width, 640);
  ASSERT_TRUE(frames.wait(0).has_value());

  // Ends the server under a running stream; the streamer has to report this through its stop
  // callback by itself, as nobody asked it to stop.
  own.stop();
  ASSERT_TRUE(runUntil([&] { return stopped; }));
  ASSERT_TRUE(stopError.has_value());
  EXPECT_TRUE(logged("stream: stopped with error " + stopError->description));
  server->select();
}

}  // namespace
}  // namespace velloro

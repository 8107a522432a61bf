// The streamer's own rules, driven through a recording fake of the capture port.

#include "host/capture/capture_streamer.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include "tests/unit/kit/video/x265_leaks.h"

namespace velloro {

namespace {
// Lets hostLog be called from one thread while the test takes the lines on another.
std::mutex logMutex;
std::vector<std::string> logLines;
}  // namespace

// Defined outside the unnamed namespace so that the streamer's calls link to it, which puts its
// log lines where the tests can compare them.
void hostLog(std::string message) {
  std::lock_guard guard(logMutex);
  logLines.push_back(std::move(message));
}
void flushLog() {}

namespace {

using namespace std::chrono_literals;

// Reading also empties the log, so each check sees only the lines since the last call.
std::vector<std::string> takeLog() {
  std::lock_guard guard(logMutex);
  return std::exchange(logLines, {});
}

// Shared between the test thread and the fake (which lives on the capture queue).
struct Script {
  std::mutex mutex;
  // The display list for read number i (1-based); the last one repeats.
  std::vector<std::vector<CaptureDisplay>> reads;
  int readCount = 0;
  // Told of each read (by number) on the capture queue.
  std::function<void(int)> onRead;
  std::vector<std::pair<CaptureDisplay, CaptureSize>> starts;
  CaptureSource::ImageHandler onImage;
  // Handed over from within start, as a capture that grabs the screen at once does.
  std::shared_ptr<const CapturedImage> atStart;
  // Kept after a stop, unlike onImage, so a test can fire the handler of a stream that has already
  // been replaced.
  std::vector<CaptureSource::StopHandler> stops;  // one per start
  int stopCalls = 0;
};

// Keeps nothing itself: what it is told to do and what it was asked go through the Script, which
// must outlive it and still holds the record when the source is gone.
class FakeSource final : public CaptureSource {
 public:
  explicit FakeSource(Script& script) : script_(script) {}
  Expected<std::vector<CaptureDisplay>, std::string> displays() override {
    std::unique_lock guard(script_.mutex);
    const int read = ++script_.readCount;
    if (script_.reads.empty()) return unexpected(std::string("the screen cannot be read"));
    // Past the end the last list is used: with four lists, read 6 gives min(6, 4) - 1 = 3, the
    // fourth.
    const std::size_t i = std::min<std::size_t>(script_.readCount, script_.reads.size()) - 1;
    auto displays = script_.reads[i];
    // Released before onRead, which may then use the script or call the streamer without this lock
    // being held.
    guard.unlock();
    if (script_.onRead) script_.onRead(read);
    return displays;
  }
  std::optional<std::string> start(const CaptureDisplay& display, CaptureSize size,
                                   ImageHandler onImage, StopHandler onStop) override {
    std::lock_guard guard(script_.mutex);
    script_.starts.emplace_back(display, size);
    script_.onImage = std::move(onImage);
    script_.stops.push_back(std::move(onStop));
    // Runs while start is still under way and with the script's mutex held, so the handler must
    // not come back into this source.
    if (script_.atStart) script_.onImage(script_.atStart);
    return std::nullopt;
  }
  void stop() override {
    std::lock_guard guard(script_.mutex);
    ++script_.stopCalls;
    // From here on a test has no handler to give an image to; calling the empty function would
    // throw.
    script_.onImage = nullptr;
  }

 private:
  Script& script_;
};

// Outlives the FakeAudio objects that refer to it. Counting made apart from started lets a test
// tell that no audio capture was even created.
struct AudioRecord {
  std::atomic<int> made{0};
  std::atomic<int> started{0};
  bool works = true;
};

class FakeAudio final : public AudioCapture {
 public:
  explicit FakeAudio(AudioRecord& record) : record_(record) {}
  bool start(PacketHandler onPacket, std::string& whyNot) override {
    if (!record_.works) {
      whyNot = "no sound server";
      return false;
    }
    ++record_.started;
    // One packet of three bytes, delivered before start returns.
    onPacket(Bytes{1, 2, 3});
    return true;
  }
  void stop() override {}

 private:
  AudioRecord& record_;
};

CaptureDisplay display(std::uint32_t id, std::int64_t w, std::int64_t h, bool primary = false) {
  return CaptureDisplay{id, "d" + std::to_string(id), 0, 0, w, h, primary};
}

// The test thread runs the main loop only inside runUntil, while the source works on the
// streamer's own queue. Results that come over the main loop therefore stand still between those
// calls.
class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    takeLog();
    CaptureStreamerOptions options;
    // Keeps the tests that go through ten reads of the display list short.
    options.retryDelay = 1ms;
    options.makeSource = [this](asio::io_context& queue) {
      // Noted when a source is made, so onQueue can be used only after that.
      queue_ = &queue;
      return std::make_unique<FakeSource>(script);
    };
    options.makeAudio = [this] {
      ++audio.made;
      return std::make_unique<FakeAudio>(audio);
    };
    make(options);
  }

  void make(const CaptureStreamerOptions& options) {
    // The old streamer goes before the new one is made, so the two never share the script and the
    // main loop.
    streamer.reset();
    streamer = makeCaptureStreamer(main, options);
    streamer->setOnFrame([this](EncodedFrame frame) {
      std::lock_guard guard(framesMutex);
      frames.push_back(std::move(frame));
    });
    streamer->setOnStop([this](std::optional<StreamError> error) { stops.push_back(error); });
    // Adds up bytes, not packets: a single packet from FakeAudio makes 3.
    streamer->setOnAudio([this](Bytes packet) { packets += static_cast<int>(packet.size()); });
  }

  template <class Condition>
  void runUntil(Condition condition) {
    // Gives up after 5 s without failing the test, so callers have to check the outcome
    // themselves.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!condition() && std::chrono::steady_clock::now() < end) {
      // An io_context that has run out of work stays stopped until restarted, and run_for would
      // return at once without running newer handlers. The short slices let the condition be
      // looked at again when another thread changes it.
      main.restart();
      main.run_for(2ms);
    }
  }

  Expected<StreamInfo, StreamError> start(std::optional<std::uint32_t> id) {
    std::optional<Expected<StreamInfo, StreamError>> result;
    streamer->startStreaming(id,
                             [&](Expected<StreamInfo, StreamError> r) { result = std::move(r); });
    runUntil([&] { return result.has_value(); });
    // A start that never answers becomes an ordinary error, so the test fails on its own assertion
    // instead of reading an empty optional.
    if (!result) return unexpected(StreamError{StreamError::Code::service, "no answer"});
    return *result;
  }

  void stop() {
    bool done = false;
    streamer->stopStreaming([&] { done = true; });
    runUntil([&] { return done; });
  }

  // Runs `work` on the capture queue and waits for it.
  void onQueue(std::function<void()> work) {
    std::promise<void> done;
    // Capturing by reference works because the caller waits below until the work is done. For the
    // same reason this must not be called on the queue itself, where it would wait for ever. With
    // empty work it serves as a barrier: what was posted earlier has run.
    asio::post(*queue_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::size_t frameCount() {
    std::lock_guard guard(framesMutex);
    return frames.size();
  }

  // Declared ahead of the streamer, so it is destroyed after it; the fakes hold a reference to it.
  Script script;
  AudioRecord audio;
  asio::io_context main;
  asio::io_context* queue_ = nullptr;
  std::unique_ptr<ScreenStreamer> streamer;
  std::mutex framesMutex;
  std::vector<EncodedFrame> frames;
  std::vector<std::optional<StreamError>> stops;
  std::atomic<int> packets{0};
};

TEST(CaptureSize, LongEdgeCappedAndEdgesEven) {
  struct Case {
    std::int64_t w, h, wantW, wantH;
  };
  // 5120x2880 shrinks by 2880/5120 to 2880x1620, and 1964 * 2880 / 3024 = 1870.5 gives 1870. 1181
  // is under the cap and only loses its odd pixel; 1366x768 is not enlarged. For a portrait screen
  // the height is the long edge: 1800x5760 is halved.
  const Case cases[] = {{5120, 2880, 2880, 1620}, {3024, 1964, 2880, 1870},
                        {1366, 768, 1366, 768},   {1181, 800, 1180, 800},
                        {2880, 1800, 2880, 1800}, {1800, 5760, 900, 2880}};
  for (const Case& c : cases) {
    EXPECT_EQ(captureSize(c.w, c.h), (CaptureSize{c.wantW, c.wantH})) << c.w << "x" << c.h;
  }
}

TEST_F(StreamerTest, NamedDisplayListedFromTheFourthReadIsCaptured) {
  script.reads = {{display(1, 1920, 1080, true)},
                  {display(1, 1920, 1080, true)},
                  {display(1, 1920, 1080, true)},
                  {display(1, 1920, 1080, true), display(9, 5120, 2880)}};
  const auto info = start(9);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (StreamInfo{9, 2880, 1620}));
  EXPECT_EQ(streamer->current(), *info);
  // Exactly four: reading ends with the list that has the display.
  EXPECT_EQ(script.readCount, 4);
  ASSERT_EQ(script.starts.size(), 1u);
  EXPECT_EQ(script.starts[0].second, (CaptureSize{2880, 1620}));
  EXPECT_EQ(takeLog(), std::vector<std::string>{"stream: display 9, 2880x1620"});
}

TEST_F(StreamerTest, NamedDisplayNeverListedFailsAfterTenReads) {
  script.reads = {{display(1, 1920, 1080, true)}};
  const auto result = start(9);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description, "No display to share.");
  EXPECT_EQ(script.readCount, 10);
  // A named display that is missing must not be replaced by the main one, though that is in every
  // list.
  EXPECT_TRUE(script.starts.empty());
}

TEST_F(StreamerTest, TheTenthMissIsFollowedByAWaitToo) {
  script.reads = {{display(1, 1920, 1080, true)}};
  // A stop that arrives right after the tenth read finds the streamer still waiting.
  script.onRead = [this](int read) {
    // Called on the capture queue, in the middle of the read. If the tenth miss were reported
    // without a wait, the error would be the missing display and not the cancelled wait.
    if (read == 10) streamer->stopStreaming([] {});
  };
  const auto result = start(9);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (StreamError{StreamError::Code::service, "The wait for the display was cancelled."}));
  EXPECT_EQ(script.readCount, 10);
}

TEST_F(StreamerTest, WithoutANameTheMainDisplayOrElseTheFirstIsCaptured) {
  // The main display is second here, so taking the first in the list would give 4 and fail.
  script.reads = {{display(4, 1280, 720), display(5, 1920, 1080, true)}};
  auto info = start(std::nullopt);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->displayID, 5u);
  stop();

  script.reads = {{display(4, 1280, 720), display(6, 800, 600)}};
  info = start(std::nullopt);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->displayID, 4u);
  stop();

  script.reads = {{}};
  const auto none = start(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), StreamError::noDisplay());

  // No lists at all makes the fake return an error, unlike the one empty list above. Its text
  // comes back as a sentence, with a capital and a full stop.
  script.reads.clear();
  const auto unreadable = start(std::nullopt);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().description, "The screen cannot be read.");
}

TEST_F(StreamerTest, KeyframesComeFromTheLastImage) {
  script.reads = {{display(1, 320, 240, true)}};
  ASSERT_TRUE(start(std::nullopt).has_value());
  // Before any image a keyframe request only marks the next frame.
  streamer->sendKeyframe();
  // Lets the queue work off the request before the first image is handed over.
  onQueue([] {});
  auto image = std::make_shared<CapturedImage>();
  image->resize(320, 240);
  std::fill(image->y.begin(), image->y.end(), 90);
  std::fill(image->uv.begin(), image->uv.end(), 128);
  // One at a time: a second image handed over while the first waits would replace it.
  for (std::size_t n = 1; n <= 2; ++n) {
    onQueue([&] { script.onImage(image); });
    runUntil([&] { return frameCount() == n; });
  }
  streamer->sendKeyframe();
  // No new image is given for the third frame, so it has to be coded again from the last one, with
  // a later time stamp and the format that goes with a keyframe.
  runUntil([&] { return frameCount() == 3; });
  stop();
  std::lock_guard guard(framesMutex);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].frame.isKeyframe);
  EXPECT_FALSE(frames[1].frame.isKeyframe);
  EXPECT_TRUE(frames[2].frame.isKeyframe);
  EXPECT_TRUE(frames[2].format.has_value());
  EXPECT_GT(frames[2].frame.ptsMicros, frames[1].frame.ptsMicros);
}

// The screen is grabbed as the stream starts, and the server asks for a keyframe once it
// has sent its hello (or does not): either way the stream begins with one keyframe.
TEST_F(StreamerTest, AStartGivesOneKeyframe) {
  auto image = std::make_shared<CapturedImage>();
  image->resize(320, 240);
  std::fill(image->y.begin(), image->y.end(), 90);
  std::fill(image->uv.begin(), image->uv.end(), 128);
  script.reads = {{display(1, 320, 240, true)}};
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked);
    {
      std::lock_guard guard(framesMutex);
      frames.clear();
    }
    // Asked: however long the request takes. Not asked: the images are coded after a wait.
    CaptureStreamerOptions options;
    // An hour is far beyond the 5 s of runUntil, so in the asked case only the request can bring
    // the first frame. With 1 ms the wait runs out by itself.
    options.keyframeWait = asked ? std::chrono::milliseconds(3'600'000) : 1ms;
    options.makeSource = [this](asio::io_context& queue) {
      queue_ = &queue;
      return std::make_unique<FakeSource>(script);
    };
    make(options);
    script.atStart = image;
    ASSERT_TRUE(start(std::nullopt).has_value());
    if (asked) streamer->sendKeyframe();
    runUntil([&] { return frameCount() == 1; });
    // The queue finishes with the first frame before the next image comes.
    onQueue([] {});
    onQueue([&] { script.onImage(image); });
    runUntil([&] { return frameCount() == 2; });
    stop();
    std::lock_guard guard(framesMutex);
    // A refresh of the still image may follow: it is no keyframe.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(frames[0].frame.isKeyframe);
    // Coding one keyframe for the first image and another for the request would give two here.
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const EncodedFrame& f) { return f.frame.isKeyframe; }),
              1);
  }
}

TEST_F(StreamerTest, StopOfAReplacedStreamIsIgnored) {
  script.reads = {{display(1, 640, 480, true)}};
  ASSERT_TRUE(start(std::nullopt).has_value());
  stop();
  ASSERT_TRUE(start(std::nullopt).has_value());
  takeLog();
  // Handler 0 belongs to the stream stopped above, handler 1 to the one now running. onQueue
  // returns after the handler has, so anything it posted to the main loop is already there for
  // poll() to run; runUntil would be no use for showing that nothing happens.
  onQueue([&] { script.stops.at(0)("the connection to the X server was lost"); });
  main.restart();
  main.poll();  // whatever the queue posted has run
  EXPECT_TRUE(stops.empty());
  EXPECT_TRUE(takeLog().empty());

  // The same text from the current stream is reported, which shows that the silence above came
  // from the stream being old.
  onQueue([&] { script.stops.at(1)("the connection to the X server was lost"); });
  runUntil([&] { return !stops.empty(); });
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_TRUE(stops[0].has_value());
  EXPECT_EQ(stops[0]->description, "The connection to the X server was lost.");
  EXPECT_EQ(takeLog(), std::vector<std::string>{
                           "stream: stopped with error The connection to the X server was lost."});
}

TEST_F(StreamerTest, SoundOnlyWhenAskedFor) {
  script.reads = {{display(1, 640, 480, true)}};
  ASSERT_TRUE(start(std::nullopt).has_value());
  EXPECT_EQ(audio.made, 0);
  EXPECT_EQ(packets, 0);
  stop();

  // Set between streams, it takes effect with the next start.
  streamer->setCapturesAudio(true);
  takeLog();
  ASSERT_TRUE(start(std::nullopt).has_value());
  EXPECT_EQ(audio.started, 1);
  EXPECT_EQ(packets, 3);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"stream: display 1, 640x480, with sound"});
  stop();

  // Without a sound server the picture still streams.
  audio.works = false;
  ASSERT_TRUE(start(std::nullopt).has_value());
  // The failed sound is logged first, with the reason from whyNot, and the stream's line then
  // leaves out the words about sound.
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"stream: no sound (no sound server)",
                                                 "stream: display 1, 640x480"}));
}

}  // namespace
}  // namespace velloro

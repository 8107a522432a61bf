// How images reach the coding backend, judged through recording backends: one image waits at
// most and it is the newest, and the order in which backends are tried and given up.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kit/media/video_encoder.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;

// What the backends saw, shared with the test thread.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> made;                     // backend names, in order of making
  std::vector<std::pair<std::int64_t, bool>> coded;  // pts and keyframe, in order
  bool gateOpen = true;
  int inside = 0;  // pictures inside encode right now

  void open() {
    std::lock_guard guard(mutex);
    gateOpen = true;
    changed.notify_all();
  }
  template <class Condition>
  bool waitUntil(Condition condition) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, 10s, condition);
  }
};

// Fails where it is told to; otherwise codes each picture into two bytes, holding it while
// the gate is shut.
class TestBackend final : public VideoBackend {
 public:
  enum class Failure { none, open, firstPicture };
  TestBackend(Record& record, std::string name, Failure failure)
      : record_(record), name_(std::move(name)), failure_(failure) {}
  std::string name() const override { return name_; }
  std::optional<std::string> open(int, int, std::int64_t) override {
    if (failure_ == Failure::open) return std::string("no device");
    return std::nullopt;
  }
  void close() override {}
  std::vector<Bytes> parameterSets() const override { return {{0x40, 1}, {0x42, 1}, {0x44, 1}}; }
  std::optional<std::string> encode(const VideoImage&, std::int64_t pts, bool keyframe, int,
                                    const PacketSink& out) override {
    if (failure_ == Failure::firstPicture) return std::string("driver refused the picture");
    std::unique_lock guard(record_.mutex);
    ++record_.inside;
    record_.changed.notify_all();
    record_.changed.wait(guard, [&] { return record_.gateOpen; });
    --record_.inside;
    record_.coded.emplace_back(pts, keyframe);
    record_.changed.notify_all();
    guard.unlock();
    out(BackendPacket{Bytes{0, 0, 0, 1, 0x26}, pts, keyframe, 0});
    return std::nullopt;
  }
  bool setBitrate(std::int64_t) override { return true; }

 private:
  Record& record_;
  std::string name_;
  Failure failure_;
};

VideoBackendMaker maker(Record& record, const std::string& name, TestBackend::Failure failure) {
  return {name, [&record, name, failure] {
            std::lock_guard guard(record.mutex);
            record.made.push_back(name);
            return std::make_unique<TestBackend>(record, name, failure);
          }};
}

struct Picture {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(64 * 32, 80);
  std::vector<std::uint8_t> uv = std::vector<std::uint8_t>(64 * 16, 128);
  VideoImage image() const { return VideoImage{64, 32, y.data(), 64, uv.data(), 64}; }
};

VideoEncoderOptions only(std::vector<VideoBackendMaker> backends) {
  VideoEncoderOptions options;
  options.backends = std::move(backends);
  options.refreshQp = 0;
  return options;
}

TEST(VideoHandover, OneImageWaitsAtMostAndItIsTheNewest) {
  Record record;
  VideoEncoder encoder(1'000'000, only({maker(record, "test", TestBackend::Failure::none)}));
  std::atomic<int> readies{0};
  encoder.onReady = [&] { ++readies; };
  Picture picture;
  ASSERT_FALSE(encoder.encodeFrame(picture.image(), 1));
  encoder.drain();

  record.gateOpen = false;
  ASSERT_FALSE(encoder.encodeFrame(picture.image(), 2));
  ASSERT_TRUE(record.waitUntil([&] { return record.inside == 1; }));
  EXPECT_TRUE(encoder.readiness().busyUntil.has_value());
  EXPECT_FALSE(encoder.readiness().imageWaiting);
  // While 2 is being coded, 3, 4 and 5 come in: each replaces the one waiting. The keyframe
  // asked for with 3 is owed to the image that finally goes.
  encoder.requestKeyframe();
  for (std::int64_t pts : {3, 4, 5}) {
    ASSERT_FALSE(encoder.encodeFrame(picture.image(), pts));
    EXPECT_TRUE(encoder.readiness().imageWaiting);
  }
  const int readyBefore = readies;
  record.open();
  encoder.drain();
  EXPECT_GT(readies, readyBefore) << "taking the waiting image says the place is free";
  EXPECT_FALSE(encoder.readiness().imageWaiting);
  EXPECT_FALSE(encoder.readiness().busyUntil.has_value());
  std::lock_guard guard(record.mutex);
  const std::vector<std::pair<std::int64_t, bool>> expected = {{1, true}, {2, false}, {5, true}};
  EXPECT_EQ(record.coded, expected);
}

TEST(VideoHandover, BackendsThatFailAreGivenUpOnceInOrder) {
  Record record;
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<std::string> sessions;
  VideoEncoder encoder(1'000'000,
                       only({maker(record, "unopenable", TestBackend::Failure::open),
                             maker(record, "refuses", TestBackend::Failure::firstPicture),
                             maker(record, "works", TestBackend::Failure::none)}));
  encoder.onBackendFailed = [&](const std::string& name, const std::string& why) {
    failures.emplace_back(name, why);
  };
  encoder.onSession = [&](const std::string& name, int, int) { sessions.push_back(name); };
  std::vector<EncodedFrame> frames;
  encoder.onFrame = [&](EncodedFrame frame) { frames.push_back(std::move(frame)); };
  Picture picture;
  ASSERT_FALSE(encoder.encodeFrame(picture.image(), 10));
  encoder.drain();
  // The image the second backend refused is coded by the third, as a keyframe.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame.ptsMicros, 10);
  EXPECT_TRUE(frames[0].frame.isKeyframe);
  ASSERT_TRUE(frames[0].format.has_value());
  EXPECT_EQ(encoder.codecName(), "works");
  const std::vector<std::pair<std::string, std::string>> given = {
      {"unopenable", "no device"}, {"refuses", "driver refused the picture"}};
  EXPECT_EQ(failures, given);
  EXPECT_EQ(sessions, (std::vector<std::string>{"refuses", "works"}));

  // A new session (after invalidate, or for another size) goes straight to the one that works.
  encoder.invalidate();
  ASSERT_FALSE(encoder.encodeFrame(picture.image(), 11));
  encoder.drain();
  EXPECT_EQ(failures.size(), 2u);
  std::lock_guard guard(record.mutex);
  EXPECT_EQ(record.made, (std::vector<std::string>{"unopenable", "refuses", "works", "works"}));
}

TEST(VideoHandover, StandByKeepsTheSessionForTheSameSizeAndStartsWithAKeyframe) {
  Record record;
  VideoEncoderOptions options = only({maker(record, "test", TestBackend::Failure::none)});
  options.standByLife = 200ms;
  VideoEncoder encoder(1'000'000, options);
  Picture picture;
  for (std::int64_t pts : {1, 2}) {
    ASSERT_FALSE(encoder.encodeFrame(picture.image(), pts));
    encoder.drain();
  }
  encoder.standBy();
  EXPECT_TRUE(encoder.hasSession());
  ASSERT_FALSE(encoder.encodeFrame(picture.image(), 3));
  encoder.drain();
  // Unused, the kept session is closed after its life.
  encoder.standBy();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (encoder.hasSession() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(encoder.hasSession());
  std::lock_guard guard(record.mutex);
  EXPECT_EQ(record.made.size(), 1u) << "the stream after standBy used the same session";
  const std::vector<std::pair<std::int64_t, bool>> expected = {{1, true}, {2, false}, {3, true}};
  EXPECT_EQ(record.coded, expected);
}

}  // namespace
}  // namespace velloro
